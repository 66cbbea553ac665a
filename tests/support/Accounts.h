// Other local accounts for tests, without entries in the user database: a root test process
// shares its machine root with one group, and children take on accounts of that group before
// they act. Without root the tests that need them skip.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kztest {

// Two accounts of the group that the machine root is shared with.
inline constexpr gid_t kSharedGroup = 61000;
inline constexpr uid_t kFirstAccount = 61001;
inline constexpr uid_t kSecondAccount = 61002;

// Whether this process may act as other accounts; the reason when it may not.
bool CanSwitchAccounts(std::string& reason);
// Gives the machine root to kSharedGroup, readable, writable and searchable by the group.
bool ShareWithGroup(const std::filesystem::path& root);
// Makes the calling process (a child) the account uid in kSharedGroup only, with the umask
// given. False when it cannot.
bool BecomeAccount(uid_t uid, mode_t umask_value);

// What another account of the group does to shared places, step by step, in a child that runs
// as uid with umask 0: "mkdir PATH" (mode 0770), "write PATH TEXT" (creates or truncates, mode
// 0660), "rename FROM TO", "remove PATH", "symlink TARGET PATH", "chmod PATH OCTAL". Returns 0
// when every step succeeded, 10 + the index of the first step that failed, or
// kCouldNotBecomeAccount.
inline constexpr int kCouldNotBecomeAccount = 3;
int ActAsAccount(uid_t uid, const std::vector<std::string>& steps);

}  // namespace kztest
