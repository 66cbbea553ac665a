// The SPA SDK loaded by path into the test process, with typed export lookup, and its journal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/text.h"

namespace kztest {

// Loads a shared library for as long as the object lives and turns its exports into typed function
// pointers, which must not be used once the object is gone. Callers build a path with one of the
// helpers, construct the module, then fetch exports by name. The journal reader works separately
// from the file under the temporary directory.
class SdkModule {
  public:
    explicit SdkModule(const std::string& path)
        : handle_(platform::LoadModule(platform::Utf8ToWide(path))) {}
    ~SdkModule() {
        if (handle_ != nullptr)
            platform::UnloadModule(handle_);
    }
    SdkModule(const SdkModule&) = delete;
    SdkModule& operator=(const SdkModule&) = delete;

    bool IsLoaded() const { return handle_ != nullptr; }
    void* Find(const char* name) const { return platform::GetModuleExport(handle_, name); }
    template <typename Fn>
    Fn Get(const char* name) const {
        void* address = Find(name);
        // A missing export fails the test but does not stop it, so the caller still receives a
        // null pointer.
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<Fn>(address);
    }

  private:
    platform::ModuleHandle handle_;
};

inline std::string FullSdkPath() {
    return std::string(KZ_KNOCKCORE_DIR) + "/knockcore.dll";
}
inline std::string VariantSdkPath(const std::string& missing_export) {
    return std::string(KZ_KNOCKCORE_VARIANTS_DIR) + "/no_" + missing_export + "/knockcore.dll";
}

// The lines of the SDK's journal in the current machine root.
inline std::vector<std::string> JournalLines() {
    std::vector<std::string> lines;
    auto text =
        platform::ReadWholeFile(platform::JoinPath(platform::TempDir(), L"peers/knockcore.log"));
    if (!text)
        return lines;
    std::size_t start = 0;
    // Only text ended by a line break counts: "a\nb" yields just "a".
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text->substr(start, end - start));
    }
    return lines;
}

}  // namespace kztest
