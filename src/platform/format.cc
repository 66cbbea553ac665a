#include "platform/format.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string_view>

#include "platform/text.h"

namespace platform {
namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kIntMax, kPtrDiff, kLongDouble };

struct Conversion {
    std::string flags;
    int width = -1;
    int precision = -1;
    bool leftAlign = false;
    Length length = Length::kNone;
    bool wideHint = false;    // l or w on c/s
    bool narrowHint = false;  // h on c/s
    char type = 0;
};

template <typename CharT>
std::basic_string<CharT> Widen(std::string_view ascii) {
    return std::basic_string<CharT>(ascii.begin(), ascii.end());
}

template <typename CharT>
std::basic_string<CharT> FromNarrowText(std::string_view text) {
    if constexpr (sizeof(CharT) == 1) {
        return std::string(text);
    } else {
        return AnsiToWide(text);
    }
}

template <typename CharT>
std::basic_string<CharT> FromWideText(std::wstring_view text) {
    if constexpr (sizeof(CharT) == 1) {
        return WideToAnsi(text);
    } else {
        return std::wstring(text);
    }
}

template <typename C>
std::size_t LengthAtMost(const C* text, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && text[n] != 0)
        ++n;
    return n;
}

// With a precision a string argument need not be NUL-terminated, so no more of it is read than
// the precision can show. In a narrow result the precision counts bytes and a character that
// does not fit whole is left out.
template <typename CharT>
std::basic_string<CharT> WideArgumentText(const wchar_t* text, int precision) {
    if (precision < 0)
        return FromWideText<CharT>(text);
    const std::wstring_view shown(text, LengthAtMost(text, static_cast<std::size_t>(precision)));
    if constexpr (sizeof(CharT) == 1) {
        std::string out;
        for (wchar_t c : shown) {
            const std::string encoded = WideToAnsi(std::wstring_view(&c, 1));
            if (out.size() + encoded.size() > static_cast<std::size_t>(precision))
                break;
            out += encoded;
        }
        return out;
    } else {
        return std::wstring(shown);
    }
}

// In a wide result the precision counts characters: a UTF-8 lead byte and its continuation
// bytes make one.
template <typename CharT>
std::basic_string<CharT> NarrowArgumentText(const char* text, int precision) {
    if (precision < 0)
        return FromNarrowText<CharT>(text);
    if constexpr (sizeof(CharT) == 1) {
        return std::string(text, LengthAtMost(text, static_cast<std::size_t>(precision)));
    } else {
        const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        std::size_t end = 0;
        for (int shown = 0; shown < precision && byte(end) != 0; ++shown) {
            const unsigned char lead = byte(end++);
            int continuation = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
            for (; continuation > 0 && (byte(end) & 0xC0) == 0x80; --continuation)
                ++end;
        }
        return AnsiToWide(std::string_view(text, end));
    }
}

// The result being formatted, which never grows beyond its bound.
template <typename CharT>
class BoundedOut {
  public:
    explicit BoundedOut(std::size_t limit) : limit_(limit) {}

    std::size_t Room() const { return limit_ - text_.size(); }
    void Append(std::basic_string_view<CharT> text) {
        text_.append(text.substr(0, std::min(text.size(), Room())));
    }
    void Fill(CharT c, std::size_t count) { text_.append(std::min(count, Room()), c); }
    std::basic_string<CharT>& Text() { return text_; }

  private:
    std::size_t limit_;
    std::basic_string<CharT> text_;
};

template <typename CharT>
void AppendPadded(BoundedOut<CharT>& out, std::basic_string<CharT> text,
                  const Conversion& conversion) {
    if (conversion.precision >= 0 && static_cast<std::size_t>(conversion.precision) < text.size()) {
        text.resize(static_cast<std::size_t>(conversion.precision));
    }
    std::size_t pad =
        conversion.width > 0 && text.size() < static_cast<std::size_t>(conversion.width)
            ? conversion.width - text.size()
            : 0;
    if (!conversion.leftAlign)
        out.Fill(CharT(' '), pad);
    out.Append(text);
    if (conversion.leftAlign)
        out.Fill(CharT(' '), pad);
}

// The longest text of a number apart from the digits or blanks that its precision and width add:
// a 64-bit integer with its sign or "0x" prefix, and a floating-point value's exact decimal
// expansion (a long double has up to 4933 digits before the point and 16445 after it).
constexpr long long kMaxIntegerBody = 128;
constexpr long long kMaxFloatingBody = 24576;

