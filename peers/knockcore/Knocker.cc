#include "Knocker.h"

#include <cstring>

#include "KeyMaterial.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/inet_socket.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/text.h"

namespace knockcore {
namespace {

constexpr std::uint32_t kTcpConnectTimeoutMs = 1000;
// An object of the SDK's own image, to find the folder the SDK was loaded from.
constexpr char kImageMarker = 0;

std::string LastErrorText() {
    return platform::WideToUtf8(platform::DescribeLastError());
}

}  // namespace

std::optional<KnockCredentials> CredentialsOf(const std::string& serverPublicKey,
                                              const std::string& clientPrivateKey) {
    std::optional<std::string> clientPublic = PublicKeyPemOf(clientPrivateKey);
    if (!clientPublic)
        return std::nullopt;
    std::optional<kzknock::ClientId> id = kzknock::ClientIdFromHex(Md5Hex(*clientPublic));
    if (!id)
        return std::nullopt;
    std::optional<kzknock::KnockKey> key =
        kzknock::DeriveKnockKey(clientPrivateKey, serverPublicKey, *id);
    if (!key)
        return std::nullopt;
    return KnockCredentials{*id, *key};
}

std::optional<GatewaySettings> Knocker::Settings() {
    const std::wstring folder = platform::DirName(platform::ModulePathOf(&kImageMarker));
    const std::wstring path = platform::JoinPath(folder, kGatewaySettingsFile);
    std::string problem;
    std::optional<GatewaySettings> settings;
    if (!platform::PathInfo(path)) {
        problem = "no gateway settings (knockcore.conf beside the SDK): no knock is sent";
    } else if (std::optional<std::string> text =
                   platform::ReadWholeFile(path, platform::kFileRegularOnly);
               !text) {
        problem = "gateway settings unreadable: " + LastErrorText() + ": no knock is sent";
    } else {
        settings = ParseGatewaySettings(*text, &problem);
        if (!settings)
            problem = "gateway settings refused: " + problem + ": no knock is sent";
    }
    if (problem != lastSettingsProblem_ && !problem.empty())
        businessLog_.Emit(problem);
    lastSettingsProblem_ = problem;
    return settings;
}

void Knocker::Knock(const KnockStrategy& strategy, const KnockCredentials& credentials,
                    const std::vector<kzknock::Ipv4>& localAddresses) {
    if (strategy.udp == 0 && strategy.tcp == 0 && strategy.icmp == 0)
        return;
    std::optional<GatewaySettings> settings = Settings();
    if (!settings)
        return;
    if (strategy.udp != 0)
        Send("udp", *settings, credentials, localAddresses);
    if (strategy.tcp != 0)
        Send("tcp", *settings, credentials, localAddresses);
    if (strategy.icmp != 0)
        Send("icmp", *settings, credentials, localAddresses);
}

void Knocker::Send(const char* transport, const GatewaySettings& settings,
                   const KnockCredentials& credentials,
                   const std::vector<kzknock::Ipv4>& addresses) {
    kzknock::KnockFields fields;
    fields.clientId = credentials.clientId;
    fields.timestamp = platform::UnixTimeNow();
    fields.accessPort = settings.accessPort;
    fields.addresses = addresses;
    std::string target = settings.gateway;
    if (!kzknock::RandomNonce(fields.nonce)) {
        businessLog_.Emit(std::string("knock ") + transport + " to " + target +
                          " not sent: no random nonce");
        return;
    }
    const kzknock::Packet packet = kzknock::SealKnock(fields, credentials.key);
    bool sent;
    if (std::strcmp(transport, "udp") == 0) {
        target += ":" + std::to_string(settings.udpPort);
        sent = platform::SendUdpDatagram(settings.gateway, settings.udpPort, packet);
    } else if (std::strcmp(transport, "tcp") == 0) {
        target += ":" + std::to_string(settings.tcpPort);
        platform::InetSocket connection = platform::InetSocket::ConnectTcp(
            settings.gateway, settings.tcpPort, kTcpConnectTimeoutMs);
        sent = connection.IsOpen() && connection.SendAll(packet);
    } else {
        std::uint16_t identifier;
        std::memcpy(&identifier, fields.nonce.data(), sizeof(identifier));
        sent = platform::SendIcmpEcho(settings.gateway, packet, identifier, ++sequence_);
        if (!sent && platform::GetLastError() == platform::kErrorAccessDenied) {
            systemLog_.Emit("icmp knock not sent: raw sockets are not allowed to this process");
        }
    }
    const std::string result = sent ? "sent" : "failed: " + LastErrorText();
    businessLog_.Emit(std::string("knock ") + transport + " to " + target +
                      " size=" + std::to_string(packet.size()) + " result=" + result);
}

}  // namespace knockcore
