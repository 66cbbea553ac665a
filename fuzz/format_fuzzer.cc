// The Windows-style formatter with formats that the input composes: literal text and
// conversions with any flags, widths, precisions and length modifiers, each given an argument of
// exactly the C type that the conversion takes. Arguments are held valid: a string argument with
// a precision lacks its NUL only where the C rules allow it, so that reading past the precision
// is a fault the sanitizers see. A well-formed call must succeed, a call that ends in a malformed
// conversion must be refused, and a call whose arguments are numbers gives the same text in a
// wide and in a narrow format. Each call has a bound: its result is never longer, and shows the
// start of what the call gives without one. Calls with widths and precisions of up to INT_MAX
// have a small bound, which is all they may cost. A buffer too small for the text receives its
// beginning.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "platform/format.h"
#include "platform/text.h"

namespace {

using kzfuzz::FuzzInput;

// Widths and precisions stay at most kMaxCount, unless their word is one of the few from
// kHugeCountWords on: then they come within 4096 of INT_MAX, and their call has a small bound.
constexpr int kMaxCount = 4096;
constexpr std::uint32_t kHugeCountWords = 0xFFFF0000u;
constexpr std::size_t kMaxConversions = 4;  // per call
constexpr int kMaxCalls = 8;
constexpr std::size_t kMaxTextLength = 40;
constexpr std::size_t kMaxLiteralLength = 8;

enum class Kind {
    kInt,
    kChar,  // a narrow character, passed as int
    kLong,
    kLongLong,
    kSize,
    kIntMax,
    kPtrDiff,
    kDouble,
    kLongDouble,
    kPointer,
    kWideChar,
    kNarrowText,
    kWideText,
};
constexpr int kKinds = static_cast<int>(Kind::kWideText) + 1;

bool IsNumber(Kind kind) {
    return kind != Kind::kChar && kind != Kind::kWideChar && kind != Kind::kNarrowText &&
           kind != Kind::kWideText;
}

// The conversions (length modifier and type) that take an argument of the kind. Character and
// text conversions depend on the format's width: "%s" takes the format's own text, "%S" the
// other, "h" makes it narrow, "l" and "w" wide.
std::vector<std::string> Spellings(Kind kind, bool wide) {
    const auto with = [](std::initializer_list<const char*> lengths, std::string_view types) {
        std::vector<std::string> out;
        for (const char* length : lengths) {
            for (char type : types)
                out.push_back(std::string(length) + type);
        }
        return out;
    };
    constexpr std::string_view kIntegers = "diuoxX";
    constexpr std::string_view kFloats = "fFeEgGaA";
    switch (kind) {
        case Kind::kInt:
            return with({"", "h", "hh", "I32"}, kIntegers);
        case Kind::kChar:
            return wide ? std::vector<std::string>{"hc", "C", "hC"}
                        : std::vector<std::string>{"c", "hc", "hC"};
        case Kind::kLong:
            return with({"l"}, kIntegers);
        case Kind::kLongLong:
            return with({"ll", "I64"}, kIntegers);
        case Kind::kSize:
            return with({"z", "I"}, kIntegers);
        case Kind::kIntMax:
            return with({"j"}, kIntegers);
        case Kind::kPtrDiff:
            return with({"t"}, kIntegers);
        case Kind::kDouble:
            return with({"", "l"}, kFloats);
        case Kind::kLongDouble:
            return with({"L"}, kFloats);
        case Kind::kPointer:
            return {"p"};
        case Kind::kWideChar:
            return wide ? std::vector<std::string>{"c", "lc", "wc", "lC", "wC"}
                        : std::vector<std::string>{"C", "lc", "wc", "lC", "wC"};
        case Kind::kNarrowText:
            return wide ? std::vector<std::string>{"S", "hs", "hS"}
                        : std::vector<std::string>{"s", "hs", "hS"};
        case Kind::kWideText:
            return wide ? std::vector<std::string>{"s", "ls", "ws", "lS", "wS"}
                        : std::vector<std::string>{"S", "ls", "ws", "lS", "wS"};
    }
    return {};
}

// Conversions that must be refused; none of them takes an argument.
constexpr const char* kMalformed[] = {"%",   "%5",  "%-",  "%.",           "%l",
                                      "%hh", "%I6", "%n",  "%hn",          "%y",
                                      "%k",  "%q",  "%#Z", "%2147483648d", "%.2147483648s"};

// Valid Unicode scalar values only, so that the text survives a round trip through UTF-8.
wchar_t LiteralCharacter(FuzzInput& input) {
    const std::uint8_t byte = input.Byte();
    if (byte < 0x80)
        return byte == 0 ? L'.' : static_cast<wchar_t>(byte);
    std::uint32_t c = 0x80 + input.Below(0x110000 - 0x80 - 0x800);
    if (c >= 0xD800)
        c += 0x800;
    return static_cast<wchar_t>(c);
}

void AppendLiteral(FuzzInput& input, std::wstring& format) {
    for (std::size_t n = input.Byte() % (kMaxLiteralLength + 1); n > 0; --n) {
        const wchar_t c = LiteralCharacter(input);
        format += c;
        if (c == L'%')
            format += L'%';
    }
}

// One call: a format and the arguments its conversions take, in order. Every conversion takes
// `stars` ints (for '*' widths and precisions) and then one argument of the call's kind.
struct Call {
    bool wide = false;
    Kind kind = Kind::kInt;
    bool huge = false;  // widths and precisions may come close to INT_MAX
    std::size_t bound = platform::kMaxFormattedChars;
    std::size_t stars = 0;
    std::wstring format;
    bool malformed = false;
    std::array<int, 2 * kMaxConversions> starValues{};
    std::array<std::uint64_t, kMaxConversions> bits{};  // numbers and characters
    std::array<const char*, kMaxConversions> narrowTexts{};
    std::array<const wchar_t*, kMaxConversions> wideTexts{};
    std::vector<std::unique_ptr<char[]>> narrowStorage;
    std::vector<std::unique_ptr<wchar_t[]>> wideStorage;
};

// Text of exactly the characters the conversion may read: without a NUL when the precision
// bounds the reading and the text is at least that long.
template <typename C>
const C* PlaceText(std::vector<std::unique_ptr<C[]>>& storage, const std::basic_string<C>& text,
                   int precision, bool mayOmitNul) {
    const bool bounded =
        mayOmitNul && precision >= 0 && static_cast<std::size_t>(precision) <= text.size();
    const std::size_t size = bounded ? static_cast<std::size_t>(precision) : text.size() + 1;
    storage.push_back(std::make_unique<C[]>(size));
    std::copy_n(text.begin(), std::min(size, text.size()), storage.back().get());
    return storage.back().get();
}

void AddArgument(FuzzInput& input, Call& call, std::size_t index, int precision) {
    switch (call.kind) {
        case Kind::kNarrowText: {
            if (input.Byte() % 8 == 0)
                return;  // null: "(null)"
            if (call.wide && precision >= 0 && input.Flag()) {
                // In a wide result the precision counts characters: the bytes of exactly that
                // many whole UTF-8 characters need no NUL.
                std::wstring characters;
                for (std::size_t n = input.Byte() % (kMaxTextLength + 1); n > 0; --n)
                    characters += LiteralCharacter(input);
                if (characters.size() >= static_cast<std::size_t>(precision)) {
                    characters.resize(static_cast<std::size_t>(precision));
                    const std::string text = platform::WideToUtf8(characters);
                    call.narrowTexts[index] =
                        PlaceText(call.narrowStorage, text, static_cast<int>(text.size()), true);
                    return;
                }
            }
            std::string text(input.Bytes(input.Byte() % (kMaxTextLength + 1)));
            call.narrowTexts[index] =
                PlaceText(call.narrowStorage, text, precision, !call.wide && input.Flag());
            return;
        }
        case Kind::kWideText: {
            if (input.Byte() % 8 == 0)
                return;
            std::wstring text;
            for (std::size_t n = input.Byte() % (kMaxTextLength + 1); n > 0; --n) {
                const std::uint8_t byte = input.Byte();
                // Any wchar_t: surrogates and values beyond Unicode are text too.
                text += byte < 0x80   ? static_cast<wchar_t>(byte)
                        : byte < 0xC0 ? static_cast<wchar_t>(input.Below(0x110000))
                                      : static_cast<wchar_t>(input.Word());
            }
            call.wideTexts[index] = PlaceText(call.wideStorage, text, precision, input.Flag());
            return;
        }
        default:
            call.bits[index] = input.Long();
            return;
    }
}

int HugeCount(std::uint32_t word, Call& call) {
    call.huge = true;
    return INT_MAX - static_cast<int>(word % (kMaxCount + 1));
}

// A width or precision in digits.
int Count(FuzzInput& input, Call& call) {
    const std::uint32_t word = input.Word();
    return word < kHugeCountWords ? static_cast<int>(word % (kMaxCount + 1))
                                  : HugeCount(word, call);
}

// A '*' value: a negative width aligns left, a negative precision is none. Never INT_MIN, which
// is refused.
int CountValue(FuzzInput& input, Call& call) {
    const std::uint32_t word = input.Word();
    if (word < kHugeCountWords)
        return static_cast<int>(word % (2 * kMaxCount + 1)) - kMaxCount;
    const int magnitude = HugeCount(word, call);
    return (word & 0x8000) != 0 ? -magnitude : magnitude;
}

// Composes the next call from the input.
Call ComposeCall(FuzzInput& input) {
    Call call;
    const std::uint8_t header = input.Byte();
    call.wide = (header & 1) != 0;
    call.stars = ((header >> 1) & 3) % 3;
    call.kind = static_cast<Kind>((header >> 3) % kKinds);
    const std::vector<std::string> spellings = Spellings(call.kind, call.wide);
    const std::size_t conversions = 1 + input.Byte() % kMaxConversions;
    std::size_t star = 0;
    for (std::size_t i = 0; i < conversions; ++i) {
        AppendLiteral(input, call.format);
        std::string conversion = "%";
        const std::uint8_t flags = input.Byte();
        for (int bit = 0; bit < 5; ++bit) {
            if (flags & (1 << bit))
                conversion += "-+ #0"[bit];
        }
        if (flags & 0x80)
            conversion += conversion.substr(1);  // flags may repeat
        const bool widthStar = call.stars == 2 || (call.stars == 1 && (flags & 0x40) != 0);
        const bool precisionStar = call.stars == 2 || (call.stars == 1 && !widthStar);
        if (widthStar) {
            conversion += '*';
            call.starValues[star++] = CountValue(input, call);
        } else if (input.Flag()) {
            conversion += std::to_string(Count(input, call));
        }
        int precision = -1;
        if (precisionStar) {
            conversion += ".*";
            precision = CountValue(input, call);
            call.starValues[star++] = precision;
        } else {
            switch (input.Byte() % 3) {
                case 1:
                    conversion += '.';
                    precision = 0;
                    break;
                case 2:
                    precision = Count(input, call);
                    conversion += '.' + std::to_string(precision);
                    break;
                default:
                    break;
            }
        }
        conversion += spellings[input.Byte() % spellings.size()];
        call.format += platform::Utf8ToWide(conversion);
        AddArgument(input, call, i, precision);
    }
    // The ending's upper bits give the call a bound, which a call with a huge count always has.
    const std::uint8_t ending = input.Byte();
    if (call.huge || ending >= 4)
        call.bound = (ending >> 2) * 4u;
    switch (ending % 4) {
        case 1:
            AppendLiteral(input, call.format);
            break;
        case 2:
            call.format += platform::Utf8ToWide(kMalformed[input.Byte() % std::size(kMalformed)]);
            call.malformed = true;
            break;
        case 3:
            call.format += L"%%";
            AppendLiteral(input, call.format);
            break;
        default:
            break;
    }
    return call;
}

template <typename CharT>
platform::FormatResult FormatIntoBuffer(CharT* buffer, std::size_t capacity, const CharT* format,
                                        ...) {
    va_list args;
    va_start(args, format);
    platform::FormatResult result;
    if constexpr (sizeof(CharT) == 1) {
        result = platform::FormatNarrowInto(buffer, capacity, format, args);
    } else {
        result = platform::FormatWideInto(buffer, capacity, format, args);
    }
    va_end(args);
    return result;
}

// The text under the bound; formatted into a buffer that cuts it in the middle, and into one
// that it fits exactly, the same call gives its beginning and tells the whole length (which the
// bound may have cut).
template <typename CharT, typename... Args>
std::optional<std::basic_string<CharT>> Format(std::size_t bound, const CharT* format,
                                               Args... args) {
    std::optional<std::basic_string<CharT>> whole;
    if constexpr (sizeof(CharT) == 1) {
        whole = platform::FormatNarrowBounded(bound, format, args...);
    } else {
        whole = platform::FormatWideBounded(bound, format, args...);
    }
    const std::size_t size = whole ? whole->size() : 0;
    for (const std::size_t capacity : {size / 2 + 1, size + 1}) {
        std::vector<CharT> buffer(capacity);
        const platform::FormatResult result =
            FormatIntoBuffer(buffer.data(), capacity, format, args...);
        KZ_FUZZ_CHECK(result.rejected == !whole);
        if (!whole)
            continue;
        KZ_FUZZ_CHECK(size < bound ? result.full_length == size : result.full_length >= size);
        KZ_FUZZ_CHECK(result.length == std::min(size, capacity - 1));
        KZ_FUZZ_CHECK(result.truncated == (result.full_length >= capacity));
        KZ_FUZZ_CHECK(std::basic_string_view<CharT>(buffer.data(), result.length + 1) ==
                      std::basic_string<CharT>(*whole, 0, result.length) + CharT(0));
    }
    return whole;
}

template <std::size_t Stars>
auto StarArguments(const Call& call, std::size_t conversion) {
    if constexpr (Stars == 0) {
        return std::tuple<>();
    } else if constexpr (Stars == 1) {
        return std::tuple<int>(call.starValues[conversion]);
    } else {
        return std::tuple<int, int>(call.starValues[2 * conversion],
                                    call.starValues[2 * conversion + 1]);
    }
}

template <typename T>
T Argument(const Call& call, std::size_t index) {
    if constexpr (std::is_same_v<T, const char*>) {
        return call.narrowTexts[index];
    } else if constexpr (std::is_same_v<T, const wchar_t*>) {
        return call.wideTexts[index];
    } else if constexpr (std::is_same_v<T, void*>) {
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(call.bits[index]));
    } else if constexpr (std::is_same_v<T, long double>) {
        return static_cast<long double>(std::bit_cast<double>(call.bits[index]));
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::bit_cast<double>(call.bits[index]);
    } else {
        return static_cast<T>(call.bits[index]);
    }
}

