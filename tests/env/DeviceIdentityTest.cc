// The device identity on real adapters and a real computer name: each case runs as a child of
// this binary in network and host-name namespaces of its own.
#include "env/DeviceIdentity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ClientService.h"
#include "env/CommonConfig.h"
#include "env/CommonLibraryFixture.h"
#include "support/Namespaces.h"
#include "support/TempMachineRoot.h"

namespace {

// A child's findings, one per line, in the file named by its first argument.
void Report(const char* file, const std::string& line) {
    // Appending lets each call reopen the file, so the lines already reported survive when a later
    // step fails.
    std::ofstream(file, std::ios::app) << line << '\n';
}

// Steps: "acquire" takes a common-configuration reference, "+NAME=ADDRESS" adds an adapter,
// "list" reports GetMacAddressList().
KZ_TEST_CHILD(mac_steps) {
    std::string reason;
    // Has to come before any adapter is added, so that the adapters exist for this child alone and
    // the list does not depend on the host's.
    if (!kztest::EnterNewNamespaces(reason)) {
        Report(argv[0], reason);
        return kztest::kNoNamespacesExit;
    }
    // The output file is argument 0, so the steps start at 1. They run in the order given, which
    // lets a case list before and after an adapter appears.
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "acquire") {
            AcquireCommonConfig();
        } else if (step == "list") {
            Report(argv[0], GetMacAddressList());
        } else if (step.starts_with('+')) {
            // In "+eth0=00:11:22:33:44:55" the '=' is at index 5, so the name is the 4 characters
            // from index 1 and the address starts at index 6.
            auto equals = step.find('=');
            if (!kztest::AddEthernetAdapter(step.substr(1, equals - 1), step.substr(equals + 1),
                                            reason)) {
                Report(argv[0], reason);
                return kztest::kNoNamespacesExit;
            }
        } else {
            // A mistyped step fails the case through the exit code instead of being passed over.
            return 2;
        }
    }
    return 0;
}

KZ_TEST_CHILD(host_name) {
    std::string reason;
    if (!kztest::EnterNewNamespaces(reason)) {
        Report(argv[0], reason);
        return kztest::kNoNamespacesExit;
    }
    const std::string name = argv[1];
    // The call takes a length and needs no terminator. The new name stays within the child's own
    // host-name namespace.
    if (::sethostname(name.data(), name.size()) != 0)
        return 2;
    Report(argv[0], GetComputerNameUtf8());
    return 0;
}

// The common library installed in the test's machine root.
class DeviceIdentity : public ::testing::Test {
  protected:
    void InstallLibrary(const std::filesystem::path& library = kztest::CommonLibraryPeer()) {
        kztest::CopyInto(library, root_ / "install", "KzCommon.dll");
        kztest::RegisterInstallDir(root_ / "install");
    }

