/*
 * Resolves the watch interval from the environment at each call.
 */
#include "KnockSettings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace knockcore {

std::uint32_t WatchIntervalMs() {
    const char* text = std::getenv(kWatchIntervalVariable);
    if (text == nullptr)
        return kDefaultWatchIntervalMs;
    std::string_view digits(text);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be a number from 1 to 4294967295: "250" gives 250, while "250ms", "-5"
    // and "0" give 5000.
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0) {
        return kDefaultWatchIntervalMs;
    }
    return value;
}

}  // namespace knockcore
