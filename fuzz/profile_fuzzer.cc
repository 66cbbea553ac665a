// The INI reader and writer on a file whose bytes the input gives (UTF-8 with or without its
// byte-order mark, UTF-16LE, or anything else), followed by writes and reads the input chooses.
// Every value written reads back as the reader promises (blanks trimmed, matching quotes
// removed, case ignored in names, numbers through the integer reader), and a write leaves the
// value of every other key as it read before.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

using kzfuzz::FuzzInput;

constexpr std::size_t kMaxFileBytes = 2048;
constexpr int kMaxOperations = 16;
constexpr std::size_t kMaxNameLength = 8;
constexpr std::size_t kMaxValueLength = 24;
constexpr std::size_t kReadBuffer = 4096;  // more than any value here
constexpr const wchar_t* kMissing = L"\x1";

// Names that collide when case is ignored, and names of non-ASCII letters without case.
constexpr const wchar_t* kKnownNames[] = {L"Log",    L"LOG",    L"log", L"Level", L"A", L"a",
                                          L"\u952E", L"File_1", L"x.y", L"a b",   L"-", L"\u00C4"};
constexpr std::wstring_view kNameCharacters =
    L"abcXYZ019_.-\u952E\u503C";  // no blank, '=', ';', '[', ']' or quote

// A section or key name that the writer can write and the reader find again.
std::wstring Name(FuzzInput& input) {
    const std::uint8_t choice = input.Byte();
    if (choice < 160)
        return kKnownNames[choice % std::size(kKnownNames)];
    std::wstring name;
    const std::size_t length = 1 + choice % kMaxNameLength;
    for (std::size_t i = 0; i < length; ++i)
        name += kNameCharacters[input.Byte() % kNameCharacters.size()];
    return name;
}

// A value as written and as the reader gives it back: without the blanks around it and without
// the matching quotes around it.
struct Value {
    std::wstring written;
    std::wstring read;
};

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// Any text of one line: no line feed, no NUL, valid Unicode.
std::wstring Characters(FuzzInput& input) {
    constexpr std::wstring_view kInteresting = L" \t\"'=;[]\r\u00E9\u952E\U0001F600";
    std::wstring text;
    for (std::size_t n = input.Byte() % (kMaxValueLength + 1); n > 0; --n) {
        const std::uint8_t byte = input.Byte();
        if (byte >= 0xF0) {
            text += kInteresting[byte % kInteresting.size()];
        } else if (byte >= 0x80) {
            std::uint32_t c = 0x80 + input.Below(0x110000 - 0x80 - 0x800);
            if (c >= 0xD800)
                c += 0x800;
            text += static_cast<wchar_t>(c);
        } else if (byte >= 0x20 || byte == '\t') {
            text += static_cast<wchar_t>(byte);
        }
    }
    return text;
}

// The text with blanks around it, in quotes or not. Text outside quotes gets an 'x' at an end
// where the reader would take something away.
Value Decorate(FuzzInput& input, std::wstring text) {
    const std::uint8_t shape = input.Byte();
    const std::wstring before(shape & 3, shape & 4 ? L'\t' : L' ');
    const std::wstring after((shape >> 3) & 3, L' ');
    if (shape & 0x20) {
        const wchar_t quote = shape & 0x40 ? L'\'' : L'"';
        return {before + quote + text + quote + after, text};
    }
    const auto quoted = [](const std::wstring& t) {
        return t.size() >= 2 && (t.front() == L'"' || t.front() == L'\'') && t.back() == t.front();
    };
    if (!text.empty() && IsBlank(text.front()))
        text.insert(text.begin(), L'x');
    if (!text.empty() && (IsBlank(text.back()) || quoted(text)))
        text += L'x';
    return {before + text + after, text};
}

// A number as the integer reader takes it: blanks, a sign, decimal digits, then anything that
// is no digit (a letter after a lone 0 may be a base prefix: "0x9" is nine).
Value Number(FuzzInput& input, std::int32_t number) {
    const std::uint8_t shape = input.Byte();
    const std::uint32_t magnitude =
        number < 0 ? 0u - static_cast<std::uint32_t>(number) : static_cast<std::uint32_t>(number);
    std::wstring text = number < 0 ? L"-" : shape & 1 ? L"+" : L"";
    text += std::to_wstring(magnitude);
    if (shape & 2)
        text += L"z9";
    return Decorate(input, text);
}

