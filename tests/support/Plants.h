// What another account plants where a reader expects a regular file: a pipe, which holds a
// reader that opens it for good, or a link, which hands the reader the file it names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kztest {

enum class Plant { kPipe, kLink };
inline constexpr Plant kPipeAndLink[] = {Plant::kPipe, Plant::kLink};

const char* NameOf(Plant plant);
// Plants it at path, which must be free; a link names target. False when it cannot.
bool PlantAt(Plant plant, const std::filesystem::path& path, const std::filesystem::path& target);

// For a pipe and then a link to target, each put at path in place of what is there: runs this
// binary's child function reader with args and expects its exit code, within a bound that only a
// hang passes (the child is killed then), so that a hang fails the test instead of stalling it.
void ExpectEachPlantReadAs(const std::filesystem::path& path, const std::filesystem::path& target,
                           const std::string& reader, const std::vector<std::string>& args,
                           int expected_exit_code);

}  // namespace kztest
