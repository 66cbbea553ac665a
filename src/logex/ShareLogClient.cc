/*
 * Carries log statements from the module into the shared engine and decides what becomes of a
 * crash inside it. Init, IsNeedDispose and Write each travel as an EngineCall through
 * platform::RunGuarded to a small static function, which catches standard exceptions, while
 * OnEngineCrash answers for crashes. The constructor must settle the logger directory and the gate
 * path before it calls Init, because a crash there already needs them. Once a crash is handled,
 * disabled_ turns later statements away before they reach the engine.
 */
#include "logex/ShareLogClient.h"

#include <cstdarg>
#include <cwchar>
#include <exception>
#include <optional>
#include <utility>

#include "env/InstallLocation.h"
#include "logex/EngineTrace.h"
#include "logex/LogLevels.h"
#include "logex/LoggerPath.h"
#include "logex/ShareLogger.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Size of the gate file's content: one 64-bit time, lowest byte first.
constexpr std::size_t kGateTimeBytes = 8;

// Crashes of the process passed on to an attached debugger.
std::atomic<std::uint32_t> g_debuggerPassOns{0};

// Starts at the highest byte and shifts down to the lowest, so the bytes 01 02 followed by six
// zeros give 0x0201, or 513, whatever the byte order of the machine.
std::int64_t DecodeTime(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = kGateTimeBytes; i > 0; --i)
        value = value << 8 | bytes[i - 1];
    return static_cast<std::int64_t>(value);
}

