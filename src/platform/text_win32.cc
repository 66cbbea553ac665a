// Text on Windows: wchar_t holds UTF-16, and the code pages are the system's own, converted by
// MultiByteToWideChar and WideCharToMultiByte. The system replaces invalid UTF-8 by U+FFFD
// itself; in the other code pages a byte that starts no character becomes U+FFFD, and a
// character the code page lacks becomes '?', without a "best fit" look-alike. A character beyond
// the BMP (a surrogate pair) is one character: one '?' where it has no code.
#include <algorithm>
#include <cstring>

#include "platform/text.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool IsHighSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
bool IsSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}
// The code units of the character that starts at text[i]: 2 for a surrogate pair, else 1.
std::size_t CharacterUnits(std::wstring_view text, std::size_t i) {
    return IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
}

struct CodePage {
    UINT id;
    bool utf8;
};
constexpr CodePage kUtf8{CP_UTF8, true};
constexpr CodePage kCp936{936, false};
CodePage Ansi() {
    const UINT id = ::GetACP();
    return CodePage{id, id == CP_UTF8};
}

// Long text is converted in pieces of at most this many input units, cut between characters.
constexpr std::size_t kPiece = 1024;

bool IsContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

bool IsLeadByte(CodePage page, char byte) {
    return !page.utf8 && ::IsDBCSLeadByteEx(page.id, static_cast<BYTE>(byte));
}

// Where the first piece of narrow text ends: at most kPiece bytes in, never inside a character
// nor inside a malformed sequence that the system would replace as one.
std::size_t NarrowPieceEnd(CodePage page, std::string_view text) {
    if (text.size() <= kPiece)
        return text.size();
    if (page.utf8) {
        // A sequence is at most four bytes long, and the system's replacement of a malformed
        // one never reaches past a byte that is not a continuation.
        for (std::size_t back = 0; back < 4; ++back) {
            if (!IsContinuation(text[kPiece - back]))
                return kPiece - back;
        }
        return kPiece;
    }
    std::size_t end = 0;
    while (end < kPiece - 1)
        end += IsLeadByte(page, text[end]) ? 2 : 1;
    return end;
}

// Converts one piece, which gives at most as many code units as it has bytes, into out.
std::size_t ConvertNarrowPiece(CodePage page, std::string_view piece, wchar_t* out) {
    const DWORD flags = page.utf8 ? 0 : MB_ERR_INVALID_CHARS;
    const int size = static_cast<int>(piece.size());
    const int converted = ::MultiByteToWideChar(page.id, flags, piece.data(), size, out, size);
    if (converted > 0 || piece.empty())
        return static_cast<std::size_t>(converted);
    // Invalid input, which the code page would turn into its default character: character by
    // character, each byte that starts none becomes U+FFFD.
    std::size_t length = 0;
    for (std::size_t i = 0; i < piece.size();) {
        const std::size_t bytes = IsLeadByte(page, piece[i]) && i + 1 < piece.size() ? 2 : 1;
        const int one = ::MultiByteToWideChar(page.id, MB_ERR_INVALID_CHARS, piece.data() + i,
                                              static_cast<int>(bytes), out + length, 2);
        if (one > 0) {
            length += static_cast<std::size_t>(one);
            i += bytes;
        } else {
            out[length++] = kReplacement;
            ++i;
        }
    }
    return length;
}

// Narrow text to UTF-16 code units: the whole length, of which the first capacity are stored.
template <typename Unit>
std::size_t NarrowToUnits(CodePage page, std::string_view text, Unit* out, std::size_t capacity) {
    static_assert(sizeof(Unit) == sizeof(wchar_t));
    auto* units = reinterpret_cast<wchar_t*>(out);
    // No byte gives more than one code unit: when the bytes fit, so does the result.
    if (text.size() <= capacity && text.size() <= kPiece)
        return ConvertNarrowPiece(page, text, units);
    std::size_t length = 0;
    wchar_t piece[kPiece];
    while (!text.empty()) {
        const std::size_t end = NarrowPieceEnd(page, text);
        const std::size_t converted = ConvertNarrowPiece(page, text.substr(0, end), piece);
        if (length < capacity)
            std::copy_n(piece, std::min(converted, capacity - length), units + length);
        length += converted;
        text.remove_prefix(end);
    }
    return length;
}

// The most bytes that one UTF-16 code unit takes in the code page.
std::size_t MaxBytesPerUnit(CodePage page) {
    return page.utf8 ? 3 : 2;
}

// Where the first piece of wide text ends: at most kPiece units in, never inside a pair.
std::size_t WidePieceEnd(std::wstring_view text) {
    if (text.size() <= kPiece)
        return text.size();
    return IsHighSurrogate(text[kPiece - 1]) && IsLowSurrogate(text[kPiece]) ? kPiece - 1 : kPiece;
}

