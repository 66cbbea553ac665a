// File privacy in the permission bits: the group's and the others' bits are the others' access.
#include "platform/file_privacy.h"

#include "platform/error.h"
#include "platform/posix/file_owner.h"

namespace platform {
namespace {

constexpr std::uint32_t kGroupAndOthers = 0077;

}  // namespace

std::optional<FilePrivacy> DescribeFilePrivacy(const std::wstring& path) {
    const std::optional<FileOwnership> file = GetFileOwnership(path);
    if (!file)
        return std::nullopt;
    return FilePrivacy{file->kind == FileKind::kRegular, file->ownerUserId == CurrentUserId(),
                       (file->permissions & kGroupAndOthers) != 0};
}

bool NarrowFileToOwner(const std::wstring& path) {
    const std::optional<FileOwnership> file = GetFileOwnership(path);
    if (!file)
        return false;
    if (file->kind != FileKind::kRegular) {
        SetLastError(kErrorAccessDenied, "lstat", path);
        return false;
    }
    return (file->permissions & kGroupAndOthers) == 0 ||
           SetFilePermissions(path, file->permissions & ~kGroupAndOthers);
}

}  // namespace platform
