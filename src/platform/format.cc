#include "platform/format.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <type_traits>

#include "platform/text.h"

namespace platform {
namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kIntMax, kPtrDiff, kLongDouble };

constexpr std::size_t kMaxFlags = 16;

struct Conversion {
    char flags[kMaxFlags + 1] = {};
    std::size_t flagCount = 0;
    int width = -1;
    int precision = -1;
    bool leftAlign = false;
    Length length = Length::kNone;
    bool wideHint = false;    // l or w on c/s
    bool narrowHint = false;  // h on c/s
    char type = 0;

    bool AddFlag(char flag) {
        if (flagCount == kMaxFlags)
            return false;
        flags[flagCount++] = flag;
        return true;
    }
};

// Where formatted text goes: a string that grows up to its bound, or a caller's buffer; both cut
// what does not fit. Room() is what they can still take. AppendConverted appends count
// characters that convert(out, capacity) stores, at most capacity of them.
template <typename CharT>
class StringOut {
  public:
    explicit StringOut(std::size_t limit) : limit_(limit) {}
    std::size_t Room() const { return limit_ - text_.size(); }
    void Append(const CharT* text, std::size_t count) {
        text_.append(text, std::min(count, Room()));
    }
    void Fill(CharT c, std::size_t count) { text_.append(std::min(count, Room()), c); }
    template <typename Convert>
    void AppendConverted(std::size_t count, Convert convert) {
        const std::size_t taken = std::min(count, Room());
        const std::size_t at = text_.size();
        text_.resize(at + taken);
        convert(text_.data() + at, taken);
    }
    std::basic_string<CharT>& Text() { return text_; }

  private:
    std::size_t limit_;
    std::basic_string<CharT> text_;
};

template <typename CharT>
class BufferOut {
  public:
    BufferOut(CharT* buffer, std::size_t capacity) : buffer_(buffer), room_(capacity - 1) {}
    std::size_t Room() const { return room_ - length_; }
    void Append(const CharT* text, std::size_t count) {
        const std::size_t taken = Take(count);
        std::memcpy(buffer_ + length_, text, taken * sizeof(CharT));
        length_ += taken;
    }
    void Fill(CharT c, std::size_t count) {
        const std::size_t taken = Take(count);
        std::fill_n(buffer_ + length_, taken, c);
        length_ += taken;
    }
    template <typename Convert>
    void AppendConverted(std::size_t count, Convert convert) {
        const std::size_t taken = Take(count);
        convert(buffer_ + length_, taken);
        length_ += taken;
    }
    FormatResult Finish(bool rejected) {
        buffer_[length_] = 0;
        return FormatResult{length_, fullLength_, truncated_, rejected};
    }

  private:
    // How much of count more characters fits.
    std::size_t Take(std::size_t count) {
        const std::size_t taken = std::min(count, room_ - length_);
        fullLength_ += count;
        truncated_ = truncated_ || taken < count;
        return taken;
    }

    CharT* buffer_;
    std::size_t room_;
    std::size_t length_ = 0;
    std::size_t fullLength_ = 0;
    bool truncated_ = false;
};

// The code page of narrow text: ANSI or 936. ANSI text is converted in place, into
// storage as text.h's conversions do: the whole input is converted, the first capacity
// characters stored and the whole length returned. Code page 936's conversions allocate anyway
// (iconv's, on POSIX): its text is converted once, whole.
struct NarrowCodec {
    std::size_t (*toWideInto)(std::string_view, wchar_t*, std::size_t);
    std::size_t (*toNarrowInto)(std::wstring_view, char*, std::size_t);
    std::wstring (*toWide)(std::string_view);
    std::string (*toNarrow)(std::wstring_view);
    // Bytes of the character that starts at text (a NUL ends the text early).
    std::size_t (*characterBytes)(const char* text);

    bool ConvertsWhole() const { return toWide != nullptr; }
};

std::size_t Cp936CharacterBytes(const char* text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    return lead >= 0x81 && lead <= 0xFE && text[1] != 0 ? 2 : 1;
}

constexpr NarrowCodec kAnsiCodec = {&AnsiToWide, &WideToAnsi, nullptr, nullptr,
                                    &AnsiCharacterBytes};
constexpr NarrowCodec kCp936Codec = {nullptr, nullptr, &Cp936ToWide, &WideToCp936,
                                     &Cp936CharacterBytes};