std::string InitialFile(FuzzInput& input) {
    const std::uint8_t kind = input.Byte() % 4;
    const std::string_view bytes = input.Bytes(input.Half() % (kMaxFileBytes + 1));
    switch (kind) {
        case 1:
            return "\xEF\xBB\xBF" + std::string(bytes);
        case 2:
            return "\xFF\xFE" + std::string(bytes);
        case 3:  // text lines for the reader to find in UTF-16LE
            return "\xFF\xFE" + platform::WideToUtf16Le(platform::Utf8ToWide(bytes));
        default:
            return std::string(bytes);
    }
}

// A key whose value the case knows: what it read, or what it wrote since.
struct KnownValue {
    std::wstring section;
    std::wstring key;
    std::wstring value;
};

bool SameKey(const KnownValue& known, std::wstring_view section, std::wstring_view key) {
    return platform::EqualsIgnoreCase(known.section, section) &&
           platform::EqualsIgnoreCase(known.key, key);
}

class ProfileCase {
  public:
    explicit ProfileCase(std::wstring path) : path_(std::move(path)) {}

    void Read(const std::wstring& section, const std::wstring& key, std::size_t buffer) {
        const std::wstring value =
            platform::ReadProfileString(path_, section, key, kMissing, kReadBuffer);
        for (const KnownValue& known : known_) {
            if (SameKey(known, section, key))
                KZ_FUZZ_CHECK(value == known.value);
        }
        known_.push_back({section, key, value});
        const std::wstring cut = platform::ReadProfileString(path_, section, key, kMissing, buffer);
        KZ_FUZZ_CHECK(cut == value.substr(0, buffer == 0 ? 0 : buffer - 1));
    }

    void Write(const std::wstring& section, const std::wstring& key, const Value& value) {
        kzfuzz::NoteCase(platform::WideToUtf8(L"writing [" + section + L"] " + key + L"=" +
                                              value.written + L" to " + path_));
        KZ_FUZZ_CHECK(platform::WriteProfileValue(path_, section, key, value.written));
        std::erase_if(known_,
                      [&](const KnownValue& known) { return SameKey(known, section, key); });
        known_.push_back({section, key, value.read});
        for (const KnownValue& known : known_) {
            KZ_FUZZ_CHECK(platform::ReadProfileString(path_, known.section, known.key, kMissing,
                                                      kReadBuffer) == known.value);
        }
    }

    void WriteNumber(const std::wstring& section, const std::wstring& key, std::int32_t number,
                     const Value& text) {
        Write(section, key, text);
        KZ_FUZZ_CHECK(platform::ReadProfileInt(path_, section, key, 7) ==
                      static_cast<std::uint32_t>(number));
    }

  private:
    std::wstring path_;
    std::vector<KnownValue> known_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    const std::wstring folder = platform::TempDir();
    KZ_FUZZ_CHECK(platform::MakeDirectories(folder));
    const std::wstring path = platform::JoinPath(folder, L"fuzz.ini");
    FuzzInput input(data, size);
    const std::uint8_t start = input.Byte();
    if (start & 1) {
        KZ_FUZZ_CHECK(platform::WriteWholeFile(path, InitialFile(input)));
    } else {
        platform::RemoveFile(path);
    }
    ProfileCase profile(path);
    for (int i = 0; i < kMaxOperations && !input.empty(); ++i) {
        const std::uint8_t operation = input.Byte() % 3;
        const std::wstring section = Name(input);
        const std::wstring key = Name(input);
        switch (operation) {
            case 0:
                profile.Read(section, key, input.Byte());
                break;
            case 1:
                profile.Write(section, key, Decorate(input, Characters(input)));
                break;
            default: {
                const auto number = static_cast<std::int32_t>(input.Word());
                profile.WriteNumber(section, key, number, Number(input, number));
                break;
            }
        }
    }
    return 0;
}
