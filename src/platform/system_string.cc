/*
 * Carries text between UTF-8 and system strings through wide text and UTF-16, leaving the block's
 * layout to AllocSysString and SysStringLength.
 */
#include "platform/system_string.h"

#include <limits>

#include "platform/text.h"

namespace platform {

SysString SysStringFromUtf8(std::string_view utf8) {
    if (utf8.empty())
        return nullptr;
    const std::u16string units = WideToUtf16(Utf8ToWide(utf8));
    if (units.size() > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    return AllocSysString(units.data(), static_cast<std::uint32_t>(units.size()));
}

std::string SysStringToUtf8(const char16_t* text) {
    // A null text has length 0 and so converts to an empty string.
    return WideToUtf8(Utf16ToWide(std::u16string_view(text, SysStringLength(text))));
}

}  // namespace platform