const NarrowCodec& CodecOf(NarrowText narrow_text) {
    return narrow_text == NarrowText::kCp936 ? kCp936Codec : kAnsiCodec;
}

// Without a limit the C library's length, which reads many characters at a time.
template <typename C>
std::size_t LengthAtMost(const C* text, std::size_t limit) {
    if (limit == SIZE_MAX)
        return std::char_traits<C>::length(text);
    std::size_t n = 0;
    while (n < limit && text[n] != 0)
        ++n;
    return n;
}

std::size_t PrecisionLimit(int precision) {
    return precision < 0 ? SIZE_MAX : static_cast<std::size_t>(precision);
}

// Pads text of length characters, which append writes, to the conversion's width.
template <typename CharT, typename Out, typename Append>
void AppendPaddedAs(Out& out, std::size_t length, const Conversion& conversion, Append append) {
    const std::size_t pad =
        conversion.width > 0 && length < static_cast<std::size_t>(conversion.width)
            ? conversion.width - length
            : 0;
    if (!conversion.leftAlign)
        out.Fill(CharT(' '), pad);
    append();
    if (conversion.leftAlign)
        out.Fill(CharT(' '), pad);
}

template <typename CharT, typename Out>
void AppendPadded(Out& out, std::basic_string_view<CharT> text, const Conversion& conversion) {
    if (conversion.precision >= 0 && static_cast<std::size_t>(conversion.precision) < text.size())
        text = text.substr(0, static_cast<std::size_t>(conversion.precision));
    AppendPaddedAs<CharT>(out, text.size(), conversion,
                          [&] { out.Append(text.data(), text.size()); });
}

// The longest start of narrow text that holds whole characters within limit bytes. A NUL must
// follow the text.
std::string_view WholeCharactersWithin(std::string_view text, std::size_t limit,
                                       const NarrowCodec& codec) {
    if (text.size() <= limit)
        return text;
    std::size_t end = 0;
    for (std::size_t next; end < text.size(); end = next) {
        next = end + codec.characterBytes(text.data() + end);
        if (next > limit)
            break;
    }
    return text.substr(0, end);
}

// The code units of the wide character at text[i]: 2 for a surrogate pair (UTF-16), else 1.
std::size_t WideCharacterUnits(std::wstring_view text, std::size_t i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    if (unit < 0xD800 || unit > 0xDBFF || i + 1 == text.size())
        return 1;
    const auto next = static_cast<std::uint32_t>(text[i + 1]);
    return next >= 0xDC00 && next <= 0xDFFF ? 2 : 1;
}

// Wide text in the output's characters. In a narrow result the precision counts bytes and a
// character that does not fit whole is left out.
template <typename CharT, typename Out>
void AppendWideText(Out& out, std::wstring_view shown, const Conversion& conversion,
                    const NarrowCodec& codec) {
    if constexpr (sizeof(CharT) == 1) {
        const std::size_t limit = PrecisionLimit(conversion.precision);
        if (codec.ConvertsWhole()) {
            // Each wide character becomes one narrow character or its '?'.
            const std::string narrow = codec.toNarrow(shown);
            const std::string_view kept = WholeCharactersWithin(narrow, limit, codec);
            AppendPaddedAs<char>(out, kept.size(), conversion,
                                 [&] { out.Append(kept.data(), kept.size()); });
            return;
        }
        std::size_t bytes = codec.toNarrowInto(shown, nullptr, 0);
        if (bytes > limit) {
            bytes = 0;
            std::size_t units = 0;
            while (units < shown.size()) {
                // A surrogate pair is one character.
                const std::size_t next = units + WideCharacterUnits(shown, units);
                const std::size_t encoded =
                    codec.toNarrowInto(shown.substr(units, next - units), nullptr, 0);
                if (bytes + encoded > limit)
                    break;
                bytes += encoded;
                units = next;
            }
            shown = shown.substr(0, units);
        }
        AppendPaddedAs<char>(out, bytes, conversion, [&] {
            out.AppendConverted(bytes, [&](char* text, std::size_t capacity) {
                codec.toNarrowInto(shown, text, capacity);
            });
        });
    } else {
        AppendPadded<wchar_t>(out, shown, conversion);
    }
}

