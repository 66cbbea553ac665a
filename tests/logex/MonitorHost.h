// A stand-in for the engine's front as the log monitor sees it: it owns a control block owner
// and a session accessor, and records the completion notices and the engine's own lines.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "logex/KzLogCtrl.h"
#include "logex/KzLogMonitorHost.h"
#include "logex/ShareLogFile.h"
#include "platform/format.h"

namespace kztest {

// Holds the arguments of one NotifyFileDone call. The members stand in the order of its
// parameters, because the notice is filled by position.
struct FileDoneNotice {
    std::uint32_t kind;
    std::wstring path;
    std::uint32_t statementKey;
    std::uint32_t parameter;
    std::uint32_t match;
};

class MonitorHost final : public KZLOGEX::IKzLogMonitorHost {
  public:
    MonitorHost(const std::wstring& logger, const std::wstring& dir) {
        ctrl_.Init(logger, dir);
        session_.Init(logger);
        session_.TryCreate();
    }

    KZLOGEX::CKzLogCtrl& LogCtrl() override { return ctrl_; }
    KZLOGEX::CShareLogFile& LogSession() override { return session_; }
    void NotifyFileDone(std::uint32_t kind, const wchar_t* path, std::uint32_t statementKey,
                        std::uint32_t parameter, std::uint32_t match) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The path is copied into the notice, so the caller's buffer need not outlive the call. It
        // must not be null.
        notices_.push_back({kind, path, statementKey, parameter, match});
    }
    void LogInternal(const wchar_t* source, const wchar_t* format, ...) override {
        va_list args;
        va_start(args, format);
        // Formatting is finished before the lock is taken, so the mutex covers only the append. A
        // format that yields no text is still recorded, as "<bad format>".
        std::optional<std::wstring> text = platform::FormatWideV(format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::wstring(source) + L": " + text.value_or(L"<bad format>"));
    }

    std::vector<FileDoneNotice> Notices() const {
        // Hands back a copy made under the lock, so a test can go through it while further notices
        // arrive.
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    std::vector<std::wstring> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    KZLOGEX::CKzLogCtrl ctrl_;
    KZLOGEX::CShareLogFile session_;
    // Guards both vectors; mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<FileDoneNotice> notices_;
    std::vector<std::wstring> lines_;
};

}  // namespace kztest
