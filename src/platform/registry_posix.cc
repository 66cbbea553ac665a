// The registry on POSIX: one file per value below RegistryDir(), holding the value's text as
// UTF-8, e.g. registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/PellionMgr/InstallDir. As with the
// machine hive, keys and values are written by their owner only and read by the group: key
// folders 0750, value files 0640. There is one view, so the WOW64 flag changes nothing and no
// process runs under WOW64.
#include "platform/registry.h"

#include <sys/stat.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/posix/file_owner.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::uint32_t kKeyFolderMode = 0750;
constexpr std::uint32_t kGroupOrOthersWrite = 0022;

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

// One key folder: made with its mode and the group of the folder above, or, when it is there
// already, narrowed when it is this account's and lets others write (as an earlier version made
// them). A link, or anything but a folder, is refused.
bool MakeKeyFolder(const std::wstring& folder) {
    struct stat above;
    std::optional<std::uint32_t> group;
    if (::stat(WideToUtf8(DirName(folder)).c_str(), &above) == 0)
        group = static_cast<std::uint32_t>(above.st_gid);
    bool created = false;
    if (!MakeDirectoryWithPermissions(folder, kKeyFolderMode, &created, group))
        return false;
    if (created)
        return true;
    const std::optional<FileOwnership> found = GetFileOwnership(folder);
    if (!found || found->ownerUserId != CurrentUserId() ||
        (found->permissions & kGroupOrOthersWrite) == 0) {
        return true;
    }
    return SetFilePermissions(folder, found->permissions & ~kGroupOrOthersWrite);
}

// Every folder from the registry folder down to the key's.
bool MakeKeyFolders(const std::wstring& key_dir) {
    const std::wstring top = RegistryDir();
    if (!MakeDirectories(DirName(top)))
        return false;
    for (std::size_t end = top.size(); end != std::wstring::npos;
         end = key_dir.find(kPathSeparator, end + 1)) {
        // An empty step of the key ("A\\B") names the folder before it once more.
        const std::wstring folder = key_dir.substr(0, end);
        if (folder.back() != kPathSeparator && !MakeKeyFolder(folder))
            return false;
    }
    return MakeKeyFolder(key_dir);
}

}  // namespace

std::optional<std::wstring> ReadRegistryString(RegistryRoot root, const std::wstring& key,
                                               const std::wstring& value, RegistryView) {
    auto path = ValuePath(root, key, value);
    if (!path) {
        SetLastError(kErrorInvalidParameter);
        return std::nullopt;
    }
    // A pipe planted at the value would hold the reader for good.
    auto bytes = ReadWholeFile(*path, kFileRegularOnly);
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
    return MakeKeyFolders(DirName(*path)) &&
           ReplaceWholeFile(*path, WideToUtf8(data), kFileGroupReadable);
}

bool DeleteRegistryValue(RegistryRoot root, const std::wstring& key, const std::wstring& value) {
    auto path = ValuePath(root, key, value);
    return path && RemoveFile(*path);
}

bool RemoveMachineRootRegistry() {
    return true;
}

bool IsWow64Process() {
    return false;
}

}  // namespace platform
