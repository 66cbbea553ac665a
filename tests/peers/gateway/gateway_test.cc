// kz_gateway as a process: its command line, and its decisions on knocks that reach it over
// loopback from clients recorded in a state folder of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ClientRegistry.h"
#include "GatewayProbe.h"
#include "KeyMaterial.h"
#include "gateway/GatewayProcess.h"
#include "mgmtserver/MgmtServerProcess.h"
#include "platform/clock.h"
#include "platform/inet_socket.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A state folder as the management server leaves it: its exchange key and one recorded client.
class GatewayTest : public testing::Test {
  protected:
    // Prepares everything the gateway reads before a test starts it: the server's private key,
    // then a registry with one client. The registry object is local, so it is gone before a
    // gateway opens the same folder.
    GatewayTest() {
        std::filesystem::create_directories(state_);
        std::ofstream(state_ / "exchange_key.pem") << server_.privateKey;
        std::filesystem::permissions(
            state_ / "exchange_key.pem",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        auto registry = kzpeer::ClientRegistry::OpenForWriting((state_ / "clients.db").wstring());
        bool replaced = false;
        EXPECT_TRUE(registry && registry->Record({"dev-1", "u-1", client_.publicKey,
                                                  client_.publicKeyMd5, platform::UnixTimeNow()},
                                                 &replaced));
    }

    // The signer supplies both the client id and the key. A stranger's knock is therefore
    // consistent in itself and fails only because its id is not recorded.
    kzknock::Packet Knock(const knockcore::KeyPairText& signer) const {
        return kzknock::SignedKnockNow(signer.publicKeyMd5, signer.privateKey, server_.publicKey)
            .value();
    }
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // end the test as well. The connection is closed on return, which marks the end of what was
    // sent.
    static void SendTcp(std::uint16_t port, std::span<const std::uint8_t> bytes) {
        platform::InetSocket connection = platform::InetSocket::ConnectTcp("127.0.0.1", port, 5000);
        ASSERT_TRUE(connection.IsOpen());
        ASSERT_TRUE(connection.SendAll(bytes));
    }

    kztest::TempMachineRoot root_;
    // Built from root_, so it has to stay declared after it.
    std::filesystem::path state_ = root_ / "state";
    knockcore::KeyPairText server_ = *knockcore::GenerateKeyPair();
    knockcore::KeyPairText client_ = *knockcore::GenerateKeyPair();
};

// One gateway serves all the steps, and its output only grows. The order of the steps decides
// which line a wait finds, and a new step that causes a refusal shifts the skip counts after it.
TEST_F(GatewayTest, AcceptsRecordedClientsOnceAndOpensTheProtectedPortToThem) {
    kztest::GatewayProcess gateway(state_);
    ASSERT_NE(gateway.udpPort(), 0) << gateway.ErrorOutput();
    std::cout << "access control: " << (gateway.nftables() ? "nftables" : "allow-list") << "\n";
    EXPECT_FALSE(kzknock::ProtectedPortOpen(gateway.protectedPort()));
    // The line about a connection turned away is expected only from the allow-list, where the
    // gateway itself handles the connection.
    if (!gateway.nftables()) {
        EXPECT_EQ(gateway.WaitForOutput("protected from=127.0.0.1"),
                  "protected from=127.0.0.1 turned away");
    }

    // Kept in a variable because the very same bytes are sent again below as a replay.
    const kzknock::Packet first = Knock(client_);
    ASSERT_TRUE(platform::SendUdpDatagram("127.0.0.1", gateway.udpPort(), first));
    const std::string head = " from=127.0.0.1 client=" + client_.publicKeyMd5;
    // Echo requests of other programs on this host may reach the gateway too: lines are told
    // apart by their transport.
    EXPECT_EQ(gateway.WaitForOutput("accepted transport=udp"),
              "accepted transport=udp" + head + " device_id=dev-1 uid=u-1 port=" +
                  std::to_string(gateway.protectedPort()) + " open=30s");
    EXPECT_TRUE(kzknock::ProtectedPortOpen(gateway.protectedPort()));
    // The prefix goes as far as "let": with the allow-list, a shorter one would find the earlier
    // "turned away" line first.
    EXPECT_EQ(gateway.WaitForOutput("protected from=127.0.0.1 let"),
              "protected from=127.0.0.1 let in");

    // A newly made knock, since sending the first one again would test the replay check instead of
    // the TCP path.
    ASSERT_NO_FATAL_FAILURE(SendTcp(gateway.tcpPort(), Knock(client_)));
    EXPECT_THAT(gateway.WaitForOutput("accepted transport=tcp"),
                StartsWith("accepted transport=tcp" + head));

    // Still within its time and correctly signed, so the nonce is the only thing that gives it
    // away.
    ASSERT_TRUE(platform::SendUdpDatagram("127.0.0.1", gateway.udpPort(), first));
    EXPECT_EQ(gateway.WaitForOutput("refused transport=udp"),
              "refused transport=udp" + head + " reason=nonce seen before");
    const knockcore::KeyPairText stranger = *knockcore::GenerateKeyPair();
    ASSERT_TRUE(platform::SendUdpDatagram("127.0.0.1", gateway.udpPort(), Knock(stranger)));
    // Skips one line, the refusal of the replay just above.
    EXPECT_EQ(gateway.WaitForOutput("refused transport=udp", 1),
              "refused transport=udp from=127.0.0.1 client=" + stranger.publicKeyMd5 +
                  " reason=unknown client");
    // Five bytes are too few to hold a client id, so the expected line has no client= part.
    const std::uint8_t garbage[] = {'K', 'Z', 'K', 'N', 7};
    ASSERT_NO_FATAL_FAILURE(SendTcp(gateway.tcpPort(), garbage));
    EXPECT_EQ(gateway.WaitForOutput("refused transport=tcp"),
              "refused transport=tcp from=127.0.0.1 reason=not a knock: size 5 is not 96");
    // Far more than a knock's 96 bytes. The expected reason names the limit and not the 1000 bytes
    // sent, and the wait skips the refusal of the five bytes.
    const std::vector<std::uint8_t> tooLong(1000, 'K');
    ASSERT_NO_FATAL_FAILURE(SendTcp(gateway.tcpPort(), tooLong));
    EXPECT_EQ(gateway.WaitForOutput("refused transport=tcp", 1),
              "refused transport=tcp from=127.0.0.1 reason=not a knock: longer than 96 bytes");

    // Stopped before the journal is read, so that its closing "stop" line is already there.
    EXPECT_EQ(gateway.Stop(), 0);
    const auto journal = kztest::PeerJournalLines("kz_gateway.log");
    EXPECT_THAT(journal, Contains(StartsWith("listening udp=127.0.0.1:")));
    EXPECT_THAT(journal, Contains("clients loaded count=1"));
    EXPECT_THAT(journal, Contains(StartsWith("accepted transport=udp" + head)));
    EXPECT_THAT(journal, Contains("refused transport=udp" + head + " reason=nonce seen before"));
    EXPECT_EQ(journal.back(), "stop");
    // PEM text opens with a BEGIN line, so a key written whole into the journal would show up
    // here.
    for (const std::string& line : journal)
        EXPECT_THAT(line, ::testing::Not(HasSubstr("BEGIN")));
}

// Passes on either kind of host. Without the right to open raw sockets the gateway has to say that
// ICMP is off and keep running; with it, a knock in an echo request has to be accepted.
TEST_F(GatewayTest, IcmpKnocksCountWhereRawSocketsAreAllowed) {
    kztest::GatewayProcess gateway(state_);
    ASSERT_NE(gateway.udpPort(), 0) << gateway.ErrorOutput();
    if (!gateway.icmpOn()) {
        std::cout << "raw sockets not allowed: the gateway says icmp off\n";
        EXPECT_THAT(gateway.Output(),
                    Contains(StartsWith("icmp off: raw sockets are not allowed")));
        return;
    }
    std::cout << "raw sockets allowed: an echo request carries the knock\n";
    ASSERT_TRUE(platform::SendIcmpEcho("127.0.0.1", Knock(client_), 0x4b5a, 1));
    EXPECT_THAT(
        gateway.WaitForOutput("accepted"),
        StartsWith("accepted transport=icmp from=127.0.0.1 client=" + client_.publicKeyMd5));
}

// Runs the program once per case and compares its exit code and message. Code 0 goes with the help
// text, 2 with a command line that cannot be used, and 1 with a valid command line whose start
// fails.
TEST_F(GatewayTest, CommandLineAndStartFailuresAreClear) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;  // expected in standard output (0) or standard error
    };
    const std::string state = state_.string();
    // The folder exists but holds no key, so the failure reported is the unreadable key and not a
    // missing folder.
    std::filesystem::create_directories(root_ / "empty");
    // A port that another socket holds.
    const platform::InetSocket taken = platform::InetSocket::ListenTcp("127.0.0.1", 0);
    // The socket stays open until the test ends, which keeps its port occupied for the "port in
    // use" case.
    ASSERT_TRUE(taken.IsOpen());
    const std::string takenPort = std::to_string(taken.LocalPort());
    // The texts are searched for as parts of the output, so an entry without a final newline may
    // be followed by more. The numbers sit just outside their ranges: 65536 is one above the
    // highest port, -1 one below the lowest, and a window of 0 one below the shortest. The option
    // written with "=" is still reported with a space.
    const Case cases[] = {
        {"help", {"--help"}, 0, "usage: kz_gateway --state-dir DIR [options]"},
        {"no state folder", {}, 2, "kz_gateway: --state-dir: required"},
        {"unknown option",
         {"--state-dir", state, "--color"},
         2,
         "kz_gateway: --color: unknown option\n"},
        {"missing value",
         {"--state-dir", state, "--open-s"},
         2,
         "kz_gateway: --open-s: needs a value (N)\n"},
        {"bad port",
         {"--state-dir", state, "--udp-port", "65536"},
         2,
         "kz_gateway: --udp-port 65536: expected a port from 0 to 65535\n"},
        {"bad port given with =",
         {"--state-dir=" + state, "--tcp-port=-1"},
         2,
         "kz_gateway: --tcp-port -1: expected a port from 0 to 65535\n"},
        {"bad window",
         {"--state-dir", state, "--window-s", "0"},
         2,
         "kz_gateway: --window-s 0: expected seconds from 1 to 86400\n"},
        {"bad access",
         {"--state-dir", state, "--access", "firewall"},
         2,
         "kz_gateway: --access firewall: expected allow-list or nftables\n"},
        {"no exchange key",
         {"--state-dir", (root_ / "empty").string()},
         1,
         "kz_gateway: exchange_key.pem in " + (root_ / "empty").string() + ": cannot read it"},
        {"port in use",
         {"--state-dir", state, "--udp-port", "0", "--tcp-port", takenPort},
         1,
         "kz_gateway: cannot listen on 127.0.0.1:" + takenPort + ": Address already in use\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> arguments;
        for (const std::string& argument : c.arguments)
            arguments.push_back(platform::Utf8ToWide(argument));
        const std::filesystem::path out = root_ / "out.txt";
        const std::filesystem::path err = root_ / "err.txt";
        auto child = platform::ChildProcess::Start(platform::Utf8ToWide(kztest::GatewayProgram()),
                                                   arguments, out.wstring(), err.wstring());
        ASSERT_TRUE(child);
        // All cases write to the same two files, so the child must have ended before they are read
        // and before the next case starts.
        EXPECT_EQ(child->Wait(), c.exitCode);
        // Help is an answer and goes to standard output; errors go to standard error.
        std::ifstream stream(c.exitCode == 0 ? out : err);
        const std::string text((std::istreambuf_iterator<char>(stream)),
                               std::istreambuf_iterator<char>());
        EXPECT_THAT(text, HasSubstr(c.output));
    }
}

}  // namespace
