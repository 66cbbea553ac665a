#include "modlog/MessageText.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/text.h"

namespace modlog {
namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kIntMax, kPtrDiff };

// Widths and precisions above this go to the full formatter.
constexpr int kMaxSimpleCount = 256;

struct Conversion {
    bool leftAlign = false;  // -
    bool plus = false;       // +
    bool blank = false;      // ' '
    bool alternate = false;  // #
    bool zeroPad = false;    // 0
    int width = 0;
    int precision = -1;
    Length length = Length::kNone;
    bool wideHint = false;    // l or w on c/s
    bool narrowHint = false;  // h on c/s
    char type = 0;
};

// Reads the digits of a width or precision; false above kMaxSimpleCount.
template <typename Char>
bool ParseCount(const Char*& p, int& count) {
    for (count = 0; *p >= '0' && *p <= '9'; ++p) {
        count = count * 10 + (*p - '0');
        if (count > kMaxSimpleCount)
            return false;
    }
    return true;
}

// Reads a conversion that this file formats: an integer with any flags, a width and a
// precision given as digits, or a character or text without them. False for any other, which
// the full formatter then handles.
template <typename Char>
bool ParseSimpleConversion(const Char*& p, Conversion& conversion) {
    for (;; ++p) {
        if (*p == '-') {
            conversion.leftAlign = true;
        } else if (*p == '+') {
            conversion.plus = true;
        } else if (*p == ' ') {
            conversion.blank = true;
        } else if (*p == '#') {
            conversion.alternate = true;
        } else if (*p == '0') {
            conversion.zeroPad = true;
        } else {
            break;
        }
    }
    if (!ParseCount(p, conversion.width))
        return false;
    if (*p == '.') {
        ++p;
        if (!ParseCount(p, conversion.precision))
            return false;
    }
    const bool plain = !conversion.leftAlign && !conversion.plus && !conversion.blank &&
                       !conversion.alternate && !conversion.zeroPad && conversion.width == 0 &&
                       conversion.precision < 0;
    switch (*p) {
        case 'h':
            ++p;
            conversion.narrowHint = true;
            conversion.length = *p == 'h' ? (++p, Length::kChar) : Length::kShort;
            break;
        case 'l':
            ++p;
            conversion.wideHint = true;
            conversion.length = *p == 'l' ? (++p, Length::kLongLong) : Length::kLong;
            break;
        case 'w':
            ++p;
            conversion.wideHint = true;
            break;
        case 'z':
            ++p;
            conversion.length = Length::kSize;
            break;
        case 'j':
            ++p;
            conversion.length = Length::kIntMax;
            break;
        case 't':
            ++p;
            conversion.length = Length::kPtrDiff;
            break;
        case 'I':
            ++p;
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                conversion.length = Length::kLongLong;
            } else if (p[0] == '3' && p[1] == '2') {
                p += 2;
            } else {
                conversion.length = Length::kSize;
            }
            break;
        default:
            break;
    }
    switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            conversion.type = static_cast<char>(*p++);
            return true;
        case 'c':
        case 'C':
        case 's':
        case 'S':
            conversion.type = static_cast<char>(*p++);
            return plain;
        default:
            return false;
    }
}

long long SignedArgument(Length length, va_list& args) {
    switch (length) {
        case Length::kChar:
            return static_cast<signed char>(va_arg(args, int));
        case Length::kShort:
            return static_cast<short>(va_arg(args, int));
        case Length::kLong:
            return va_arg(args, long);
        case Length::kLongLong:
            return va_arg(args, long long);
        case Length::kSize:
            return static_cast<long long>(va_arg(args, std::size_t));
        case Length::kIntMax:
            return va_arg(args, std::intmax_t);
        case Length::kPtrDiff:
            return va_arg(args, std::ptrdiff_t);
        default:
            return va_arg(args, int);
    }
}

unsigned long long UnsignedArgument(Length length, va_list& args) {
    switch (length) {
        case Length::kChar:
            return static_cast<unsigned char>(va_arg(args, unsigned));
        case Length::kShort:
            return static_cast<unsigned short>(va_arg(args, unsigned));
        case Length::kLong:
            return va_arg(args, unsigned long);
        case Length::kLongLong:
            return va_arg(args, unsigned long long);
        case Length::kSize:
            return va_arg(args, std::size_t);
        case Length::kIntMax:
            return static_cast<unsigned long long>(va_arg(args, std::uintmax_t));
        case Length::kPtrDiff:
            return static_cast<unsigned long long>(va_arg(args, std::ptrdiff_t));
        default:
            return va_arg(args, unsigned);
    }
}

template <typename Char>
void AppendRepeated(TextBuffer<Char>& text, char c, std::size_t n) {
    std::fill_n(text.Extend(n), n, static_cast<Char>(c));
}

