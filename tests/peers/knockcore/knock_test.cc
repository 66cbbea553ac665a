// The SDK knocks: with a pair, a strategy and the gateway's settings beside it, its watcher
// sends real packets that the other end of the pair can verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "KeyMaterial.h"
#include "KnockPacket.h"
#include "interfaces/SpaSdk.h"
#include "knockcore/LogRecorder.h"
#include "knockcore/SdkModule.h"
#include "platform/clock.h"
#include "platform/inet_socket.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kArrivalMs = 20000;

using kztest::BusinessLine;
using kztest::g_business;
using kztest::g_system;
using kztest::SystemLine;

std::string StrategyText(int icmp, int tcp, int udp) {
    return "{\"issendicmp\":" + std::to_string(icmp) + ",\"issendtcp\":" + std::to_string(tcp) +
           ",\"issendudp\":" + std::to_string(udp) + "}";
}

// The SDK copied into a folder of the test's own, beside which its settings file goes.
class KnockTest : public testing::Test {
  protected:
    KnockTest() {
        std::filesystem::create_directories(root_ / "sdk");
        std::filesystem::copy_file(kztest::FullSdkPath(), root_ / "sdk/knockcore.dll");
        sdk_ = std::make_unique<kztest::SdkModule>((root_ / "sdk/knockcore.dll").string());
        g_system.Clear();
        g_business.Clear();
    }
    ~KnockTest() override {
        if (sdk_->IsLoaded())
            sdk_->Get<PFN_StopWatcher>("StopWatcher")();
        kztest::UnsetEnv("KZ_KNOCKCORE_WATCH_INTERVAL_MS");
    }

    void WriteSettings(const std::string& text) {
        std::ofstream(root_ / "sdk/knockcore.conf") << text;
    }
    void WriteGatewaySettings() {
        WriteSettings("# the test's gateway\ngateway = 127.0.0.1\nudp_port = " +
                      std::to_string(udp_.LocalPort()) +
                      "\ntcp_port=" + std::to_string(tcp_.LocalPort()) + "\naccess_port = 8443\n");
    }

    // Loggers, strategy and pair set, the watcher started.
    void StartKnocking(const std::string& strategy, const char* intervalMs) {
        kztest::SetEnv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", intervalMs);
        ASSERT_TRUE(sdk_->IsLoaded());
        sdk_->Get<PFN_SetSystemLogger>("SetSystemLogger")(SystemLine, 2);
        sdk_->Get<PFN_SetProfessionLogger>("SetProfessionLogger")(BusinessLine, 2);
        ASSERT_EQ(SetStrategy(strategy), 0);
        ASSERT_EQ(sdk_->Get<PFN_SetClientKeyPair>("SetClientKeyPair")(server_.publicKey.c_str(),
                                                                      client_.privateKey.c_str()),
                  0);
        ASSERT_EQ(sdk_->Get<PFN_WatchLocalIPAndMacAddr>("WatchLocalIPAndMacAddr")(), 0);
    }
    int SetStrategy(const std::string& text) {
        return sdk_->Get<PFN_SetKnockStrategy>("SetKnockStrategy")(text.c_str());
    }

    // A packet that the server's side of the pair accepts, from the test's own client.
    void ExpectVerifies(std::span<const std::uint8_t> packet) {
        std::string reason;
        std::optional<kzknock::KnockFields> fields = kzknock::ParseKnock(packet, &reason);
        ASSERT_TRUE(fields) << reason;
        EXPECT_EQ(kzknock::ClientIdHex(fields->clientId), client_.publicKeyMd5);
        std::optional<kzknock::KnockKey> key =
            kzknock::DeriveKnockKey(server_.privateKey, client_.publicKey, fields->clientId);
        ASSERT_TRUE(key);
        EXPECT_TRUE(kzknock::VerifyKnockTag(packet, *key));
        EXPECT_LT(std::abs(fields->timestamp - platform::UnixTimeNow()), 60);
        EXPECT_EQ(fields->accessPort, 8443);
        EXPECT_THAT(fields->addresses, testing::Contains(kzknock::Ipv4{127, 0, 0, 1}));
        EXPECT_TRUE(nonces_.insert(fields->nonce).second) << "a nonce came twice";
    }

