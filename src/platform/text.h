// Text conversions. Wide text is std::wstring (UTF-16 on Windows, UTF-32 elsewhere); UTF-16LE
// bytes are produced wherever a file or memory format fixes them. The ANSI code page is the
// system's (UTF-8 where the system is not Windows), and the "chs" locale's code page 936 is GBK.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Invalid input is replaced by U+FFFD (wide side) or '?' (narrow side); never throws.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
// Writes the UTF-8 form of whole characters from the start of wide while they fit capacity bytes;
// returns the bytes written.
std::size_t WideToUtf8Into(std::wstring_view wide, char* out, std::size_t capacity);

std::wstring AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::wstring_view wide);

// The bytes of the character that starts at text, at least 1 (a NUL ends the text early): of a
// UTF-8 sequence, or of a character of the ANSI code page.
std::size_t Utf8CharacterBytes(const char* text);
std::size_t AnsiCharacterBytes(const char* text);

std::wstring Cp936ToWide(std::string_view gbk);
std::string WideToCp936(std::wstring_view wide);

// UTF-16LE bytes without terminator; characters beyond the BMP become surrogate pairs.
std::string WideToUtf16Le(std::wstring_view wide);
std::wstring Utf16LeToWide(std::string_view bytes);
std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16ToWide(std::u16string_view utf16);

// The same conversions into storage that the caller reuses, without allocating: each converts
// the whole input and returns the length of the whole result, of which only the first capacity
// code units are stored.
std::size_t AnsiToWide(std::string_view ansi, wchar_t* out, std::size_t capacity);
std::size_t WideToAnsi(std::wstring_view wide, char* out, std::size_t capacity);
std::size_t AnsiToUtf16(std::string_view ansi, char16_t* out, std::size_t capacity);
std::size_t WideToUtf16(std::wstring_view wide, char16_t* out, std::size_t capacity);

// Lower-cases A-Z only, character by character (file names compared without regard to case).
std::wstring AsciiLower(std::wstring_view text);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);

// The whole text as a decimal number of the type (a command line's value); false, with value
// untouched, for an empty text, other characters or a number out of the type's range.
template <typename Number>
bool ParseDecimal(std::string_view text, Number& value) {
    Number parsed{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return false;
    value = parsed;
    return true;
}

}  // namespace platform
