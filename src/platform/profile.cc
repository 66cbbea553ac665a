#include "platform/profile.h"

#include <cwctype>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";

struct ProfileText {
    std::vector<std::wstring> lines;
    bool utf16 = false;
    // Kept on a rewrite: a text that itself starts with U+FEFF would otherwise begin the new file
    // with what reads as the mark, and its first line would read differently.
    bool utf8Bom = false;
};

ProfileText ReadProfile(const std::wstring& path) {
    ProfileText text;
    std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes)
        return text;
    std::wstring wide;
    std::string_view view(*bytes);
    if (view.starts_with(kUtf16LeBom)) {
        text.utf16 = true;
        wide = Utf16LeToWide(view.substr(kUtf16LeBom.size()));
    } else {
        text.utf8Bom = view.starts_with(kUtf8Bom);
        if (text.utf8Bom)
            view.remove_prefix(kUtf8Bom.size());
        wide = Utf8ToWide(view);
    }
    std::size_t start = 0;
    while (start < wide.size()) {
        std::size_t end = wide.find(L'\n', start);
        if (end == std::wstring::npos)
            end = wide.size();
        std::wstring line = wide.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        text.lines.push_back(std::move(line));
        start = end + 1;
    }
    return text;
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

// The section name of a "[name]" line.
std::optional<std::wstring_view> SectionOf(std::wstring_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != L'[')
        return std::nullopt;
    std::size_t close = line.find(L']');
    if (close == std::wstring_view::npos)
        close = line.size();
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

SectionRange FindSection(const std::vector<std::wstring>& lines, std::wstring_view section) {
    SectionRange range;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::optional<std::wstring_view> name = SectionOf(lines[i]);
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
    ProfileText text = ReadProfile(path);
    SectionRange range = FindSection(text.lines, section);
    if (range.header == std::wstring::npos)
        return std::nullopt;
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
        std::optional<KeyLine> line = KeyOf(text.lines[i]);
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

}  // namespace

std::wstring ReadProfileString(const std::wstring& path, std::wstring_view section,
                               std::wstring_view key, std::wstring_view default_value,
                               std::size_t buffer_chars) {
    if (buffer_chars == 0)
        return {};
    std::optional<std::wstring> value = FindValue(path, section, key);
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
    std::uint32_t result = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9')
            break;
        result = result * 10u + static_cast<std::uint32_t>(c - L'0');
    }
    return negative ? 0u - result : result;
}

bool WriteProfileValue(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                       std::wstring_view value) {
    ProfileText text = ReadProfile(path);
    std::wstring new_line = std::wstring(key) + L"=" + std::wstring(value);
    SectionRange range = FindSection(text.lines, section);
    if (range.header == std::wstring::npos) {
        text.lines.push_back(L"[" + std::wstring(section) + L"]");
        text.lines.push_back(new_line);
    } else {
        std::size_t insert_at = range.header + 1;
        bool replaced = false;
        for (std::size_t i = range.header + 1; i < range.end; ++i) {
            std::optional<KeyLine> line = KeyOf(text.lines[i]);
            if (line && SameName(line->key, key)) {
                text.lines[i] = new_line;
                replaced = true;
                break;
            }
            if (!Trim(text.lines[i]).empty())
                insert_at = i + 1;
        }
        if (!replaced) {
            text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(insert_at),
                              new_line);
        }
    }
    std::wstring joined;
    for (const std::wstring& line : text.lines)
        joined += line + L"\r\n";
    std::string bytes = text.utf16     ? std::string(kUtf16LeBom) + WideToUtf16Le(joined)
                        : text.utf8Bom ? std::string(kUtf8Bom) + WideToUtf8(joined)
                                       : WideToUtf8(joined);
    std::optional<std::wstring> temp =
        FormatWide(L"%s.%u.%u.tmp", path.c_str(), CurrentProcessId(), CurrentThreadId());
    if (!temp || !WriteWholeFile(*temp, bytes))
        return false;
    if (!MoveFileReplace(*temp, path)) {
        RemoveFile(*temp);
        return false;
    }
    return true;
}

}  // namespace platform
