#include "platform/profile.h"

#include <cwctype>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
// The line end of lines added to a file that has no line end of its own to copy.
constexpr std::wstring_view kDefaultLineEnd = L"\r\n";

// One line as the file holds it. A rewrite gives back every line it does not change byte for
// byte: text in another code page, its line end (LF or CR LF) and all.
struct ProfileLine {
    std::string bytes;  // without the line end
    std::string end;    // the line feed with a carriage return before it, if any; empty at the end
    std::wstring text;  // the bytes decoded, for finding sections and keys
};

struct ProfileFile {
    std::string byteOrderMark;  // kept as it was, also a UTF-8 one
    bool utf16 = false;
    std::vector<ProfileLine> lines;
};

std::string Encode(const ProfileFile& file, std::wstring_view text) {
    return file.utf16 ? WideToUtf16Le(text) : WideToUtf8(text);
}

std::wstring Decode(const ProfileFile& file, std::string_view bytes) {
    return file.utf16 ? Utf16LeToWide(bytes) : Utf8ToWide(bytes);
}

// The next line feed at or after from, on a boundary of the encoding's code units.
std::size_t FindLineFeed(std::string_view bytes, std::size_t from, std::string_view line_feed) {
    for (std::size_t at = from; at + line_feed.size() <= bytes.size(); at += line_feed.size()) {
        if (bytes.substr(at, line_feed.size()) == line_feed)
            return at;
    }
    return std::string_view::npos;
}

ProfileFile ParseProfile(std::string_view bytes) {
    ProfileFile file;
    if (bytes.starts_with(kUtf16LeBom)) {
        file.utf16 = true;
        file.byteOrderMark = kUtf16LeBom;
    } else if (bytes.starts_with(kUtf8Bom)) {
        file.byteOrderMark = kUtf8Bom;
    }
    bytes.remove_prefix(file.byteOrderMark.size());
    const std::string line_feed = Encode(file, L"\n");
    const std::string carriage_return = Encode(file, L"\r");
    std::size_t start = 0;
    while (start < bytes.size()) {
        ProfileLine line;
        std::size_t feed = FindLineFeed(bytes, start, line_feed);
        if (feed == std::string_view::npos) {
            line.bytes = bytes.substr(start);
            start = bytes.size();
        } else {
            line.bytes = bytes.substr(start, feed - start);
            line.end = line_feed;
            start = feed + line_feed.size();
            if (line.bytes.ends_with(carriage_return)) {
                line.bytes.resize(line.bytes.size() - carriage_return.size());
                line.end.insert(0, carriage_return);
            }
        }
        line.text = Decode(file, line.bytes);
        file.lines.push_back(std::move(line));
    }
    return file;
}

// The file at path; links, folders, pipes and devices are never read. Empty, with the last
// error set, when there is no such file or it cannot be read.
std::optional<ProfileFile> ReadProfile(const std::wstring& path) {
    std::optional<std::string> bytes = ReadWholeFile(path, kFileRegularOnly);
    if (!bytes)
        return std::nullopt;
    return ParseProfile(*bytes);
}

std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t'))
        text.remove_suffix(1);
    return text;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The section name of a "[name]" line. A line without the closing bracket is no header: the
// lines after it stay in the section before.
std::optional<std::wstring_view> SectionOf(std::wstring_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != L'[')
        return std::nullopt;
    const std::size_t close = line.find(L']');
    if (close == std::wstring_view::npos)
        return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

struct KeyLine {
    std::wstring_view key;
    std::wstring_view value;
};

std::optional<KeyLine> KeyOf(std::wstring_view line) {
    std::wstring_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == L';')
        return std::nullopt;
    std::size_t equals = trimmed.find(L'=');
    if (equals == std::wstring_view::npos)
        return std::nullopt;
    return KeyLine{Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1))};
}

// The header line of a section and the end of its body; header is npos when it is missing.
struct SectionRange {
    std::size_t header = std::wstring::npos;
    std::size_t end = 0;
};

SectionRange FindSection(const std::vector<ProfileLine>& lines, std::wstring_view section) {
    SectionRange range;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::optional<std::wstring_view> name = SectionOf(lines[i].text);
        if (!name)
            continue;
        if (range.header != std::wstring::npos) {
            range.end = i;
            return range;
        }
        if (SameName(*name, section))
            range.header = i;
    }
    range.end = lines.size();
    return range;
}

std::optional<std::wstring> FindValue(const std::wstring& path, std::wstring_view section,
                                      std::wstring_view key) {
    std::optional<ProfileFile> file = ReadProfile(path);
    if (!file)
        return std::nullopt;
    SectionRange range = FindSection(file->lines, section);
    if (range.header == std::wstring::npos)
        return std::nullopt;
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
        std::optional<KeyLine> line = KeyOf(file->lines[i].text);
        if (!line || !SameName(line->key, key))
            continue;
        std::wstring_view value = line->value;
        if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::wstring(value);
    }
    return std::nullopt;
}