// Every conversion slot gets its arguments; a format with fewer conversions leaves the last ones
// unread, as C allows.
template <typename CharT, std::size_t Stars, typename T, std::size_t... I>
std::optional<std::basic_string<CharT>> RunWith(std::size_t bound, const CharT* format,
                                                const Call& call, std::index_sequence<I...>) {
    auto arguments = std::tuple_cat(
        std::tuple_cat(StarArguments<Stars>(call, I), std::tuple<T>(Argument<T>(call, I)))...);
    return std::apply([bound, format](auto... a) { return Format<CharT>(bound, format, a...); },
                      arguments);
}

template <typename CharT, typename T>
std::optional<std::basic_string<CharT>> RunAs(std::size_t bound, const CharT* format,
                                              const Call& call) {
    constexpr auto slots = std::make_index_sequence<kMaxConversions>();
    switch (call.stars) {
        case 0:
            return RunWith<CharT, 0, T>(bound, format, call, slots);
        case 1:
            return RunWith<CharT, 1, T>(bound, format, call, slots);
        default:
            return RunWith<CharT, 2, T>(bound, format, call, slots);
    }
}

template <typename CharT>
std::optional<std::basic_string<CharT>> RunBounded(std::size_t bound, const CharT* format,
                                                   const Call& call) {
    switch (call.kind) {
        case Kind::kInt:
        case Kind::kChar:
            return RunAs<CharT, int>(bound, format, call);
        case Kind::kLong:
            return RunAs<CharT, long>(bound, format, call);
        case Kind::kLongLong:
            return RunAs<CharT, long long>(bound, format, call);
        case Kind::kSize:
            return RunAs<CharT, std::size_t>(bound, format, call);
        case Kind::kIntMax:
            return RunAs<CharT, std::intmax_t>(bound, format, call);
        case Kind::kPtrDiff:
            return RunAs<CharT, std::ptrdiff_t>(bound, format, call);
        case Kind::kDouble:
            return RunAs<CharT, double>(bound, format, call);
        case Kind::kLongDouble:
            return RunAs<CharT, long double>(bound, format, call);
        case Kind::kPointer:
            return RunAs<CharT, void*>(bound, format, call);
        case Kind::kWideChar:
            return RunAs<CharT, std::wint_t>(bound, format, call);
        case Kind::kNarrowText:
            return RunAs<CharT, const char*>(bound, format, call);
        case Kind::kWideText:
            return RunAs<CharT, const wchar_t*>(bound, format, call);
    }
    return std::nullopt;
}

