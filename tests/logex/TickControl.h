// Places the engine's tick count where a test needs it (near its wrap, or a few milliseconds
// on) without sleeping, through the OS layer's tick offset.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/test_hooks.h"

namespace kztest {

class TickControl {
  public:
    // The tick count reads target now and runs on from there.
    static void To(std::uint32_t target) {
        platform::SetTickOffset(0);
        Offset() =
            static_cast<std::int64_t>(target) - static_cast<std::int64_t>(platform::TickCount());
        platform::SetTickOffset(Offset());
    }
    static void Advance(std::int64_t ms) {
        Offset() += ms;
        platform::SetTickOffset(Offset());
    }

  private:
    static std::int64_t& Offset() {
        static std::int64_t offset = 0;
        return offset;
    }
};

}  // namespace kztest
