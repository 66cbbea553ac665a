// Whether a file is its owner's alone, and making it so: for the files that hold secrets (the
// crypto tool's machine key, the common configuration's database). "Others" are, on POSIX, the
// file's group and every other account (its permission bits); on Windows every account but this
// one and the system's own that the file's DACL grants any access (a missing DACL grants
// everyone).
#pragma once

#include <optional>
#include <string>

namespace platform {

struct FilePrivacy {
    bool regular;       // a regular file itself: not a link, folder, pipe or device
    bool ownAccount;    // owned by this process's account
    bool othersMayUse;  // another account may read, write or run it
};

// Describes the path itself; a link is not followed. Empty, with the last error set
// (kErrorFileNotFound when nothing is there), when it cannot be described.
std::optional<FilePrivacy> DescribeFilePrivacy(const std::wstring& path);

// Takes every other account's access away from the regular file at path and keeps its owner's.
// Anything else there, a link included, fails with kErrorAccessDenied.
bool NarrowFileToOwner(const std::wstring& path);

}  // namespace platform
