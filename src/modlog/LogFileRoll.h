// The log file that the processes of one host and module share, and its roll to the backup.
// The processes agree through the lock of the log file itself (platform::File::Lock, which goes
// with its holder's death): the byte-order mark of an empty file, and whether to roll, are
// decided under it, from the file that the path names now rather than the one that a
// descriptor still holds. A process whose file was renamed away finds it past the limit (that
// is why it was rolled), looks, and follows the path to the new file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace modlog {

// Shared by the writers and a flush that is running, so that neither a roll nor a flush closes
// a file that the other uses.
using SharedFile = std::shared_ptr<platform::File>;

// Opens the log file at path for appending, creating it when missing; refuses a link or anything
// that is not a regular file (no file then). Of the processes that find the file empty, the
// first to hold its lock writes the byte-order mark FF FE. Writes go to the end wherever the
// position stands; the caller seeks to the end for the size.
SharedFile OpenLogFile(const std::wstring& path);

// "...\Host.exe-kzspa.dll.log" -> "...\Host.exe-kzspa.dll_backup.log".
std::wstring BackupPath(const std::wstring& path);

struct RollOutcome {
    enum Kind {
        kKept,      // nothing to do: the file is the log and within the limit
        kReplaced,  // records go to file from now on (no file when its open failed)
        kLockBusy,  // another process held the lock for longer than anyone rolls
    };
    Kind kind = kKept;
    SharedFile file;
    // The backup that the roll replaced, open so that replacing it freed nothing while the lock
    // was held; the caller closes it outside every lock.
    platform::File replacedBackup;
};

// For a log whose current file has passed sizeLimit. Under the lock of current: when path names
// another file now, that one is opened; when it names current and current is past the limit,
// current is moved to the backup, replacing it, and a new file is opened at path; when the move
// fails, current stays the log, cut back to its byte-order mark.
RollOutcome RollOrFollow(const SharedFile& current, const std::wstring& path,
                         std::uint64_t sizeLimit);

}  // namespace modlog
