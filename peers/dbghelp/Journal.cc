/*
 * Appends a line to one fixed log file in the temporary folder, creating folder and file when they
 * are absent; failures stay silent, so a caller is not told of a lost line.
 */
#include "Journal.h"

#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/machine.h"

namespace dbghelp {
namespace {

constexpr const wchar_t* kJournalDir = L"peers";
constexpr const wchar_t* kJournalName = L"dbghelp.log";

}  // namespace

void JournalLine(std::string_view line) {
    static std::mutex mutex;
    const std::wstring dir = platform::JoinPath(platform::TempDir(), kJournalDir);
    std::string text(line);
    text += '\n';
    // Path and text are ready by now, so threads wait for each other only during the file work.
    std::lock_guard lock(mutex);
    if (!platform::DirectoryExists(dir))
        platform::MakeDirectories(dir);
    platform::File journal =
        platform::File::Open(platform::JoinPath(dir, kJournalName), platform::FileAccess::kWrite,
                             platform::kShareRead | platform::kShareWrite,
                             platform::FileDisposition::kOpenAlways, platform::kFileAppend);
    if (journal.IsOpen())
        journal.Write(text.data(), text.size());
}

}  // namespace dbghelp
