// The monotonic milliseconds under the tick count, which each side of the layer reads from its
// own system.
#pragma once

#include <cstdint>

namespace platform::clock_source {

// Milliseconds since an arbitrary start; they never jump and never wrap.
std::int64_t MonotonicMilliseconds();

}  // namespace platform::clock_source
