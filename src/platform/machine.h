// The machine's well-known places. All of them live below one machine root, taken from the
// environment variable KZ_ROOT on every call (tests and the demo set their own), or
// kDefaultMachineRoot when it is unset or empty. Folders come without a trailing separator
// unless said otherwise; a root keeps the separator that is part of its name ("/", "C:\").
// On Windows the default root's places are the system's own: CommonAppDataDir, SystemDir and
// TempDir are the folders that Windows names, DriveRoot is the drive itself ("Z:\"), and RunDir
// and RegistryDir lie in ProgramData\KzSPA. Any other root holds them all below it, as on POSIX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

#if defined(_WIN32)
inline constexpr wchar_t kPathSeparator = L'\\';
// The system drive, below which Windows keeps its own places.
inline constexpr const wchar_t* kDefaultMachineRoot = L"C:\\";
#else
inline constexpr wchar_t kPathSeparator = L'/';
inline constexpr const wchar_t* kDefaultMachineRoot = L"/var/lib/kzspa";
#endif
inline constexpr const char* kMachineRootVariable = "KZ_ROOT";
inline constexpr std::size_t kMaxPath = 260;

std::wstring MachineRoot();
// The common application data folder (CSIDL_COMMON_APPDATA).
std::wstring CommonAppDataDir();
// Where the registry lives on a system that has none of its own.
std::wstring RegistryDir();
// The system folder (GetSystemDirectory).
std::wstring SystemDir();
// The folder of the system's own libraries that the client loads by full path (the dump library
// dbghelp.dll). On Windows the system has them, so it is the system folder itself whatever the
// machine root; elsewhere stand-ins are placed in SystemDir() below the machine root.
std::wstring SystemLibraryDir();
// The root of a drive, such as the virtual disk's Z:\, with a trailing separator.
std::wstring DriveRoot(wchar_t letter);
// The machine's folder for temporary files.
std::wstring TempDir();
// The folder of the machine's named objects and local endpoints.
std::wstring RunDir();

// Converts a relative path written with '\' into the platform's separator (on Windows, '/'
// becomes '\' too).
std::wstring NativePath(std::wstring_view windows_style);

// Joins with exactly one separator between the parts.
std::wstring JoinPath(std::wstring_view dir, std::wstring_view name);

// The part after the last separator, and the part before it (empty when there is none). On
// Windows '/' separates as '\' does, and the part before "C:\x" is the drive's root "C:\".
std::wstring BaseName(std::wstring_view path);
std::wstring DirName(std::wstring_view path);

// Whether the path names its place without a folder to start from: "/..." here; on Windows a
// drive's "C:\..." or a share's "\\server\..." ("\x" and "C:x" depend on the current drive
// and folder, so they are not).
bool IsAbsolutePath(std::wstring_view path);

std::wstring ComputerName();  // empty on failure

// The computer name with GetComputerNameW's contract. *size holds the buffer's capacity in
// characters. When the name and its terminator fit, they are copied, *size becomes the name's
// length without the terminator, and the result is true. Otherwise the result is false with the
// last error kErrorBufferOverflow and *size set to the capacity needed, terminator included
// (buffer may then be null). Any other failure: false with its own last error.
bool ReadComputerName(wchar_t* buffer, std::uint32_t* size);

}  // namespace platform
