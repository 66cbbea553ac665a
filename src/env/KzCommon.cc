#include "env/KzCommon.h"

#include <cstdint>
#include <cwchar>
#include <string_view>

#include "env/InstallLocation.h"
#include "interfaces/KzCommonInterfaces.h"
#include "logex/ShareLogClient.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

// The registry read offers a buffer of this many bytes of UTF-16 text, terminator included.
constexpr std::size_t kInstallDirReadBytes = 512;

constexpr std::wstring_view kConsumerProcessNames[] = {L"PellionMgr.exe", L"PellionTray.exe",
                                                       L"PellionRTP.exe"};
constexpr std::size_t kMaxProcessIds = 1000;

// Engine level INFO of the shared log.
constexpr int kLoaderLogLevel = 4;

// 0 not loaded, 1 being loaded, otherwise the module handle.
constexpr std::uintptr_t kNotLoaded = 0;
constexpr std::uintptr_t kLoading = 1;
// One word carries both the state and the handle, which relies on no real handle being 0 or 1. A
// failed load stores null, which equals kNotLoaded and so allows another attempt.
std::uintptr_t g_commonModuleState = kNotLoaded;

// The loader's lines go to the shared log client at engine level 4, with source "KzCommon" and
// function "GetFunc", when the client accepts that level.
constexpr const wchar_t* kLogSource = L"KzCommon";
constexpr const wchar_t* kLogFunction = L"GetFunc";

bool HoldsCommonModule(const std::wstring& folder) {
    return !folder.empty() && platform::FileExists(platform::JoinPath(folder, kCommonModuleName));
}

bool FindInExecutableFolder(std::wstring& folder) {
    std::wstring candidate = platform::DirName(platform::HostExecutablePath());
    if (!HoldsCommonModule(candidate))
        return false;
    folder = candidate;
    return true;
}

// This module's own folder, then each folder above it, the root included.
bool FindAboveThisModule(std::wstring& folder) {
    // The function's own address identifies the module that contains this code, which need not be
    // the host executable.
    std::wstring path = platform::ModulePathOf(reinterpret_cast<const void*>(&FindAboveThisModule));
    for (auto cut = path.find_last_of(platform::kPathSeparator); cut != std::wstring::npos;
         cut = path.find_last_of(platform::kPathSeparator)) {
        // Each pass cuts off the last component, so the path shrinks until no separator is left.
        // With '/' as the separator, "/opt/kz/a.so" gives "/opt/kz", "/opt" and then an empty
        // path, which stands for the root.
        path.resize(cut);
        std::wstring candidate = path.empty() ? std::wstring(1, platform::kPathSeparator) : path;
        if (HoldsCommonModule(candidate)) {
            folder = candidate;
            return true;
        }
    }
    return false;
}

// Read without the install-folder cache, in the 32-bit view under WOW64.
bool FindInRegisteredInstallDir(std::wstring& folder) {
    platform::RegistryView view;
    view.use32BitView = platform::IsWow64Process();
    auto text = platform::ReadRegistryString(platform::RegistryRoot::kLocalMachine, kInstallDirKey,
                                             kInstallDirValue, view);
    if (!text)
        return false;
    text->resize(std::wcslen(text->c_str()));
    if ((platform::WideToUtf16(*text).size() + 1) * sizeof(char16_t) > kInstallDirReadBytes)
        return false;
    if (!HoldsCommonModule(*text))
        return false;
    folder = *text;
    return true;
}

bool IsConsumerProcessName(const std::wstring& name) {
    for (std::wstring_view candidate : kConsumerProcessNames) {
        if (platform::EqualsIgnoreCase(name, candidate))
            return true;
    }
    return false;
}

void* LookUp(std::uintptr_t state, const char* name) {
    if (state == kNotLoaded || state == kLoading)
        return nullptr;
    // A lookup by name in a loaded module does not fault here (dlsym on a valid handle); the
    // Win32 build guards it and counts a fault as not found.
    return platform::GetModuleExport(reinterpret_cast<platform::ModuleHandle>(state), name);
}

}  // namespace

// Takes the folder of the first listed process with a matching name, skipping processes whose
// image path cannot be read. Unlike the other searches it does not check that the module is in
// that folder, and the folder it returns ends in a separator.
bool FindConsumerProductDir(std::wstring& folder) {
    auto ids = platform::ListProcessIds(kMaxProcessIds);
    if (!ids || ids->empty())
        return false;
    for (std::uint32_t id : *ids) {
        auto image = platform::ProcessImagePath(id);
        if (!image)
            continue;
        if (IsConsumerProcessName(platform::BaseName(*image))) {
            folder = platform::DirName(*image) + platform::kPathSeparator;
            return true;
        }
    }
    return false;
}

// The order is the priority: the first search to succeed ends the chain, and a search that fails
// leaves folder untouched for the next.
bool FindCommonModuleDir(std::wstring& folder) {
    return FindInExecutableFolder(folder) || FindAboveThisModule(folder) ||
           FindInRegisteredInstallDir(folder) || FindConsumerProductDir(folder);
}

std::wstring CommonModulePath() {
    std::wstring folder;
    // Without a folder the bare file name is returned, which leaves finding the module to the
    // system's library search.
    if (!FindCommonModuleDir(folder))
        return kCommonModuleName;
    return platform::JoinPath(folder, kCommonModuleName);
}

void* GetFunc(const char* name) {
    std::uintptr_t state = platform::AtomicLoad(&g_commonModuleState);
    if (state == kNotLoaded || state == kLoading) {
        if (platform::AtomicCompareExchange(&g_commonModuleState, kLoading, kNotLoaded) ==
            kNotLoaded) {
            std::wstring path;
            platform::ModuleHandle module = nullptr;
            try {
                path = CommonModulePath();
                module = platform::LoadModule(path);
            } catch (...) {
                // A search that ran out of memory leaves the load to the next call instead of
                // keeping every later caller waiting.
                platform::AtomicExchange(&g_commonModuleState, kNotLoaded);
                throw;
            }
            platform::AtomicExchange(&g_commonModuleState,
                                     reinterpret_cast<std::uintptr_t>(module));
            if (module == nullptr) {
                CShareLogClient* log = GetShareLogClient();
                if (log->IsNeedDispose(kLoaderLogLevel)) {
                    log->WriteW(nullptr, kLoaderLogLevel, 0, kLogSource, __LINE__, kLogFunction,
                                L"Load KzCommon.dll failed, path=%s", path.c_str());
                }
            }
        } else {
            while (platform::AtomicLoad(&g_commonModuleState) == kLoading)
                platform::YieldThread();
        }
        state = platform::AtomicLoad(&g_commonModuleState);
    }
    void* address = LookUp(state, name);
    if (address == nullptr) {
        CShareLogClient* log = GetShareLogClient();
        if (log->IsNeedDispose(kLoaderLogLevel)) {
            log->WriteA(nullptr, kLoaderLogLevel, 0, kLogSource, __LINE__, kLogFunction,
                        "Get function \"%s\" address failed.", name ? name : "");
        }
    }
    return address;
}

void* GetFuncCached(std::atomic<void*>& cache, const char* name) {
    void* address = cache.load();
    if (address == nullptr) {
        address = GetFunc(name);
        // A miss is not stored, so an export that is unavailable now is looked up again next time.
        // Threads that race on an empty cache each do the lookup and store what they found,
        // without needing a lock.
        if (address != nullptr)
            cache.store(address);
    }
    return address;
}
