/*
 * Lets a root test process share a folder with one group and lets its children drop to accounts of
 * that group.
 */
#include "support/Accounts.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kztest {

bool CanSwitchAccounts(std::string& reason) {
    if (::geteuid() == 0)
        return true;
    reason = "acting as two other local accounts needs root (CI runs as root)";
    return false;
}

bool ShareWithGroup(const std::filesystem::path& root) {
    return ::chown(root.c_str(), 0, kSharedGroup) == 0 && ::chmod(root.c_str(), 0770) == 0;
}

bool BecomeAccount(uid_t uid, mode_t umask_value) {
    const gid_t groups[] = {kSharedGroup};
    // Groups go first: once setresuid has given up root, the process may no longer change them.
    if (::setgroups(1, groups) != 0 || ::setresgid(kSharedGroup, kSharedGroup, kSharedGroup) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        return false;
    }
    ::umask(umask_value);
    return true;
}

}  // namespace kztest
