// Who owns a file and who may use it, in the POSIX form (an owner's user id, permission bits):
// what decides whether a local endpoint belongs to a trusted process. A facility of the POSIX side
// only, for the peers that check their endpoints; it is not part of the two-platform boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class FileKind { kRegular, kDirectory, kSocket, kSymbolicLink, kOther };

struct FileOwnership {
    FileKind kind;
    std::uint32_t ownerUserId;
    std::uint32_t permissions;  // the nine rwx bits plus setuid, setgid and sticky (07777)
};

inline constexpr std::uint32_t kSuperUserId = 0;
inline constexpr std::uint32_t kOthersWrite = 0002;
inline constexpr std::uint32_t kOthersAll = 0007;

// Describes the path itself; a symbolic link is not followed. Empty when it cannot be read.
std::optional<FileOwnership> GetFileOwnership(const std::wstring& path);
bool SetFilePermissions(const std::wstring& path, std::uint32_t permissions);
// Makes path a folder of this account with exactly these permissions, whatever the umask, and
// sets *created. A folder that is at the path already is left as it is, whoever owns it
// (*created false); anything else there, a link to a folder included, fails with
// kErrorAccessDenied. Parents are not created. With a group, a folder that the call creates is
// given that group before its permissions, where this account may give it.
bool MakeDirectoryWithPermissions(const std::wstring& path, std::uint32_t permissions,
                                  bool* created, std::optional<std::uint32_t> group = std::nullopt);

// The effective user id of this process.
std::uint32_t CurrentUserId();

}  // namespace platform
