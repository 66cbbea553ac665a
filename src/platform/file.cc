// The whole-file helpers, built on the file facility's own calls; the same on every system.

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_common.h"
#include "platform/machine.h"

namespace platform {

namespace files {

std::wstring WithoutTrailingSteps(std::wstring path) {
    const auto separator = [](wchar_t c) { return c == L'/' || c == kPathSeparator; };
    for (;;) {
        if (path.size() > 1 && separator(path.back())) {
            path.pop_back();
        } else if (path.size() > 2 && path.back() == L'.' && separator(path[path.size() - 2])) {
            path.resize(path.size() - 2);
        } else {
            return path;
        }
    }
}

}  // namespace files

// Shared for deletion too, so that a reader never stands in the way of ReplaceWholeFile's rename
// where the system has sharing modes.
std::optional<std::string> ReadWholeFile(const std::wstring& path, unsigned flags) {
    File file = File::Open(path, FileAccess::kRead, kShareRead | kShareWrite | kShareDelete,
                           FileDisposition::kOpenExisting, flags & kFileRegularOnly);
    if (!file.IsOpen())
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = file.Read(buffer, sizeof buffer);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            return bytes;
        bytes.append(buffer, *n);
    }
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    File file = File::Open(path, FileAccess::kWrite, kShareRead, FileDisposition::kCreateAlways);
    return file.IsOpen() && file.Write(bytes.data(), bytes.size()).has_value();
}

namespace {

// A new draft for path, locked while it is being written when others' drafts are removed, so
// that a writer that is alive keeps its own.
File CreateDraft(const std::wstring& path, const std::wstring& prefix, unsigned flags,
                 std::wstring* draft) {
    const unsigned create_flags =
        flags & (kFileGroupShared | kFileGroupReadable | kFileWriteThrough);
    if (!(flags & kFileRemoveStaleDrafts))
        return File::CreateUnique(DirName(path), prefix, create_flags, draft);
    for (int attempt = 0; attempt < files::kUniqueNameAttempts; ++attempt) {
        File file = File::CreateUnique(DirName(path), prefix, create_flags, draft);
        if (!file.IsOpen())
            return File();
        // Another writer's removal may take the name between its creation and the lock.
        if (file.Lock(0)) {
            const std::optional<FileInfo> named = PathInfo(*draft);
            const std::optional<FileInfo> held = file.Info();
            if (named && held && IsSameFile(*named, *held)) {
                files::RemoveUnheldDrafts(DirName(path), prefix, *draft);
                return file;
            }
        }
        RemoveFile(*draft);
    }
    SetLastError(kErrorAccessDenied, "open", path);
    return File();
}

}  // namespace

bool ReplaceWholeFile(const std::wstring& path, std::string_view bytes, unsigned flags,
                      std::wstring_view draft_prefix, ReplaceStep* failed_step) {
    const std::wstring folder = DirName(path);
    const bool write_through = (flags & kFileWriteThrough) != 0;
    std::wstring draft;
    File file =
        CreateDraft(path, std::wstring(draft_prefix) + BaseName(path) + L".", flags, &draft);
    ReplaceStep step = ReplaceStep::kCreate;
    if (file.IsOpen()) {
        step = ReplaceStep::kWrite;
        // The draft stays open, and so held, until it has taken path's place.
        const bool written =
            file.Write(bytes.data(), bytes.size()) && (!write_through || file.Flush());
        if (written) {
            step = ReplaceStep::kMove;
            if (MoveFileReplace(draft, path)) {
                if (write_through)
                    FlushDirectory(folder);
                return true;
            }
        }
        KeepingLastError([&] { RemoveFile(draft); });
    }
    if (failed_step != nullptr)
        *failed_step = step;
    return false;
}

bool WriteNewPrivateFile(const std::wstring& path, std::string_view bytes) {
    File file = File::Open(path, FileAccess::kWrite, kShareNone, FileDisposition::kCreateNew,
                           kFilePrivate | kFileRegularOnly);
    if (!file.IsOpen())
        return false;
    if (file.Write(bytes.data(), bytes.size()) && file.Flush())
        return true;
    file.Close();
    KeepingLastError([&] { RemoveFile(path); });
    return false;
}

}  // namespace platform