// As the C runtime prints an integer: sign or prefix, zeros up to the precision, the digits,
// then padding to the width (zeros after the prefix with "0", blanks after the number with "-").
template <typename Char>
void AppendInteger(TextBuffer<Char>& text, const Conversion& conversion, va_list& args) {
    const char type = conversion.type;
    const bool isSigned = type == 'd' || type == 'i';
    unsigned long long magnitude;
    const char* sign = "";
    if (isSigned) {
        const long long value = SignedArgument(conversion.length, args);
        magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                              : static_cast<unsigned long long>(value);
        sign = value < 0 ? "-" : conversion.plus ? "+" : conversion.blank ? " " : "";
    } else {
        magnitude = UnsignedArgument(conversion.length, args);
    }
    const unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
    const char* digitSet = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[24];
    std::size_t digits = 0;
    // A precision of 0 prints no digit for 0.
    for (unsigned long long v = magnitude; v != 0 || (digits == 0 && conversion.precision != 0);
         v /= base) {
        reversed[digits++] = digitSet[v % base];
    }
    std::size_t zeros = conversion.precision > static_cast<int>(digits)
                            ? static_cast<std::size_t>(conversion.precision) - digits
                            : 0;
    std::string_view prefix = sign;
    if (conversion.alternate && type == 'o' && zeros == 0 &&
        (digits == 0 || reversed[digits - 1] != '0')) {
        zeros = 1;
    } else if (conversion.alternate && magnitude != 0 && (type == 'x' || type == 'X')) {
        prefix = type == 'x' ? "0x" : "0X";
    }
    const std::size_t length = prefix.size() + zeros + digits;
    const std::size_t padding =
        static_cast<std::size_t>(conversion.width) > length ? conversion.width - length : 0;
    const bool zeroFill = conversion.zeroPad && !conversion.leftAlign && conversion.precision < 0;
    if (!conversion.leftAlign && !zeroFill)
        AppendRepeated(text, ' ', padding);
    for (char c : prefix)
        text.push_back(static_cast<Char>(c));
    AppendRepeated(text, '0', zeros + (zeroFill ? padding : 0));
    Char* out = text.Extend(digits);
    for (std::size_t i = 0; i < digits; ++i)
        out[i] = static_cast<Char>(reversed[digits - 1 - i]);
    if (conversion.leftAlign)
        AppendRepeated(text, ' ', padding);
}

// Narrow text in the ANSI code page, appended to wide text: never more characters than bytes.
void AppendAnsi(TextBuffer<wchar_t>& text, std::string_view ansi) {
    const std::size_t before = text.size();
    wchar_t* out = text.Extend(ansi.size());
    text.truncate(before + platform::AnsiToWide(ansi, out, ansi.size()));
}

// Whether a character or text conversion takes a wide argument: natural for the format's own
// width, swapped by the upper-case type, made wide by "l" or "w" and narrow by "h".
bool TakesWideArgument(const Conversion& conversion, bool wideOutput) {
    if (conversion.wideHint)
        return true;
    if (conversion.narrowHint)
        return false;
    const bool upperCase = conversion.type == 'C' || conversion.type == 'S';
    return upperCase ? !wideOutput : wideOutput;
}

// Formats one character or text conversion; false for a narrow result of a wide argument, which
// the full formatter converts.
bool AppendText(TextBuffer<wchar_t>& text, const Conversion& conversion, va_list& args) {
    const bool wideArgument = TakesWideArgument(conversion, true);
    if (conversion.type == 'c' || conversion.type == 'C') {
        if (wideArgument) {
            text.push_back(static_cast<wchar_t>(va_arg(args, wint_t)));
        } else {
            const char c = static_cast<char>(va_arg(args, int));
            AppendAnsi(text, std::string_view(&c, 1));
        }
    } else if (wideArgument) {
        const wchar_t* s = va_arg(args, const wchar_t*);
        text.append(s ? std::wstring_view(s) : std::wstring_view(L"(null)"));
    } else {
        const char* s = va_arg(args, const char*);
        AppendAnsi(text, s ? std::string_view(s) : std::string_view("(null)"));
    }
    return true;
}

bool AppendText(TextBuffer<char>& text, const Conversion& conversion, va_list& args) {
    if (TakesWideArgument(conversion, false))
        return false;
    if (conversion.type == 'c' || conversion.type == 'C') {
        text.push_back(static_cast<char>(va_arg(args, int)));
    } else {
        const char* s = va_arg(args, const char*);
        text.append(s ? std::string_view(s) : std::string_view("(null)"));
    }
    return true;
}

// The simple conversions of a format; false as soon as one needs the full formatter.
template <typename Char>
bool FormatSimple(const Char* format, va_list& args, TextBuffer<Char>& text) {
    for (const Char* p = format; *p != 0;) {
        if (*p != '%') {
            const Char* literal = p;
            while (*p != 0 && *p != '%')
                ++p;
            text.append(std::basic_string_view<Char>(literal, p - literal));
            continue;
        }
        ++p;
        if (*p == '%') {
            text.push_back(*p++);
            continue;
        }
        Conversion conversion;
        if (!ParseSimpleConversion(p, conversion))
            return false;
        if (conversion.type == 'c' || conversion.type == 'C' || conversion.type == 's' ||
            conversion.type == 'S') {
            if (!AppendText(text, conversion, args))
                return false;
        } else {
            AppendInteger(text, conversion, args);
        }
    }
    return true;
}

std::optional<std::wstring> FormatFully(const wchar_t* format, va_list args) {
    return platform::FormatWideV(format, args);
}
std::optional<std::string> FormatFully(const char* format, va_list args) {
    return platform::FormatNarrowV(format, args);
}

template <typename Char>
bool Format(const Char* format, va_list args, TextBuffer<Char>& text) {
    text.clear();
    va_list simple;
    va_copy(simple, args);
    const bool formatted = FormatSimple(format, simple, text);
    va_end(simple);
    if (formatted)
        return true;
    text.clear();
    const auto full = FormatFully(format, args);
    if (!full)
        return false;
    text.append(*full);
    return true;
}

}  // namespace

bool FormatMessageText(const wchar_t* format, va_list args, TextBuffer<wchar_t>& text) {
    return Format(format, args, text);
}

bool FormatMessageText(const char* format, va_list args, TextBuffer<char>& text) {
    return Format(format, args, text);
}

}  // namespace modlog
