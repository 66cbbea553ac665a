#include "StateFiles.h"

#include "ServerSettings.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace kzmgmt {

std::optional<std::string> ReadStateFile(const std::wstring& path, bool* failed) {
    *failed = false;
    if (!platform::PathInfo(path))
        return std::nullopt;
    std::optional<std::string> bytes = platform::ReadWholeFile(path, platform::kFileRegularOnly);
    if (!bytes) {
        *failed = true;
        return std::nullopt;
    }
    if (bytes->empty())
        return std::nullopt;
    return bytes;
}

bool WriteStateFile(const std::wstring& path, std::string_view bytes) {
    return platform::ReplaceWholeFile(path, bytes, platform::kFileWriteThrough, kDraftPrefix);
}

void RemoveLeftoverDrafts(const std::wstring& folder) {
    const std::optional<std::vector<std::wstring>> names = platform::ListDirectory(folder);
    if (!names)
        return;
    for (const std::wstring& name : *names) {
        if (name.rfind(kDraftPrefix, 0) == 0)
            platform::RemoveFile(platform::JoinPath(folder, name));
    }
}

}  // namespace kzmgmt
