// How the plug-in's code reaches the shared log engine. The client creates the engine object on
// first use and joins the client's shared log under its logger name, with the consumer product's
// install folder as the logger directory. It guards the host process against crashes inside the
// engine: one is let through per 12 hours (recorded in "LastException.dat", shared by every
// process of the logger directory) so that it gets reported, the others are swallowed, and a
// swallowed crash silences the client for the rest of the process.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/KzLogEx.h"
#include "logex/ShareLogger.h"
#include "logex/Singleton.h"
#include "platform/crash_guard.h"
#include "platform/file.h"

inline constexpr const wchar_t* kShareLoggerName =
    L"Global\\ZwMaster{A70D9820-8CAC-4a7d-BE89-93C635017BBC}";
inline constexpr const wchar_t* kCrashGateFileName = L"LastException.dat";

class CShareLogClient {
  public:
    // A crash is let through when the last one let through is at least this long ago.
    static constexpr std::int64_t kCrashGateSeconds = 12 * 60 * 60;
    // With a debugger attached, this many crashes of the process are passed on to it.
    static constexpr std::uint32_t kDebuggerPassOns = 6;
    static constexpr std::size_t kModuleNameChars = 32;     // with the terminator
    static constexpr std::size_t kRegistryReadBytes = 520;  // UTF-16, terminator included

    CShareLogClient(const CShareLogClient&) = delete;
    CShareLogClient& operator=(const CShareLogClient&) = delete;

    // Whether a statement of this engine level is wanted; callers ask before they build a message.
    // The control block's two levels are read without the crash guard (a view that another
    // process cut short reads zeros instead of faulting), so a statement whose level is off
    // costs two comparisons; every other answer is the engine's, under the guard.
    bool IsNeedDispose(int level) {
        if (engine_ == nullptr || disabled_.load(std::memory_order_relaxed) != 0)
            return false;
        return !engine_->RefusesLevel(level) && AskEngine(level);
    }
    // Hand one statement to the engine: a wide or a narrow format; source and function are wide
    // text. 1 when the record reached the engine, 0 when the client is unusable.
    int WriteW(KZLOGEX::StatementKeyCache* keyCache, int level, std::uint32_t parameter,
               const wchar_t* source, int line, const wchar_t* function, const wchar_t* format,
               ...);
    int WriteA(KZLOGEX::StatementKeyCache* keyCache, int level, std::uint32_t parameter,
               const wchar_t* source, int line, const wchar_t* function, const char* format, ...);
    // The same with the caller's argument list.
    int WriteWV(KZLOGEX::StatementKeyCache* keyCache, int level, std::uint32_t parameter,
                const wchar_t* source, int line, const wchar_t* function, const wchar_t* format,
                va_list args);
    int WriteAV(KZLOGEX::StatementKeyCache* keyCache, int level, std::uint32_t parameter,
                const wchar_t* source, int line, const wchar_t* function, const char* format,
                va_list args);

    const std::wstring& LoggerDir() const { return loggerDir_; }

  private:
    friend class KzLogUtils::CSingleton<CShareLogClient>;
    CShareLogClient();

    int Write(KZLOGEX::StatementKeyCache* keyCache, int level, std::uint32_t parameter,
              const wchar_t* source, int line, const wchar_t* function, const wchar_t* wideFormat,
              const char* narrowFormat, va_list args);
    // The engine's IsNeedDispose under the crash guard.
    bool AskEngine(int level);
    static platform::CrashAction OnEngineCrash(void* client);
    platform::CrashAction DecideCrash() const;

    KZLOGEX::CShareLogger* engine_ = nullptr;
    std::atomic<std::uint32_t> disabled_{0};
    std::wstring moduleName_;
    std::wstring loggerDir_;
    // The gate file's path, ready before any crash: the filter runs in a signal handler and
    // allocates nothing. Null when the logger directory forms no path.
    std::unique_ptr<platform::PreparedPath> gatePath_;
};

// The process's client, created on the first call.
CShareLogClient* GetShareLogClient();

// The logger directory that the registry records (the install folder: kInstallDirKey and
// kInstallDirValue under HKEY_LOCAL_MACHINE), read as the client reads it; empty when the value
// cannot be read or is too long for the client's buffer.
std::optional<std::wstring> ReadRegisteredLoggerDir();
