/*
 * Passes level checks and printf-style lines on to the shared log client.
 */
#include "companycfg/CompanyLog.h"

#include <cstdarg>

#include "logex/ShareLogClient.h"

bool CompanyLogWanted(int level) {
    return GetShareLogClient()->IsNeedDispose(level);
}

void CompanyLogWrite(int level, const wchar_t* source, int line, const wchar_t* function,
                     const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The client takes the arguments as a started list, so va_end comes after it.
    GetShareLogClient()->WriteWV(nullptr, level, 0, source, line, function, format, args);
    va_end(args);
}
