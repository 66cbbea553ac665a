/*
 * Scans the text once, building each digit run in a running value that the next separator flushes
 * into the set.
 */
#include "logex/DiscardCrc.h"

namespace KZLOGEX {

void ParseDiscardCrc(std::wstring_view text, std::set<std::uint32_t>& keys) {
    keys.clear();
    std::uint32_t value = 0;
    for (wchar_t c : text) {
        if (c >= L'0' && c <= L'9') {
            value = value * 10u + static_cast<std::uint32_t>(c - L'0');
            continue;
        }
        if (value != 0)
            keys.insert(value);
        value = 0;
    }
    // A run that reaches the end of the text has no separator to flush it.
    if (value != 0)
        keys.insert(value);
}

}  // namespace KZLOGEX
