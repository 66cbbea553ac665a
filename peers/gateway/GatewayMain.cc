// kz_gateway: the other end of the knocks. It reads the clients that the management server
// recorded, checks every knock that reaches it on loopback, and lets an accepted address reach
// its protected service for a while.
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "AllowList.h"
#include "ClientRegistry.h"
#include "CommandLine.h"
#include "GatewayOptions.h"
#include "KeyMaterial.h"
#include "KnockVerifier.h"
#include "NftAccess.h"
#include "PeerJournal.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/inet_socket.h"
#include "platform/machine.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace {

using namespace kzgateway;
using Clock = std::chrono::steady_clock;

// Bounds how long a stop request or a due reload waits while no socket has anything to read.
constexpr std::uint32_t kPollMs = 200;
constexpr auto kReloadEvery = std::chrono::seconds(1);
// An unknown client makes the gateway look at clients.db again, at most this often.
constexpr auto kReloadOnMissAfter = std::chrono::milliseconds(100);
// The largest datagram looked at; anything longer is cut and refused by its size.
constexpr std::size_t kReceiveBytes = 512;

// std::endl flushes, so a reader of a piped standard output sees each line at once.
void Say(const std::string& line) {
    kzpeer::AppendJournalLine(kJournalFile, line);
    std::cout << line << std::endl;
}

// Call it right after the failure, before another system call can replace the last error.
std::string LastErrorText() {
    return platform::WideToUtf8(platform::DescribeLastError());
}

std::string SystemReason() {
    return platform::WideToUtf8(platform::ErrorText(platform::GetLastError()));
}

// "cannot listen on 127.0.0.1:<port>: <reason>" on standard error, when the socket did not open.
bool Opened(const platform::InetSocket& socket, std::uint16_t port) {
    if (socket.IsOpen())
        return true;
    kzcli::StartupFailure(
        kCommandLine.name,
        "cannot listen on " + std::string(kListenAddress) + ":" + std::to_string(port),
        SystemReason());
    return false;
}

// Holds the sockets, the known clients and the opened addresses, all used from the one thread that
// calls Run, so nothing here is locked. Listen must have returned true before Run. A knock goes
// from its Receive method to Decide, which opens access; ServeProtected later acts on that access.
class Gateway {
  public:
    Gateway(const GatewayOptions& options, std::string serverPrivateKey)
        : options_(options),
          serverPrivateKey_(std::move(serverPrivateKey)),
          verifier_(options.windowSeconds, kMaxNoncesPerClient),
          allowList_(kMaxOpenAddresses) {}
    // Listen resets nft_ when SetUp fails, so TearDown follows only a successful SetUp. The key is
    // wiped here because Reload needs it for as long as the gateway lives.
    ~Gateway() {
        if (nft_)
            nft_->TearDown();
        knockcore::WipeText(serverPrivateKey_);
    }

    bool Listen() {
        udp_ = platform::InetSocket::BindUdp(kListenAddress, options_.udpPort);
        if (!Opened(udp_, options_.udpPort))
            return false;
        tcp_ = platform::InetSocket::ListenTcp(kListenAddress, options_.tcpPort);
        if (!Opened(tcp_, options_.tcpPort))
            return false;
        protected_ = platform::InetSocket::ListenTcp(kListenAddress, options_.protectedPort);
        if (!Opened(protected_, options_.protectedPort))
            return false;
        // SetUp is given the port that the protected socket really has, so that socket must be
        // open first.
        if (options_.access == AccessKind::kNftables) {
            nft_.emplace(options_.nftProgram, platform::TempDir());
            std::string error;
            if (!nft_->SetUp(protected_.LocalPort(), &error)) {
                kzcli::StartupFailure(kCommandLine.name, "cannot set up nftables", error);
                nft_.reset();
                return false;
            }
        }
        // The three sockets above are required, this one is not: without the right to raw sockets
        // the gateway runs on with UDP and TCP knocks.
        icmp_ = platform::InetSocket::ListenIcmpEcho();
        if (!icmp_.IsOpen())
            Say("icmp off: raw sockets are not allowed: " + LastErrorText());
        Say("listening udp=" + Address(udp_) + " tcp=" + Address(tcp_) +
            " protected=" + Address(protected_) + " icmp=" + (icmp_.IsOpen() ? "on" : "off") +
            " access=" + (nft_ ? "nftables" : "allow-list") +
            " window=" + std::to_string(options_.windowSeconds) +
            "s open=" + std::to_string(options_.openSeconds) + "s");
        // Loads the clients before the first knock is read. A failure here does not stop the
        // start, as Run tries again every second.
        Reload();
        return true;
    }

