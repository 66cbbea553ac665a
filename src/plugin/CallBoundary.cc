#include "plugin/CallBoundary.h"

#include "modlog/VtLog.h"

void LogCallException(const char* function, const char* what) noexcept {
    try {
        MYLOG(kMyLogError, function, "exception [%s], call failed", what);
    } catch (...) {
        // Nothing is left to report it with.
    }
}
