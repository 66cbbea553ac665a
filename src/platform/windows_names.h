// The one place that includes <windows.h> for this system's headers, and undoes the macros by
// which it would rename methods whose names the client fixes: the log session's PostMessage,
// GetMessage and PeekMessage, and the log file's CreateFile. Without this, a translation unit
// that includes <windows.h> first would declare and call PostMessageW where every other one says
// PostMessage. Every header that declares such a method, or needs a Win32 declaration, includes
// this one; elsewhere it is empty. Code that calls those Win32 functions names them with their
// W suffix.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#undef PostMessage
#undef GetMessage
#undef PeekMessage
#undef CreateFile
#endif
