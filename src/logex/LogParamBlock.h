// The log control block: the 1024-byte named mapping "<logger>_LogParam" through which every
// process of one logger sees the logging configuration in force. Little-endian 32-bit fields,
// zero-filled at creation; offsets are fixed and never pointers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace KZLOGEX {

inline constexpr const wchar_t* kLogParamSuffix = L"LogParam";
inline constexpr std::uint32_t kLogParamBlockBytes = 1024;
inline constexpr std::uint32_t kLogParamUsedBytes = 44;  // the size field's value

struct LogParamBlock {
    std::uint32_t size;        // 44, written by the creator
    std::uint32_t activeKind;  // 0 Default, 1 Cloud, 2 Local
    std::int32_t logLevel;
    std::int32_t statsLevel;
    std::uint32_t logCrc;    // trigger statement key; 0 none
    std::uint32_t logParam;  // parameter the trigger must carry; 0 any
    std::uint32_t dumpType;  // 0 none, 1 normal, 2 full memory
    std::uint32_t logDone;   // log and trigger parts complete or not requested
    std::uint32_t dumpDone;  // dump part complete or not requested
    std::uint32_t outputFlag;
    std::uint32_t discardStamp;  // CRC-32 of the DiscardCrc text, 0 when empty
    std::uint32_t reserved[(kLogParamBlockBytes - kLogParamUsedBytes) / 4];
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(LogParamBlock) == kLogParamBlockBytes);
static_assert(alignof(LogParamBlock) == 4);
static_assert(offsetof(LogParamBlock, size) == 0x00);
static_assert(offsetof(LogParamBlock, activeKind) == 0x04);
static_assert(offsetof(LogParamBlock, logLevel) == 0x08);
static_assert(offsetof(LogParamBlock, statsLevel) == 0x0C);
static_assert(offsetof(LogParamBlock, logCrc) == 0x10);
static_assert(offsetof(LogParamBlock, logParam) == 0x14);
static_assert(offsetof(LogParamBlock, dumpType) == 0x18);
static_assert(offsetof(LogParamBlock, logDone) == 0x1C);
static_assert(offsetof(LogParamBlock, dumpDone) == 0x20);
static_assert(offsetof(LogParamBlock, outputFlag) == 0x24);
static_assert(offsetof(LogParamBlock, discardStamp) == 0x28);
static_assert(offsetof(LogParamBlock, reserved) == kLogParamUsedBytes);

}  // namespace KZLOGEX
