/*
 * Builds JSON values from fuzz input and writes them as text whose spelling the input also picks:
 * blanks, escapes, member order, the case of exponents and hex digits. AnyValue and AddAnyMembers
 * call each other with a falling depth to make nested values, and TextWriter walks such a value
 * recursively. Both halves draw from the same FuzzInput, so the order of the reads decides what a
 * stored input means, and adding or moving one changes the cases after it. Used-up input reads as
 * 0, which leads to null values, no blanks and plain spellings.
 */
#include "JsonText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace kzfuzz {
namespace {

constexpr std::size_t kMaxElements = 3;
constexpr std::size_t kMaxNameCharacters = 6;

// Characters with a JSON escape of their own, and the edges of the UTF-8 lengths: U+0080 and
// U+07FF take two bytes, U+0800 and U+FFFF three, U+10000 and U+10FFFF four.
constexpr char32_t kInterestingCharacters[] = {
    U'"',      U'\\',         U'/',          U'\0',        U'\u00E9', U'\u952E',
    U'\uFFFD', U'\uFEFF',     U'\u2028',     U'\u0080',    U'\u07FF', U'\u0800',
    U'\uFFFF', U'\U00010000', U'\U0001F600', U'\U0010FFFF'};

// The 32-bit limits are held in 64 bits so that adding or subtracting 1 in EdgeInteger does not
// overflow.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kUInt32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// The 32-bit and 64-bit limits and their neighbours, where readers change the type they give.
Json::Value EdgeInteger(std::uint8_t choice) {
    constexpr std::int64_t kSigned[] = {0,
                                        1,
                                        -1,
                                        kInt32Max,
                                        kInt32Min,
                                        kInt32Max + 1,
                                        kInt32Min - 1,
                                        kUInt32Max,
                                        kUInt32Max + 1,
                                        kInt64Max,
                                        kInt64Min};
    if (choice < std::size(kSigned))
        return Integer(kSigned[choice]);
    // Choices past the 11 signed entries count down from the unsigned maximum: 11 gives 2^64-1 and
    // 15, the highest that AnyValue passes, gives 2^64-5.
    return Integer(std::numeric_limits<std::uint64_t>::max() - (choice - std::size(kSigned)));
}

Json::Value AnyDouble(FuzzInput& input) {
    constexpr double kDoubles[] = {0.0, -0.0, 0.5, 1.0, -1.5, 1e20, 1e300, 2147483647.0, 5e-324};
    const std::uint8_t choice = input.Byte();
    if (choice < 0x80)
        return Json::Value(kDoubles[choice % std::size(kDoubles)]);
    // The upper half of the choices takes eight raw bytes as the bit pattern of a double, which
    // also reaches subnormal numbers. Infinities and NaN become 0.0 because JSON cannot express
    // them.
    const std::uint64_t bits = input.Long();
    double number = 0;
    std::memcpy(&number, &bits, sizeof number);
    return Json::Value(std::isfinite(number) ? number : 0.0);
}

// The first byte picks a class: below 0x60 printable ASCII, 0x60 to 0x7E the controls U+0000 to
// U+001E, 0x7F itself, then the table above, and from 0xC0 up any code point from U+0080.
char32_t AnyCharacter(FuzzInput& input) {
    const std::uint8_t choice = input.Byte();
    if (choice < 0x60)
        return static_cast<char32_t>(0x20 + choice % 0x5F);
    if (choice < 0x80)
        return choice == 0x7F ? U'\x7F' : static_cast<char32_t>(choice % 0x20);
    if (choice < 0xC0)
        return kInterestingCharacters[choice % std::size(kInterestingCharacters)];
    // The range is drawn 0x800 short and then shifted past the surrogates: 0xD7FF stays, 0xD800
    // becomes 0xE000, and the highest draw, 0x10F7FF, becomes 0x10FFFF.
    char32_t c = 0x80 + input.Below(0x110000 - 0x80 - 0x800);
    if (c >= 0xD800)
        c += 0x800;  // no surrogates
    return c;
}

// Good for one Write, which moves the collected text out. The input and rootOrder are borrowed and
// must outlive the writer.
class TextWriter {
  public:
    TextWriter(FuzzInput& input, std::vector<std::string>* rootOrder)
        : input_(input), rootOrder_(rootOrder) {}

    std::string Write(const Json::Value& value) {
        Blank();
        Value(value, true);
        Blank();
        return std::move(text_);
    }

