#include "env/CommonConfig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ClientService.h"
#include "env/CommonLibraryFixture.h"
#include "support/TempMachineRoot.h"

namespace {

using kzcommon::Entry;
using namespace std::string_literals;

// The common library installed in the test's machine root, with one reference held.
class CommonConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copying and registering have to come before the acquire: the object is created only on
        // the first reference, so a library installed later would leave it null for as long as
        // that reference is held.
        kztest::CopyInto(kztest::CommonLibraryPeer(), root_ / "install");
        kztest::RegisterInstallDir(root_ / "install");
        AcquireCommonConfig();
        // A fatal failure here makes googletest skip the test body, so the tests need not check
        // the object themselves. TearDown still runs and gives the reference back.
        ASSERT_NE(CommonConfigObject(), nullptr);
    }
    void TearDown() override { ReleaseCommonConfig(); }

    kztest::TempMachineRoot root_;
};

TEST_F(CommonConfig, LookupRuleChoosesBetweenThePlainAndTheServersEntry) {
    struct Case {
        const char* what;
        std::optional<std::string> plain;
        std::optional<std::string> server;
        // No value means that the entry is not written, which differs from a stored 0: with both
        // texts present, a missing entry gives "plain" and 0 gives "server".
        std::optional<std::uint32_t> modified;
        std::string expected;
    };
    const Case cases[] = {
        {"no modify entry: the plain one", "plain", "server", std::nullopt, "plain"},
        {"no modify entry: the server's is not consulted", std::nullopt, "server", std::nullopt,
         ""},
        {"modify 0: the server's wins", "plain", "server", 0, "server"},
        {"modify 0, no server's entry: the plain one", "plain", std::nullopt, 0, "plain"},
        {"modify 1: the plain one wins", "plain", "server", 1, "plain"},
        {"modify 1, no plain entry: the server's", std::nullopt, "server", 1, "server"},
        {"modify 0 and nothing else", std::nullopt, std::nullopt, 0, ""},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // All three entries go first, since one left by the previous case would pass for an entry
        // that this case leaves out.
        for (Entry entry : {Entry::kPlain, Entry::kServer, Entry::kModify})
            kzcommon::RemoveEntry("UserAuth", entry);
        if (c.plain) {
            ASSERT_TRUE(kzcommon::WriteEntry("UserAuth", Entry::kPlain, *c.plain));
        }
        if (c.server) {
            ASSERT_TRUE(kzcommon::WriteEntry("UserAuth", Entry::kServer, *c.server));
        }
        if (c.modified) {
            ASSERT_TRUE(kzcommon::WriteModifyFlag("UserAuth", *c.modified));
        }
        EXPECT_EQ(GetUserAuth(), c.expected) << c.what;
    }
}

TEST_F(CommonConfig, ReadConfigValueReportsSizeAndCopiesTheChosenEntry) {
    ASSERT_TRUE(kzcommon::WriteEntry("UserUid", Entry::kServer, "server-uid"));
    ASSERT_TRUE(kzcommon::WriteModifyFlag("UserUid", 0));
    std::uint32_t size = 0;
    // A null buffer of size 0 asks for the size alone. The 10 is the length of "server-uid"
    // without a terminator, which is why the text below is built from the buffer and the size.
    ASSERT_TRUE(ReadConfigValue(kUserUidKey, nullptr, 0, &size));
    EXPECT_EQ(size, 10u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadConfigValue(kUserUidKey, buffer, sizeof buffer, &size));
    EXPECT_EQ(std::string(buffer, size), "server-uid");
    EXPECT_EQ(GetUserUid(), "server-uid");

    EXPECT_FALSE(ReadConfigValue(nullptr, buffer, sizeof buffer, &size));
    EXPECT_FALSE(ReadConfigValue(L"NoSuchKey", buffer, sizeof buffer, &size));
}

