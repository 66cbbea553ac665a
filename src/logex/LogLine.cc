#include "logex/LogLine.h"

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <new>

#include "logex/LogLevels.h"
#include "platform/crash_guard.h"
#include "platform/format.h"
#include "platform/text.h"

namespace KZLOGEX {
namespace {

constexpr const wchar_t* kUnknownLevel = L"Unknown";

constexpr const wchar_t* kLongWithFunction =
    L"[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: ";
constexpr const wchar_t* kLongWithLine =
    L"[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d]: ";
constexpr const wchar_t* kLongPlain = L"[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s]: ";
constexpr const wchar_t* kShortWithFunction =
    L"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: ";
constexpr const wchar_t* kShortWithLine = L"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d]: ";
constexpr const wchar_t* kShortPlain = L"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s]: ";

constexpr const wchar_t* kRejectedTextWide = L"LOG error: %d! format: %s";
constexpr const wchar_t* kCrashedTextWide = L"LOG error: crash!!! format: %s";
constexpr const char* kRejectedTextNarrow = "LOG error: %d! format: %s";
constexpr const char* kCrashedTextNarrow = "LOG error: crash!!! format: %s";

constexpr const wchar_t* kTriggerCommandPrefix = L"[SYSTEM_CRC]CMD: ";

platform::FormatResult FormatWide(wchar_t* buffer, std::size_t capacity, const wchar_t* format,
                                  ...) {
    va_list args;
    va_start(args, format);
    platform::FormatResult result =
        platform::FormatWideInto(buffer, capacity, format, args, platform::NarrowText::kCp936);
    va_end(args);
    return result;
}

platform::FormatResult FormatNarrow(char* buffer, std::size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::FormatResult result =
        platform::FormatNarrowInto(buffer, capacity, format, args, platform::NarrowText::kCp936);
    va_end(args);
    return result;
}

// The part after the last ':', its last 32 characters when longer.
std::wstring_view PrintedFunction(const wchar_t* function) {
    if (function == nullptr)
        return {};
    std::wstring_view name(function);
    const std::size_t colon = name.find_last_of(L':');
    if (colon != std::wstring_view::npos)
        name.remove_prefix(colon + 1);
    if (name.size() > kHeaderFunctionChars)
        name.remove_prefix(name.size() - kHeaderFunctionChars);
    return name;
}

bool IsLineEnd(wchar_t c) {
    return c == L'\r' || c == L'\n';
}

std::wstring_view WithoutLineEnds(std::wstring_view text) {
    while (!text.empty() && IsLineEnd(text.back()))
        text.remove_suffix(1);
    return text;
}

// One formatting attempt of a message, run under a crash guard: everything it needs lies in the
// job, and it holds nothing that a crash would have to release.
struct MessageJob {
    LogRecord* record;
    std::uint32_t* errorCode;
    wchar_t* wide;  // the wide output and its capacity
    std::size_t wideCapacity;
    char* narrow;  // the narrow output and its capacity
    std::size_t narrowCapacity;
    std::size_t length;
};

void FormatWideMessage(void* context) {
    MessageJob& job = *static_cast<MessageJob*>(context);
    const wchar_t* format = job.record->wideFormat;
    platform::FormatResult result{};
    if (*job.errorCode == 0) {
        va_list args;
        va_copy(args, *job.record->arguments);
        result = platform::FormatWideInto(job.wide, job.wideCapacity, format, args,
                                          platform::NarrowText::kCp936);
        va_end(args);
        job.length = result.length;
        if (!result.rejected)
            return;
        *job.errorCode = platform::kFormatRejectedError;
    }
    job.length = 0;
    result = *job.errorCode == kFormatCrashed
                 ? FormatWide(job.wide, job.wideCapacity, kCrashedTextWide, format)
                 : FormatWide(job.wide, job.wideCapacity, kRejectedTextWide,
                              static_cast<int>(*job.errorCode), format);
    job.length = result.length;
}

void FormatNarrowMessage(void* context) {
    MessageJob& job = *static_cast<MessageJob*>(context);
    const char* format = job.record->narrowFormat;
    platform::FormatResult result{};
    if (*job.errorCode == 0) {
        va_list args;
        va_copy(args, *job.record->arguments);
        result = platform::FormatNarrowInto(job.narrow, job.narrowCapacity, format, args,
                                            platform::NarrowText::kCp936);
        va_end(args);
        job.length = result.length;
        if (!result.rejected)
            return;
        *job.errorCode = platform::kFormatRejectedError;
    }
    job.length = 0;
    result = *job.errorCode == kFormatCrashed
                 ? FormatNarrow(job.narrow, job.narrowCapacity, kCrashedTextNarrow, format)
                 : FormatNarrow(job.narrow, job.narrowCapacity, kRejectedTextNarrow,
                                static_cast<int>(*job.errorCode), format);
    job.length = result.length;
}

// Runs the job; a crash makes the message the crash text, which is tried once more: a format
// that cannot be read leaves the message empty.
void RunMessageJob(void (*format)(void*), MessageJob& job) {
    if (platform::RunGuarded(format, &job, &platform::HandleEveryCrash, nullptr))
        return;
    job.length = 0;
    *job.errorCode = kFormatCrashed;
    if (!platform::RunGuarded(format, &job, &platform::HandleEveryCrash, nullptr))
        job.length = 0;
}

// The narrow message lives in a frame of its own, so that wide messages do not pay for its
// buffer.
__attribute__((noinline)) std::size_t FormatNarrowMessageInto(LogRecord& record, wchar_t* rest,
                                                              std::size_t room,
                                                              std::uint32_t& error_code) {
    char narrow[kNarrowMessageBytes];
    MessageJob job{&record, &error_code, nullptr, 0, narrow, sizeof narrow, 0};
    RunMessageJob(&FormatNarrowMessage, job);
    const std::wstring wide = NarrowMessageToWide(std::string_view(narrow, job.length));
    const std::size_t length = std::min(wide.size(), room - 1);
    std::wmemcpy(rest, wide.data(), length);
    rest[length] = 0;
    return length;
}

}  // namespace

std::size_t FormatHeader(const LineHeader& header, wchar_t* line) {
    const wchar_t* level = header.level >= kLevelDisable && header.level <= kLevelDebug
                               ? LevelName(header.level)
                               : kUnknownLevel;
    const std::wstring_view function = PrintedFunction(header.function);
    // The function name's view ends where the record's text ends.
    const wchar_t* function_text = function.empty() ? nullptr : function.data();
    platform::FormatResult result{};
    if (header.longForm) {
        if (function_text != nullptr) {
            result =
                FormatWide(line, kLineChars, kLongWithFunction, level, header.key, header.parameter,
                           header.hour, header.minute, header.second, header.millisecond,
                           header.process, header.processId, header.threadId, header.module,
                           header.source, header.line, function_text);
        } else if (header.line > 0) {
            result = FormatWide(line, kLineChars, kLongWithLine, level, header.key,
                                header.parameter, header.hour, header.minute, header.second,
                                header.millisecond, header.process, header.processId,
                                header.threadId, header.module, header.source, header.line);
        } else {
            result = FormatWide(line, kLineChars, kLongPlain, level, header.key, header.parameter,
                                header.hour, header.minute, header.second, header.millisecond,
                                header.process, header.processId, header.threadId, header.module,
                                header.source);
        }
    } else if (function_text != nullptr) {
        result =
            FormatWide(line, kLineChars, kShortWithFunction, level, header.hour, header.minute,
                       header.second, header.millisecond, header.process, header.processId,
                       header.threadId, header.module, header.source, header.line, function_text);
    } else if (header.line > 0) {
        result = FormatWide(line, kLineChars, kShortWithLine, level, header.hour, header.minute,
                            header.second, header.millisecond, header.process, header.processId,
                            header.threadId, header.module, header.source, header.line);
    } else {
        result = FormatWide(line, kLineChars, kShortPlain, level, header.hour, header.minute,
                            header.second, header.millisecond, header.process, header.processId,
                            header.threadId, header.module, header.source);
    }
    std::size_t length = result.truncated ? kLineChars - 1 : result.length;
    if (length < kHeaderColumns) {
        std::wmemset(line + length, L' ', kHeaderColumns - length);
        length = kHeaderColumns;
        line[length] = 0;
    }
    return length;
}

std::size_t FormatMessage(LogRecord& record, wchar_t* line, std::size_t header_length,
                          std::uint32_t& error_code) {
    wchar_t* rest = line + header_length;
    const std::size_t room = kLineChars - header_length;
    if (record.wideFormat != nullptr) {
        MessageJob job{&record, &error_code, rest, room, nullptr, 0, 0};
        RunMessageJob(&FormatWideMessage, job);
        rest[job.length] = 0;
        return header_length + job.length;
    }
    if (record.narrowFormat != nullptr)
        return header_length + FormatNarrowMessageInto(record, rest, room, error_code);
    return header_length;
}

std::size_t LineToRingBytes(std::wstring_view line, char* out) {
    std::size_t length = platform::WideToUtf8Into(line, out, kLineUtf8Bytes - 2);
    while (length > 0 && (out[length - 1] == '\r' || out[length - 1] == '\n'))
        --length;
    out[length++] = '\r';
    out[length++] = '\n';
    return length;
}

std::string TriggerBlock(std::wstring_view line, std::wstring_view command_line) {
    try {
        std::wstring block(WithoutLineEnds(line));
        block += L"\r\n";
        std::wstring command(kTriggerCommandPrefix);
        command += command_line;
        block += std::wstring_view(command).substr(0, kTriggerCommandChars);
        std::string bytes = platform::WideToUtf8(block);
        while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n'))
            bytes.pop_back();
        bytes += "\r\n";
        return bytes;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::wstring NarrowMessageToWide(std::string_view text) {
    // ASCII is the same in code page 936.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::wstring(text.begin(), text.end());
    }
    return platform::Cp936ToWide(text);
}

}  // namespace KZLOGEX
