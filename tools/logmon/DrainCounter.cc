/*
 * Follows the log files of one directory by keeping, per path, the offset up to which each was
 * read. The constructor sets these offsets to the current sizes; an Update lists the directory
 * again, forgets vanished files and reads what lies past the offsets into running totals of bytes
 * and lines. A file first seen by an Update starts at offset 0, so its whole content counts.
 */
#include "DrainCounter.h"

#include <string_view>
#include <utility>
#include <vector>

#include "logex/KzLogFileManager.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace kzlogmon {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::wstring_view kLogSuffix = L".log";

bool IsEngineLogFile(std::wstring_view name) {
    return name.starts_with(KZLOGEX::kEngineFilePrefix) && name.ends_with(kLogSuffix);
}

}  // namespace

DrainCounter::DrainCounter(std::wstring logDirectory) : directory_(std::move(logDirectory)) {
    for (const auto& [path, size] : ListFiles())
        files_[path].offset = size;
}

std::map<std::wstring, std::uint64_t> DrainCounter::ListFiles() const {
    std::map<std::wstring, std::uint64_t> found;
    const auto names = platform::ListDirectory(directory_);
    if (!names)
        return found;
    for (const std::wstring& name : *names) {
        if (!IsEngineLogFile(name))
            continue;
        const std::wstring path = platform::JoinPath(directory_, name);
        if (const auto size = platform::FileSize(path))
            found.emplace(path, *size);
    }
    return found;
}

void DrainCounter::Update() {
    const std::map<std::wstring, std::uint64_t> present = ListFiles();
    std::erase_if(files_, [&](const auto& entry) { return !present.contains(entry.first); });
    for (const auto& [path, size] : present) {
        Followed& followed = files_[path];
        if (size > followed.offset) {
            ReadAddition(path, followed, size);
            // Paths come in sorted order, so when several files grow in one update the last of
            // them is kept.
            growingFile_ = path;
        }
    }
}

void DrainCounter::ReadAddition(const std::wstring& path, Followed& followed, std::uint64_t size) {
    platform::File file = platform::File::Open(path, platform::FileAccess::kRead,
                                               platform::kShareRead | platform::kShareWrite,
                                               platform::FileDisposition::kOpenExisting);
    if (!file.IsOpen() ||
        !file.Seek(static_cast<std::int64_t>(followed.offset), platform::SeekFrom::kBegin)) {
        return;
    }
    std::vector<char> buffer(kReadChunkBytes);
    // A chunk may run past size if the file grows meanwhile; the offset moves along with it, so
    // the next Update does not count those bytes again.
    while (followed.offset < size) {
        const std::optional<std::size_t> read = file.Read(buffer.data(), buffer.size());
        if (!read || *read == 0)
            return;
        std::string_view bytes(buffer.data(), *read);
        if (followed.offset == 0 && bytes.starts_with(kByteOrderMark)) {
            bytes.remove_prefix(kByteOrderMark.size());
        }
        // The offset includes a byte-order mark, the total does not: a new 10-byte file with one
        // adds 10 here and 7 to bytes_.
        followed.offset += *read;
        bytes_ += bytes.size();
        for (char c : bytes) {
            // Only CR LF completes a line. The flag outlives the chunk and the call, so a CR read
            // now and its LF read at a later update still give one line.
            if (c == '\n' && followed.endsWithCr)
                ++lines_;
            followed.endsWithCr = c == '\r';
        }
    }
}

}  // namespace kzlogmon
