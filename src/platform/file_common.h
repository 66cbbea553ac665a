// What both sides of the file facility share (file.cc): the form of the names that
// File::CreateUnique gives, the removal of the drafts that killed writers of ReplaceWholeFile left
// behind (which each side does with its own locks), and the folder that a path names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::files {

// Random bytes in a unique file's name (two hexadecimal digits each), and how often a name
// already taken is drawn again.
inline constexpr std::size_t kUniqueNameBytes = 12;
inline constexpr int kUniqueNameAttempts = 16;

// Whether name is one that CreateUnique gives under prefix (in either the wide form or the
// system's narrow one). Allocates nothing.
template <typename Char>
bool IsUniqueName(std::basic_string_view<Char> name, std::basic_string_view<Char> prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kUniqueNameBytes)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](Char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the files of folder named by CreateUnique under prefix, other than keep, that are
// regular files of this account which no writer holds locked (File::Lock): what writers killed
// before they finished left behind.
void RemoveUnheldDrafts(const std::wstring& folder, std::wstring_view prefix,
                        const std::wstring& keep);

// The path without trailing separators and "." steps, which would make a lookup resolve a link
// at the last step: "dir/", "dir//" and "dir/." give "dir".
std::wstring WithoutTrailingSteps(std::wstring path);

}  // namespace platform::files
