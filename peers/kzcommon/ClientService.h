// The client service's side of the common configuration: what it writes when a user logs in to
// the client or out of it, and the plain, server and modify entries of any key. Used by the
// kzcommoncfg tool, the tests and the demo; every call opens the shared database on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ConfigStore.h"

namespace kzcommon {

// Entry names: the plain key, the key with "_Server__" and the key with "_Modify__".
enum class Entry { kPlain, kServer, kModify };
std::string EntryName(std::string_view key, Entry entry);

bool WriteEntry(std::string_view key, Entry entry, std::string_view bytes,
                SizeReport report = SizeReport::kExact);
std::optional<std::string> ReadEntry(std::string_view key, Entry entry);
// True when the entry was there.
bool RemoveEntry(std::string_view key, Entry entry);
// The modify flag as 4 little-endian bytes.
bool WriteModifyFlag(std::string_view key, std::uint32_t flag);

// A login sets "UserAuth" and "UserUid" on this machine, marks them as changed here, and drops
// what the server delivered earlier.
bool LogIn(std::string_view ticket, std::string_view uid);
// A logout leaves both empty in the same way: nobody is logged in.
bool LogOut();

}  // namespace kzcommon