// Cuts a numeric field's width and precision so that the C runtime makes no more of it than
// room characters can show, with the same text in those characters. Both stay beyond the room by
// the longest body the conversion has; a precision cut shortens the width by as much, so that
// the padding before the digits stays as long as it was.
void BoundNumericField(Conversion& conversion, std::size_t room, long long body) {
    const long long keep = static_cast<long long>(std::min<std::size_t>(room, INT_MAX)) + body;
    if (conversion.precision > keep) {
        const long long cut = conversion.precision - keep;
        conversion.precision = static_cast<int>(keep);
        conversion.width = conversion.width > conversion.precision + cut
                               ? static_cast<int>(conversion.width - cut)
                               : std::min(conversion.width, conversion.precision);
    }
    const long long widest = std::max(conversion.precision, 0) + keep;
    if (conversion.width > widest)
        conversion.width = static_cast<int>(widest);
}

std::string NumericFormat(const Conversion& conversion, const char* lengthText, char type) {
    std::string f = "%" + conversion.flags;
    if (conversion.width >= 0)
        f += std::to_string(conversion.width);
    if (conversion.precision >= 0) {
        f += '.';
        f += std::to_string(conversion.precision);
    }
    f += lengthText;
    f += type;
    return f;
}

template <typename T>
std::string RunSnprintf(const std::string& format, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, format.c_str(), value);
    if (n < 0)
        return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, n);
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

std::string FormatSigned(const Conversion& conversion, va_list& args) {
    long long v;
    switch (conversion.length) {
        case Length::kChar:
            v = static_cast<signed char>(va_arg(args, int));
            break;
        case Length::kShort:
            v = static_cast<short>(va_arg(args, int));
            break;
        case Length::kLong:
            v = va_arg(args, long);
            break;
        case Length::kLongLong:
            v = va_arg(args, long long);
            break;
        case Length::kSize:
            v = static_cast<long long>(va_arg(args, std::size_t));
            break;
        case Length::kIntMax:
            v = va_arg(args, std::intmax_t);
            break;
        case Length::kPtrDiff:
            v = va_arg(args, std::ptrdiff_t);
            break;
        default:
            v = va_arg(args, int);
            break;
    }
    return RunSnprintf(NumericFormat(conversion, "ll", conversion.type), v);
}

std::string FormatUnsigned(const Conversion& conversion, va_list& args) {
    unsigned long long v;
    switch (conversion.length) {
        case Length::kChar:
            v = static_cast<unsigned char>(va_arg(args, unsigned));
            break;
        case Length::kShort:
            v = static_cast<unsigned short>(va_arg(args, unsigned));
            break;
        case Length::kLong:
            v = va_arg(args, unsigned long);
            break;
        case Length::kLongLong:
            v = va_arg(args, unsigned long long);
            break;
        case Length::kSize:
            v = va_arg(args, std::size_t);
            break;
        case Length::kIntMax:
            v = static_cast<unsigned long long>(va_arg(args, std::uintmax_t));
            break;
        case Length::kPtrDiff:
            v = static_cast<unsigned long long>(va_arg(args, std::ptrdiff_t));
            break;
        default:
            v = va_arg(args, unsigned);
            break;
    }
    return RunSnprintf(NumericFormat(conversion, "ll", conversion.type), v);
}

std::string FormatFloating(const Conversion& conversion, va_list& args) {
    if (conversion.length == Length::kLongDouble) {
        return RunSnprintf(NumericFormat(conversion, "L", conversion.type),
                           va_arg(args, long double));
    }
    return RunSnprintf(NumericFormat(conversion, "", conversion.type), va_arg(args, double));
}

// Windows prints pointers as zero-filled upper-case hexadecimal of the pointer's width.
std::string FormatPointer(va_list& args) {
    auto value = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
    char text[2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(value));
    return text;
}

// Reads the digits of a width or precision; false when the count does not fit an int.
template <typename CharT>
bool ParseCount(const CharT*& p, int& count) {
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (count > (INT_MAX - digit) / 10)
            return false;
        count = count * 10 + digit;
    }
    return true;
}

// Whether a character or text conversion takes a wide argument. Its natural width is the
// format's own; the upper-case type swaps it, "l" and "w" make it wide, "h" narrow.
bool TakesWideArgument(const Conversion& conversion, bool wideOutput) {
    if (conversion.wideHint)
        return true;
    if (conversion.narrowHint)
        return false;
    const bool upperCase = conversion.type == 'C' || conversion.type == 'S';
    return upperCase ? !wideOutput : wideOutput;
}

