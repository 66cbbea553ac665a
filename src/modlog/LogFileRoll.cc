#include "modlog/LogFileRoll.h"

#include <string_view>

namespace modlog {
namespace {

constexpr std::string_view kByteOrderMark = "\xFF\xFE";
constexpr std::uint64_t kOffsetAfterBom = 2;
// Nobody holds the lock for more than a rename and an open; a holder that is stopped (a
// debugger) is waited for this long before the log goes on without it.
constexpr std::uint32_t kLockWaitMs = 1000;

constexpr unsigned kShareAll =
    platform::kShareRead | platform::kShareWrite | platform::kShareDelete;

}  // namespace

SharedFile OpenLogFile(const std::wstring& path) {
    platform::File file = platform::File::Open(
        path, platform::FileAccess::kReadWrite, kShareAll, platform::FileDisposition::kOpenAlways,
        platform::kFileAppend | platform::kFileRegularOnly | platform::kFileExactMode);
    if (!file.IsOpen())
        return nullptr;
    if (file.Size() == std::uint64_t{0}) {
        // Still empty once the lock is held: no other process has written the mark. A holder
        // that does not let go in time is not waited for.
        const bool locked = file.Lock(kLockWaitMs);
        if (file.Size() == std::uint64_t{0})
            file.Write(kByteOrderMark.data(), kByteOrderMark.size());
        if (locked)
            file.Unlock();
    }
    return std::make_shared<platform::File>(std::move(file));
}

std::wstring BackupPath(const std::wstring& path) {
    const std::size_t dot = path.rfind(L'.');
    std::wstring backup = path;
    backup.insert(dot == std::wstring::npos ? backup.size() : dot, L"_backup");
    return backup;
}

RollOutcome RollOrFollow(const SharedFile& current, const std::wstring& path,
                         std::uint64_t sizeLimit) {
    RollOutcome outcome;
    if (!current->Lock(kLockWaitMs)) {
        outcome.kind = RollOutcome::kLockBusy;
        return outcome;
    }
    const std::optional<platform::FileInfo> held = current->Info();
    const std::optional<platform::FileInfo> named = platform::PathInfo(path);
    if (held && (!named || !platform::IsSameFile(*held, *named))) {
        // Rolled by another process (or removed): the file at the path is the log now.
        current->Unlock();
        outcome.kind = RollOutcome::kReplaced;
        outcome.file = OpenLogFile(path);
        return outcome;
    }
    if (!held || held->size <= sizeLimit) {
        current->Unlock();
        return outcome;
    }
    outcome.kind = RollOutcome::kReplaced;
    if (platform::MoveFileReplaceDeferred(path, BackupPath(path), &outcome.replacedBackup)) {
        outcome.file = OpenLogFile(path);
    } else {
        // The log starts again empty in the same file.
        current->SetSize(kOffsetAfterBom);
        outcome.file = current;
    }
    current->Unlock();
    return outcome;
}

}  // namespace modlog
