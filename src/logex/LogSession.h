// The shared log session: the named mapping "<logger>_LogSession" of 0x200500 bytes holding a
// header, a 2 MiB byte ring of finished UTF-8 log lines and a queue of 64 messages between
// processes. Little-endian 32-bit fields; offsets are fixed and never pointers.
//
//   0x000000-0x00004F  header (LogSessionHeader)
//   0x000050-0x0000FF  reserved, zero
//   0x000100-0x2000FF  ring
//   0x200100-0x2004FF  message area: 64 slots of LogQueueMessage
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace KZLOGEX {

inline constexpr const wchar_t* kLogSessionSuffix = L"LogSession";
inline constexpr const wchar_t* kLogChangeEvent = L"LogChange";
inline constexpr const wchar_t* kLogMessageEvent = L"LogMessage";
inline constexpr const wchar_t* kLogOpenFailEvent = L"LogOpenFail";
// Signalled by a process that changed KzLogEx.ini; the monitor then reloads it.
inline constexpr const wchar_t* kLogConfigUpdateEvent = L"LogConfigUpdate";

inline constexpr std::uint32_t kSessionHeaderBytes = 80;
inline constexpr std::uint32_t kSessionBytes = 0x200500;
inline constexpr std::uint32_t kRingOffset = 0x100;
inline constexpr std::uint32_t kRingBytes = 0x200000;
inline constexpr std::uint32_t kMessageAreaOffset = 0x200100;
inline constexpr std::uint32_t kMessageAreaBytes = 0x400;

struct LogSessionHeader {
    std::uint32_t headerSize;  // 80
    std::uint32_t totalSize;   // bytes of the mapping
    std::uint32_t reserved1[10];
    std::uint32_t dataSize;      // bytes in the ring
    std::uint32_t dataOffset;    // offset of the ring
    std::uint32_t writeCounter;  // bytes reserved so far; ring position = counter mod dataSize
    std::uint32_t reserved2;
    std::uint32_t messageAreaSize;
    std::uint32_t messageAreaOffset;
    std::uint32_t postCounter;  // messages posted so far
    std::uint32_t queueLock;    // CSpinLock word over the message area and postCounter
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(LogSessionHeader) == kSessionHeaderBytes);
static_assert(offsetof(LogSessionHeader, headerSize) == 0x00);
static_assert(offsetof(LogSessionHeader, totalSize) == 0x04);
static_assert(offsetof(LogSessionHeader, dataSize) == 0x30);
static_assert(offsetof(LogSessionHeader, dataOffset) == 0x34);
static_assert(offsetof(LogSessionHeader, writeCounter) == 0x38);
static_assert(offsetof(LogSessionHeader, messageAreaSize) == 0x40);
static_assert(offsetof(LogSessionHeader, messageAreaOffset) == 0x44);
static_assert(offsetof(LogSessionHeader, postCounter) == 0x48);
static_assert(offsetof(LogSessionHeader, queueLock) == 0x4C);
static_assert(kRingOffset + kRingBytes == kMessageAreaOffset);
static_assert(kMessageAreaOffset + kMessageAreaBytes == kSessionBytes);

// A slot whose id is 0 is empty or consumed.
struct LogQueueMessage {
    std::uint32_t id;
    std::uint32_t p1;
    std::uint32_t p2;
    std::uint32_t p3;
};
static_assert(sizeof(LogQueueMessage) == 16);
static_assert(kMessageAreaBytes / sizeof(LogQueueMessage) == 64);

enum LogMessageId : std::uint32_t {
    LogMsg_SaveLog = 1000,     // p1 statement key, p2 parameter, p3 write counter after the line
    LogMsg_DumpFile = 1001,    // p1 dump file key, p2 statement key, p3 parameter
    LogMsg_ResumeFile = 1002,  // p1 collection file key, p2 its ring read position, p3 0
};

}  // namespace KZLOGEX
