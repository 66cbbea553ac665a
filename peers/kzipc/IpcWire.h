// The wire format between the client's service and the IPC library's pipes. Every frame is
// eight little-endian 32-bit words (32 bytes): the magic "KZIP", the frame type, six words
// whose meaning depends on the type (unused words are 0):
//   kHello   pipe -> service  version, pipe process id, the four pipe parameter words
//   kWelcome service -> pipe  version, service process id
//   kRequest service -> pipe  sequence, message id, argument
//   kReply   pipe -> service  sequence, status (ReplyStatus), handler result
// A pipe sends kHello right after connecting and waits for kWelcome; from then on the service
// sends requests and the pipe answers each with one reply of the same sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_socket.h"

namespace kzipc {

inline constexpr std::uint32_t kFrameMagic = 0x50495A4Bu;  // "KZIP" as little-endian bytes
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameWords = 8;
inline constexpr std::size_t kFrameSize = kFrameWords * 4;

enum class FrameType : std::uint32_t { kHello = 1, kWelcome = 2, kRequest = 3, kReply = 4 };
enum class ReplyStatus : std::uint32_t { kHandled = 0, kNoHandler = 1 };

struct Frame {
    FrameType type;
    std::array<std::uint32_t, kFrameWords - 2> words{};
};

std::array<std::uint8_t, kFrameSize> EncodeFrame(const Frame& frame);
// Empty when the magic or the type is wrong.
std::optional<Frame> DecodeFrame(const std::array<std::uint8_t, kFrameSize>& bytes);

bool SendFrame(platform::LocalSocket& socket, const Frame& frame);
// Empty when the connection ends or a malformed frame arrives.
std::optional<Frame> ReceiveFrame(platform::LocalSocket& socket);
// The same, with at most timeout_ms for the whole frame: empty as well when not all of it came
// by then, so that a peer that sends part of a frame and stops holds nobody up.
std::optional<Frame> ReceiveFrame(platform::LocalSocket& socket, std::uint32_t timeout_ms);

// Endpoint sockets live in one folder below the machine's run folder: <run>/ipc/<name>.sock.
std::wstring EndpointDirectory();
// Empty for names that are not 1 to 64 characters of letters, digits, '-' and '_'.
std::optional<std::wstring> EndpointSocketPath(std::wstring_view endpoint);

}  // namespace kzipc
