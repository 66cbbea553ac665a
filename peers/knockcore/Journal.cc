#include "Journal.h"

#include <mutex>
#include <string>

#include "KnockSettings.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace knockcore {

void AppendJournalLine(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::wstring folder = platform::JoinPath(platform::TempDir(), kJournalFolder);
    if (!platform::DirectoryExists(folder) && !platform::MakeDirectories(folder))
        return;
    platform::File file = platform::File::Open(
        platform::JoinPath(folder, kJournalFileName), platform::FileAccess::kWrite,
        platform::kShareRead | platform::kShareWrite, platform::FileDisposition::kOpenAlways);
    if (!file.IsOpen() || !file.Seek(0, platform::SeekFrom::kEnd))
        return;
    std::string text(line);
    text += '\n';
    file.Write(text.data(), text.size());
}

}  // namespace knockcore
