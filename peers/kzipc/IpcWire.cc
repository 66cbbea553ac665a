/*
 * Converts frames to and from their 32 bytes, moves them over a socket and turns endpoint names
 * into socket paths. Decoding checks the magic and the type range only; whether a type fits the
 * moment is decided by the callers, Handshake and Run. An ended connection and a malformed frame
 * both give an empty result, so callers cannot tell them apart.
 */
#include "IpcWire.h"

#include "platform/machine.h"

namespace kzipc {
namespace {

constexpr std::size_t kMaxEndpointName = 64;

void PutWord(std::uint8_t* at, std::uint32_t value) {
    // Shifting fixes the byte order on every host: 0x50495A4B is stored as 4B 5A 49 50.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetWord(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return value;
}

bool IsEndpointCharacter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'-' || c == L'_';
}

}  // namespace

std::array<std::uint8_t, kFrameSize> EncodeFrame(const Frame& frame) {
    std::array<std::uint8_t, kFrameSize> bytes{};
    PutWord(&bytes[0], kFrameMagic);
    PutWord(&bytes[4], static_cast<std::uint32_t>(frame.type));
    // The payload starts after the magic and type: word 0 is at byte 8 and word 5 at byte 28,
    // ending at 32.
    for (std::size_t i = 0; i < frame.words.size(); ++i)
        PutWord(&bytes[8 + 4 * i], frame.words[i]);
    return bytes;
}

std::optional<Frame> DecodeFrame(const std::array<std::uint8_t, kFrameSize>& bytes) {
    if (GetWord(&bytes[0]) != kFrameMagic)
        return std::nullopt;
    std::uint32_t type = GetWord(&bytes[4]);
    // Checked before the cast, and valid only while the FrameType values run without gaps from
    // kHello to kReply; a type added after kReply needs a new upper bound.
    if (type < static_cast<std::uint32_t>(FrameType::kHello) ||
        type > static_cast<std::uint32_t>(FrameType::kReply)) {
        return std::nullopt;
    }
    Frame frame{static_cast<FrameType>(type), {}};
    for (std::size_t i = 0; i < frame.words.size(); ++i)
        frame.words[i] = GetWord(&bytes[8 + 4 * i]);
    return frame;
}

bool SendFrame(platform::LocalSocket& socket, const Frame& frame) {
    auto bytes = EncodeFrame(frame);
    return socket.SendAll(bytes.data(), bytes.size());
}

std::optional<Frame> ReceiveFrame(platform::LocalSocket& socket) {
    std::array<std::uint8_t, kFrameSize> bytes;
    // No time limit applies here, as Run may wait long between two requests.
    if (!socket.ReceiveAll(bytes.data(), bytes.size()))
        return std::nullopt;
    return DecodeFrame(bytes);
}

std::optional<Frame> ReceiveFrame(platform::LocalSocket& socket, std::uint32_t timeout_ms) {
    std::array<std::uint8_t, kFrameSize> bytes;
    if (socket.ReceiveAllWithin(bytes.data(), bytes.size(), timeout_ms) !=
        platform::WaitResult::kReady) {
        return std::nullopt;
    }
    return DecodeFrame(bytes);
}

std::wstring EndpointDirectory() {
    return platform::JoinPath(platform::RunDir(), L"ipc");
}

std::optional<std::wstring> EndpointSocketPath(std::wstring_view endpoint) {
    if (endpoint.empty() || endpoint.size() > kMaxEndpointName)
        return std::nullopt;
    // Dots and path separators are refused, so a name such as "../x" cannot lead out of the
    // endpoint folder.
    for (wchar_t c : endpoint) {
        if (!IsEndpointCharacter(c))
            return std::nullopt;
    }
    return platform::JoinPath(EndpointDirectory(), std::wstring(endpoint) + L".sock");
}

}  // namespace kzipc