    void Run(const std::atomic<bool>& stop) {
        std::vector<const platform::InetSocket*> sockets = {&udp_, &tcp_, &protected_};
        if (icmp_.IsOpen())
            sockets.push_back(&icmp_);
        while (!stop) {
            // Checked on every round and not only after an idle wait, so steady traffic cannot put
            // off the reload.
            if (Clock::now() - lastReload_ >= kReloadEvery)
                Reload();
            // The result is an index into sockets, and one socket is served per round. A negative
            // one names no socket, and the loop goes back to check stop.
            const int ready = platform::WaitAnyReadable(sockets, kPollMs);
            if (ready < 0)
                continue;
            const platform::InetSocket* socket = sockets[static_cast<std::size_t>(ready)];
            if (socket == &udp_)
                ReceiveDatagram(udp_, "udp");
            else if (socket == &icmp_)
                ReceiveDatagram(icmp_, "icmp");
            else if (socket == &tcp_)
                ReceiveConnection();
            else
                ServeProtected();
        }
    }

  private:
    static std::string Address(const platform::InetSocket& socket) {
        return std::string(kListenAddress) + ":" + std::to_string(socket.LocalPort());
    }

    void Reload() {
        // Set before the work, so a failed attempt also counts for the limits on how often the
        // file is looked at.
        lastReload_ = Clock::now();
        const std::wstring path =
            platform::JoinPath(platform::Utf8ToWide(options_.stateFolder), kClientsFile);
        // The file may not be there yet when the gateway starts; opening is tried on each call
        // until it succeeds.
        if (!registry_)
            registry_ = kzpeer::ClientRegistry::OpenForReading(path);
        if (!registry_)
            return;
        // The version is read before the records. A change in between leaves the older version
        // noted, which costs one more load; the other order could miss the change.
        std::optional<std::int64_t> version = registry_->DataVersion();
        if (version && loadedVersion_ && *version == *loadedVersion_)
            return;
        std::optional<std::vector<kzpeer::ClientRecord>> records = registry_->All();
        // The verifier keeps the clients it has, and loadedVersion_ stays as it was, so the next
        // call tries again.
        if (!records)
            return;
        verifier_.SetClients(KnownClientsOf(*records, serverPrivateKey_));
        loadedVersion_ = version;
        Say("clients loaded count=" + std::to_string(verifier_.ClientCount()));
    }

    void ReceiveDatagram(platform::InetSocket& socket, const char* transport) {
        std::uint8_t buffer[kReceiveBytes];
        std::string from;
        bool truncated = false;
        std::optional<std::size_t> size = socket.ReceiveFrom(buffer, &from, &truncated);
        if (!size)
            return;
        std::span<const std::uint8_t> bytes(buffer, *size);
        // The raw socket sees the echo requests of every interface: the gateway listens on
        // loopback only, and the host's other echo requests are none of its business.
        if (&socket == &icmp_ && (!from.starts_with("127.") || bytes.size() < 4 ||
                                  std::memcmp(bytes.data(), "KZKN", 4) != 0))
            return;
        // A cut datagram is passed on as no bytes plus the flag: of 600 bytes 512 arrive, and
        // Decide refuses without looking at them.
        Decide(transport, from, truncated ? bytes.first(0) : bytes, truncated);
    }

    // The sender gets no answer, whatever the decision. The wait for its bytes has a time limit
    // because the loop serves no other socket meanwhile.
    void ReceiveConnection() {
        std::string from;
        platform::InetSocket connection = tcp_.Accept(&from);
        if (!connection.IsOpen())
            return;
        kzknock::Packet packet{};
        bool more = false;
        std::optional<std::size_t> size =
            connection.ReceiveWithin(packet, kTcpKnockTimeoutMs, &more);
        // A failed receive counts as an empty knock and still goes through Decide, so it leaves a
        // journal line.
        Decide("tcp", from, std::span<const std::uint8_t>(packet.data(), size.value_or(0)), more);
    }

