// The engine's own diagnostic trace. Silent by default: the process-wide trace level starts at
// 0 and no operation of the engine raises it. Two settings turn it on, read once per process:
//   KZ_LOGEX_TRACE_LEVEL  the trace level (decimal, 0 to 6); messages of that level and below
//   KZ_LOGEX_TRACE_FILE   the trace file (UTF-16LE with byte-order mark, created anew)
// A host may also set the level, the file and a callback through the functions below.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/sync.h"

namespace KZLOGEX {

inline constexpr const char* kTraceLevelVariable = "KZ_LOGEX_TRACE_LEVEL";
inline constexpr const char* kTraceFileVariable = "KZ_LOGEX_TRACE_FILE";

// Receives every traced line (without CR LF) together with the context area it was set with.
using TraceCallback = void (*)(int level, void* context, const wchar_t* format,
                               const wchar_t* line);

extern std::atomic<int> g_engineTraceLevel;
inline int EngineTraceLevel() {
    return g_engineTraceLevel.load(std::memory_order_relaxed);
}
inline void SetEngineTraceLevel(int level) {
    g_engineTraceLevel.store(level, std::memory_order_relaxed);
}

class CEngineTrace {
  public:
    static constexpr std::size_t kLineChars = 1024;            // buffer, with CR LF and NUL
    static constexpr std::uint64_t kFileWrapBytes = 0xA00000;  // the file restarts past 10 MiB
    static constexpr std::size_t kContextBytes = 128;

    CEngineTrace();
    ~CEngineTrace();
    CEngineTrace(const CEngineTrace&) = delete;
    CEngineTrace& operator=(const CEngineTrace&) = delete;

    static CEngineTrace* Instance();

    void Trace(int level, const wchar_t* format, ...);
    void TraceV(int level, const wchar_t* format, va_list args);

    // The context bytes (at most kContextBytes) are copied and handed to every call.
    void SetCallback(TraceCallback callback, const void* context, std::size_t context_size);
    // Takes effect before the first line is written to a file.
    void SetFilePath(const std::wstring& path);

  private:
    void WriteToFile(const std::wstring& line);

    std::atomic<TraceCallback> callback_{nullptr};
    platform::File file_;
    std::uint64_t bytesWritten_ = 0;
    std::uint32_t callbackBusy_ = 0;
    std::uint8_t context_[kContextBytes] = {};
    std::wstring filePath_;
    platform::CriticalSection fileLock_{4000};
};

}  // namespace KZLOGEX

// Traces only when the trace level admits the message: one comparison when silent.
#define KZLOGEX_TRACE(level, ...)                                             \
    do {                                                                      \
        if (::KZLOGEX::EngineTraceLevel() >= (level)) {                       \
            ::KZLOGEX::CEngineTrace::Instance()->Trace((level), __VA_ARGS__); \
        }                                                                     \
    } while (0)
