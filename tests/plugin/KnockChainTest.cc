// The whole chain through the built plug-in: a policy sets the knock strategy, the first login
// exchanges a pair with the management-server peer, the SDK knocks with it, and the gateway
// peer lets the client in. The gateway's journal is the witness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ClientService.h"
#include "GatewayProbe.h"
#include "KeyMaterial.h"
#include "PluginTestSupport.h"
#include "gateway/GatewayProcess.h"
#include "mgmtserver/MgmtServerProcess.h"
#include "platform/file.h"
#include "platform/inet_socket.h"
#include "store/SpaEntries.h"
#include "store/VtVhdMgr.h"
#include "tunnel/TunnelProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int32_t kSpaPolicy = 151;
// Upper bound for both slow steps: the plug-in connecting its pipe in StartAll and the delivery of
// a login.
constexpr std::uint32_t kWaitMs = 20000;
// Kept as text because it goes straight to setenv. The pauses at the end of the test are sized by
// it: 400 ms is two intervals and 1500 ms is seven, so raising it means raising them too.
constexpr const char* kIntervalMs = "200";

// The arguments are pasted in unescaped and quoted here, so they must be plain text such as "0" or
// "1".
std::string Policy(const char* spa, const char* tcp, const char* udp, const char* icmp) {
    return std::string("{\"spa_fwknop_enable\":\"") + spa + "\",\"tcp_knock_enable\":\"" + tcp +
           "\",\"udp_knock_enable\":\"" + udp + "\",\"icmp_knock_enable\":\"" + icmp +
           "\",\"knock_log_upload\":\"1\"}";
}

// A missing entry and a stored empty value both come back as an empty string.
std::string Stored(const char* entry) {
    std::string value;
    return SecureStore().ReadData(entry, value) ? value : std::string();
}

// Matches at the start of the line only, so "accepted transport=" counts the accepted knocks of
// every transport together.
std::size_t CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t count = 0;
    for (const std::string& line : lines)
        count += line.starts_with(prefix) ? 1 : 0;
    return count;
}

class KnockChainTest : public kztest::PluginTest {
  protected:
    KnockChainTest() {
        // The environment is set in the constructor so that it is in place before StartAll loads
        // and starts the plug-in.
        setenv("KZ_NOTIFY_WAIT_MS", "10", 1);
        setenv("KZ_NOTIFY_ATTEMPTS", "1", 1);
        setenv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", kIntervalMs, 1);
        InstallControllerPeers();
        Install("KzHttpsMgr.dll", KZ_HTTPSMGR_DIR "/KzHttpsMgr.dll");
    }
    ~KnockChainTest() override {
        // A destructor body runs before the members are destroyed, so the watcher is told to stop
        // while the peers are still held.
        CallSdk("StopWatcher");
        unsetenv("KZ_KNOCKCORE_WATCH_INTERVAL_MS");
    }

    // The order follows the data: the servers file needs the server's URL and CA file, and
    // knockcore.conf needs the gateway's ports, so both peers run before the plug-in is loaded. A
    // failed ASSERT only returns from this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void StartAll() {
        server_ = std::make_unique<kztest::MgmtServerProcess>(root() / "mgmt-state");
        ASSERT_NE(server_->port(), 0) << server_->ErrorOutput();
        kztest::WriteServersFile(installDir(),
                                 {{"internalsvr", server_->url(), server_->caFile().string()}});
        // Both peers get the same state folder; the test later expects the gateway to accept a
        // client that exchanged with the management server.
        gateway_ = std::make_unique<kztest::GatewayProcess>(root() / "mgmt-state");
        ASSERT_NE(gateway_->udpPort(), 0) << gateway_->ErrorOutput();
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything below starts.
        std::ofstream(installDir() / "knockcore.conf")
            << "gateway = 127.0.0.1\nudp_port = " << gateway_->udpPort()
            << "\ntcp_port = " << gateway_->tcpPort() << "\n";
        PreloadIpcLibrary();
        service_ = StartService();
        ASSERT_NE(service_, nullptr);
        tunnel_ = std::make_unique<kztest::TunnelProcess>(root());
        ASSERT_TRUE(tunnel_->WaitUntilListening());
        LoadPlugin();
        ASSERT_EQ(host_.StartPlugin(), 0);
        // Login expects exactly one delivery, so the one pipe must be connected before a login is
        // sent.
        ASSERT_TRUE(service_->WaitForPipes(1, kWaitMs));
    }
    // The details are inserted as a JSON object, without quotes around them, so they must be valid
    // JSON themselves.
    void Deliver(const std::string& details) {
        const std::string document = R"({"Configs":[{"Name":"spa","Details":)" + details + "}]}";
        ASSERT_EQ(host_.DeliverPolicy(kSpaPolicy, document.data(),
                                      static_cast<std::int32_t>(document.size())),
                  0);
    }
    // The size is tested first, so an empty result gives false and element 0 is not read.
    bool Login() {
        const auto deliveries = service_->SendLogin(0, kWaitMs);
        return deliveries.size() == 1 &&
               deliveries[0].status == kzservice::DeliveryStatus::kHandled &&
               deliveries[0].result == 0;
    }
    static std::vector<std::string> Journal() { return kztest::PeerJournalLines("kz_gateway.log"); }
    // A knock of the test's own under a client identity, signed with signer's private key.
    static kzknock::Packet Knock(const std::string& clientMd5, const std::string& signerPrivateKey,
                                 const std::string& serverPublicKey) {
        return kzknock::SignedKnockNow(clientMd5, signerPrivateKey, serverPublicKey).value();
    }

    // Members are destroyed in reverse order: tunnel, service, gateway, then server, the opposite
    // of how StartAll creates them.
    std::unique_ptr<kztest::MgmtServerProcess> server_;
    std::unique_ptr<kztest::GatewayProcess> gateway_;
    std::unique_ptr<kzservice::ServiceEndpoint> service_;
    std::unique_ptr<kztest::TunnelProcess> tunnel_;
};