    // Each way out writes one journal line. Access is opened only after the size, the verifier,
    // the port and, where used, the firewall have all agreed.
    void Decide(const char* transport, const std::string& from, std::span<const std::uint8_t> bytes,
                bool tooLong) {
        const std::string head = std::string(" transport=") + transport + " from=" + from;
        if (tooLong) {
            Say("refused" + head + " reason=not a knock: longer than " +
                std::to_string(kzknock::kPacketSize) + " bytes");
            return;
        }
        Decision decision = verifier_.Check(bytes, platform::UnixTimeNow());
        // A client may have been recorded since the last load, so this one verdict gets a second
        // check after a reload. With the last reload 300 ms ago the file is looked at again; with
        // 40 ms the refusal stands, which keeps a flood of unknown ids from causing a reload each.
        if (decision.verdict == Verdict::kUnknownClient &&
            Clock::now() - lastReload_ >= kReloadOnMissAfter) {
            Reload();
            decision = verifier_.Check(bytes, platform::UnixTimeNow());
        }
        // A malformed packet has no client id to be read, so its line names none.
        const std::string client =
            decision.verdict == Verdict::kMalformed
                ? std::string()
                : " client=" + kzknock::ClientIdHex(decision.fields.clientId);
        if (decision.verdict != Verdict::kAccepted) {
            Say("refused" + head + client + " reason=" + decision.reason);
            return;
        }
        const std::uint16_t port = protected_.LocalPort();
        // Port 0 in the knock names no particular port and is accepted; any other must be the
        // protected one.
        if (decision.fields.accessPort != 0 && decision.fields.accessPort != port) {
            Say("refused" + head + client + " reason=port " +
                std::to_string(decision.fields.accessPort) + " is not protected here");
            return;
        }
        std::string error;
        // The firewall comes first: if it fails, the knock is refused and the allow list stays
        // unchanged.
        if (nft_ && !nft_->Open(from, options_.openSeconds, &error)) {
            Say("refused" + head + client + " reason=access not opened: " + error);
            return;
        }
        allowList_.Open(from, std::chrono::seconds(options_.openSeconds), Clock::now());
        // The device id and uid come from the client's record, so they pass through JournalSafe
        // before they enter the line.
        Say("accepted" + head + client +
            " device_id=" + kzpeer::JournalSafe(decision.client->deviceId, 64) + " uid=" +
            kzpeer::JournalSafe(decision.client->uid, 64) + " port=" + std::to_string(port) +
            " open=" + std::to_string(options_.openSeconds) + "s");
    }

    // The protected service: an allowed address reads "open\n", any other one is closed on.
    // With nftables the firewall lets only allowed addresses reach it.
    void ServeProtected() {
        std::string from;
        platform::InetSocket connection = protected_.Accept(&from);
        if (!connection.IsOpen())
            return;
        // The time is checked after the accept, so a connection that waited in the queue until its
        // address ran out is turned away.
        if (nft_ || allowList_.Allows(from, Clock::now())) {
            static constexpr std::uint8_t kOpen[] = {'o', 'p', 'e', 'n', '\n'};
            connection.SendAll(kOpen);
            Say("protected from=" + from + " let in");
        } else {
            Say("protected from=" + from + " turned away");
        }
    }

    const GatewayOptions options_;
    std::string serverPrivateKey_;
    KnockVerifier verifier_;
    AllowList allowList_;
    // Set only for nftables access; whether it holds a value is what Decide and ServeProtected go
    // by.
    std::optional<NftAccess> nft_;
    std::unique_ptr<kzpeer::ClientRegistry> registry_;
    // The version at the last successful load. While it is empty, or when the version could not be
    // read, the next Reload loads again.
    std::optional<std::int64_t> loadedVersion_;
    Clock::time_point lastReload_{};
    platform::InetSocket udp_;
    platform::InetSocket tcp_;
    platform::InetSocket protected_;
    platform::InetSocket icmp_;
};

}  // namespace

int main(int argc, char** argv) {
    std::atomic<bool> stop = false;
    // Set up before anything else, so a stop request during the start is noticed too. stop is
    // declared first and therefore outlives the watcher that writes to it.
    platform::StopRequestWatcher watcher([&] { stop = true; });
    const kzcli::ParseResult parsed = kzcli::Parse(kCommandLine, argc, argv);
    if (parsed.exitCode)
        return *parsed.exitCode;
    kzcli::Refusal refusal;
    const std::optional<GatewayOptions> options = ReadGatewayOptions(parsed.line, refusal);
    if (!options)
        return kzcli::UsageError(kCommandLine.name, refusal.what, refusal.why);
    if (!kzcli::CheckMachineRoot(kCommandLine.name))
        return kzcli::kExitFailed;
    const std::wstring keyPath =
        platform::JoinPath(platform::Utf8ToWide(options->stateFolder), kExchangeKeyFile);
    std::optional<std::string> key = platform::ReadWholeFile(keyPath, platform::kFileRegularOnly);
    // Deriving the public key proves that the text is a usable private key. When the read failed,
    // the derivation is skipped and the last error is still that of the read.
    if (!key || !knockcore::PublicKeyPemOf(*key)) {
        const std::string reason =
            key ? "not an X25519 private key" : "cannot read it: " + LastErrorText();
        // Text that is not a valid key may still hold secret parts, so it is wiped as well.
        if (key)
            knockcore::WipeText(*key);
        return kzcli::StartupFailure(kCommandLine.name,
                                     "exchange_key.pem in " + options->stateFolder, reason);
    }
    // The key moves into the gateway, whose destructor wipes it.
    Gateway gateway(*options, std::move(*key));
    // Listen has already reported the reason. Returning destroys the gateway, which takes down
    // whatever was set up.
    if (!gateway.Listen())
        return kzcli::kExitFailed;
    gateway.Run(stop);
    Say("stop");
    return kzcli::kExitOk;
}
