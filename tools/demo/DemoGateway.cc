/*
 * Runs kz_gateway as a background program and judges the client's knocks by the lines in the
 * gateway's journal. Start has to succeed first: it learns the ports and the server's public key
 * that the later checks use, and writes the client's knockcore.conf. KnockBeforeExchange leaves a
 * stranger's private key behind, which CheckClientKnocks signs with and then wipes, so they run in
 * that order. These three record their findings in the shared StepTable, while KnocksStopped hands
 * its evidence back to the caller.
 */
#include "DemoGateway.h"

#include <fstream>
#include <thread>
#include <vector>

#include "GatewayProbe.h"
#include "KeyMaterial.h"
#include "platform/file.h"
#include "platform/inet_socket.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace kzdemo {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
const std::string kListening = "listening ";
const std::string kAccepted = "accepted transport=";
// After SPA is switched off a round of knocks under way may still land; then none may for this
// many of the SDK's intervals.
constexpr int kSettleIntervals = 2;
// With an interval of 1000 ms, KnocksStopped waits 2000 ms for stragglers and then watches for
// 5000 ms.
constexpr int kQuietIntervals = 5;
// The SDK knocks when it gets its pair (once for each login) and then every interval: a third
// round shows the interval at work.
constexpr std::size_t kRoundsShown = 3;

std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

// What a refusal line says after the client's identity.
std::string ReasonOf(const std::string& line) {
    // The + 1 skips the space but keeps the key: "... reason=unknown client" gives "reason=unknown
    // client". A line without a reason comes back whole, so it cannot pass for an expected one.
    const std::size_t reason = line.find(" reason=");
    return reason == std::string::npos ? line : line.substr(reason + 1);
}

}  // namespace

Gateway::Gateway(const fs::path& root, StepTable& steps, std::chrono::milliseconds evidenceTimeout)
    : root_(root),
      steps_(steps),
      evidenceTimeout_(evidenceTimeout),
      journal_(root / "temp/peers/kz_gateway.log") {}

bool Gateway::Start(const fs::path& serverState, const fs::path& installDir) {
    // Port 0 leaves the choice of a free port to the system, so the real numbers have to be read
    // from the line the gateway prints once it listens.
    gateway_ =
        StartBackground(root_, "kz_gateway", KZ_GATEWAY_PROGRAM,
                        {L"--state-dir", Wide(serverState), L"--udp-port", L"0", L"--tcp-port",
                         L"0", L"--protected-port", L"0", L"--access", L"allow-list"});
    const std::string line = WaitForOutput(gateway_, kListening, evidenceTimeout_);
    udpPort_ = kzknock::ListeningPort(line, "udp");
    tcpPort_ = kzknock::ListeningPort(line, "tcp");
    protectedPort_ = kzknock::ListeningPort(line, "protected");
    const std::optional<std::string> exchangeKey =
        platform::ReadWholeFile(Wide(serverState / "exchange_key.pem"));
    // The gateway's file holds the private key; just the public half is derived and kept, for
    // building the demo's own knocks.
    const std::optional<std::string> serverPublic =
        exchangeKey ? knockcore::PublicKeyPemOf(*exchangeKey) : std::nullopt;
    const bool started = udpPort_ != 0 && tcpPort_ != 0 && protectedPort_ != 0 &&
                         line.find(" access=allow-list") != std::string::npos &&
                         serverPublic.has_value();
    // Recorded before the early return, so a failed start shows up too: with the reason it did not
    // start if no line came, or else with the line or the missing key.
    steps_.Record("gateway", "knocks on loopback, an allow-list for its protected port", started,
                  line.empty()   ? WhyNotStarted(gateway_)
                  : serverPublic ? line
                                 : "no exchange key in " + serverState.string());
    if (!started)
        return false;
    serverPublicKey_ = *serverPublic;
    // Can be written only now, because the ports are new with each start.
    std::ofstream(installDir / "knockcore.conf")
        << "gateway = " << kLoopback << "\nudp_port = " << udpPort_ << "\ntcp_port = " << tcpPort_
        << "\n";
    return true;
}

// Has three outcomes, which DescribeRefusal tells apart: null when the knock could not be made or
// sent, an empty text when no refusal came in time, and otherwise the journal line.
std::optional<std::string> Gateway::RefusalOfOwnKnock(const std::string& clientMd5,
                                                      const std::string& signerPrivateKey,
                                                      const std::string& reason, int times) {
    const std::optional<kzknock::Packet> packet =
        kzknock::SignedKnockNow(clientMd5, signerPrivateKey, serverPublicKey_);
    if (!packet)
        return std::nullopt;
    // The packet is built once and sent unchanged, so with times = 2 the second copy repeats the
    // nonce of the first.
    for (int i = 0; i < times; ++i) {
        if (!platform::SendUdpDatagram(kLoopback, udpPort_, *packet))
            return std::nullopt;
    }
    // The reason is matched as a prefix: "nonce" finds "nonce seen before", and an empty one finds
    // a refusal for any reason.
    const std::string prefix = "refused transport=udp from=" + std::string(kLoopback) +
                               " client=" + clientMd5 + " reason=" + reason;
    return WaitForLineStarting(journal_, prefix, evidenceTimeout_);
}

