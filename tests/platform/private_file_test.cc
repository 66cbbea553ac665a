#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/error.h"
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

TEST(PrivateDirectory, IsMadeOrNarrowedButNeverTakenThroughALink) {
    kztest::TempMachineRoot root;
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
    // A trailing separator or "." step would make a lookup resolve the link.
    for (const char* refused : {"link", "link/", "link//", "link/.", "file", "file/"}) {
        EXPECT_FALSE(platform::EnsurePrivateDirectory(path(refused))) << refused;
        EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    }
    EXPECT_EQ(mode("target"), 0775u) << "a link's target is left alone";
}

}  // namespace