template <typename CharT>
bool ParseConversion(const CharT*& p, Conversion& conversion, va_list& args) {
    for (;; ++p) {
        if (*p == '-') {
            conversion.leftAlign = true;
            conversion.flags += '-';
        } else if (*p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            conversion.flags += static_cast<char>(*p);
        } else {
            break;
        }
    }
    if (*p == '*') {
        conversion.width = va_arg(args, int);
        if (conversion.width == INT_MIN)
            return false;
        if (conversion.width < 0) {
            conversion.leftAlign = true;
            conversion.flags += '-';
            conversion.width = -conversion.width;
        }
        ++p;
    } else if (*p >= '0' && *p <= '9') {
        conversion.width = 0;
        if (!ParseCount(p, conversion.width))
            return false;
    }
    if (*p == '.') {
        ++p;
        conversion.precision = 0;
        if (*p == '*') {
            conversion.precision = va_arg(args, int);
            ++p;
        } else if (!ParseCount(p, conversion.precision)) {
            return false;
        }
    }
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
        case 'L':
            ++p;
            conversion.length = Length::kLongDouble;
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
    if (*p == 0)
        return false;
    conversion.type = static_cast<char>(*p);
    ++p;
    return true;
}

template <typename CharT>
std::optional<std::basic_string<CharT>> FormatV(const CharT* format, va_list args,
                                                std::size_t max_chars) {
    if (format == nullptr)
        return std::nullopt;
    constexpr bool kWideOutput = sizeof(CharT) != 1;
    BoundedOut<CharT> out(max_chars);
    va_list ap;
    va_copy(ap, args);
    bool ok = true;
    for (const CharT* p = format; *p != 0 && ok;) {
        if (*p != '%') {
            out.Fill(*p++, 1);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.Fill(*p++, 1);
            continue;
        }
        Conversion conversion;
        if (!ParseConversion(p, conversion, ap)) {
            ok = false;
            break;
        }
        switch (conversion.type) {
            case 'd':
            case 'i':
                BoundNumericField(conversion, out.Room(), kMaxIntegerBody);
                out.Append(Widen<CharT>(FormatSigned(conversion, ap)));
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                BoundNumericField(conversion, out.Room(), kMaxIntegerBody);
                out.Append(Widen<CharT>(FormatUnsigned(conversion, ap)));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                BoundNumericField(conversion, out.Room(), kMaxFloatingBody);
                out.Append(Widen<CharT>(FormatFloating(conversion, ap)));
                break;
            case 'p': {
                Conversion padding = conversion;
                padding.precision = -1;
                AppendPadded(out, Widen<CharT>(FormatPointer(ap)), padding);
                break;
            }
            case 'c':
            case 'C': {
                const bool wideArg = TakesWideArgument(conversion, kWideOutput);
                Conversion padding = conversion;
                padding.precision = -1;
                if (wideArg) {
                    wchar_t c = static_cast<wchar_t>(va_arg(ap, wint_t));
                    AppendPadded(out, FromWideText<CharT>(std::wstring_view(&c, 1)), padding);
                } else {
                    char c = static_cast<char>(va_arg(ap, int));
                    AppendPadded(out, FromNarrowText<CharT>(std::string_view(&c, 1)), padding);
                }
                break;
            }
            case 's':
            case 'S': {
                const bool wideArg = TakesWideArgument(conversion, kWideOutput);
                if (wideArg) {
                    const wchar_t* s = va_arg(ap, const wchar_t*);
                    AppendPadded(out,
                                 WideArgumentText<CharT>(s ? s : L"(null)", conversion.precision),
                                 conversion);
                } else {
                    const char* s = va_arg(ap, const char*);
                    AppendPadded(out,
                                 NarrowArgumentText<CharT>(s ? s : "(null)", conversion.precision),
                                 conversion);
                }
                break;
            }
            default:
                ok = false;
                break;  // includes %n, which is never honoured
        }
    }
    va_end(ap);
    if (!ok)
        return std::nullopt;
    return std::move(out.Text());
}

}  // namespace

std::optional<std::wstring> FormatWideV(const wchar_t* format, va_list args,
                                        std::size_t max_chars) {
    return FormatV<wchar_t>(format, args, max_chars);
}

std::optional<std::string> FormatNarrowV(const char* format, va_list args, std::size_t max_chars) {
    return FormatV<char>(format, args, max_chars);
}

std::optional<std::wstring> FormatWide(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    auto result = FormatWideV(format, args);
    va_end(args);
    return result;
}

std::optional<std::string> FormatNarrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    auto result = FormatNarrowV(format, args);
    va_end(args);
    return result;
}

std::optional<std::wstring> FormatWideBounded(std::size_t max_chars, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    auto result = FormatWideV(format, args, max_chars);
    va_end(args);
    return result;
}

std::optional<std::string> FormatNarrowBounded(std::size_t max_chars, const char* format, ...) {
    va_list args;
    va_start(args, format);
    auto result = FormatNarrowV(format, args, max_chars);
    va_end(args);
    return result;
}

}  // namespace platform
