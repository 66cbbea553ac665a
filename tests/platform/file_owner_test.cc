#include "platform/file_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

TEST(FileOwner, DescribesThePathItselfWithoutFollowingLinks) {
    kztest::TempMachineRoot root;
    std::ofstream(root / "file") << "x";
    std::filesystem::create_directory(root / "dir");
    std::filesystem::create_symlink(root / "dir", root / "link");
    auto path = [&](const char* name) { return platform::Utf8ToWide((root / name).string()); };

    ASSERT_TRUE(platform::SetFilePermissions(path("file"), 0640));
    auto file = platform::GetFileOwnership(path("file"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, platform::FileKind::kRegular);
    EXPECT_EQ(file->permissions, 0640u);
    EXPECT_EQ(file->owner_user_id, platform::CurrentUserId());
    EXPECT_EQ(platform::CurrentUserId(), static_cast<std::uint32_t>(::geteuid()));

    EXPECT_EQ(platform::GetFileOwnership(path("dir"))->kind, platform::FileKind::kDirectory);
    EXPECT_EQ(platform::GetFileOwnership(path("link"))->kind, platform::FileKind::kSymbolicLink);
    EXPECT_FALSE(platform::GetFileOwnership(path("missing")));
    EXPECT_FALSE(platform::SetFilePermissions(path("missing"), 0600));
}

TEST(FileOwner, APrivateDirectoryIsMadeOrNarrowedButNeverTakenThroughALink) {
    kztest::TempMachineRoot root;
    namespace fs = std::filesystem;
    auto path = [&](const char* name) { return platform::Utf8ToWide((root / name).string()); };
    auto mode = [&](const char* name) {
        return static_cast<unsigned>(fs::symlink_status(root / name).permissions());
    };
    fs::create_directory(root / "shared");
    fs::permissions(root / "shared", static_cast<fs::perms>(0775));
    fs::create_directory(root / "target");
    fs::permissions(root / "target", static_cast<fs::perms>(0775));
    fs::create_directory_symlink(root / "target", root / "link");
    std::ofstream(root / "file") << "x";

    EXPECT_TRUE(platform::EnsurePrivateDirectory(path("fresh")));
    EXPECT_EQ(mode("fresh"), 0700u);
    EXPECT_TRUE(platform::EnsurePrivateDirectory(path("shared")));
    EXPECT_EQ(mode("shared"), 0700u);
    for (const char* refused : {"link", "file"}) {
        EXPECT_FALSE(platform::EnsurePrivateDirectory(path(refused))) << refused;
        EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    }
    EXPECT_EQ(mode("target"), 0775u) << "a link's target is left alone";
}

}  // namespace
