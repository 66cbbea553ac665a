/*
 * Turns a level into its name by array index, so kNames must stay in the order of EngineLevel.
 */
#include "logex/LogLevels.h"

namespace KZLOGEX {

const wchar_t* LevelName(int level) {
    static const wchar_t* const kNames[] = {L"DISABLE", L"FATAL", L"ERROR", L"WARN",
                                            L"INFO",    L"TRACE", L"DEBUG"};
    if (level < kLevelDisable || level > kLevelDebug)
        return kNames[kLevelDisable];
    return kNames[level];
}

}  // namespace KZLOGEX
