// The shared log engine's levels, used by its trace and by the front's line headers.
#pragma once

namespace KZLOGEX {

enum EngineLevel : int {
    kLevelDisable = 0,
    kLevelFatal = 1,
    kLevelError = 2,
    kLevelWarn = 3,
    kLevelInfo = 4,
    kLevelTrace = 5,
    kLevelDebug = 6,
};

// "DISABLE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"; "DISABLE" for any other value.
const wchar_t* LevelName(int level);

}  // namespace KZLOGEX