// The inverse of DecodeTime. The shifts work on the unsigned value, so a negative time keeps its
// bit pattern too.
void EncodeTime(std::int64_t time, std::uint8_t* bytes) {
    const auto value = static_cast<std::uint64_t>(time);
    for (std::size_t i = 0; i < kGateTimeBytes; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One call into the engine, run under the crash guard.
struct EngineCall {
    // The pointers are borrowed and must stay valid until the guarded call returns.
    // CallIsNeedDispose reads level, CallWrite reads record and CallInit reads loggerDir; the
    // other calls leave these fields at zero or null.
    KZLOGEX::IKzLogEx* engine;
    int level;
    KZLOGEX::LogRecord* record;
    const wchar_t* loggerDir;
    // Starts false and is set only when the engine's IsNeedDispose returns, so a call cut short
    // reads as "not wanted".
    bool answer;
    // An exception ended the engine's call.
    bool failed;
};

// An exception out of the engine fails the call, as an unusable client does, and the engine's
// trace says which call it ended.
template <typename Step>
void RunEngineStep(EngineCall& call, const wchar_t* function, Step step) {
    try {
        step();
    } catch (const std::exception& error) {
        // Set before the trace, so the failure is recorded even if the trace itself throws.
        call.failed = true;
        try {
            KZLOGEX_TRACE(KZLOGEX::kLevelError, L"%s: exception [%hs], call failed", function,
                          error.what());
        } catch (...) {
            // Nothing is left to report it with.
        }
    }
}

// RunGuarded takes a plain function and a context pointer, so arguments and result both pass
// through the EngineCall.
void CallIsNeedDispose(void* context) {
    auto& call = *static_cast<EngineCall*>(context);
    RunEngineStep(call, L"CShareLogClient::IsNeedDispose",
                  [&] { call.answer = call.engine->IsNeedDispose(call.level); });
}

void CallWrite(void* context) {
    auto& call = *static_cast<EngineCall*>(context);
    RunEngineStep(call, L"CShareLogClient::Write", [&] { call.engine->Write(call.record); });
}

void CallInit(void* context) {
    auto& call = *static_cast<EngineCall*>(context);
    RunEngineStep(call, L"CShareLogClient::Init",
                  [&] { call.engine->Init(kShareLoggerName, call.loggerDir); });
}

}  // namespace

CShareLogClient::CShareLogClient() {
    // The last error is put back at the end, so that a host whose log statement happens to create
    // the client does not see its own error code changed.
    const platform::ErrorCode last_error = platform::GetLastError();
    loggerDir_ = platform::DirName(platform::HostExecutablePath());
    // The address of a function in this code finds the module that contains it, which need not be
    // the host executable. The name is cut to 31 characters.
    moduleName_ = platform::BaseName(
                      platform::ModulePathOf(reinterpret_cast<const void*>(&GetShareLogClient)))
                      .substr(0, kModuleNameChars - 1);
    engine_ = KZLOGEX::ShareLogger();
    // The host executable's folder, set above, stays in force when the registry gives no usable
    // value.
    if (std::optional<std::wstring> registered = ReadRegisteredLoggerDir())
        loggerDir_ = std::move(*registered);
    if (std::optional<std::wstring> gate = KZLOGEX::MakeLoggerPath(loggerDir_, kCrashGateFileName))
        gatePath_ = std::make_unique<platform::PreparedPath>(*gate);
    EngineCall call{engine_, 0, nullptr, loggerDir_.c_str(), false, false};
    platform::RunGuarded(&CallInit, &call, &OnEngineCrash, this);
    platform::SetLastError(last_error);
}

// The value is read into a buffer of 520 bytes whose last character is forced to NUL: a longer
// value cannot be read, and the text ends at its first NUL.
std::optional<std::wstring> ReadRegisteredLoggerDir() {
    // A 32-bit process on 64-bit Windows asks for the 32-bit registry view explicitly.
    platform::RegistryView view;
    view.use32BitView = platform::IsWow64Process();
    std::optional<std::wstring> text = platform::ReadRegistryString(
        platform::RegistryRoot::kLocalMachine, kInstallDirKey, kInstallDirValue, view);
    if (!text)
        return std::nullopt;
    // Drops whatever follows the first NUL, so that the length check and the caller see only the
    // text itself.
    text->resize(std::wcslen(text->c_str()));
    // Measured in UTF-16 because wchar_t may be wider than two bytes. 259 units and the terminator
    // make exactly 520 bytes and pass; 260 units make 522 and are refused.
    if ((platform::WideToUtf16(*text).size() + 1) * sizeof(char16_t) >
        CShareLogClient::kRegistryReadBytes)
        return std::nullopt;
    return text;
}

// True takes three things: the guarded call ran to its end, no exception was caught, and the
// engine said yes. Any failure therefore means the statement is skipped.
bool CShareLogClient::AskEngine(int level) {
    EngineCall call{engine_, level, nullptr, nullptr, false, false};
    return platform::RunGuarded(&CallIsNeedDispose, &call, &OnEngineCrash, this) && !call.failed &&
           call.answer;
}

int CShareLogClient::Write(KZLOGEX::StatementKeyCache* keyCache, int level, std::uint32_t parameter,
                           const wchar_t* source, int line, const wchar_t* function,
                           const wchar_t* wideFormat, const char* narrowFormat, va_list args) {
    if (engine_ == nullptr || disabled_.load(std::memory_order_relaxed) != 0)
        return 0;
    // The record carries a pointer to an argument list. Where va_list is an array type, the
    // parameter args has decayed to a pointer and its address would have the wrong type, so a
    // local copy is used; this also leaves the caller's list unread.
    va_list arguments;
    va_copy(arguments, args);
    KZLOGEX::LogRecord record{KZLOGEX::kLogRecordSize,
                              keyCache,
                              level,
                              parameter,
                              moduleName_.c_str(),
                              source,
                              line,
                              function,
                              wideFormat,
                              narrowFormat,
                              &arguments};
    // The level stays 0 here because CallWrite takes it from the record.
    EngineCall call{engine_, 0, &record, nullptr, false, false};
    const bool completed = platform::RunGuarded(&CallWrite, &call, &OnEngineCrash, this);
    // Reached after a handled crash as well, since RunGuarded then returns false; the copy is
    // ended before the result is worked out.
    va_end(arguments);
    return completed && !call.failed ? 1 : 0;
}

int CShareLogClient::WriteWV(KZLOGEX::StatementKeyCache* keyCache, int level,
                             std::uint32_t parameter, const wchar_t* source, int line,
                             const wchar_t* function, const wchar_t* format, va_list args) {
    // Exactly one of the two format pointers is passed on by each wrapper, the other being null;
    // that tells a wide statement from a narrow one.
    return Write(keyCache, level, parameter, source, line, function, format, nullptr, args);
}

int CShareLogClient::WriteAV(KZLOGEX::StatementKeyCache* keyCache, int level,
                             std::uint32_t parameter, const wchar_t* source, int line,
                             const wchar_t* function, const char* format, va_list args) {
    return Write(keyCache, level, parameter, source, line, function, nullptr, format, args);
}

int CShareLogClient::WriteW(KZLOGEX::StatementKeyCache* keyCache, int level,
                            std::uint32_t parameter, const wchar_t* source, int line,
                            const wchar_t* function, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = WriteWV(keyCache, level, parameter, source, line, function, format, args);
    va_end(args);
    return result;
}

int CShareLogClient::WriteA(KZLOGEX::StatementKeyCache* keyCache, int level,
                            std::uint32_t parameter, const wchar_t* source, int line,
                            const wchar_t* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = WriteAV(keyCache, level, parameter, source, line, function, format, args);
    va_end(args);
    return result;
}

platform::CrashAction CShareLogClient::OnEngineCrash(void* client) {
    auto* self = static_cast<CShareLogClient*>(client);
    const platform::CrashAction action = self->DecideCrash();
    // Only a handled crash disables the client. Relaxed order is enough because the flag publishes
    // no other data.
    if (action == platform::CrashAction::kHandle)
        self->disabled_.store(1, std::memory_order_relaxed);
    return action;
}

// With a debugger the first crashes go to it; otherwise the gate file lets one through per
// 12 hours for every process of the logger directory. Whatever cannot be decided is handled.
// Runs inside the fault's signal handler: system calls only, no memory is allocated.
platform::CrashAction CShareLogClient::DecideCrash() const {
    if (platform::IsDebuggerAttached()) {
        // The count belongs to the process, so the first six crashes go to the debugger and the
        // seventh is handled. The gate file is not touched on this path.
        if (g_debuggerPassOns.load() >= kDebuggerPassOns)
            return platform::CrashAction::kHandle;
        g_debuggerPassOns.fetch_add(1);
        return platform::CrashAction::kPassOn;
    }
    if (!gatePath_)
        return platform::CrashAction::kHandle;
    // A missing gate file is created and then reads as empty, which lets the first crash through.
    platform::File gate =
        platform::File::Open(*gatePath_, platform::FileAccess::kReadWrite, platform::kShareRead,
                             platform::FileDisposition::kOpenAlways, platform::kFileRegularOnly);
    if (!gate.IsOpen())
        return platform::CrashAction::kHandle;
    std::uint8_t bytes[kGateTimeBytes] = {};
    const std::optional<std::size_t> read = gate.Read(bytes, sizeof bytes);
    // Anything but a full eight bytes counts as time 0, long enough ago to open the gate.
    const std::int64_t last = read && *read == kGateTimeBytes ? DecodeTime(bytes) : 0;
    const std::int64_t now = platform::UnixTimeNow();
    // With a last time of 1000000, a crash at 1043199 is handled, as 1000000 > 999999, and one at
    // 1043200 is passed on. A recorded time in the future keeps the gate shut as well.
    if (last > now - kCrashGateSeconds)
        return platform::CrashAction::kHandle;
    EncodeTime(now, bytes);
    // The read moved the file position, so the new time must be written from the start again. A
    // crash passes only once its time is stored; otherwise the old time would let the next one
    // through too.
    const bool written = gate.Seek(0, platform::SeekFrom::kBegin) &&
                         gate.Write(bytes, sizeof bytes) == kGateTimeBytes;
    return written ? platform::CrashAction::kPassOn : platform::CrashAction::kHandle;
}

// The client goes with the module that holds it, before the engine it created: a host that
// unloads the module leaves nothing of it behind.
CShareLogClient* GetShareLogClient() {
    // Callers share one object, so a crash handled for one of them silences the log for all.
    return KzLogUtils::CSingleton<CShareLogClient>::Instance();
}
