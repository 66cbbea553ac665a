// The tunnel peer: its command line, its one listener per machine, what it reports per signal
// and its clean stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "EntryReport.h"
#include "interfaces/KeyChangedEvent.h"
#include "platform/named_object.h"
#include "tunnel/TunnelProcess.h"

namespace {

class TunnelTest : public ::testing::Test {
  protected:
    kztest::TempMachineRoot root_;
};

TEST_F(TunnelTest, HelpPrintsTheUsageAndAnythingElseIsRefused) {
    const auto output = root_ / "help";
    EXPECT_EQ(kztest::ChildProcess(kztest::kBuiltTunnel, {"--help"}, output).Wait(), 0);
    const auto lines = kztest::ReadLines(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "usage: kz_tunnel [options]");
    EXPECT_EQ(kztest::ChildProcess(kztest::kBuiltTunnel, {"--bogus"}).Wait(), 2);
}

TEST_F(TunnelTest, ReportsEverySignalToItsJournalAndItsOutput) {
    kztest::TunnelProcess tunnel(root_);
    ASSERT_TRUE(tunnel.WaitUntilListening());
    for (int signal = 1; signal <= 2; ++signal) {
        auto event = platform::OpenNamedEvent(kKeyChangedEventName);
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(event->Set());
        ASSERT_TRUE(tunnel.WaitForJournal("signal " + std::to_string(signal) + ": "));
    }
    // Nothing is installed and nothing stored: every entry is missing.
    const std::string entries =
        "local_private_key missing sever_public_key missing spa_fwknop_enable missing "
        "tcp_knock_enable missing udp_knock_enable missing icmp_knock_enable missing "
        "knock_log_upload missing";
    const std::vector<std::string> expected = {
        "listening on Global\\{C8DD784A-0D0F-4AEA-B4BC-EF40A28A7F74}", "signal 1: " + entries,
        "signal 2: " + entries};
    EXPECT_EQ(tunnel.Journal(), expected);
    EXPECT_EQ(tunnel.Output(), expected);
}

TEST_F(TunnelTest, StopsCleanlyOnInterruptOrTermination) {
    for (int signal : {SIGINT, SIGTERM}) {
        kztest::TunnelProcess tunnel(root_);
        ASSERT_TRUE(tunnel.WaitUntilListening());
        ASSERT_TRUE(tunnel.process().Signal(signal));
        EXPECT_EQ(tunnel.process().Wait(), 0) << signal;
        EXPECT_EQ(tunnel.Journal().back(), "stopped");
        EXPECT_EQ(platform::OpenNamedEvent(kKeyChangedEventName), nullptr)
            << "the event goes with its listener";
    }
}

TEST_F(TunnelTest, ASecondListenerIsRefused) {
    kztest::TunnelProcess first(root_);
    ASSERT_TRUE(first.WaitUntilListening());
    kztest::TunnelProcess second(root_);
    EXPECT_EQ(second.process().Wait(), 1);
    EXPECT_EQ(second.Output(),
              std::vector<std::string>{"refused: another listener holds the event "
                                       "Global\\{C8DD784A-0D0F-4AEA-B4BC-EF40A28A7F74}"});
}

TEST(EntryReport, KeysOnlyAsDigestsAndFlagsQuotedWithAnythingUnprintableEscaped) {
    const std::string report =
        kztunnel::DescribeEntries([](const std::string& name, std::string& value) {
            if (name == "local_private_key")
                value = "secret";
            else if (name == "spa_fwknop_enable")
                value = "1";
            else if (name == "tcp_knock_enable")
                value = std::string("0\"\\\n\0\xff", 6);
            else
                return false;
            return true;
        });
    EXPECT_EQ(report,
              "local_private_key "
              "sha256=2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b "
              "sever_public_key missing spa_fwknop_enable=\"1\" "
              "tcp_knock_enable=\"0\\x22\\x5c\\x0a\\x00\\xff\" udp_knock_enable missing "
              "icmp_knock_enable missing knock_log_upload missing");
}

}  // namespace
