// The consumer product's install folder, as the registry records it, and the paths of the
// sibling modules the plug-in loads from there.
#pragma once

#include <string>
#include <string_view>

// Where the install folder is recorded (HKEY_LOCAL_MACHINE).
inline constexpr const wchar_t* kInstallDirKey = L"SOFTWARE\\Vantrel\\PellionMgr";
inline constexpr const wchar_t* kInstallDirValue = L"InstallDir";

// Sibling modules, relative to the install folder, written with '\'.
inline constexpr const wchar_t* kHttpsModule = L"KzHttpsMgr.dll";
inline constexpr const wchar_t* kSpaSdkModule = L"knockcore.dll";
inline constexpr const wchar_t* kQivUtilsModule = L"plugins\\VtQivutils.dll";
inline constexpr const wchar_t* kVhdModule = L"plugins\\DataProtection\\VtVHD.dll";
inline constexpr const wchar_t* kBasePstoreModule = L"plugins\\VtBasepstore.dll";

// The install folder with a trailing separator, or empty when the registry yields none. The
// first non-empty read is kept for the life of the process; an empty or failed read is tried
// again on the next call. Safe for concurrent callers.
std::wstring GetInstallDir();

// GetInstallDir() followed by the relative path (converted to the platform's separator); with
// no install folder, the relative path alone, which the system's library search resolves.
std::wstring GetModulePath(std::wstring_view relativePath);