  private:
    void Blank() {
        constexpr std::string_view kBlanks[] = {" ", "\t", "\n", "\r\n", " \t ", "\n   "};
        // A byte is used up even when no blank is written; only a quarter of the values, 0xC0 and
        // up, add one.
        const std::uint8_t choice = input_.Byte();
        if (choice >= 0xC0)
            text_ += kBlanks[choice % std::size(kBlanks)];
    }

    void Value(const Json::Value& value, bool root) {
        switch (value.type()) {
            case Json::nullValue:
                text_ += "null";
                break;
            case Json::booleanValue:
                text_ += value.asBool() ? "true" : "false";
                break;
            case Json::intValue:
                // Zero may be written with a minus sign.
                if (value.asInt64() == 0 && (input_.Byte() & 1))
                    text_ += '-';
                text_ += std::to_string(value.asInt64());
                break;
            case Json::uintValue:
                text_ += std::to_string(value.asUInt64());
                break;
            case Json::realValue:
                Real(value.asDouble());
                break;
            case Json::stringValue:
                String(value.asString());
                break;
            case Json::arrayValue:
                Array(value);
                break;
            case Json::objectValue:
                Object(value, root);
                break;
        }
    }

    // Always with a fraction or an exponent, so that it reads back as a real number.
    void Real(double number) {
        // 17 significant digits bring a double back exactly. The longest result, such as
        // -1.7976931348623157e+308, has 24 characters, so the buffer suffices.
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", number);
        std::string text = buffer;
        // %.17g prints 1.0 as "1" and -0.0 as "-0", which would read back as integers; 1e20 comes
        // out as "1e+20" and needs nothing.
        if (text.find_first_of(".e") == std::string::npos)
            text += ".0";
        if (input_.Byte() & 1) {
            for (char& c : text)
                c = c == 'e' ? 'E' : c;
        }
        text_ += text;
    }

    void String(const std::string& utf8) {
        text_ += '"';
        // Walks wide characters, not UTF-8 bytes, so that one escape covers a whole code point.
        // This relies on a 32-bit wchar_t, as on Linux.
        for (wchar_t c : platform::Utf8ToWide(utf8))
            Character(static_cast<char32_t>(c));
        text_ += '"';
    }

    void Character(char32_t c) {
        const std::uint8_t choice = input_.Byte();
        const bool upper = (choice & 8) != 0;
        const char* shortForm = ShortEscape(c);
        // JSON forbids these characters raw inside a string, so the choice is only between the
        // short escape, where there is one, and the hex form.
        if (c < 0x20 || c == U'"' || c == U'\\') {
            if (shortForm != nullptr && (choice & 1) == 0) {
                text_ += shortForm;
            } else {
                Escaped(c, upper);
            }
            return;
        }
        switch (choice & 7) {
            case 6:
                Escaped(c, upper);
                break;
            case 7:
                if (c == U'/') {
                    text_ += "\\/";
                } else {
                    Escaped(c, upper);
                }
                break;
            default:
                text_ += platform::WideToUtf8(std::wstring(1, static_cast<wchar_t>(c)));
        }
    }

    static const char* ShortEscape(char32_t c) {
        switch (c) {
            case U'"':
                return "\\\"";
            case U'\\':
                return "\\\\";
            case U'\b':
                return "\\b";
            case U'\f':
                return "\\f";
            case U'\n':
                return "\\n";
            case U'\r':
                return "\\r";
            case U'\t':
                return "\\t";
            default:
                return nullptr;
        }
    }

    // \uXXXX, or a surrogate pair beyond the first plane.
    void Escaped(char32_t c, bool upper) {
        char buffer[16];
        const char* format = upper ? "\\u%04X" : "\\u%04x";
        if (c >= 0x10000) {
            // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten
            // bits, 0x200, give 0xDE00.
            const char32_t offset = c - 0x10000;
            std::snprintf(buffer, sizeof buffer, format,
                          static_cast<unsigned>(0xD800 + (offset >> 10)));
            text_ += buffer;
            c = 0xDC00 + (offset & 0x3FF);
        }
        std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(c));
        text_ += buffer;
    }

