// The company configuration's lines in the client's shared log.
//
// CompanyLogWanted is the shared log client's IsNeedDispose and CompanyLogWrite its WriteW with
// no key cache and parameter 0 (CompanyLog.cc). Callers ask CompanyLogWanted first and build
// their message only when it answers true. The base's own tests link a recording implementation
// in place of the client.
#pragma once

#include "logex/LogLevels.h"

// Whether the shared log wants lines of this engine level (KZLOGEX::EngineLevel).
bool CompanyLogWanted(int level);

// One line of the shared log: engine level, the source file's base name, the line number, the
// function as "Class::Method", a wide printf format (the Windows rules of platform/format.h) and
// its arguments.
void CompanyLogWrite(int level, const wchar_t* source, int line, const wchar_t* function,
                     const wchar_t* format, ...);
