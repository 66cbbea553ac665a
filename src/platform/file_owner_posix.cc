#include "platform/posix/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode))
        return FileKind::kRegular;
    if (S_ISDIR(mode))
        return FileKind::kDirectory;
    if (S_ISSOCK(mode))
        return FileKind::kSocket;
    if (S_ISLNK(mode))
        return FileKind::kSymbolicLink;
    return FileKind::kOther;
}

}  // namespace

std::optional<FileOwnership> GetFileOwnership(const std::wstring& path) {
    struct stat st;
    if (::lstat(WideToUtf8(path).c_str(), &st) != 0) {
        posix::RecordErrno("lstat", path);
        return std::nullopt;
    }
    return FileOwnership{KindOf(st.st_mode), static_cast<std::uint32_t>(st.st_uid),
                         static_cast<std::uint32_t>(st.st_mode & 07777)};
}

bool SetFilePermissions(const std::wstring& path, std::uint32_t permissions) {
    if (::chmod(WideToUtf8(path).c_str(), static_cast<mode_t>(permissions & 07777)) != 0) {
        posix::RecordErrno("chmod", path);
        return false;
    }
    return true;
}

std::uint32_t CurrentUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace platform
