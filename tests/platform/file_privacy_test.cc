#include "platform/file_privacy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FilePrivacyTest : public ::testing::Test {
  protected:
    kztest::TempMachineRoot root_;
};

TEST_F(FilePrivacyTest, APrivateFileIsThisAccountsAlone) {
    const fs::path file = root_ / "private";
    ASSERT_TRUE(platform::WriteNewPrivateFile(Wide(file), "secret"));
    const auto privacy = platform::DescribeFilePrivacy(Wide(file));
    ASSERT_TRUE(privacy);
    EXPECT_TRUE(privacy->regular);
    EXPECT_TRUE(privacy->ownAccount);
    EXPECT_FALSE(privacy->othersMayUse);
    EXPECT_TRUE(platform::NarrowFileToOwner(Wide(file)));
    EXPECT_FALSE(platform::DescribeFilePrivacy(Wide(file))->othersMayUse);
}

// A file that others may use is narrowed to its owner and keeps its bytes.
TEST_F(FilePrivacyTest, AFileThatOthersMayUseIsNarrowedToItsOwner) {
    const fs::path file = root_ / "shared";
#if defined(_WIN32)
    // No permission bits: a file made plainly takes what its folder hands down, which lets others
    // in.
    std::ofstream(file, std::ios::binary) << "bytes";
#else
    ASSERT_TRUE(platform::WriteNewPrivateFile(Wide(file), "bytes"));
    fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
#endif
    auto privacy = platform::DescribeFilePrivacy(Wide(file));
    ASSERT_TRUE(privacy);
    ASSERT_TRUE(privacy->othersMayUse);

    ASSERT_TRUE(platform::NarrowFileToOwner(Wide(file)));
    privacy = platform::DescribeFilePrivacy(Wide(file));
    ASSERT_TRUE(privacy);
    EXPECT_TRUE(privacy->regular);
    EXPECT_TRUE(privacy->ownAccount);
    EXPECT_FALSE(privacy->othersMayUse);
    EXPECT_EQ(Contents(file), "bytes");
}

TEST_F(FilePrivacyTest, AFolderIsNoRegularFileAndIsNotNarrowed) {
    const fs::path folder = root_ / "folder";
    fs::create_directory(folder);
    const auto privacy = platform::DescribeFilePrivacy(Wide(folder));
    ASSERT_TRUE(privacy);
    EXPECT_FALSE(privacy->regular);
    EXPECT_TRUE(privacy->ownAccount);
    EXPECT_FALSE(platform::NarrowFileToOwner(Wide(folder)));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
}

TEST_F(FilePrivacyTest, NothingThereIsNotFound) {
    EXPECT_FALSE(platform::DescribeFilePrivacy(Wide(root_ / "missing")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_FALSE(platform::NarrowFileToOwner(Wide(root_ / "missing")));
}

}  // namespace