std::string Gateway::DescribeRefusal(const std::optional<std::string>& refusal) const {
    return !refusal           ? std::string("the demo's knock could not be sent")
           : refusal->empty() ? "no refusal in " + journal_.string()
                              : "refused: " + ReasonOf(*refusal);
}

void Gateway::RecordRefusal(const std::string& step, const std::string& reason,
                            const std::optional<std::string>& refusal) {
    // The wait matched only the start of the reason; here the whole of it has to agree.
    steps_.Record(step, "refused: " + reason, refusal && ReasonOf(*refusal) == "reason=" + reason,
                  DescribeRefusal(refusal));
}

void Gateway::KnockBeforeExchange() {
    std::optional<knockcore::KeyPairText> stranger = knockcore::GenerateKeyPair();
    // No particular reason is asked for, so a refusal on other grounds still reaches the table
    // instead of looking like silence.
    const std::optional<std::string> refusal =
        stranger ? RefusalOfOwnKnock(stranger->publicKeyMd5, stranger->privateKey, "", 1)
                 : std::nullopt;
    const bool shut = !kzknock::ProtectedPortOpen(protectedPort_);
    const bool refused = refusal && ReasonOf(*refusal) == "reason=unknown client";
    steps_.Record("knock before the exchange", "refused: unknown client; the protected port shut",
                  refused && shut,
                  DescribeRefusal(refusal) +
                      (shut ? "; the protected port shut" : "; the protected port let it in"));
    if (stranger) {
        // Kept for the knock of another pair in CheckClientKnocks; the copy in the local pair is
        // wiped at once.
        strangerPrivateKey_ = stranger->privateKey;
        knockcore::WipeText(stranger->privateKey);
    }
}

void Gateway::CheckClientKnocks(const std::string& clientPrivateKey, const std::string& uid) {
    const std::optional<std::string> clientPublic = knockcore::PublicKeyPemOf(clientPrivateKey);
    const std::string md5 = clientPublic ? knockcore::Md5Hex(*clientPublic) : std::string();
    const std::string head = " from=" + std::string(kLoopback) + " client=" + md5;
    const std::string tail = " uid=" + uid + " port=" + std::to_string(protectedPort_);
    // Without a fingerprint the step can't pass, whatever the journal holds, and the demo's own
    // knocks below are not sent.
    bool accepted = !md5.empty();
    std::string seen;
    for (const char* transport : {"udp", "tcp"}) {
        const std::string prefix = kAccepted + transport + head;
        // The outcome of the wait is not used: the count is taken again below, and that decides,
        // also after a timeout.
        WaitUntil([&] { return CountLinesWith(journal_, prefix) >= kRoundsShown; },
                  evidenceTimeout_);
        const std::string line = LastLineWith(journal_, prefix);
        const std::size_t rounds = CountLinesWith(journal_, prefix);
        // Enough rounds are not sufficient: the latest line must also name the expected uid and
        // protected port.
        const bool ok = rounds >= kRoundsShown && line.starts_with(prefix) &&
                        line.find(tail) != std::string::npos;
        accepted = accepted && ok;
        seen += std::string(seen.empty() ? "" : ", ") + transport + " accepted " +
                std::to_string(rounds) + " x" + (line.empty() || ok ? "" : " without" + tail);
    }
    const bool open = kzknock::ProtectedPortOpen(protectedPort_);
    steps_.Record(
        "knocks accepted (udp, tcp)",
        "accepted from 127.0.0.1 for " + uid + ", " + std::to_string(kRoundsShown) +
            " x or more; the protected port open",
        accepted && open,
        seen + " for " + uid + (open ? "; the protected port open" : "; the protected port shut"));

    // Comes after the rounds are counted, as the first of the two copies is a proper knock of the
    // client and could add to them. The second is the replay.
    RecordRefusal(
        "replayed knock refused", "nonce seen before",
        md5.empty() ? std::nullopt : RefusalOfOwnKnock(md5, clientPrivateKey, "nonce", 2));
    // Claims the client's fingerprint but is signed with the stranger's key, so the refusal must
    // come from the tag and not from an unknown client.
    RecordRefusal(
        "knock of another pair refused", "tag does not verify",
        md5.empty() ? std::nullopt : RefusalOfOwnKnock(md5, strangerPrivateKey_, "tag", 1));
    // This was its last use; a second call would have no key left to sign with.
    knockcore::WipeText(strangerPrivateKey_);
}

bool Gateway::KnocksStopped(std::chrono::milliseconds interval, std::string& seen) const {
    std::this_thread::sleep_for(interval * kSettleIntervals);
    // Counted after the settling time, so knocks that were under way do not spoil the result. The
    // prefix names no transport or client, so an accepted knock of any kind breaks the quiet.
    const std::size_t before = CountLinesWith(journal_, kAccepted);
    const auto quiet = interval * kQuietIntervals;
    std::this_thread::sleep_for(quiet);
    const std::size_t after = CountLinesWith(journal_, kAccepted);
    seen = std::to_string(after - before) + " accepted knock(s) in " +
           std::to_string(quiet.count()) + " ms";
    return after == before;
}

int Gateway::Stop() {
    return StopBackground(gateway_);
}

}  // namespace kzdemo
