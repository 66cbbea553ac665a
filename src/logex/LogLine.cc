#include "logex/LogLine.h"

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <new>

#include "logex/LogLevels.h"
#include "logex/ShareLogFile.h"
#include "platform/crash_guard.h"
#include "platform/format.h"
#include "platform/text.h"

namespace KZLOGEX {
namespace {

constexpr const wchar_t* kUnknownLevel = L"Unknown";

constexpr std::wstring_view kTriggerCommandPrefix = L"[SYSTEM_CRC]CMD: ";

// What a NUL character of a line becomes in the ring, where a NUL stands for a byte that a
// writer has reserved but not written yet.
constexpr char kNulStandIn = ' ';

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

// Writes a header into the line buffer; what does not fit is cut, and such a header counts as
// kLineChars - 1 characters.
class HeaderOut {
  public:
    HeaderOut(wchar_t* buffer, std::size_t room) : line_(buffer), room_(room) {}

    void Put(wchar_t c) {
        if (length_ < room_)
            line_[length_++] = c;
        else
            cut_ = true;
    }
    void Text(std::wstring_view text) {
        const std::size_t taken = std::min(text.size(), room_ - length_);
        std::wmemcpy(line_ + length_, text.data(), taken);
        length_ += taken;
        cut_ = cut_ || taken < text.size();
    }
    // "%s", or "%<width>s" right-aligned.
    void Text(const wchar_t* text, std::size_t width = 0) {
        const std::wstring_view view = text != nullptr ? text : L"(null)";
        for (std::size_t pad = view.size(); pad < width; ++pad)
            Put(L' ');
        Text(view);
    }
    // "%u", "%0<width>u" or "%<width>u".
    void Decimal(std::uint32_t value, std::size_t width = 0, wchar_t fill = L' ') {
        wchar_t digits[10];
        const std::size_t count = Digits(value, digits);
        for (std::size_t pad = count; pad < width; ++pad)
            Put(fill);
        Text(std::wstring_view(digits + std::size(digits) - count, count));
    }
    // "%-<width>u".
    void DecimalLeft(std::uint32_t value, std::size_t width) {
        wchar_t digits[10];
        const std::size_t count = Digits(value, digits);
        Text(std::wstring_view(digits + std::size(digits) - count, count));
        for (std::size_t pad = count; pad < width; ++pad)
            Put(L' ');
    }
    // "%d".
    void Signed(int value) {
        if (value < 0)
            Put(L'-');
        Decimal(value < 0 ? 0u - static_cast<std::uint32_t>(value) : value);
    }
    // "%08x".
    void Hex8(std::uint32_t value) {
        wchar_t digits[8];
        for (int i = 7; i >= 0; --i, value >>= 4)
            digits[i] = L"0123456789abcdef"[value & 0xF];
        Text(std::wstring_view(digits, 8));
    }
    std::size_t Finish() {
        line_[length_] = 0;
        return cut_ ? room_ : length_;
    }
    bool Cut() const { return cut_; }

  private:
    // Writes the decimal digits at the end of digits; returns their count.
    static std::size_t Digits(std::uint32_t value, wchar_t (&digits)[10]) {
        std::size_t count = 0;
        do {
            digits[std::size(digits) - ++count] = static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        } while (value != 0);
        return count;
    }

    wchar_t* line_;
    std::size_t room_;
    std::size_t length_ = 0;
    bool cut_ = false;
};

void WriteHeaderMiddle(HeaderOut& out, const LineHeader& header) {
    out.Put(L']');
    out.Put(L'[');
    out.Decimal(header.hour, 2, L'0');
    out.Put(L':');
    out.Decimal(header.minute, 2, L'0');
    out.Put(L':');
    out.Decimal(header.second, 2, L'0');
    out.Put(L'.');
    out.Decimal(header.millisecond, 3, L'0');
    out.Put(L']');
    out.Put(L'[');
    out.Text(header.process);
    out.Put(L' ');
    out.Decimal(header.processId, 5, L' ');
    out.Put(L'.');
    out.DecimalLeft(header.threadId, 5);
    out.Put(L']');
    out.Put(L'[');
}

// The part of a header between the level and the module, "][hh:mm:ss.mmm][<process> <pid>.<tid>
// ][", is the same for the lines a thread writes within one tick of the clock: each thread keeps
// its last one.
class HeaderMiddle {
  public:
    // False for a process name too long to keep.
    bool Of(const LineHeader& header, std::wstring_view& middle) {
        if (!Matches(header))
            Render(header);
        middle = std::wstring_view(text_, length_);
        return valid_;
    }

