/*
 * Checks that kind, permissions and owner are reported for the path itself, with a link described
 * as a link, and that a missing path fails for both the query and the change of permissions.
 */
#include "platform/posix/file_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

    // Set explicitly because the mode of a file made by ofstream depends on the umask.
    ASSERT_TRUE(platform::SetFilePermissions(path("file"), 0640));
    auto file = platform::GetFileOwnership(path("file"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, platform::FileKind::kRegular);
    EXPECT_EQ(file->permissions, 0640u);
    EXPECT_EQ(file->ownerUserId, platform::CurrentUserId());
    EXPECT_EQ(platform::CurrentUserId(), static_cast<std::uint32_t>(::geteuid()));

    EXPECT_EQ(platform::GetFileOwnership(path("dir"))->kind, platform::FileKind::kDirectory);
    // The link points to a folder, so a query that followed it would report kDirectory.
    EXPECT_EQ(platform::GetFileOwnership(path("link"))->kind, platform::FileKind::kSymbolicLink);
    EXPECT_FALSE(platform::GetFileOwnership(path("missing")));
    EXPECT_FALSE(platform::SetFilePermissions(path("missing"), 0600));
}

}  // namespace