template <typename CharT, typename Out>
void AppendNarrowText(Out& out, std::string_view shown, const Conversion& conversion,
                      const NarrowCodec& codec) {
    if constexpr (sizeof(CharT) == 1) {
        AppendPadded<char>(out, shown, conversion);
    } else if (codec.ConvertsWhole()) {
        const std::wstring wide = codec.toWide(shown);
        AppendPadded<wchar_t>(out, std::wstring_view(wide), conversion);
    } else {
        const std::size_t characters =
            std::min(codec.toWideInto(shown, nullptr, 0), PrecisionLimit(conversion.precision));
        AppendPaddedAs<wchar_t>(out, characters, conversion, [&] {
            out.AppendConverted(characters, [&](wchar_t* text, std::size_t capacity) {
                codec.toWideInto(shown, text, capacity);
            });
        });
    }
}

// With a precision a text argument need not be NUL-terminated, so no more of it is read than
// the precision can show: characters of a wide result, bytes of a narrow one, where every
// character takes a byte at least, also a surrogate pair.
template <typename CharT>
std::wstring_view WideArgument(const wchar_t* text, int precision) {
    if (sizeof(CharT) != 1 || precision < 0)
        return std::wstring_view(text, LengthAtMost(text, PrecisionLimit(precision)));
    std::size_t end = 0;
    for (int shown = 0; shown < precision && text[end] != 0; ++shown)
        end += WideCharacterUnits(std::wstring_view(text + end, 2), 0);
    return std::wstring_view(text, end);
}

template <typename CharT>
std::string_view NarrowArgument(const char* text, int precision, const NarrowCodec& codec) {
    if (sizeof(CharT) == 1 || precision < 0)
        return std::string_view(text, LengthAtMost(text, PrecisionLimit(precision)));
    std::size_t end = 0;
    for (int shown = 0; shown < precision && text[end] != 0; ++shown)
        end += codec.characterBytes(text + end);
    return std::string_view(text, end);
}

// A numeric conversion's C format: "%", the flags, width and precision, length and type.
class NumericFormat {
  public:
    NumericFormat(const Conversion& conversion, const char* length_text, char type) {
        int n = std::snprintf(text_, sizeof text_, "%%%s", conversion.flags);
        if (conversion.width >= 0)
            n += std::snprintf(text_ + n, sizeof text_ - n, "%d", conversion.width);
        if (conversion.precision >= 0)
            n += std::snprintf(text_ + n, sizeof text_ - n, ".%d", conversion.precision);
        std::snprintf(text_ + n, sizeof text_ - n, "%s%c", length_text, type);
    }
    const char* c_str() const { return text_; }

  private:
    char text_[kMaxFlags + 32];
};

// The longest text of a floating-point field apart from what its width and precision add: a long
// double's exact expansion has up to 4933 digits before the point and 16445 after it.
constexpr long long kMaxFloatingBody = 24576;

// Cuts a floating-point field's width and precision, before the C runtime sees them, to what
// room characters can show, without changing the text in those characters: both stay beyond the
// room by the longest body a field has, and a precision cut shortens the width by as much, so
// that the padding before the digits stays as long as it was. A field of INT_MAX characters
// would otherwise be made whole, on the heap.
void BoundFloatingField(Conversion& conversion, std::size_t room) {
    const long long keep =
        static_cast<long long>(std::min<std::size_t>(room, INT_MAX)) + kMaxFloatingBody;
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

// Numbers are ASCII; a result longer than the stack buffer (a wide field) goes through the heap.
template <typename CharT, typename Out, typename T>
void AppendNumber(Out& out, const NumericFormat& format, T value) {
    char small[128];
    const int n = std::snprintf(small, sizeof small, format.c_str(), value);
    if (n < 0)
        return;
    std::string big;
    const char* text = small;
    if (static_cast<std::size_t>(n) >= sizeof small) {
        big.assign(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), format.c_str(), value);
        text = big.data();
    }
    if constexpr (sizeof(CharT) == 1) {
        out.Append(text, static_cast<std::size_t>(n));
    } else {
        CharT wide[64];
        for (int done = 0; done < n;) {
            const int chunk = std::min(n - done, static_cast<int>(std::size(wide)));
            std::copy(text + done, text + done + chunk, wide);
            out.Append(wide, static_cast<std::size_t>(chunk));
            done += chunk;
        }
    }
}

bool HasFlag(const Conversion& conversion, char flag) {
    return std::memchr(conversion.flags, flag, conversion.flagCount) != nullptr;
}

