#include "plugin/NotifySettings.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "platform/debug_output.h"
#include "platform/text.h"

namespace {

std::uint32_t ReadSetting(const char* variable, std::uint32_t defaultValue, std::uint32_t minimum,
                          std::uint32_t maximum) {
    const char* text = std::getenv(variable);
    if (text == nullptr) {
        return defaultValue;
    }
    const std::string_view digits(text);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
        value >= minimum && value <= maximum) {
        return value;
    }
    platform::OutputDebugText(platform::Utf8ToWide(
        std::string(variable) + ": \"" + text + "\" is not a decimal number from " +
        std::to_string(minimum) + " to " + std::to_string(maximum) + "; the default " +
        std::to_string(defaultValue) + " is used"));
    return defaultValue;
}

}  // namespace

std::uint32_t NotifyWaitMs() {
    return ReadSetting(kNotifyWaitVariable, kDefaultNotifyWaitMs, 0,
                       std::numeric_limits<std::uint32_t>::max());
}

std::uint32_t NotifyAttempts() {
    return ReadSetting(kNotifyAttemptsVariable, kDefaultNotifyAttempts, 1, kMaxNotifyAttempts);
}
