#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

std::string Contents(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PrivateFile, NewFileIsTheOwnersOnlyAndHoldsTheBytes) {
    kztest::TempMachineRoot root;
    const fs::path path = root / "secret.pem";
    ASSERT_TRUE(platform::WriteNewPrivateFile(Wide(path), std::string("key\0bytes", 9)));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Contents(path), std::string("key\0bytes", 9));
}

TEST(PrivateFile, ExistingFilesAndLinksAreLeftAlone) {
    kztest::TempMachineRoot root;
    const fs::path existing = root / "existing";
    std::ofstream(existing) << "kept";
    const fs::path target = root / "elsewhere";
    const fs::path link = root / "link";
    fs::create_symlink(target, link);

    EXPECT_FALSE(platform::WriteNewPrivateFile(Wide(existing), "new"));
    EXPECT_EQ(Contents(existing), "kept");
    EXPECT_FALSE(platform::WriteNewPrivateFile(Wide(link), "new"));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
