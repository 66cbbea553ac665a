// The shared log client is not part of this build yet. Until it is, every engine level from
// FATAL to DEBUG is wanted and each line goes to the debugger output as
//   "<source>(<line>) <function> <LEVEL>: <message>".
// When the client lands, the two bodies become
//   return GetShareLogClient()->IsNeedDispose(level);
// and the client's WriteW(nullptr, level, 0, source, line, function, format, arguments).
#include "companycfg/CompanyLog.h"

#include <cstdarg>
#include <optional>
#include <string>

#include "platform/debug_output.h"
#include "platform/format.h"

bool CompanyLogWanted(int level) {
    return level >= KZLOGEX::kLevelFatal && level <= KZLOGEX::kLevelDebug;
}

void CompanyLogWrite(int level, const wchar_t* source, int line, const wchar_t* function,
                     const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::wstring> message = platform::FormatWideV(format, args);
    va_end(args);
    std::optional<std::wstring> header =
        platform::FormatWide(L"%s(%d) %s %s: ", source, line, function, KZLOGEX::LevelName(level));
    if (message && header)
        platform::OutputDebugText(*header + *message);
}
