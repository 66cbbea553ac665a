// The text conversions that are the same on every platform, built on each side's own.
#include "platform/text.h"

namespace platform {

std::size_t Utf8CharacterBytes(const char* text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t continuation = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    std::size_t end = 1;
    for (; continuation > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         --continuation)
        ++end;
    return end;
}

std::u16string WideToUtf16(std::wstring_view wide) {
    std::u16string out(wide.size(), u'\0');
    const std::size_t length = WideToUtf16(wide, out.data(), out.size());
    if (length > out.size()) {
        out.resize(length);
        WideToUtf16(wide, out.data(), out.size());
    }
    out.resize(length);
    return out;
}

std::string WideToUtf16Le(std::wstring_view wide) {
    std::u16string units = WideToUtf16(wide);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::wstring Utf16LeToWide(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return Utf16ToWide(units);
}

std::wstring AsciiLower(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return out;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

}  // namespace platform
