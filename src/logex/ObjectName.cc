/*
 * Builds an object name by joining first and cutting last, so the 127-character limit covers the
 * whole text.
 */
#include "logex/ObjectName.h"

namespace KZLOGEX {

std::wstring MakeObjectName(std::wstring_view logger, std::wstring_view suffix) {
    std::wstring name(logger);
    if (!suffix.empty()) {
        name += L'_';
        name += suffix;
    }
    if (name.size() > kObjectNameChars - 1)
        name.resize(kObjectNameChars - 1);
    return name;
}

}  // namespace KZLOGEX
