/*
 * Puts a pipe or a symbolic link at a path and runs a child of this binary against each in turn,
 * comparing its exit code with the expected one.
 */
#include "support/Plants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/ChildProcess.h"

namespace kztest {

const char* NameOf(Plant plant) {
    return plant == Plant::kPipe ? "pipe" : "link";
}

bool PlantAt(Plant plant, const std::filesystem::path& path, const std::filesystem::path& target) {
    if (plant == Plant::kPipe)
        return ::mkfifo(path.c_str(), 0660) == 0;
    return ::symlink(target.c_str(), path.c_str()) == 0;
}

void ExpectEachPlantReadAs(const std::filesystem::path& path, const std::filesystem::path& target,
                           const std::string& reader, const std::vector<std::string>& args,
                           int expected_exit_code) {
    constexpr auto kHangBound = std::chrono::seconds(30);
    for (const Plant plant : kPipeAndLink) {
        SCOPED_TRACE(NameOf(plant));
        // mkfifo and symlink both fail on a taken path, so the second round must clear the first
        // round's pipe. A link is removed itself, not its target.
        std::filesystem::remove(path);
        ASSERT_TRUE(PlantAt(plant, path, target));
        ChildProcess child = ChildProcess::OfSelf(reader, args);
        EXPECT_EQ(child.WaitWithin(kHangBound), expected_exit_code);
    }
}

}  // namespace kztest