    // Receives one datagram (generously); fails the test when none comes.
    void ExpectUdpKnock() {
        ASSERT_TRUE(udp_.WaitReadable(kArrivalMs)) << "no datagram";
        kzknock::Packet packet{};
        std::string from;
        bool truncated = false;
        std::optional<std::size_t> size = udp_.ReceiveFrom(packet, &from, &truncated);
        ASSERT_EQ(size, kzknock::kPacketSize);
        EXPECT_FALSE(truncated);
        ExpectVerifies(packet);
    }
    void ExpectTcpKnock() {
        ASSERT_TRUE(tcp_.WaitReadable(kArrivalMs)) << "no connection";
        std::string from;
        platform::InetSocket connection = tcp_.Accept(&from);
        ASSERT_TRUE(connection.IsOpen());
        EXPECT_EQ(from, "127.0.0.1");
        kzknock::Packet packet{};
        bool more = false;
        EXPECT_EQ(connection.ReceiveWithin(packet, kArrivalMs, &more), kzknock::kPacketSize);
        EXPECT_FALSE(more);
        ExpectVerifies(packet);
    }
    static void Drain(platform::InetSocket& socket, bool stream) {
        while (socket.WaitReadable(0)) {
            std::string from;
            if (stream) {
                socket.Accept(&from);
            } else {
                kzknock::Packet packet{};
                bool truncated;
                socket.ReceiveFrom(packet, &from, &truncated);
            }
        }
    }

    kztest::TempMachineRoot root_;
    std::unique_ptr<kztest::SdkModule> sdk_;
    knockcore::KeyPairText server_ = *knockcore::GenerateKeyPair();
    knockcore::KeyPairText client_ = *knockcore::GenerateKeyPair();
    platform::InetSocket udp_ = platform::InetSocket::BindUdp("127.0.0.1", 0);
    platform::InetSocket tcp_ = platform::InetSocket::ListenTcp("127.0.0.1", 0);
    std::set<kzknock::Nonce> nonces_;
};

TEST_F(KnockTest, KnocksOverTheTransportsTheStrategyTurnsOnUntilTheWatcherStops) {
    ASSERT_TRUE(udp_.IsOpen() && tcp_.IsOpen());
    WriteGatewaySettings();
    StartKnocking(StrategyText(0, 1, 1), "100");
    for (int round = 0; round < 3; ++round) {
        ExpectUdpKnock();
        ExpectTcpKnock();
    }
    const std::string udpTarget = "127.0.0.1:" + std::to_string(udp_.LocalPort());
    const std::string tcpTarget = "127.0.0.1:" + std::to_string(tcp_.LocalPort());
    EXPECT_EQ(g_business.WaitFor("knock udp"),
              "knock udp to " + udpTarget + " size=96 result=sent");
    EXPECT_EQ(g_business.WaitFor("knock tcp"),
              "knock tcp to " + tcpTarget + " size=96 result=sent");

    // TCP switched off: once a round after the change has gone out, no more connections.
    ASSERT_EQ(SetStrategy(StrategyText(0, 0, 1)), 0);
    ASSERT_FALSE(g_business.WaitFor("knock strategy issendicmp=0 issendtcp=0").empty());
    const std::size_t udpKnocks = g_business.CountStarting("knock udp");
    while (g_business.CountStarting("knock udp") == udpKnocks)
        std::this_thread::sleep_for(10ms);
    Drain(tcp_, true);
    for (int round = 0; round < 3; ++round)
        ExpectUdpKnock();
    EXPECT_FALSE(tcp_.WaitReadable(0)) << "a TCP knock after the strategy switched TCP off";

    ASSERT_EQ(sdk_->Get<PFN_StopWatcher>("StopWatcher")(), 0);
    Drain(udp_, false);
    std::this_thread::sleep_for(500ms);  // five intervals
    EXPECT_FALSE(udp_.WaitReadable(0)) << "a knock after StopWatcher";
}

