#include "support/Accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/TempMachineRoot.h"

namespace kztest {
namespace {

// One step of ActAsAccount at argv[at]; sets *used to the words it took. False when it failed.
bool RunStep(char** argv, int argc, int at, int* used) {
    const std::string_view op = argv[at];
    auto operand = [&](int n) { return at + n < argc ? argv[at + n] : nullptr; };
    const char* first = operand(1);
    const char* second = operand(2);
    *used = 2;
    if (first == nullptr)
        return false;
    if (op == "mkdir")
        return ::mkdir(first, 0770) == 0;
    if (op == "remove")
        return ::unlink(first) == 0;
    *used = 3;
    if (second == nullptr)
        return false;
    if (op == "write") {
        const int fd = ::open(first, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        const std::size_t length = std::strlen(second);
        const bool written = fd >= 0 && ::write(fd, second, length) == static_cast<ssize_t>(length);
        if (fd >= 0)
            ::close(fd);
        return written;
    }
    if (op == "rename")
        return ::rename(first, second) == 0;
    if (op == "symlink")
        return ::symlink(first, second) == 0;
    if (op == "chmod")
        return ::chmod(first, static_cast<mode_t>(std::stoul(second, nullptr, 8))) == 0;
    return false;
}

}  // namespace

KZ_TEST_CHILD(act_as_account) {
    if (argc < 1 || !BecomeAccount(static_cast<uid_t>(std::stoul(argv[0])), 0))
        return kCouldNotBecomeAccount;
    int index = 0;
    for (int at = 1; at < argc; ++index) {
        int used = 0;
        if (!RunStep(argv, argc, at, &used)) {
            std::perror(argv[at]);
            return 10 + index;
        }
        at += used;
    }
    return 0;
}

int ActAsAccount(uid_t uid, const std::vector<std::string>& steps) {
    std::vector<std::string> args = {std::to_string(uid)};
    args.insert(args.end(), steps.begin(), steps.end());
    return RunChild("act_as_account", args);
}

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