  private:
    // Room for a process name of 260 characters and the numbers.
    static constexpr std::size_t kChars = 320;

    bool Matches(const LineHeader& header) const {
        return valid_ && header.millisecond == millisecond_ && header.second == second_ &&
               header.minute == minute_ && header.hour == hour_ && header.threadId == threadId_ &&
               header.processId == processId_ && header.process == process_;
    }
    void Render(const LineHeader& header) {
        HeaderOut out(text_, kChars - 1);
        WriteHeaderMiddle(out, header);
        length_ = out.Finish();
        valid_ = !out.Cut();
        hour_ = header.hour;
        minute_ = header.minute;
        second_ = header.second;
        millisecond_ = header.millisecond;
        process_ = header.process;
        processId_ = header.processId;
        threadId_ = header.threadId;
    }

    bool valid_ = false;
    unsigned hour_ = 0, minute_ = 0, second_ = 0, millisecond_ = 0;
    const wchar_t* process_ = nullptr;
    std::uint32_t processId_ = 0;
    std::uint32_t threadId_ = 0;
    std::size_t length_ = 0;
    wchar_t text_[kChars] = {};
};

thread_local HeaderMiddle t_headerMiddle;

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
// The message texts and functions of a format's character type.
template <typename CharT>
struct MessageText;

template <>
struct MessageText<wchar_t> {
    static constexpr const wchar_t* kRejected = L"LOG error: %d! format: %s";
    static constexpr const wchar_t* kCrashed = L"LOG error: crash!!! format: %s";
    static const wchar_t* FormatOf(const LogRecord& record) { return record.wideFormat; }
    static platform::FormatResult Into(wchar_t* buffer, std::size_t capacity, const wchar_t* format,
                                       va_list args) {
        return platform::FormatWideInto(buffer, capacity, format, args,
                                        platform::NarrowText::kCp936);
    }
};

template <>
struct MessageText<char> {
    static constexpr const char* kRejected = "LOG error: %d! format: %s";
    static constexpr const char* kCrashed = "LOG error: crash!!! format: %s";
    static const char* FormatOf(const LogRecord& record) { return record.narrowFormat; }
    static platform::FormatResult Into(char* buffer, std::size_t capacity, const char* format,
                                       va_list args) {
        return platform::FormatNarrowInto(buffer, capacity, format, args,
                                          platform::NarrowText::kCp936);
    }
};

template <typename CharT>
platform::FormatResult FormatText(CharT* buffer, std::size_t capacity, const CharT* format, ...) {
    va_list args;
    va_start(args, format);
    const platform::FormatResult result = MessageText<CharT>::Into(buffer, capacity, format, args);
    va_end(args);
    return result;
}

// One formatting attempt of a message, run under a crash guard: everything it needs lies in the
// job, and it holds nothing that a crash would have to release.
template <typename CharT>
struct MessageJob {
    LogRecord* record;
    std::uint32_t* errorCode;
    CharT* out;
    std::size_t capacity;
    std::size_t length;
};

template <typename CharT>
void FormatMessageText(void* context) {
    using Text = MessageText<CharT>;
    MessageJob<CharT>& job = *static_cast<MessageJob<CharT>*>(context);
    const CharT* format = Text::FormatOf(*job.record);
    if (*job.errorCode == 0) {
        va_list args;
        va_copy(args, *job.record->arguments);
        const platform::FormatResult result = Text::Into(job.out, job.capacity, format, args);
        va_end(args);
        job.length = result.length;
        if (!result.rejected)
            return;
        *job.errorCode = platform::kFormatRejectedError;
    }
    job.length = 0;
    job.length = *job.errorCode == kFormatCrashed
                     ? FormatText(job.out, job.capacity, Text::kCrashed, format).length
                     : FormatText(job.out, job.capacity, Text::kRejected,
                                  static_cast<int>(*job.errorCode), format)
                           .length;
}

// Runs the job; a crash makes the message the crash text, which is tried once more: a format
// that cannot be read leaves the message empty.
template <typename CharT>
void RunMessageJob(MessageJob<CharT>& job) {
    if (platform::RunGuarded(&FormatMessageText<CharT>, &job, &platform::HandleEveryCrash,
                             nullptr)) {
        return;
    }
    job.length = 0;
    *job.errorCode = kFormatCrashed;
    if (!platform::RunGuarded(&FormatMessageText<CharT>, &job, &platform::HandleEveryCrash,
                              nullptr)) {
        job.length = 0;
    }
}

// The narrow message lives in a frame of its own, so that wide messages do not pay for its
// buffer.
__attribute__((noinline)) std::size_t FormatNarrowMessageInto(LogRecord& record, wchar_t* rest,
                                                              std::size_t room,
                                                              std::uint32_t& error_code) {
    char narrow[kNarrowMessageBytes];
    MessageJob<char> job{&record, &error_code, narrow, sizeof narrow, 0};
    RunMessageJob(job);
    const std::wstring wide = NarrowMessageToWide(std::string_view(narrow, job.length));
    const std::size_t length = std::min(wide.size(), room - 1);
    std::wmemcpy(rest, wide.data(), length);
    rest[length] = 0;
    return length;
}

}  // namespace

// The header is written field by field, exactly as these formats print it:
//   long, with function   "[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: "
//   long, with line       "[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d]: "
//   long, plain           "[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s]: "
//   short, with function  "[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: "
//   short, with line      "[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d]: "
//   short, plain          "[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s]: "
// Parsing the format for every line would cost more than the rest of the line.
std::size_t FormatHeader(const LineHeader& header, wchar_t* line) {
    HeaderOut out(line, kLineChars - 1);
    const wchar_t* level = header.level >= kLevelDisable && header.level <= kLevelDebug
                               ? LevelName(header.level)
                               : kUnknownLevel;
    const std::wstring_view function = PrintedFunction(header.function);
    out.Put(L'[');
    out.Text(level, 5);
    if (header.longForm) {
        out.Put(L'.');
        out.Hex8(header.key);
        out.Put(L'.');
        out.Decimal(header.parameter);
    }
    std::wstring_view middle;
    if (t_headerMiddle.Of(header, middle))
        out.Text(middle);
    else
        WriteHeaderMiddle(out, header);
    out.Text(header.module);
    out.Put(L'-');
    out.Put(L'>');
    out.Text(header.source);
    if (!function.empty() || header.line > 0) {
        out.Put(L'@');
        out.Signed(header.line);
    }
    if (!function.empty()) {
        out.Put(L'@');
        out.Text(function);
    }
    out.Put(L']');
    out.Put(L':');
    out.Put(L' ');
    std::size_t length = out.Finish();
    if (length < kHeaderColumns) {
        std::wmemset(line + length, L' ', kHeaderColumns - length);
        length = kHeaderColumns;
        line[length] = 0;
    }
    return length;
}

std::size_t FormatLineMessage(LogRecord& record, wchar_t* line, std::size_t header_length,
                              std::uint32_t& error_code) {
    wchar_t* rest = line + header_length;
    const std::size_t room = kLineChars - header_length;
    if (record.wideFormat != nullptr) {
        MessageJob<wchar_t> job{&record, &error_code, rest, room, 0};
        RunMessageJob(job);
        rest[job.length] = 0;
        return header_length + job.length;
    }
    if (record.narrowFormat != nullptr)
        return header_length + FormatNarrowMessageInto(record, rest, room, error_code);
    return header_length;
}

std::size_t LineToRingBytes(std::wstring_view line, char* out) {
    std::size_t length = platform::WideToUtf8Into(line, out, kLineUtf8Bytes - 2);
    std::replace(out, out + length, '\0', kNulStandIn);
    while (length > 0 && (out[length - 1] == '\r' || out[length - 1] == '\n'))
        --length;
    out[length++] = '\r';
    out[length++] = '\n';
    return length;
}

std::string TriggerBlock(std::wstring_view line, std::wstring_view command_line) {
    try {
        std::wstring text(WithoutLineEnds(line));
        text += L"\r\n";
        std::string bytes = platform::WideToUtf8(text);
        std::wstring command(kTriggerCommandPrefix);
        command += command_line;
        // The block goes to the ring in one append or not at all, and a line of the line buffer
        // always fits alone: the command part gives way, cut at a whole character, or left out
        // when not even its prefix fits.
        const std::size_t used = bytes.size() + 2;  // with the final CR LF
        const std::size_t limit = CShareLogFile::kMaxAppendBytes;
        const std::size_t room = used < limit ? limit - used : 0;
        if (room >= kTriggerCommandPrefix.size()) {
            const std::size_t start = bytes.size();
            bytes.resize(start + room);
            bytes.resize(start + platform::WideToUtf8Into(
                                     std::wstring_view(command).substr(0, kTriggerCommandChars),
                                     bytes.data() + start, room));
        }
        std::replace(bytes.begin(), bytes.end(), '\0', kNulStandIn);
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