// Writes the digits of value in base backwards from end; returns where they start.
template <unsigned kBase, typename CharT>
CharT* WriteDigits(unsigned long long value, const char* symbols, CharT* end) {
    for (; value != 0; value /= kBase)
        *--end = CharT(symbols[value % kBase]);
    return end;
}

// The integer conversions d, i, u, o, x and X as the C runtime writes them: sign or "0x" prefix,
// at least precision digits (none for a zero of precision 0), padded to the width with blanks,
// or with zeros after the prefix for the '0' flag without a precision.
template <typename CharT, typename Out>
void AppendInteger(Out& out, const Conversion& conversion, unsigned long long magnitude,
                   bool negative) {
    const char type = conversion.type;
    const char* symbols = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    CharT buffer[24];
    CharT* const end = buffer + std::size(buffer);
    CharT* const digits = type == 'o'                  ? WriteDigits<8>(magnitude, symbols, end)
                          : type == 'x' || type == 'X' ? WriteDigits<16>(magnitude, symbols, end)
                                                       : WriteDigits<10>(magnitude, symbols, end);
    const auto count = static_cast<std::size_t>(end - digits);

    std::size_t minimum = conversion.precision < 0 ? 1 : conversion.precision;
    const bool alternate = conversion.flagCount != 0 && HasFlag(conversion, '#');
    if (type == 'o' && alternate && minimum <= count)
        minimum = count + 1;  // the first digit of an alternate octal is 0
    CharT prefix[2];
    std::size_t prefix_length = 0;
    if (type == 'd' || type == 'i') {
        if (negative)
            prefix[prefix_length++] = CharT('-');
        else if (conversion.flagCount != 0 && HasFlag(conversion, '+'))
            prefix[prefix_length++] = CharT('+');
        else if (conversion.flagCount != 0 && HasFlag(conversion, ' '))
            prefix[prefix_length++] = CharT(' ');
    } else if ((type == 'x' || type == 'X') && alternate && magnitude != 0) {
        prefix[prefix_length++] = CharT('0');
        prefix[prefix_length++] = CharT(type);
    }
    std::size_t zeros = minimum > count ? minimum - count : 0;
    const std::size_t length = prefix_length + zeros + count;
    std::size_t pad = conversion.width > 0 && length < static_cast<std::size_t>(conversion.width)
                          ? conversion.width - length
                          : 0;
    if (pad != 0 && !conversion.leftAlign && conversion.precision < 0 && HasFlag(conversion, '0')) {
        zeros += pad;
        pad = 0;
    }
    if (!conversion.leftAlign)
        out.Fill(CharT(' '), pad);
    out.Append(prefix, prefix_length);
    out.Fill(CharT('0'), zeros);
    out.Append(digits, count);
    if (conversion.leftAlign)
        out.Fill(CharT(' '), pad);
}

template <typename CharT, typename Out>
void AppendSigned(Out& out, const Conversion& conversion, va_list& args) {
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
            // The signed type of size_t's width: on a 32-bit target a -1 is not 2^32 - 1.
            v = va_arg(args, std::make_signed_t<std::size_t>);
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
    const unsigned long long magnitude =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    AppendInteger<CharT>(out, conversion, magnitude, v < 0);
}

template <typename CharT, typename Out>
void AppendUnsigned(Out& out, const Conversion& conversion, va_list& args) {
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
            v = va_arg(args, std::make_unsigned_t<std::ptrdiff_t>);
            break;
        default:
            v = va_arg(args, unsigned);
            break;
    }
    AppendInteger<CharT>(out, conversion, v, false);
}

template <typename CharT, typename Out>
void AppendFloating(Out& out, Conversion conversion, va_list& args) {
    BoundFloatingField(conversion, out.Room());
    if (conversion.length == Length::kLongDouble) {
        AppendNumber<CharT>(out, NumericFormat(conversion, "L", conversion.type),
                            va_arg(args, long double));
        return;
    }
    AppendNumber<CharT>(out, NumericFormat(conversion, "", conversion.type), va_arg(args, double));
}