// The call under its bound. It is never longer than that; a call of ordinary widths and
// precisions shows the start of what it gives without a bound of its own.
template <typename CharT>
std::optional<std::basic_string<CharT>> Run(const CharT* format, const Call& call) {
    std::optional<std::basic_string<CharT>> text = RunBounded(call.bound, format, call);
    if (text)
        KZ_FUZZ_CHECK(text->size() <= call.bound);
    if (!call.huge && call.bound != platform::kMaxFormattedChars) {
        const std::optional<std::basic_string<CharT>> whole =
            RunBounded(platform::kMaxFormattedChars, format, call);
        KZ_FUZZ_CHECK(text.has_value() == whole.has_value());
        if (text)
            KZ_FUZZ_CHECK(*text == whole->substr(0, call.bound));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    for (int calls = 0; calls < kMaxCalls && !input.empty(); ++calls) {
        const Call call = ComposeCall(input);
        kzfuzz::NoteCase((call.wide ? "wide format " : "narrow format ") +
                         platform::WideToUtf8(call.format));
        const bool runWide = call.wide || IsNumber(call.kind);
        const bool runNarrow = !call.wide || IsNumber(call.kind);
        std::optional<std::wstring> wide;
        std::optional<std::string> narrow;
        if (runWide) {
            wide = Run(call.format.c_str(), call);
            KZ_FUZZ_CHECK(wide.has_value() == !call.malformed);
        }
        if (runNarrow) {
            const std::string narrowFormat = platform::WideToUtf8(call.format);
            narrow = Run(narrowFormat.c_str(), call);
            KZ_FUZZ_CHECK(narrow.has_value() == !call.malformed);
        }
        // A bound counts characters of a wide result and bytes of a narrow one: only results
        // that were not cut are the same text.
        if (wide && narrow && wide->size() < call.bound && narrow->size() < call.bound)
            KZ_FUZZ_CHECK(platform::Utf8ToWide(*narrow) == *wide);
    }
    return 0;
}