    // Runs a child; the lines it reported, or nothing when it could not have namespaces (the
    // test is then skipped).
    std::optional<std::vector<std::string>> RunInNamespaces(const std::string& child,
                                                            std::vector<std::string> args) {
        const std::filesystem::path output = root_ / "child-output";
        // The children append, so the lines of an earlier run would otherwise be read as this
        // one's.
        std::filesystem::remove(output);
        args.insert(args.begin(), output.string());
        const int exitCode = kztest::RunChild(child, args);
        std::vector<std::string> lines;
        std::ifstream in(output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Comes before the exit code is judged, so that a system without namespaces leads to a
        // skip and not a failure. The child's first line then holds the reason.
        if (exitCode == kztest::kNoNamespacesExit) {
            skipReason_ = lines.empty() ? "no namespaces" : lines.front();
            return std::nullopt;
        }
        // ASSERT cannot be used in a function that returns a value. After a failure the lines
        // still go back, and the caller compares them as well.
        EXPECT_EQ(exitCode, 0) << child;
        return lines;
    }

    kztest::TempMachineRoot root_;
    std::string skipReason_;
};

TEST_F(DeviceIdentity, MacListComesFromTheAdaptersOnceAndIsKept) {
    InstallLibrary();
    const std::string physical = "+eth0=00:11:22:33:44:55";
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::vector<std::string> steps;
        // One element for each "list" step, not for each adapter: the addresses of one list are
        // joined by ';' on a single line.
        std::vector<std::string> listed;
        // No value means that nothing may have been stored, as when the list is empty or no
        // reference was taken.
        std::optional<std::string> storedAfter;
    };
    // Virtual addresses are dropped only while a physical one remains: 00-50-56-00-00-01
    // disappears beside 00-11-22-33-44-55 but is listed when every adapter is virtual. The last
    // two rows differ in the reference: with it the first list is stored and repeated after eth1
    // appears, without it the list is worked out again and grows.
    const Case cases[] = {
        {"one physical adapter",
         std::nullopt,
         {"acquire", physical, "list"},
         {"00-11-22-33-44-55"},
         "00-11-22-33-44-55"},
        {"only 00-50-56- adapters",
         std::nullopt,
         {"acquire", "+vm0=00:50:56:00:00:01", "+vm1=00:50:56:aa:bb:cc", "list"},
         {"00-50-56-00-00-01;00-50-56-AA-BB-CC"},
         "00-50-56-00-00-01;00-50-56-AA-BB-CC"},
        {"physical and virtual adapters",
         std::nullopt,
         {"acquire", "+vm0=00:50:56:00:00:01", physical, "+vm1=00:05:9a:3c:7a:00",
          "+vm2=0a:00:27:00:00:00", "+eth1=02:00:00:00:00:02", "list"},
         {"00-11-22-33-44-55;02-00-00-00-00-02"},
         "00-11-22-33-44-55;02-00-00-00-00-02"},
        {"whole-address patterns match whole addresses only",
         std::nullopt,
         {"acquire", "+vm0=0a:00:27:00:00:00", "+eth0=0a:00:27:00:00:01", "+eth1=00:05:9a:3c:7a:01",
          "list"},
         {"0A-00-27-00-00-01;00-05-9A-3C-7A-01"},
         "0A-00-27-00-00-01;00-05-9A-3C-7A-01"},
        {"the system's order, not the names'",
         std::nullopt,
         {"acquire", "+zz9=02:00:00:00:00:09", "+aa1=02:00:00:00:00:01", "list"},
         {"02-00-00-00-00-09;02-00-00-00-00-01"},
         "02-00-00-00-00-09;02-00-00-00-00-01"},
        {"only the loopback adapter", std::nullopt, {"acquire", "list"}, {""}, std::nullopt},
        {"a stored list is returned as it is",
         "AA-BB-CC-DD-EE-FF;",
         {"acquire", physical, "list"},
         {"AA-BB-CC-DD-EE-FF;"},
         "AA-BB-CC-DD-EE-FF;"},
        {"a worked-out list is kept when adapters change",
         std::nullopt,
         {"acquire", physical, "list", "+eth1=02:00:00:00:00:02", "list"},
         {"00-11-22-33-44-55", "00-11-22-33-44-55"},
         "00-11-22-33-44-55"},
        {"without the common-configuration object",
         std::nullopt,
         {physical, "list", "+eth1=02:00:00:00:00:02", "list"},
         {"00-11-22-33-44-55", "00-11-22-33-44-55;02-00-00-00-00-02"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The entry outlives the child that wrote it, so a list kept by one case would be returned
        // as it is in the next.
        kzcommon::RemoveEntry("MacAddressList", kzcommon::Entry::kPlain);
        if (c.stored) {
            ASSERT_TRUE(kzcommon::WriteEntry("MacAddressList", kzcommon::Entry::kPlain, *c.stored));
        }
        auto listed = RunInNamespaces("mac_steps", c.steps);
        if (!listed)
            GTEST_SKIP() << skipReason_;
        EXPECT_EQ(*listed, c.listed) << c.what;
        // Read here after the child has ended, which shows that the list was stored through the
        // library and not just remembered by the child's process.
        EXPECT_EQ(kzcommon::ReadEntry("MacAddressList", kzcommon::Entry::kPlain), c.storedAfter)
            << c.what;
    }
}

TEST_F(DeviceIdentity, ComputerNameOfEveryLengthTheSystemAllows) {
    // Linux allows host names of up to 64 bytes. The pointer one past the start gives a name of
    // 63, just below the limit.
    const std::string longest(64, 'n');
    const char* names[] = {"kzhost", "h\xC3\xB4te-\xCE\xA9", "0123456789-0123456789",
                           longest.c_str(), longest.c_str() + 1};
    for (const char* name : names) {
        auto reported = RunInNamespaces("host_name", {name});
        if (!reported)
            GTEST_SKIP() << skipReason_;
        EXPECT_EQ(*reported, std::vector<std::string>{name});
    }
}

TEST_F(DeviceIdentity, IdentifierComesFromTheCommonLibraryOnceItIsThere) {
    // The empty result from before the installation must not be kept, or the next call would
    // return it too.
    EXPECT_EQ(KzGetMidA(), "");
    InstallLibrary();
    const std::string identifier = KzGetMidA();
    EXPECT_EQ(identifier.size(), 40u);
    EXPECT_EQ(identifier.find_first_not_of("0123456789ABCDEF"), std::string::npos) << identifier;
    EXPECT_EQ(KzGetMidA(), identifier);
}

TEST_F(DeviceIdentity, IdentifierIsAtMost40CharactersWhateverTheLibraryWrites) {
    InstallLibrary(KZ_MID_FIXTURE);
    // The length of a real identifier is also the limit, so the result must stop there even when
    // the library's own text does not.
    EXPECT_EQ(KzGetMidA(), std::string(40, 'M'));
}

}  // namespace
