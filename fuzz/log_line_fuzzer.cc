// The log line a record makes, with hostile record fields and arguments: module, source and
// function names of any length and any code points, levels and line numbers of any value, and a
// wide or narrow format of the conversions the log formats use - any flags, widths and
// precisions - over text arguments of any length that hold lone surrogates, code points past
// U+10FFFF or bytes that are no code page 936 text. The line, header and message, stays in its
// buffer and ends with its terminator; its ring form is whole UTF-8 of at most its bound ending
// with one CR LF; so is the block of a trigger statement with a hostile command line.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "interfaces/KzLogEx.h"
#include "logex/LogLine.h"

namespace {

using kzfuzz::FuzzInput;
using namespace KZLOGEX;

// Draws up to longest characters and stops early at a zero or once the input runs dry, dropping
// the character just drawn. The result therefore holds no embedded NUL, which matters because
// callers hand it on through c_str().
std::wstring WideText(FuzzInput& input, std::size_t longest) {
    std::wstring text;
    for (std::size_t n = input.Below(static_cast<std::uint32_t>(longest) + 1); n > 0; --n) {
        wchar_t c = 0;
        switch (input.Byte() % 4) {
            case 0:
                c = static_cast<wchar_t>(0xD800 + input.Below(0x800));  // a lone surrogate
                break;
            case 1:
                // The mask clears the top bit, so the value fits a signed 32-bit wchar_t without
                // turning negative, yet may lie far beyond the last code point.
                c = static_cast<wchar_t>(input.Word() & 0x7FFFFFFF);
                break;
            default:
                c = static_cast<wchar_t>(0x20 + input.Below(0x7F - 0x20));
        }
        if (c == 0 || input.empty())
            break;
        text.push_back(c);
    }
    return text;
}

// Takes raw bytes other than zero without regard to any encoding, and ends early the way WideText
// does.
std::string NarrowText(FuzzInput& input, std::size_t longest) {
    std::string text;
    for (std::size_t n = input.Below(static_cast<std::uint32_t>(longest) + 1); n > 0; --n) {
        const char c = static_cast<char>(input.Byte());
        if (c == 0 || input.empty())
            break;
        text.push_back(c);
    }
    return text;
}

// The arguments every format takes, in this order; a format uses a leading part of them.
enum Slot { kWide, kNarrow, kInt, kLongLong, kUnsigned, kDouble, kWide2, kNarrow2, kSlots };

// Owns the text whose c_str() pointers travel through the variadic call, so it has to outlive that
// call.
struct Arguments {
    std::wstring wide, wide2;
    std::string narrow, narrow2;
    int integer;
    long long longLong;
    unsigned unsignedValue;
    double real;
};

// Builds the part of a conversion before its length and type letter, in the order printf needs:
// flags, width, precision. Two flags, a width of 12 and a precision of 5 may give "%-#12.5".
// Numbers are spelled out and never given as '*', which would consume an extra argument and shift
// the ones after it.
std::string FlagsAndWidths(FuzzInput& input) {
    std::string head = "%";
    for (int n = input.Byte() % 3; n > 0; --n)
        head.push_back("-+ #0"[input.Below(5)]);
    // The inner flag picks between a modest number, up to 99, and one up to 99999 that can ask for
    // very long padding.
    if (input.Flag())
        head += std::to_string(input.Flag() ? input.Below(100) : input.Below(100000));
    if (input.Flag())
        head += "." + std::to_string(input.Flag() ? input.Below(100) : input.Below(100000));
    return head;
}

// The conversion of one slot, in a wide (wide) or narrow format.
std::string Conversion(FuzzInput& input, Slot slot, bool wide) {
    const std::string head = FlagsAndWidths(input);
    const bool alternative = input.Flag();
    switch (slot) {
        case kWide:
        case kWide2:
            // A plain "s" means text of the format's own width and "S" the other width, so the
            // letter depends on the format; "ls" means wide text in both. A wrong pairing would
            // read the argument as the wrong character type.
            return head + (alternative ? "ls" : wide ? "s" : "S");
        case kNarrow:
        case kNarrow2:
            return head + (alternative ? "hs" : wide ? "S" : "s");
        case kInt:
            return head + std::string(1, "dixXo"[input.Below(5)]);
        case kLongLong:
            // Both prefixes denote a 64-bit integer and match the long long that is passed; a
            // shorter length would not fit the argument's type.
            return head + (alternative ? "I64" : "ll") + std::string(1, "dxu"[input.Below(3)]);
        case kUnsigned:
            return head + std::string(1, "uxX"[input.Below(3)]);
        case kDouble:
            return head + std::string(1, "fegEGa"[input.Below(6)]);
        case kSlots:
            break;
    }
    return "";
}

// Plain text between conversions. Zero bytes are skipped since they would end the format early,
// and each '%' is doubled so that it prints as itself and does not start a conversion that takes
// an argument.
std::string Literal(FuzzInput& input, bool wide) {
    std::string text;
    for (char c : input.Bytes(input.Byte() % 24)) {
        if (c == 0)
            continue;
        text.push_back(c);
        if (c == '%')
            text.push_back('%');
        if (wide && static_cast<unsigned char>(c) >= 0x80)
            text.back() = '?';  // the wide format is made by widening bytes
    }
    return text;
}

// Decodes strictly, one sequence per round: the lead byte gives the number of continuation bytes
// and the first bits, and each continuation adds six more. E9 8D AE gives 9, then 0x24D, then
// 0x936E. Empty text passes.
bool IsWholeUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        std::uint32_t code = lead;
        if (lead < 0x80) {
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it.
        if (i + extra >= bytes.size() && extra > 0)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        // The smallest code that needs each sequence length, indexed by the continuation count,
        // which rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to 0xD800
        // and fails as a surrogate.
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += 1 + extra;
    }
    return true;
}

