// The tick count's offset and hold for tests, and the FILETIME arithmetic, the same on every
// platform.
#include "platform/clock.h"

#include <atomic>
#include <cstdlib>

#include "platform/clock_source.h"
#include "platform/test_hooks.h"

namespace platform {
namespace {

std::int64_t OffsetFromEnvironment() {
    const char* text = std::getenv(kTickOffsetVariable);
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

std::atomic<std::int64_t>& TickOffset() {
    static std::atomic<std::int64_t> offset{OffsetFromEnvironment()};
    return offset;
}

constexpr std::int64_t kNotHeld = -1;

std::atomic<std::int64_t>& HeldTick() {
    static std::atomic<std::int64_t> held{kNotHeld};
    return held;
}

std::uint32_t RunningTickCount() {
    return static_cast<std::uint32_t>(clock_source::MonotonicMilliseconds() +
                                      TickOffset().load(std::memory_order_relaxed));
}

}  // namespace

std::uint32_t TickCount() {
    const std::int64_t held = HeldTick().load(std::memory_order_relaxed);
    return held == kNotHeld ? RunningTickCount() : static_cast<std::uint32_t>(held);
}

void SetTickOffset(std::int64_t offsetMs) {
    TickOffset().store(offsetMs, std::memory_order_relaxed);
}

void HoldTickCount(bool hold) {
    HeldTick().store(hold ? std::int64_t{RunningTickCount()} : kNotHeld, std::memory_order_relaxed);
}

std::int64_t FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
    return (seconds + kSecondsFrom1601To1970) * 10000000 + nanoseconds / 100;
}

}  // namespace platform
