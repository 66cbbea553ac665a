#include "env/InstallLocation.h"

#include <cwchar>
#include <mutex>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// The registry's text must fit the cache's MAX_PATH buffer together with the separator that
// may be added and the terminator.
constexpr std::size_t kMaxInstallDirLength = platform::kMaxPath - 1;

struct InstallDirCache {
    std::mutex lock;
    bool filled = false;
    std::wstring text;
};

InstallDirCache& Cache() {
    static InstallDirCache cache;
    return cache;
}

}  // namespace

std::wstring GetInstallDir() {
    InstallDirCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.filled) {
        return cache.text;
    }
    std::optional<std::wstring> value = platform::ReadRegistryString(
        platform::RegistryRoot::kLocalMachine, kInstallDirKey, kInstallDirValue);
    if (!value) {
        return {};
    }
    // The value's text ends at its first NUL, as when it is read into the cache's buffer.
    std::wstring folder = std::move(*value);
    folder.resize(std::wcslen(folder.c_str()));
    if (folder.empty()) {
        return {};
    }
    if (folder.back() != platform::kPathSeparator) {
        folder.push_back(platform::kPathSeparator);
    }
    // MAX_PATH counts UTF-16 units: a character beyond the BMP takes two.
    if (platform::WideToUtf16(folder).size() > kMaxInstallDirLength) {
        return {};
    }
    cache.text = std::move(folder);
    cache.filled = true;
    return cache.text;
}

std::wstring GetModulePath(std::wstring_view relativePath) {
    return GetInstallDir() + platform::NativePath(relativePath);
}
