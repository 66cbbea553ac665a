// The registry on POSIX: one file per value below RegistryDir(), holding the value's text as
// UTF-8, e.g. registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/PellionMgr/InstallDir. There is one
// view, so the WOW64 flag changes nothing and no process runs under WOW64.
#include "platform/registry.h"

#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

std::wstring RootName(RegistryRoot root) {
    return root == RegistryRoot::kLocalMachine ? L"HKEY_LOCAL_MACHINE" : L"HKEY_CURRENT_USER";
}

// Key and value names must not climb out of the registry folder.
bool IsSafeName(const std::wstring& name) {
    if (name.find(L'/') != std::wstring::npos)
        return false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find(L'\\', start);
        if (end == std::wstring::npos)
            end = name.size();
        std::wstring_view part(name.data() + start, end - start);
        if (part == L"." || part == L"..")
            return false;
        start = end + 1;
    }
    return !name.empty();
}

std::optional<std::wstring> KeyDir(RegistryRoot root, const std::wstring& key) {
    if (!IsSafeName(key))
        return std::nullopt;
    return JoinPath(JoinPath(RegistryDir(), RootName(root)), NativePath(key));
}

std::optional<std::wstring> ValuePath(RegistryRoot root, const std::wstring& key,
                                      const std::wstring& value) {
    auto dir = KeyDir(root, key);
    if (!dir || !IsSafeName(value) || value.find(L'\\') != std::wstring::npos)
        return std::nullopt;
    return JoinPath(*dir, value);
}

}  // namespace

std::optional<std::wstring> ReadRegistryString(RegistryRoot root, const std::wstring& key,
                                               const std::wstring& value, RegistryView) {
    auto path = ValuePath(root, key, value);
    if (!path) {
        SetLastError(kErrorInvalidParameter);
        return std::nullopt;
    }
    auto bytes = ReadWholeFile(*path);
    if (!bytes)
        return std::nullopt;
    return Utf8ToWide(*bytes);
}

bool WriteRegistryString(RegistryRoot root, const std::wstring& key, const std::wstring& value,
                         const std::wstring& data) {
    auto path = ValuePath(root, key, value);
    if (!path) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return MakeDirectories(DirName(*path)) && WriteWholeFile(*path, WideToUtf8(data));
}

bool DeleteRegistryValue(RegistryRoot root, const std::wstring& key, const std::wstring& value) {
    auto path = ValuePath(root, key, value);
    return path && RemoveFile(*path);
}

bool IsWow64Process() {
    return false;
}

}  // namespace platform
