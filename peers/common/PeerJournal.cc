/*
 * Appends single lines to a log file below the temporary folder, opening it anew for each call;
 * callers filter outside text through JournalSafe first, since the append writes its line
 * unchanged.
 */
#include "PeerJournal.h"

#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/machine.h"

namespace kzpeer {
namespace {

constexpr const wchar_t* kJournalFolder = L"peers";

}  // namespace

void AppendJournalLine(std::wstring_view fileName, std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::wstring folder = platform::JoinPath(platform::TempDir(), kJournalFolder);
    if (!platform::DirectoryExists(folder) && !platform::MakeDirectories(folder))
        return;
    // The temporary folder is shared: a link planted at the journal's name is not followed.
    platform::File file = platform::File::Open(
        platform::JoinPath(folder, fileName), platform::FileAccess::kWrite,
        platform::kShareRead | platform::kShareWrite, platform::FileDisposition::kOpenAlways,
        platform::kFileAppend | platform::kFileRegularOnly);
    if (!file.IsOpen())
        return;
    // Text and newline leave in one Write call, so that a line from another process does not land
    // between them.
    std::string text(line);
    text += '\n';
    file.Write(text.data(), text.size());
}

std::string JournalSafe(std::string_view text, std::size_t maxLength) {
    std::string safe;
    for (char c : text.substr(0, maxLength)) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        safe += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
    if (text.size() > maxLength)
        safe += "...";
    return safe;
}

}  // namespace kzpeer