void CheckRingBytes(std::wstring_view line) {
    // Allocated at exactly the promised bound, so that a memory checker can notice a write even
    // one byte beyond it.
    const std::unique_ptr<char[]> out(new char[kLineUtf8Bytes]);
    const std::size_t length = LineToRingBytes(line, out.get());
    // Has to precede the substr below, where a length under 2 would wrap around.
    KZ_FUZZ_CHECK(length >= 2 && length <= kLineUtf8Bytes);
    const std::string_view bytes(out.get(), length);
    KZ_FUZZ_CHECK(bytes.substr(length - 2) == "\r\n");
    KZ_FUZZ_CHECK(IsWholeUtf8(bytes));
}

// Turns its trailing arguments into the va_list the record points to, then has the message put
// after the header already in line. The list lives in this frame, so record->arguments is usable
// only until va_end. error is a pointer because va_start on a parameter of reference type is
// undefined.
std::size_t Message(LogRecord* record, wchar_t* line, std::size_t header, std::uint32_t* error,
                    ...) {
    va_list args;
    va_start(args, error);
    record->arguments = &args;
    const std::size_t length = FormatLineMessage(*record, line, header, *error);
    va_end(args);
    return length;
}

}  // namespace

// Builds the header, appends the message in the same buffer, then checks the finished line, its
// ring form and a trigger block made from it. The header and record hold bare pointers into the
// local strings, which must stay alive and unmodified throughout.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::wstring process = WideText(input, 300);
    const std::wstring module = WideText(input, input.Flag() ? 40 : 9000);
    const std::wstring source = WideText(input, 300);
    const std::wstring function = WideText(input, input.Flag() ? 40 : 9000);
    LineHeader header{};
    header.level = static_cast<int>(input.Word());
    header.longForm = input.Flag();
    header.key = input.Word();
    header.parameter = input.Word();
    // The clock fields go past what a clock shows, up to 99 and, for milliseconds, 9999, so they
    // can also be a digit wider than usual.
    header.hour = input.Below(100);
    header.minute = input.Below(100);
    header.second = input.Below(100);
    header.millisecond = input.Below(10000);
    header.process = process.c_str();
    header.processId = input.Word();
    header.threadId = input.Word();
    header.module = module.c_str();
    header.source = source.c_str();
    header.line = static_cast<int>(input.Word());
    header.function = input.Flag() ? function.c_str() : nullptr;

    const std::unique_ptr<wchar_t[]> line(new wchar_t[kLineChars]);
    const std::size_t headerLength = FormatHeader(header, line.get());
    // Strictly less, because the terminator needs a place too.
    KZ_FUZZ_CHECK(headerLength < kLineChars);

    const bool wide = input.Flag();
    std::string format;
    const int slots = static_cast<int>(input.Below(kSlots + 1));
    // Conversions are added in Slot order without gaps, since variadic arguments are read by
    // position. With slots at 3 the format reads the wide text, the narrow text and the int; the
    // arguments left over are simply ignored.
    for (int slot = 0; slot < slots; ++slot)
        format += Literal(input, wide) + Conversion(input, static_cast<Slot>(slot), wide);
    format += Literal(input, wide);
    // Widens byte by byte, which is right only because Literal leaves no byte of 0x80 or more in a
    // wide format.
    const std::wstring wideFormat(format.begin(), format.end());
    kzfuzz::NoteCase((wide ? "wide format " : "narrow format ") + format);

    Arguments args;
    args.wide = WideText(input, input.Flag() ? 64 : 20000);
    args.narrow = NarrowText(input, input.Flag() ? 64 : 20000);
    args.integer = static_cast<int>(input.Word());
    args.longLong = static_cast<long long>(input.Long());
    args.unsignedValue = input.Word();
    const std::uint64_t bits = input.Long();
    // Copies the bit pattern instead of converting the number, so NaNs, infinities and denormals
    // turn up as well.
    __builtin_memcpy(&args.real, &bits, sizeof args.real);
    args.wide2 = WideText(input, 64);
    args.narrow2 = NarrowText(input, 64);

    LogRecord record{};
    record.size = kLogRecordSize;
    record.level = header.level;
    record.parameter = header.parameter;
    record.module = module.c_str();
    record.source = source.c_str();
    record.line = header.line;
    record.function = header.function;
    // Exactly one of the two formats is set, and the other stays null.
    record.wideFormat = wide ? wideFormat.c_str() : nullptr;
    record.narrowFormat = wide ? nullptr : format.c_str();
    std::uint32_t error = 0;
    // The arguments must match Slot in order and type, whatever part of them the format uses; a
    // new slot needs its argument at the same position here.
    const std::size_t length =
        Message(&record, line.get(), headerLength, &error, args.wide.c_str(), args.narrow.c_str(),
                args.integer, args.longLong, args.unsignedValue, args.real, args.wide2.c_str(),
                args.narrow2.c_str());
    // An empty message leaves the length equal to the header's. The upper bound also keeps the
    // terminator check below inside the buffer.
    KZ_FUZZ_CHECK(length >= headerLength && length < kLineChars);
    KZ_FUZZ_CHECK(line[length] == L'\0');
    const std::wstring_view text(line.get(), length);
    CheckRingBytes(text);

    const std::wstring command = WideText(input, input.Flag() ? 64 : 5000);
    const std::string block = TriggerBlock(text, command);
    // An empty block is accepted; any other must end in CR LF, with its size tested first so the
    // subtraction cannot wrap.
    KZ_FUZZ_CHECK(block.empty() || (block.size() >= 2 && block.substr(block.size() - 2) == "\r\n"));
    KZ_FUZZ_CHECK(IsWholeUtf8(block));
    return 0;
}