TEST_F(CommonConfig, TextEndsAtTheFirstNulWhateverSizeTheLibraryReports) {
    struct Case {
        const char* what;
        std::string bytes;
        kzcommon::SizeReport report;
        std::string expected;
    };
    const Case cases[] = {
        {"empty value (size 0)", "", kzcommon::SizeReport::kExact, ""},
        {"plain text", "ticket-1", kzcommon::SizeReport::kExact, "ticket-1"},
        {"a NUL byte inside", "ab\0cd"s, kzcommon::SizeReport::kExact, "ab"},
        {"copy reported as 0xFFFFFFFF", "abc\0xyz"s, kzcommon::SizeReport::kMeasureCopy, "abc"},
        {"copy reported as 0xFFFFFFFF, no NUL", "abcdef", kzcommon::SizeReport::kMeasureCopy,
         "abcdef"},
        // A size query cannot be measured; the text is unreadable rather than overrun.
        {"size query reported as 0xFFFFFFFF", "abc", kzcommon::SizeReport::kMeasureAlways, ""},
        // A buffer of the size and two bytes more cannot be had in 32 bits.
        {"size query reported as 0xFFFFFFFE", "abc", kzcommon::SizeReport::kQueryNearlyAll, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(kzcommon::WriteEntry("UserAuth", Entry::kPlain, c.bytes, c.report));
        EXPECT_EQ(GetUserAuth(), c.expected) << c.what;
    }
}

TEST_F(CommonConfig, LoginAndLogoutShowAtTheNextRead) {
    auto tool = [](const std::string& arguments, const std::string& input = "") {
        const std::string feed = input.empty() ? "" : "echo " + input + " | ";
        int status = std::system((feed + std::string(KZ_COMMONCFG_TOOL) + " " + arguments).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(GetUserAuth(), "");
    ASSERT_EQ(tool("login uid-7", "ticket-42"), 0);
    EXPECT_EQ(GetUserAuth(), "ticket-42");
    EXPECT_EQ(GetUserUid(), "uid-7");
    ASSERT_EQ(tool("logout"), 0);
    EXPECT_EQ(GetUserAuth(), "");
    EXPECT_EQ(GetUserUid(), "");
}

class CommonConfigReference : public ::testing::Test {
  protected:
    void InstallLibrary() {
        kztest::CopyInto(kztest::CommonLibraryPeer(), root_ / "install");
        kztest::RegisterInstallDir(root_ / "install");
    }

    kztest::TempMachineRoot root_;
};

TEST_F(CommonConfigReference, FirstReferenceCreatesAndLastDestroysTheObject) {
    InstallLibrary();
    AcquireCommonConfig();
    IKzCommonConfig* object = CommonConfigObject();
    ASSERT_NE(object, nullptr);
    // The second acquire only raises the count to 2; the same pointer is expected until the count
    // falls from 1 to 0.
    AcquireCommonConfig();
    EXPECT_EQ(CommonConfigObject(), object);
    EXPECT_EQ(CommonConfigReferenceCount(), 2);
    ReleaseCommonConfig();
    EXPECT_EQ(CommonConfigObject(), object);
    ReleaseCommonConfig();
    EXPECT_EQ(CommonConfigReferenceCount(), 0);
    EXPECT_EQ(CommonConfigObject(), nullptr);
    EXPECT_FALSE(ReadConfigValue(kUserAuthKey, nullptr, 0, nullptr));
}

TEST_F(CommonConfigReference, WithoutTheLibraryThePlainAcquireCountsAndReadsAreEmpty) {
    // The plain acquire keeps its reference even when no object results, so a release is still
    // due.
    AcquireCommonConfig();
    EXPECT_EQ(CommonConfigReferenceCount(), 1);
    EXPECT_EQ(CommonConfigObject(), nullptr);
    EXPECT_EQ(GetUserAuth(), "");
    ReleaseCommonConfig();
    EXPECT_EQ(CommonConfigReferenceCount(), 0);
}

TEST_F(CommonConfigReference, CheckedAcquireGivesTheReferenceBackWhenNoObjectResults) {
    // Nothing is installed yet, so this acquire fails and must not be followed by a release: its
    // reference is already off the count.
    EXPECT_EQ(AcquireCommonConfigChecked(), E_OUTOFMEMORY);
    EXPECT_EQ(CommonConfigReferenceCount(), 0);

    // With a reference already held nothing is created, even though the object is null.
    AcquireCommonConfig();
    InstallLibrary();
    EXPECT_EQ(AcquireCommonConfigChecked(), S_OK);
    EXPECT_EQ(CommonConfigReferenceCount(), 2);
    EXPECT_EQ(CommonConfigObject(), nullptr);
    // One release for each of the two acquires; only from zero does the next acquire count as a
    // first one.
    ReleaseCommonConfig();
    ReleaseCommonConfig();

    // The export, not found before, is looked up again by the next first reference.
    EXPECT_EQ(AcquireCommonConfigChecked(), S_OK);
    EXPECT_NE(CommonConfigObject(), nullptr);
    ReleaseCommonConfig();
}

}  // namespace
