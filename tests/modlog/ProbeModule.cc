// A module that logs through its own instance of the module log, like the plug-in does.
#include "modlog/VtLog.h"

extern "C" __attribute__((visibility("default"))) void ProbeWrite(const char* message) {
    MYLOG(kMyLogDebug, "Probe::Write", "%s", message);
}

extern "C" __attribute__((visibility("default"))) void ProbeWriteW(const wchar_t* message) {
    MYLOGW(kMyLogDebug, "Probe::WriteW", L"%s", message);
}
