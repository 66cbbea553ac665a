// Profile (INI) files with the behaviour of the Win32 private-profile functions that callers
// rely on: sections and keys match without regard to case, blanks around keys and values are
// ignored, a value in matching quotes loses them, lines starting with ';' are comments, and a
// missing file, section or key gives the caller's default. Files are read as UTF-8 (an optional
// byte-order mark is skipped) or as UTF-16LE when they start with its byte-order mark. A link, a
// folder, a pipe or a device at the path is never read or written through: the readers take it
// for a missing file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// GetPrivateProfileString: at most buffer_chars - 1 characters of the value (or the default).
std::wstring ReadProfileString(const std::wstring& path, std::wstring_view section,
                               std::wstring_view key, std::wstring_view default_value,
                               std::size_t buffer_chars);

// GetPrivateProfileInt: blanks, an optional sign, then decimal digits up to the first
// non-digit, in wrapping 32-bit arithmetic; no digits give 0; a missing or empty value gives
// the default.
std::uint32_t ReadProfileInt(const std::wstring& path, std::wstring_view section,
                             std::wstring_view key, std::int32_t default_value);

// WritePrivateProfileString: replaces the key's line, or adds the key at the end of its
// section, or adds the section at the end of the file. Every other line is kept byte for byte
// (text in another code page, its LF or CR LF end, the byte-order mark), and added lines take
// the line end that the file already uses. The file is replaced as a whole through a new file of
// an unpredictable name in the same folder, so readers never see half of a write; the result may
// be read and written by the owner and the machine root's group. Fails (kErrorAccessDenied or the
// system's code) when anything but a regular file is at the path. The folder must exist.
bool WriteProfileValue(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                       std::wstring_view value);

}  // namespace platform
