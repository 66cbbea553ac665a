// A module that logs through its own instance of the module log, like the plug-in does.
#include "modlog/VtLog.h"
#include "platform/abi.h"

extern "C" KZ_EXPORT void ProbeWrite(const char* message) {
    MYLOG(kMyLogDebug, "Probe::Write", "%s", message);
}

extern "C" KZ_EXPORT void ProbeWriteW(const wchar_t* message) {
    MYLOGW(kMyLogDebug, "Probe::WriteW", L"%s", message);
}