// Converts one piece into out, which has room for MaxBytesPerUnit bytes per unit.
std::size_t ConvertWidePiece(CodePage page, std::wstring_view piece, char* out) {
    const auto room = static_cast<int>(piece.size() * MaxBytesPerUnit(page));
    if (page.utf8) {
        // Lone surrogates become U+FFFD.
        return static_cast<std::size_t>(::WideCharToMultiByte(
            CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), out, room, nullptr, nullptr));
    }
    // Runs without surrogates go through the code page; each pair or lone surrogate, which no
    // such code page has, becomes one '?'.
    std::size_t length = 0;
    for (std::size_t i = 0; i < piece.size();) {
        std::size_t run = i;
        while (run < piece.size() && !IsSurrogate(piece[run]))
            ++run;
        if (run > i) {
            length += static_cast<std::size_t>(::WideCharToMultiByte(
                page.id, WC_NO_BEST_FIT_CHARS, piece.data() + i, static_cast<int>(run - i),
                out + length, room - static_cast<int>(length), nullptr, nullptr));
        }
        if (run < piece.size()) {
            out[length++] = '?';
            run += CharacterUnits(piece, run);
        }
        i = run;
    }
    return length;
}

// Wide text to narrow bytes: the whole length, of which the first capacity bytes are stored.
std::size_t WideToBytes(CodePage page, std::wstring_view text, char* out, std::size_t capacity) {
    if (text.size() <= kPiece && text.size() * MaxBytesPerUnit(page) <= capacity)
        return ConvertWidePiece(page, text, out);
    std::size_t length = 0;
    char piece[kPiece * 3];
    while (!text.empty()) {
        const std::size_t end = WidePieceEnd(text);
        const std::size_t converted = ConvertWidePiece(page, text.substr(0, end), piece);
        if (length < capacity)
            std::memcpy(out + length, piece, std::min(converted, capacity - length));
        length += converted;
        text.remove_prefix(end);
    }
    return length;
}

std::wstring NarrowToWide(CodePage page, std::string_view text) {
    std::wstring out(NarrowToUnits(page, text, static_cast<wchar_t*>(nullptr), 0), L'\0');
    NarrowToUnits(page, text, out.data(), out.size());
    return out;
}

std::string WideToNarrow(CodePage page, std::wstring_view text) {
    std::string out(WideToBytes(page, text, nullptr, 0), '\0');
    WideToBytes(page, text, out.data(), out.size());
    return out;
}

// Copies UTF-16 code units, each lone surrogate replaced by U+FFFD; returns the whole length.
template <typename From, typename To>
std::size_t CopyUtf16(std::basic_string_view<From> text, To* out, std::size_t capacity) {
    const std::wstring_view units(reinterpret_cast<const wchar_t*>(text.data()), text.size());
    for (std::size_t i = 0; i < units.size() && i < capacity;) {
        const std::size_t n = CharacterUnits(units, i);
        if (n == 1 && IsSurrogate(units[i])) {
            out[i++] = To(kReplacement);
            continue;
        }
        for (std::size_t k = 0; k < n && i < capacity; ++k, ++i)
            out[i] = To(units[i]);
    }
    return units.size();
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
    return NarrowToWide(kUtf8, utf8);
}

std::string WideToUtf8(std::wstring_view wide) {
    return WideToNarrow(kUtf8, wide);
}

std::size_t WideToUtf8Into(std::wstring_view wide, char* out, std::size_t capacity) {
    if (wide.size() <= kPiece && wide.size() * MaxBytesPerUnit(kUtf8) <= capacity)
        return ConvertWidePiece(kUtf8, wide, out);
    std::size_t length = 0;
    for (std::size_t i = 0; i < wide.size();) {
        if (wide[i] < 0x80 && length < capacity) {
            out[length++] = static_cast<char>(wide[i++]);
            continue;
        }
        const std::size_t units = CharacterUnits(wide, i);
        char encoded[2 * 3];  // the room ConvertWidePiece counts on for two units
        const std::size_t n = ConvertWidePiece(kUtf8, wide.substr(i, units), encoded);
        if (capacity - length < n)
            break;
        std::memcpy(out + length, encoded, n);
        length += n;
        i += units;
    }
    return length;
}

std::wstring AnsiToWide(std::string_view ansi) {
    return NarrowToWide(Ansi(), ansi);
}
std::string WideToAnsi(std::wstring_view wide) {
    return WideToNarrow(Ansi(), wide);
}

std::size_t AnsiCharacterBytes(const char* text) {
    const CodePage page = Ansi();
    if (page.utf8)
        return Utf8CharacterBytes(text);
    return IsLeadByte(page, text[0]) && text[1] != 0 ? 2 : 1;
}

std::wstring Cp936ToWide(std::string_view gbk) {
    return NarrowToWide(kCp936, gbk);
}
std::string WideToCp936(std::wstring_view wide) {
    return WideToNarrow(kCp936, wide);
}

std::size_t AnsiToWide(std::string_view ansi, wchar_t* out, std::size_t capacity) {
    return NarrowToUnits(Ansi(), ansi, out, capacity);
}

std::size_t WideToAnsi(std::wstring_view wide, char* out, std::size_t capacity) {
    return WideToBytes(Ansi(), wide, out, capacity);
}

std::size_t AnsiToUtf16(std::string_view ansi, char16_t* out, std::size_t capacity) {
    return NarrowToUnits(Ansi(), ansi, out, capacity);
}

std::size_t WideToUtf16(std::wstring_view wide, char16_t* out, std::size_t capacity) {
    return CopyUtf16(wide, out, capacity);
}

std::wstring Utf16ToWide(std::u16string_view utf16) {
    std::wstring out(utf16.size(), L'\0');
    CopyUtf16(utf16, out.data(), out.size());
    return out;
}

}  // namespace platform
