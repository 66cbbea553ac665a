/*
 * Builds and signs a single knock, reads a port out of a listening line, and tests a loopback port
 * by connecting to it. The three functions share no state, so a caller puts them in order itself.
 */
#include "GatewayProbe.h"

#include <regex>

#include "platform/clock.h"
#include "platform/inet_socket.h"

namespace kzknock {
namespace {

constexpr std::uint32_t kConnectTimeoutMs = 2000;
constexpr std::uint32_t kAnswerTimeoutMs = 5000;

}  // namespace

std::optional<Packet> SignedKnockNow(std::string_view clientMd5, std::string_view signerPrivatePem,
                                     std::string_view serverPublicPem) {
    // The port stays 0 and the address list empty, since neither is set here.
    KnockFields fields;
    const std::optional<ClientId> id = ClientIdFromHex(clientMd5);
    if (!id)
        return std::nullopt;
    fields.clientId = *id;
    fields.timestamp = platform::UnixTimeNow();
    if (!RandomNonce(fields.nonce))
        return std::nullopt;
    const std::optional<KnockKey> key = DeriveKnockKey(signerPrivatePem, serverPublicPem, *id);
    if (!key)
        return std::nullopt;
    return SealKnock(fields, *key);
}

std::uint16_t ListeningPort(const std::string& line, const std::string& name) {
    // The word boundary refuses a sixth digit instead of cutting the number short. Five digits can
    // still be too large: 70000 matches and the range test below turns it into 0.
    const std::regex pattern(name + "=127\\.0\\.0\\.1:([0-9]{1,5})\\b");
    std::smatch match;
    if (!std::regex_search(line, match, pattern))
        return 0;
    const unsigned long port = std::stoul(match[1].str());
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

bool ProtectedPortOpen(std::uint16_t port) {
    platform::InetSocket connection =
        platform::InetSocket::ConnectTcp("127.0.0.1", port, kConnectTimeoutMs);
    if (!connection.IsOpen())
        return false;
    // A connection alone does not count: exactly these five bytes must arrive.
    std::uint8_t answer[5] = {};
    bool more = false;
    return connection.ReceiveWithin(answer, kAnswerTimeoutMs, &more) == sizeof(answer) &&
           std::string(answer, answer + sizeof(answer)) == "open\n";
}

}  // namespace kzknock
