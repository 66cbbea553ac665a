/*
 * Reports a path's kind, owner and permission bits, sets those bits, and makes directories whose
 * final mode does not depend on the umask. Paths are turned into UTF-8 for the system calls, and a
 * failed call is recorded before the return value reports it. GetFileOwnership describes a
 * symbolic link itself, while SetFilePermissions acts on what the link points to.
 */
#include "platform/posix/file_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/posix/descriptor.h"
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

bool MakeDirectoryWithPermissions(const std::wstring& path, std::uint32_t permissions,
                                  bool* created, std::optional<std::uint32_t> group) {
    // Nobody else can enter the new directory until its owner is checked and its group and final
    // mode are set.
    constexpr mode_t kOwnerOnly = 0700;
    const std::string native = WideToUtf8(path);
    *created = false;
    if (::mkdir(native.c_str(), kOwnerOnly) != 0) {
        if (errno != EEXIST) {
            posix::RecordErrno("mkdir", path);
            return false;
        }
        struct stat st;
        if (::lstat(native.c_str(), &st) != 0) {
            posix::RecordErrno("lstat", path);
            return false;
        }
        // lstat does not follow links, so a symbolic link to a directory is refused here too. An
        // existing directory counts as success, with its mode and group left as they are.
        if (!S_ISDIR(st.st_mode)) {
            SetLastError(kErrorAccessDenied, "lstat", path);
            return false;
        }
        return true;
    }
    // Opened up on its descriptor, never by its path: the folder above may let others swap
    // something in for it; what is opened must still be the folder this process made.
    const Handle folder =
        posix::Adopt(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.IsOpen()) {
        posix::RecordErrno("open", path);
        return false;
    }
    struct stat st;
    if (::fstat(posix::Descriptor(folder), &st) != 0) {
        posix::RecordErrno("fstat", path);
        return false;
    }
    // O_NOFOLLOW rules out a link but not another user's directory moved to this path; that one
    // has a different owner.
    if (st.st_uid != ::geteuid()) {
        SetLastError(kErrorAccessDenied, "fstat", path);
        return false;
    }
    // The group changes while the mode is still 0700, so the group bits below are not opened to
    // the earlier group first. The -1 keeps the owner, and a refused change does not fail the
    // call.
    if (group) {
        [[maybe_unused]] const int ignored =
            ::fchown(posix::Descriptor(folder), static_cast<uid_t>(-1), static_cast<gid_t>(*group));
    }
    if (::fchmod(posix::Descriptor(folder), static_cast<mode_t>(permissions & 07777)) != 0) {
        posix::RecordErrno("fchmod", path);
        return false;
    }
    *created = true;
    return true;
}

std::uint32_t CurrentUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace platform