TEST_F(KnockChainTest, PolicyStrategyExchangeStoredPairKnockDoor) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    std::cout << "access control: "
              << (gateway_->nftables() ? "nftables in the test's own network namespace"
                                       : "allow-list of the gateway's protected service")
              << "\n";
    // Decides both the policy's ICMP flag and the transports expected below, so the test also runs
    // where raw sockets are refused.
    const bool icmp = gateway_->icmpOn();
    std::cout << (icmp ? "raw sockets allowed: ICMP knocks are switched on\n"
                       : "raw sockets not allowed: ICMP knocks stay off\n");
    // The public half is derived from the key file in the server's state folder, so this must come
    // after StartAll. The test needs it to build knocks of its own.
    const std::string serverPublic = *knockcore::PublicKeyPemOf(
        *platform::ReadWholeFile((root() / "mgmt-state" / "exchange_key.pem").wstring()));

    // Before any exchange no client is known: a knock is refused and the door stays shut.
    const knockcore::KeyPairText early = *knockcore::GenerateKeyPair();
    ASSERT_TRUE(
        platform::SendUdpDatagram("127.0.0.1", gateway_->udpPort(),
                                  Knock(early.publicKeyMd5, early.privateKey, serverPublic)));
    // The wait takes the start of a line and yields the whole line, so the comparison also checks
    // the client and the reason.
    EXPECT_EQ(gateway_->WaitForOutput("refused transport=udp"),
              "refused transport=udp from=127.0.0.1 client=" + early.publicKeyMd5 +
                  " reason=unknown client");
    EXPECT_FALSE(kzknock::ProtectedPortOpen(gateway_->protectedPort()));

    // The policy turns SPA and transports on; the login exchanges and hands the pair over.
    ASSERT_NO_FATAL_FAILURE(Deliver(Policy("1", "1", "1", icmp ? "1" : "0")));
    // The user is logged in before the login is delivered; this uid must come back in the
    // gateway's accepted lines and in the server's record.
    ASSERT_TRUE(kzcommon::LogIn("ticket-1", "uid-7"));
    ASSERT_TRUE(Login());
    // Readable only after the login has stored the pair. The client identity is the MD5 of the
    // public key derived from it, which is what the gateway prints as client.
    const std::string privateKey = Stored(kLocalPrivateKeyEntry);
    const std::string md5 = knockcore::Md5Hex(*knockcore::PublicKeyPemOf(privateKey));
    const std::string head = " from=127.0.0.1 client=" + md5;
    for (const char* transport : icmp ? std::vector<const char*>{"udp", "tcp", "icmp"}
                                      : std::vector<const char*>{"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        EXPECT_THAT(gateway_->WaitForOutput(std::string("accepted transport=") + transport + head),
                    HasSubstr(" uid=uid-7 port=" + std::to_string(gateway_->protectedPort())));
    }
    EXPECT_TRUE(kzknock::ProtectedPortOpen(gateway_->protectedPort()));

    // A packet sent twice: the second is a replay. One signed with another pair fails its tag.
    const kzknock::Packet once = Knock(md5, privateKey, serverPublic);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(platform::SendUdpDatagram("127.0.0.1", gateway_->udpPort(), once));
    EXPECT_EQ(gateway_->WaitForOutput("refused transport=udp" + head + " reason=nonce"),
              "refused transport=udp" + head + " reason=nonce seen before");
    // The identity is the known client's, but the signature is made with the early key. The
    // gateway therefore gets past the client lookup and refuses on the tag, not with "unknown
    // client".
    ASSERT_TRUE(platform::SendUdpDatagram("127.0.0.1", gateway_->udpPort(),
                                          Knock(md5, early.privateKey, serverPublic)));
    EXPECT_EQ(gateway_->WaitForOutput("refused transport=udp" + head + " reason=tag"),
              "refused transport=udp" + head + " reason=tag does not verify");

    // SPA switched off: the watcher stops and so do the knocks.
    ASSERT_NO_FATAL_FAILURE(Deliver(Policy("0", "1", "1", "1")));
    // The transports stay at "1" in this policy, so the stop must come from the SPA switch alone.
    EXPECT_THAT(SdkJournal(), Contains("StopWatcher stopped"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a round under way lands
    // The output is cumulative, so the count taken after the settling pause is a baseline that
    // must not grow.
    const std::size_t knocks = CountStarting(gateway_->Output(), "accepted transport=");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // several intervals
    EXPECT_EQ(CountStarting(gateway_->Output(), "accepted transport="), knocks)
        << "a knock after SPA was switched off";

    const auto journal = Journal();
    EXPECT_THAT(journal, Contains("refused transport=udp from=127.0.0.1 client=" +
                                  early.publicKeyMd5 + " reason=unknown client"));
    // Accepted lines continue with uid and port, so only their start is matched, while the refused
    // lines are compared whole.
    EXPECT_THAT(journal, Contains(StartsWith("accepted transport=tcp" + head)));
    EXPECT_THAT(journal, Contains("refused transport=udp" + head + " reason=nonce seen before"));
    EXPECT_THAT(journal, Contains("protected from=127.0.0.1 let in"));
    // AllOf applies to a single line: the device id, uid and key digest must stand in the same
    // record.
    EXPECT_THAT(kztest::PeerJournalLines("kz_mgmt_server.log"),
                Contains(::testing::AllOf(StartsWith("client recorded device_id="),
                                          HasSubstr(" uid=uid-7 pubkey_md5=" + md5))));
}

}  // namespace
