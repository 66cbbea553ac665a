/*
 * Joins a directory and a file name into one path, falling back to the folder of the host
 * executable, and refuses a result too long for the platform's path limit.
 */
#include "logex/LoggerPath.h"

#include "platform/machine.h"
#include "platform/module.h"

namespace KZLOGEX {

std::optional<std::wstring> MakeLoggerPath(std::wstring_view dir, std::wstring_view file_name) {
    constexpr std::size_t kMax = platform::kMaxPath;
    if (file_name.empty() || file_name.size() >= kMax)
        return std::nullopt;
    std::wstring path;
    if (!dir.empty()) {
        // The 1 is the separator, counted even when dir already ends with one. With a limit of
        // 260, a directory of 250 characters takes a name of 8 but not of 9, since 250 + 9 + 1
        // reaches 260.
        if (dir.size() + file_name.size() + 1 >= kMax)
            return std::nullopt;
        path = dir;
        if (!platform::IsPathSeparator(path.back()))
            path += platform::kPathSeparator;
    } else {
        path = platform::HostExecutablePath();
        std::size_t last = path.rfind(platform::kPathSeparator);
        if (last == std::wstring::npos)
            return std::nullopt;
        path.resize(last + 1);
        if (path.size() + file_name.size() >= kMax)
            return std::nullopt;
    }
    path += file_name;
    return path;
}

}  // namespace KZLOGEX
