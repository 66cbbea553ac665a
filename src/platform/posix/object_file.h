// The files behind named objects on POSIX. An object is one regular file in RunDir(), its name
// escaped into a safe file name (ObjectFileName) plus a suffix for its kind. Who holds an object is
// kept apart from the file, in the lock file RunDir()/objects.lock that every account of the
// machine root's group may open: each object has two bytes there, at offsets taken from a hash of
// its file name, its gate and its holder byte. Every handle and every view holds a shared
// open-file-description lock on the holder byte, which dies with its process.
//
// Creating or opening takes the gate exclusively (waiting at most kGateWaitMs for another process's
// step), then tries the holder byte exclusively: success means that nobody holds the object. A
// creator then removes whatever lies at the object's path (a stale file of any account, a planted
// link), creates the file anew, exclusively, with exactly the mode its security asks for, sizes it
// with its blocks allocated, lets the caller initialise it and downgrades to a shared holder lock,
// all before the gate opens. An opener of a held object refuses a link, anything but a regular
// file, and a file with a second name. Nothing is ever re-moded that this call did not create.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/handle.h"
#include "platform/object_security.h"

namespace platform::posix {

// How long a create or open waits for the gate that another process holds.
inline constexpr std::uint32_t kGateWaitMs = 200;

struct ObjectFile {
    Handle data;    // the object's file, open read-write
    Handle holder;  // the lock file, holding this handle's shared lock on the holder byte
    bool fresh = false;
    std::string path;  // for the context of errors
};

// Runs on a fresh object's file (open read-write, size bytes allocated) while the gate is held.
using ObjectFileInit = std::function<bool(int fd)>;

// Creates the object (may_create) or opens it. The last error is kErrorSuccess when this call
// made it, kErrorAlreadyExists when it joined its holders; on failure kErrorFileNotFound (nobody
// holds it), kErrorTimeout (the gate stayed taken), or the system's code with call and path.
std::optional<ObjectFile> OpenObjectFile(const std::wstring& name, const char* suffix,
                                         bool may_create, std::size_t size,
                                         const ObjectSecurity* security,
                                         const ObjectFileInit& init);

std::string ObjectFileName(const std::wstring& name);

// Makes RunDir() and the folders above it when missing: the run folder exactly owner and group
// (0770) whatever the umask, with the group of the folder above it where this account may give
// it. A folder that is there already is left as it is; a link or anything else there fails with
// kErrorAccessDenied. The named objects and the service's endpoints lie in it.
bool EnsureRunDir();

// A page of the lock file that every process maps: the wake board of multi-event waits on
// systems without futex_waitv (named_object_posix.cc). Null when it cannot be mapped.
std::uint32_t* LockFileBoard();
inline constexpr std::size_t kLockFileBoardWords = 2;

}  // namespace platform::posix
