// Who owns a file and who may use it: the POSIX form of the security attributes that decide
// whether a local endpoint belongs to a trusted process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class FileKind { kRegular, kDirectory, kSocket, kSymbolicLink, kOther };

struct FileOwnership {
    FileKind kind;
    std::uint32_t owner_user_id;
    std::uint32_t permissions;  // the nine rwx bits plus setuid, setgid and sticky (07777)
};

inline constexpr std::uint32_t kSuperUserId = 0;
inline constexpr std::uint32_t kOthersWrite = 0002;
inline constexpr std::uint32_t kOthersAll = 0007;

// Describes the path itself; a symbolic link is not followed. Empty when it cannot be read.
std::optional<FileOwnership> GetFileOwnership(const std::wstring& path);
bool SetFilePermissions(const std::wstring& path, std::uint32_t permissions);

// Makes path a folder that only this process's user may read, write or enter: creates it so
// when missing, narrows the permissions of a folder of this user that is there already, and
// refuses (kErrorAccessDenied) a link, anything but a folder, or a folder of another user.
// Parents are not created.
bool EnsurePrivateDirectory(const std::wstring& path);

// The effective user id of this process.
std::uint32_t CurrentUserId();

}  // namespace platform