TEST_F(KnockTest, IcmpKnocksWhereRawSocketsAreAllowedAndSaysWhyNotElsewhere) {
    platform::InetSocket icmp = platform::InetSocket::ListenIcmpEcho();
    WriteGatewaySettings();
    StartKnocking(StrategyText(1, 0, 0), "100");
    if (!icmp.IsOpen()) {
        std::cout << "raw sockets not allowed here: checking the system-log line\n";
        EXPECT_EQ(g_system.WaitFor("icmp knock"),
                  "icmp knock not sent: raw sockets are not allowed to this process");
        EXPECT_THAT(g_business.WaitFor("knock icmp"), testing::HasSubstr("result=failed"));
        return;
    }
    std::cout << "raw sockets allowed: checking the echo request's payload\n";
    // Other echo requests of the machine may come too; the test's knock is among the first.
    bool verified = false;
    for (int received = 0; received < 50 && !verified && icmp.WaitReadable(kArrivalMs);
         ++received) {
        kzknock::Packet packet{};
        std::string from;
        bool truncated = false;
        std::optional<std::size_t> size = icmp.ReceiveFrom(packet, &from, &truncated);
        std::string reason;
        std::optional<kzknock::KnockFields> fields =
            size == kzknock::kPacketSize ? kzknock::ParseKnock(packet, &reason) : std::nullopt;
        if (fields && kzknock::ClientIdHex(fields->clientId) == client_.publicKeyMd5) {
            ExpectVerifies(packet);
            verified = true;
        }
    }
    EXPECT_TRUE(verified);
    EXPECT_EQ(g_business.WaitFor("knock icmp"), "knock icmp to 127.0.0.1 size=96 result=sent");
}

TEST_F(KnockTest, WithoutUsableSettingsNothingIsSentAndTheBusinessLogSaysSoOnce) {
    struct Case {
        const char* name;
        const char* settings;  // null: no file
        const char* line;
    };
    const Case cases[] = {
        {"no file", nullptr,
         "no gateway settings (knockcore.conf beside the SDK): no knock is sent"},
        {"unknown name", "gateway = 127.0.0.1\ngatway = 127.0.0.2\n",
         "gateway settings refused: line 2: unknown name gatway: no knock is sent"},
        {"bad port", "udp_port = 70000\n",
         "gateway settings refused: line 1: bad value for udp_port: no knock is sent"},
        {"not IPv4", "gateway = localhost\n",
         "gateway settings refused: line 1: bad value for gateway: no knock is sent"},
        {"no equals", "\n\n  gateway\n",
         "gateway settings refused: line 3: no '=': no knock is sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_ / "sdk/knockcore.conf");
        if (c.settings != nullptr)
            WriteSettings(c.settings);
        g_business.Clear();
        StartKnocking(StrategyText(0, 1, 1), "10");
        EXPECT_EQ(g_business.WaitFor(std::string(c.line).substr(0, 10)), c.line);
        while (g_business.CountStarting("knock strategy") < 6)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(sdk_->Get<PFN_StopWatcher>("StopWatcher")(), 0);
        EXPECT_EQ(g_business.CountStarting(c.line), 1u);
        EXPECT_EQ(g_business.CountStarting("knock udp"), 0u);
    }
}

TEST_F(KnockTest, APairThatIsNotX25519KeysIsSaidAndNotUsed) {
    WriteGatewaySettings();
    kztest::SetEnv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", "10");
    sdk_->Get<PFN_SetProfessionLogger>("SetProfessionLogger")(BusinessLine, 2);
    ASSERT_EQ(SetStrategy(StrategyText(0, 0, 1)), 0);
    ASSERT_EQ(sdk_->Get<PFN_SetClientKeyPair>("SetClientKeyPair")("server", "private"), 0);
    ASSERT_EQ(sdk_->Get<PFN_WatchLocalIPAndMacAddr>("WatchLocalIPAndMacAddr")(), 0);
    EXPECT_EQ(g_business.WaitFor("no knock"),
              "no knock: the client key pair is not a pair of X25519 keys");
    EXPECT_FALSE(udp_.WaitReadable(200));
}

}  // namespace
