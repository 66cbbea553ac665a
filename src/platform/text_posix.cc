// Text on POSIX: wchar_t holds UTF-32, the ANSI code page is UTF-8, and code page 936 goes
// through iconv's GBK.
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input yields U+FFFD.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // The lead byte gives the length: 0xE4 means 3. A continuation byte (0x80 to 0xBF) cannot
    // start a sequence and gets 0.
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // Leads above 0xF4 could only encode values past 0x10FFFF. The size test keeps the reads below
    // inside the text; a cut-off E4 B8 at the end becomes two U+FFFD, one for each byte.
    if (length == 0 || lead > 0xF4 || i + length > text.size()) {
        ++i;
        return kReplacement;
    }
    // Keeps the payload bits of the lead. For E4 B8 AD the mask is 0x0F, leaving 4; the loop then
    // makes 0x138 and finally 0x4E2D.
    char32_t c = lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            // Only the lead is consumed, so the byte that broke the sequence is decoded afresh: E4
            // 41 42 gives U+FFFD, 'A', 'B'.
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (next & 0x3F);
    }
    // Smallest value that needs each length, indexed by length. It rejects overlong forms such as
    // C0 80, which decodes to 0 although two bytes must encode at least 0x80.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[length] || c > 0x10FFFF || IsSurrogate(c)) {
        ++i;
        return kReplacement;
    }
    i += length;
    return c;
}

// Writes the UTF-8 form of c (at most 4 bytes) and returns its length.
std::size_t EncodeUtf8(char32_t c, char* out) {
    if (c > 0x10FFFF || IsSurrogate(c))
        c = kReplacement;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// How many input bytes one replaced character takes: one byte of GBK, one UTF-8 sequence.
std::size_t OneGbkByte(std::string_view) {
    return 1;
}
// Starts at offset 0, so the advanced index is the sequence's length. It is at least 1 for
// non-empty text, which keeps the loop in Iconv moving forward.
std::size_t OneUtf8Sequence(std::string_view text) {
    std::size_t length = 0;
    DecodeUtf8(text, length);
    return length;
}

// Converts through iconv, replacing what cannot be converted with `fallback` (encoded in `to`).
std::string Iconv(const char* to, const char* from, std::string_view input,
                  std::string_view fallback, std::size_t (*unconvertible)(std::string_view)) {
    iconv_t cd = iconv_open(to, from);
    // An unavailable conversion gives an empty result, which the caller cannot tell from empty
    // input.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::string out;
    std::vector<char> buffer(4096);
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        std::size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Whatever was converted before a stop is kept first, so that a fallback lands after it in
        // the right place.
        out.append(buffer.data(), outPtr);
        // E2BIG only means that the 4096-byte buffer is full; iconv has already advanced in and
        // inLeft, and the next round continues from there.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // Invalid, incomplete or unmappable input: one character is replaced.
            std::size_t skip = unconvertible(std::string_view(in, inLeft));
            in += skip;
            inLeft -= skip;
            out.append(fallback);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
    std::wstring out;
    // Each decoded character uses at least one byte, so the byte count is enough room.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        out.push_back(static_cast<wchar_t>(DecodeUtf8(utf8, i)));
    return out;
}

std::string WideToUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    char encoded[4];
    for (wchar_t c : wide)
        out.append(encoded, EncodeUtf8(static_cast<char32_t>(c), encoded));
    return out;
}

std::size_t WideToUtf8Into(std::wstring_view wide, char* out, std::size_t capacity) {
    // Runs of ASCII, the bulk of log lines, go sixteen characters at a time. The block is
    // copied first: the output bytes could alias the input, which would keep the compiler from
    // vectorising the loops.
    constexpr std::size_t kBlock = 16;
    std::size_t length = 0;
    std::size_t i = 0;
    // An ASCII character takes one byte, so a block needs sixteen characters of input and sixteen
    // bytes of room.
    for (; i + kBlock <= wide.size() && length + kBlock <= capacity; i += kBlock) {
        char32_t block[kBlock];
        std::memcpy(block, wide.data() + i, sizeof block);
        // The OR of all sixteen characters reaches 0x80 as soon as one of them is not ASCII, which
        // spares a branch per character.
        char32_t bits = 0;
        for (char32_t c : block)
            bits |= c;
        // From the first mixed block on, the loop below handles the whole rest of the text one
        // character at a time.
        if (bits >= 0x80)
            break;
        char narrow[kBlock];
        for (std::size_t k = 0; k < kBlock; ++k)
            narrow[k] = static_cast<char>(block[k]);
        std::memcpy(out + length, narrow, kBlock);
        length += kBlock;
    }
    for (wchar_t c : wide.substr(i)) {
        // An ASCII character that meets a full buffer falls through to the size check below, which
        // ends the loop.
        if (static_cast<char32_t>(c) < 0x80 && length < capacity) {
            out[length++] = static_cast<char>(c);
            continue;
        }
        char encoded[4];
        const std::size_t n = EncodeUtf8(static_cast<char32_t>(c), encoded);
        // Stops at the first character that does not fit, even if a later one would, so the output
        // is an unbroken prefix. With 3 bytes of room, 'a' followed by U+4E2D writes only 'a' and
        // returns 1. length never exceeds capacity, so the subtraction cannot wrap.
        if (capacity - length < n)
            break;
        std::memcpy(out + length, encoded, n);
        length += n;
    }
    return length;
}

std::wstring AnsiToWide(std::string_view ansi) {
    return Utf8ToWide(ansi);
}
std::string WideToAnsi(std::wstring_view wide) {
    return WideToUtf8(wide);
}

std::wstring Cp936ToWide(std::string_view gbk) {
    // The fallback is U+FFFD in UTF-8, because Iconv expects it in the target encoding.
    std::string utf8 = Iconv("UTF-8", "GBK", gbk, "\xEF\xBF\xBD", OneGbkByte);
    return Utf8ToWide(utf8);
}

std::string WideToCp936(std::wstring_view wide) {
    // WideToUtf8 yields only well-formed UTF-8, so what iconv rejects here is a whole character,
    // and it becomes a single '?' rather than one per byte.
    return Iconv("GBK", "UTF-8", WideToUtf8(wide), "?", OneUtf8Sequence);
}

std::u16string WideToUtf16(std::wstring_view wide) {
    std::u16string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        char32_t c = static_cast<char32_t>(w);
        if (c > 0x10FFFF || IsSurrogate(c))
            c = kReplacement;
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Splits the 20 bits left after the subtraction into two halves: U+1F600 becomes
            // 0xF600, then the units D83D and DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view utf16) {
    std::wstring out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // Only a high unit directly followed by a low one forms a pair. A lone half, or a high
        // unit at the very end, becomes U+FFFD and consumes one unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (IsSurrogate(c)) {
            c = kReplacement;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

std::string WideToUtf16Le(std::wstring_view wide) {
    std::u16string units = WideToUtf16(wide);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Low byte first by arithmetic, so the result does not depend on the machine's byte order.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::wstring Utf16LeToWide(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // An odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended and spilling
        // ones into the other half of the unit.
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
    // Lower-casing keeps the length, so texts of different sizes are told apart without making the
    // two copies.
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

}  // namespace platform