    void Array(const Json::Value& array) {
        text_ += '[';
        for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
            if (i > 0)
                text_ += ',';
            Blank();
            Value(array[i], false);
            Blank();
        }
        // The loop writes no blank for an empty array, so this one makes "[ ]" possible.
        if (array.empty())
            Blank();
        text_ += ']';
    }

    void Object(const Json::Value& object, bool root) {
        // JsonCpp returns the names sorted, so they are shuffled from the back, each swapped with
        // one at or before it. With a, b, c and zero bytes the order becomes b, c, a.
        std::vector<std::string> names = object.getMemberNames();
        for (std::size_t i = names.size(); i > 1; --i)
            std::swap(names[i - 1], names[input_.Byte() % i]);
        // Only the outermost object reports its order; nested ones are written with root false. If
        // the root is no object, the caller's vector stays as it was.
        if (root && rootOrder_ != nullptr)
            *rootOrder_ = names;
        text_ += '{';
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                text_ += ',';
            Blank();
            String(names[i]);
            Blank();
            text_ += ':';
            Blank();
            Value(object[names[i]], false);
            Blank();
        }
        if (names.empty())
            Blank();
        text_ += '}';
    }

    FuzzInput& input_;
    std::vector<std::string>* rootOrder_;
    std::string text_;
};

}  // namespace

// The limit counts characters, not the bytes of the UTF-8 result, and the text may hold NUL
// characters.
std::string AnyString(FuzzInput& input, std::size_t maxCharacters) {
    std::wstring wide;
    for (std::size_t n = input.Byte() % (maxCharacters + 1); n > 0; --n)
        wide += static_cast<wchar_t>(AnyCharacter(input));
    return platform::WideToUtf8(wide);
}

Json::Value Integer(std::int64_t number) {
    return Json::Value(static_cast<Json::Int64>(number));
}

// Only numbers above the signed 64-bit maximum stay unsigned. JsonCpp compares types before
// values, so a signed and an unsigned 5 must get the same type to be equal.
Json::Value Integer(std::uint64_t number) {
    if (number <= static_cast<std::uint64_t>(kInt64Max))
        return Integer(static_cast<std::int64_t>(number));
    return Json::Value(static_cast<Json::UInt64>(number));
}

Json::Value AnyValue(FuzzInput& input, int depth) {
    // Kinds 6 and 7, the containers, can only come up while depth is above 0, which ends the
    // recursion. Kinds 4 and 5 both fall to the string default.
    const std::uint8_t kind = input.Byte() % (depth > 0 ? 8 : 6);
    switch (kind) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(input.Flag());
        case 2: {
            const std::uint8_t choice = input.Byte();
            return choice < 0xC0 ? EdgeInteger(choice % 16)
                                 : Integer(static_cast<std::int64_t>(input.Long()));
        }
        case 3:
            return AnyDouble(input);
        case 6: {
            Json::Value array(Json::arrayValue);
            for (std::size_t n = input.Byte() % (kMaxElements + 1); n > 0; --n)
                array.append(AnyValue(input, depth - 1));
            return array;
        }
        case 7: {
            Json::Value object(Json::objectValue);
            AddAnyMembers(input, object, kMaxElements, depth - 1);
            return object;
        }
        default:
            return Json::Value(AnyString(input, 12));
    }
}

Json::Value AnyNonString(FuzzInput& input, int depth) {
    Json::Value value = AnyValue(input, depth);
    // A string is swapped for an empty array rather than drawn again, so no further input is used.
    return value.isString() ? Json::Value(Json::arrayValue) : value;
}

Json::Value AnyRoot(FuzzInput& input, int depth) {
    // One byte value in 16 allows a root that need not be an object, and used-up input lands here
    // too, giving null.
    if (input.Byte() % 16 == 0)
        return AnyValue(input, depth);
    Json::Value root(Json::objectValue);
    AddAnyMembers(input, root, 2, depth);
    return root;
}

void AddAnyMembers(FuzzInput& input, Json::Value& object, int most, int depth) {
    for (int n = input.Byte() % (most + 1); n > 0; --n) {
        const std::string name = AnyString(input, kMaxNameCharacters);
        // A name drawn twice, or already present, overwrites the earlier member, so fewer than n
        // may be added.
        object[name] = AnyValue(input, depth);
    }
}

// Returns true when the member was removed or replaced, so the caller's own value no longer
// stands. Used-up input reads as 0 and removes it. The replacement is only known not to be a
// string.
bool OmitOrMistype(FuzzInput& input, Json::Value& object, const std::string& name, int depth) {
    switch (input.Byte() % 16) {
        case 0:
            object.removeMember(name);
            return true;
        case 1:
            object[name] = AnyNonString(input, depth);
            return true;
        default:
            return false;
    }
}

const Json::Value* FindMember(const Json::Value& value, const char* name) {
    // The type is tested first because find accepts only objects and null. The pointer leads into
    // value and lasts no longer than that member.
    return value.isObject() ? value.find(name, name + std::strlen(name)) : nullptr;
}

std::string WriteJsonText(FuzzInput& input, const Json::Value& value,
                          std::vector<std::string>* rootOrder) {
    return TextWriter(input, rootOrder).Write(value);
}

}  // namespace kzfuzz
