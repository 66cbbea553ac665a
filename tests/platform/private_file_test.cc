/*
 * Tests the making of files and folders that only their owner may use, each test in a temporary
 * root of its own. A file has to be new, so one that is already there is refused and keeps its
 * contents, whereas an existing folder is accepted and narrowed. Links are refused in both cases,
 * and what they lead to is checked afterwards.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "FileChecks.h"
#include "platform/error.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const fs::path& path) {
    return path.wstring();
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
    // The length is given because of the NUL inside: 3 + 1 + 5 = 9 bytes. Without it the string
    // would end after "key".
    ASSERT_TRUE(platform::WriteNewPrivateFile(Wide(path), std::string("key\0bytes", 9)));
    kztest::ExpectOwnerOnly(Wide(path));
    EXPECT_EQ(Contents(path), std::string("key\0bytes", 9));
}

TEST(PrivateFile, ExistingFilesAndLinksAreLeftAlone) {
    kztest::TempMachineRoot root;
    const fs::path existing = root / "existing";
    std::ofstream(existing) << "kept";
    const fs::path target = root / "elsewhere";
    const fs::path link = root / "link";

    EXPECT_FALSE(platform::WriteNewPrivateFile(Wide(existing), "new"));
    EXPECT_EQ(Contents(existing), "kept");
    // Nothing was created at the target, so the link dangles: a writer that followed it would meet
    // no existing file and would create one there.
    KZ_MAKE_LINK_OR_SKIP(Wide(target), Wide(link), false);
    EXPECT_FALSE(platform::WriteNewPrivateFile(Wide(link), "new"));
    EXPECT_FALSE(fs::exists(target));
}

TEST(PrivateDirectory, IsMadeOrNarrowedButNeverTakenThroughALink) {
    kztest::TempMachineRoot root;
    auto path = [&](const char* name) { return Wide(root / name); };
    fs::create_directory(root / "shared");
    fs::create_directory(root / "target");
    std::ofstream(root / "file") << "x";
#if defined(_WIN32)
    // A folder that is not private: its access is what the temporary folder hands down.
    const auto access = [&](const char* name) { return kztest::AccessOf(path(name)).text; };
    auto expectPrivate = [&](const char* name) { kztest::ExpectOwnerOnly(path(name)); };
#else
    // Set explicitly, since the mode of a newly made folder depends on the umask. 0775 lets group
    // and others in, which narrowing to 0700 has to undo.
    fs::permissions(root / "shared", static_cast<fs::perms>(0775));
    fs::permissions(root / "target", static_cast<fs::perms>(0775));
    const auto access = [&](const char* name) {
        return static_cast<unsigned>(fs::symlink_status(root / name).permissions());
    };
    auto expectPrivate = [&](const char* name) { EXPECT_EQ(access(name), 0700u) << name; };
#endif
    // Read before any call is made through the link, to be compared at the end.
    const auto target_access = access("target");

    EXPECT_TRUE(platform::EnsurePrivateDirectory(path("fresh")));
    expectPrivate("fresh");
    // A plain file in the folder's place is refused, with or without the trailing separator.
    for (const char* refused : {"file", "file/"}) {
        EXPECT_FALSE(platform::EnsurePrivateDirectory(path(refused))) << refused;
        EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    }
#if defined(_WIN32)
    if (kztest::IsWine()) {
        std::cout << "[   NOTE   ] wine 8 reports success for a DACL set on a folder that is there "
                     "but leaves its Unix mode, and so its access, as it was\n";
    } else
#endif
    {
        EXPECT_TRUE(platform::EnsurePrivateDirectory(path("shared")));
        expectPrivate("shared");
    }
    // A trailing separator or "." step would make a lookup resolve the link.
    KZ_MAKE_LINK_OR_SKIP(path("target"), path("link"), true);
    for (const char* refused : {"link", "link/", "link//", "link/."}) {
        EXPECT_FALSE(platform::EnsurePrivateDirectory(path(refused))) << refused;
        EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    }
    EXPECT_EQ(access("target"), target_access) << "a link's target is left alone";
}

}  // namespace
