// Profile (INI) files with the behaviour of the Win32 private-profile functions that callers
// rely on: sections and keys match without regard to case, blanks around keys and values are
// ignored, a value in matching quotes loses them, lines starting with ';' are comments, a line
// that opens a bracket without closing it is no section header, and a missing file, section or
// key gives the caller's default. On Windows these are the system's own functions, with the
// layer's guard around them; a file they create is in the ANSI code page. Files are read as UTF-8
// (an optional byte-order mark is skipped) or as UTF-16LE when they start with its byte-order mark.
// A link, a folder, a pipe or a device at the path is never read or written through: the readers
// take it for a missing file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// GetPrivateProfileString: at most buffer_chars - 1 characters of the value (or of the default,
// which loses its trailing spaces).
std::wstring ReadProfileString(const std::wstring& path, std::wstring_view section,
                               std::wstring_view key, std::wstring_view default_value,
                               std::size_t buffer_chars);

// GetPrivateProfileInt: blanks, an optional sign, an optional base prefix ("0x", "0o" or "0b",
// lower case), then digits of that base (decimal without a prefix) up to the first other
// character, in wrapping 32-bit arithmetic; no digits give 0; a missing or empty value gives the
// default.
std::uint32_t ReadProfileInt(const std::wstring& path, std::wstring_view section,
                             std::wstring_view key, std::int32_t default_value);

// WritePrivateProfileString: replaces the key's line (the key as the file spells it), or adds
// the key at the end of its section, or adds the section at the end of the file. Fails
// (kErrorAccessDenied or the system's code) when anything but a regular file is at the path. The
// folder must exist.
// On POSIX every other line is kept byte for byte (text in another code page, its LF or CR LF
// end, the byte-order mark), and added lines take the line end that the file already uses. The
// file is replaced as a whole through a new file of an unpredictable name in the same folder, so
// readers never see half of a write; the result may be read and written by the owner and the
// machine root's group. On Windows the system writes the file, and what it keeps of the other
// lines is its own (wine rewrites the whole file with CR LF ends and without empty lines).
bool WriteProfileValue(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                       std::wstring_view value);

}  // namespace platform
