#include "DemoRoot.h"

#include <system_error>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace kzdemo {
namespace {

constexpr const char* kMarkerText =
    "a machine root made by kzdemo; kzdemo empties it on each run\n";

std::string Reason(const std::error_code& error) {
    return error.message();
}

std::optional<std::string> WriteMarker(const fs::path& root) {
    if (!platform::WriteWholeFile(platform::Utf8ToWide((root / kRootMarker).string()), kMarkerText))
        return "cannot write its marker: " + platform::WideToUtf8(platform::DescribeLastError());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PrepareRoot(const fs::path& root) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(root, error);
    if (status.type() == fs::file_type::not_found) {
        if (!fs::create_directories(root, error))
            return "cannot create it: " + Reason(error);
        return WriteMarker(root);
    }
    if (error)
        return Reason(error);
    if (status.type() == fs::file_type::symlink)
        return "a link; give the folder itself";
    if (status.type() != fs::file_type::directory)
        return "not a folder";
    const fs::file_status marker = fs::symlink_status(root / kRootMarker, error);
    const bool marked = marker.type() == fs::file_type::regular;
    if (!marked) {
        if (!fs::is_empty(root, error) || error) {
            return error ? Reason(error)
                         : std::string("not empty and not made by kzdemo (no ") + kRootMarker +
                               " in it); nothing was deleted";
        }
        return WriteMarker(root);
    }
    // A root of an earlier run: what that run left goes, the marker stays. remove_all removes a
    // link found inside, never what it points to.
    for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
        if (entry.path().filename() == kRootMarker)
            continue;
        fs::remove_all(entry.path(), error);
        if (error)
            return "cannot empty it: " + entry.path().string() + ": " + Reason(error);
    }
    if (error)
        return "cannot list it: " + Reason(error);
    return std::nullopt;
}

}  // namespace kzdemo