// The value of a digit in any base up to 36; 36 for any other character.
std::uint32_t DigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return static_cast<std::uint32_t>(c - L'0');
    if (c >= L'a' && c <= L'z')
        return static_cast<std::uint32_t>(c - L'a') + 10;
    if (c >= L'A' && c <= L'Z')
        return static_cast<std::uint32_t>(c - L'A') + 10;
    return 36;
}

// The line end that the file already uses, so that added lines match it.
std::string LineEnd(const ProfileFile& file) {
    for (const ProfileLine& line : file.lines) {
        if (!line.end.empty())
            return line.end;
    }
    return Encode(file, kDefaultLineEnd);
}

// The line end for a line of these bytes. A line that ends in a carriage return keeps it only
// when a CR LF follows: before a bare line feed the reader would take the two for the line end.
std::string LineEndFor(const ProfileFile& file, std::string_view bytes, std::string end) {
    const std::string carriage_return = Encode(file, L"\r");
    if (!end.empty() && bytes.ends_with(carriage_return) && !end.starts_with(carriage_return))
        end.insert(0, carriage_return);
    return end;
}

void InsertLine(ProfileFile& file, std::size_t at, std::wstring text) {
    const std::string end = LineEnd(file);
    if (at > 0 && file.lines[at - 1].end.empty()) {
        // A last line without its line end gets one. Half a code unit at the end of a UTF-16
        // file reads as nothing; it goes, so that the added lines stay on whole code units.
        ProfileLine& last = file.lines[at - 1];
        if (file.utf16 && last.bytes.size() % 2 != 0)
            last.bytes.pop_back();
        last.end = LineEndFor(file, last.bytes, end);
    }
    std::string bytes = Encode(file, text);
    std::string line_end = LineEndFor(file, bytes, end);
    ProfileLine line{std::move(bytes), std::move(line_end), std::move(text)};
    file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

std::string Serialize(const ProfileFile& file) {
    std::string bytes = file.byteOrderMark;
    for (const ProfileLine& line : file.lines)
        bytes += line.bytes + line.end;
    return bytes;
}

}  // namespace

std::wstring ReadProfileString(const std::wstring& path, std::wstring_view section,
                               std::wstring_view key, std::wstring_view default_value,
                               std::size_t buffer_chars) {
    if (buffer_chars == 0)
        return {};
    std::optional<std::wstring> value = FindValue(path, section, key);
    while (!value && !default_value.empty() && default_value.back() == L' ')
        default_value.remove_suffix(1);  // the system strips a default's trailing spaces
    std::wstring result = value ? *value : std::wstring(default_value);
    if (result.size() > buffer_chars - 1)
        result.resize(buffer_chars - 1);
    return result;
}

std::uint32_t ReadProfileInt(const std::wstring& path, std::wstring_view section,
                             std::wstring_view key, std::int32_t default_value) {
    std::optional<std::wstring> value = FindValue(path, section, key);
    if (!value || value->empty())
        return static_cast<std::uint32_t>(default_value);
    std::wstring_view digits = Trim(*value);
    bool negative = false;
    if (!digits.empty() && (digits.front() == L'-' || digits.front() == L'+')) {
        negative = digits.front() == L'-';
        digits.remove_prefix(1);
    }
    std::uint32_t base = 10;
    if (digits.size() >= 2 && digits[0] == L'0') {
        base = digits[1] == L'x' ? 16 : digits[1] == L'o' ? 8 : digits[1] == L'b' ? 2 : 10;
        if (base != 10)
            digits.remove_prefix(2);
    }
    std::uint32_t result = 0;
    for (wchar_t c : digits) {
        const std::uint32_t digit = DigitValue(c);
        if (digit >= base)
            break;
        result = result * base + digit;
    }
    return negative ? 0u - result : result;
}

bool WriteProfileValue(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                       std::wstring_view value) {
    std::optional<ProfileFile> existing = ReadProfile(path);
    if (!existing && GetLastError() != kErrorFileNotFound)
        return false;  // a link or anything but a file is at the path, or it cannot be read
    ProfileFile file = existing ? std::move(*existing) : ProfileFile{};
    std::wstring new_line = std::wstring(key) + L"=" + std::wstring(value);
    SectionRange range = FindSection(file.lines, section);
    if (range.header == std::wstring::npos) {
        InsertLine(file, file.lines.size(), L"[" + std::wstring(section) + L"]");
        InsertLine(file, file.lines.size(), std::move(new_line));
        return ReplaceWholeFile(path, Serialize(file), kFileGroupShared);
    }
    std::size_t insert_at = range.header + 1;
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
        ProfileLine& line = file.lines[i];
        std::optional<KeyLine> key_line = KeyOf(line.text);
        if (key_line && SameName(key_line->key, key)) {
            new_line = std::wstring(key_line->key) + L"=" + std::wstring(value);  // as spelt
            line.bytes = Encode(file, new_line);
            line.end = LineEndFor(file, line.bytes, line.end);
            line.text = std::move(new_line);
            return ReplaceWholeFile(path, Serialize(file), kFileGroupShared);
        }
        if (!Trim(line.text).empty())
            insert_at = i + 1;
    }
    InsertLine(file, insert_at, std::move(new_line));
    return ReplaceWholeFile(path, Serialize(file), kFileGroupShared);
}

}  // namespace platform
