// The shared log engine's binary contract: the engine object's interface IKzLogEx, the record a
// log statement hands to it, and the interface of the one outside observer (the extension).
// Virtual operations come in slot order.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/abi.h"
#include "platform/com.h"

namespace KZLOGEX {

// A call site's holder, kept for the life of the process; key is 0 until the engine computed it.
struct StatementKeyCache {
    std::uint32_t key;
};

// One log statement. All fields are 32-bit on the 32-bit build (44 bytes); here each keeps the
// width of its type. The argument list is held by address: where va_list is an array type (this
// ABI), a record holding one by value is no standard-layout type and could not be copied as the
// 32-bit record is. The engine copies the caller's list (va_copy) before use.
struct LogRecord {
    std::uint32_t size;           // sizeof(LogRecord); a smaller record is ignored
    StatementKeyCache* keyCache;  // or null
    std::int32_t level;           // engine level
    std::uint32_t parameter;      // compared with the collection task's LogParam
    const wchar_t* module;        // the module that logs
    const wchar_t* source;        // source file path; the engine keeps its base name
    std::int32_t line;            // 0 or less: none
    const wchar_t* function;      // or null
    const wchar_t* wideFormat;    // or null
    const char* narrowFormat;     // used only without a wide format; may be null
    va_list* arguments;           // the format's arguments
};

inline constexpr std::uint32_t kLogRecordSize = sizeof(LogRecord);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(LogRecord) == 44);
static_assert(offsetof(LogRecord, arguments) == 40);
#else
static_assert(sizeof(LogRecord) == 80);
static_assert(offsetof(LogRecord, keyCache) == 8);
static_assert(offsetof(LogRecord, level) == 16);
static_assert(offsetof(LogRecord, parameter) == 20);
static_assert(offsetof(LogRecord, module) == 24);
static_assert(offsetof(LogRecord, source) == 32);
static_assert(offsetof(LogRecord, line) == 40);
static_assert(offsetof(LogRecord, function) == 48);
static_assert(offsetof(LogRecord, wideFormat) == 56);
static_assert(offsetof(LogRecord, narrowFormat) == 64);
static_assert(offsetof(LogRecord, arguments) == 72);
#endif

// Kinds of the completion notice.
enum FileDoneKind : std::uint32_t { kFileDoneLog = 1, kFileDoneDump = 2 };

// The extension: slots 0 to 2 are IUnknown's.
class ILogExtend : public platform::IUnknown {
  public:
    // For a keyed record within StatsLevel whose key is not discarded; the result is not used.
    virtual int KZ_STDCALL OnStatistic(LogRecord* record, const wchar_t* text) = 0;
    // Before a formatted line is appended; nonzero: the extension took the line.
    virtual int KZ_STDCALL OnLine(LogRecord* record, const wchar_t* line) = 0;
    // A log file finished (kind 1) or a dump reported (kind 2).
    virtual void KZ_STDCALL OnFileDone(std::uint32_t kind, const wchar_t* path,
                                       std::uint32_t statementKey, std::uint32_t parameter,
                                       std::uint32_t match) = 0;

  protected:
    ~ILogExtend() = default;
};

// {53A27A4C-4242-4AC8-8804-3D4E9A7DCF8D}
inline constexpr platform::GUID IID_IKzLogEx = {
    0x53A27A4C, 0x4242, 0x4AC8, {0x88, 0x04, 0x3D, 0x4E, 0x9A, 0x7D, 0xCF, 0x8D}};

// The engine object. It is not reference counted: AddRef and Release return 1.
class IKzLogEx : public platform::IUnknown {
  public:
    // Called once by the log client; later calls only fill what is still empty. Returns 1.
    virtual int KZ_STDCALL Init(const wchar_t* loggerName, const wchar_t* loggerDir) = 0;
    // Start and stop this process's monitor under a nonzero cookie; return 0.
    virtual int KZ_STDCALL StartMonitor(std::uint32_t cookie) = 0;
    virtual int KZ_STDCALL StopMonitor(std::uint32_t cookie) = 0;
    // Signals the logger's configuration-update event; true when signalled.
    virtual bool KZ_STDCALL NotifyConfigUpdate() = 0;
    // Whether a statement of this engine level is wanted.
    virtual bool KZ_STDCALL IsNeedDispose(int level) = 0;
    virtual void KZ_STDCALL Write(LogRecord* record) = 0;
    // Sets or removes the one extension.
    virtual bool KZ_STDCALL AddExtend(ILogExtend* extension) = 0;
    virtual bool KZ_STDCALL RemoveExtend(ILogExtend* extension) = 0;
    virtual ~IKzLogEx() = default;
};

}  // namespace KZLOGEX