// Windows prints pointers as zero-filled upper-case hexadecimal of the pointer's width.
template <typename CharT, typename Out>
void AppendPointer(Out& out, const Conversion& conversion, va_list& args) {
    auto value = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
    constexpr std::size_t kDigits = 2 * sizeof(void*);
    CharT text[kDigits];
    for (std::size_t i = 0; i < kDigits; ++i)
        text[i] = CharT("0123456789ABCDEF"[(value >> (4 * (kDigits - 1 - i))) & 0xF]);
    Conversion padding = conversion;
    padding.precision = -1;
    AppendPadded<CharT>(out, std::basic_string_view<CharT>(text, kDigits), padding);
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
            if (!conversion.AddFlag('-'))
                return false;
        } else if (*p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            if (!conversion.AddFlag(static_cast<char>(*p)))
                return false;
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
            if (!conversion.AddFlag('-'))
                return false;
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

// False when the format is malformed; the argument list is then partly consumed.
template <typename CharT, typename Out>
bool FormatInto(Out& out, const CharT* format, va_list args, const NarrowCodec& codec) {
    if (format == nullptr)
        return false;
    constexpr bool kWideOutput = sizeof(CharT) != 1;
    va_list ap;
    va_copy(ap, args);
    bool ok = true;
    for (const CharT* p = format; *p != 0 && ok;) {
        if (*p != '%') {
            const CharT* literal = p;
            while (*p != 0 && *p != '%')
                ++p;
            out.Append(literal, static_cast<std::size_t>(p - literal));
            continue;
        }
        ++p;
        if (*p == '%') {
            out.Append(p++, 1);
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
                AppendSigned<CharT>(out, conversion, ap);
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                AppendUnsigned<CharT>(out, conversion, ap);
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                AppendFloating<CharT>(out, conversion, ap);
                break;
            case 'p':
                AppendPointer<CharT>(out, conversion, ap);
                break;
            case 'c':
            case 'C': {
                Conversion padding = conversion;
                padding.precision = -1;
                if (TakesWideArgument(conversion, kWideOutput)) {
                    // A wint_t narrower than int (16 bits on Windows) arrives promoted to int.
                    using PassedWint =
                        std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;
                    const auto c = static_cast<wchar_t>(va_arg(ap, PassedWint));
                    AppendWideText<CharT>(out, std::wstring_view(&c, 1), padding, codec);
                } else {
                    const auto c = static_cast<char>(va_arg(ap, int));
                    AppendNarrowText<CharT>(out, std::string_view(&c, 1), padding, codec);
                }
                break;
            }
            case 's':
            case 'S': {
                if (TakesWideArgument(conversion, kWideOutput)) {
                    const wchar_t* s = va_arg(ap, const wchar_t*);
                    AppendWideText<CharT>(
                        out, WideArgument<CharT>(s ? s : L"(null)", conversion.precision),
                        conversion, codec);
                } else {
                    const char* s = va_arg(ap, const char*);
                    AppendNarrowText<CharT>(
                        out, NarrowArgument<CharT>(s ? s : "(null)", conversion.precision, codec),
                        conversion, codec);
                }
                break;
            }
            default:
                ok = false;
                break;  // includes %n, which is never honoured
        }
    }
    va_end(ap);
    return ok;
}

template <typename CharT>
std::optional<std::basic_string<CharT>> FormatToString(const CharT* format, va_list args,
                                                       std::size_t max_chars) {
    StringOut<CharT> out(max_chars);
    if (!FormatInto(out, format, args, kAnsiCodec))
        return std::nullopt;
    return std::move(out.Text());
}

}  // namespace

std::optional<std::wstring> FormatWideV(const wchar_t* format, va_list args,
                                        std::size_t max_chars) {
    return FormatToString(format, args, max_chars);
}

std::optional<std::string> FormatNarrowV(const char* format, va_list args, std::size_t max_chars) {
    return FormatToString(format, args, max_chars);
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

FormatResult FormatWideInto(wchar_t* buffer, std::size_t capacity, const wchar_t* format,
                            va_list args, NarrowText narrow_text) {
    BufferOut<wchar_t> out(buffer, capacity);
    const bool ok = FormatInto(out, format, args, CodecOf(narrow_text));
    return out.Finish(!ok);
}

FormatResult FormatNarrowInto(char* buffer, std::size_t capacity, const char* format, va_list args,
                              NarrowText narrow_text) {
    BufferOut<char> out(buffer, capacity);
    const bool ok = FormatInto(out, format, args, CodecOf(narrow_text));
    return out.Finish(!ok);
}

}  // namespace platform
