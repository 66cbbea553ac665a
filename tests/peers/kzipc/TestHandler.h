// A request handler for tests: counts its calls, remembers the threads and arguments, answers
// with a function of the argument, and can be made to wait inside a call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "interfaces/KzIpcInterfaces.h"

namespace kztest {

class TestHandler final : public IKzIpcRequestHandle {
  public:
    explicit TestHandler(std::function<std::uint32_t(std::uint32_t)> answer)
        : answer_(std::move(answer)) {}
    ~TestHandler() = default;

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override {
        if (iid == platform::IID_IUnknown || iid == IID_IKzIpcRequestHandle) {
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    platform::RefCount KZ_STDCALL AddRef() override {
        NoteUse();
        return ++references_;
    }
    platform::RefCount KZ_STDCALL Release() override {
        if (slow_release_ && CalledOnThisThread()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widens a lifetime race
        }
        NoteUse();
        return --references_;
    }

    std::uint32_t KZ_STDCALL HandleRequest(std::uint32_t argument) override {
        NoteUse();
        std::unique_lock lock(mutex_);
        arguments_.push_back(argument);
        threads_.push_back(std::this_thread::get_id());
        ++running_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
        --running_;
        std::uint32_t result = answer_(argument);
        changed_.notify_all();
        return result;
    }

    // While held, calls wait inside HandleRequest until Let() is called.
    void Hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void Let() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        changed_.notify_all();
    }
    bool WaitUntilRunning() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ > 0; });
    }
    bool WaitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return arguments_.size() >= count; });
    }
    std::size_t Calls() const {
        std::lock_guard lock(mutex_);
        return arguments_.size();
    }
    std::vector<std::uint32_t> Arguments() const {
        std::lock_guard lock(mutex_);
        return arguments_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    int References() const { return references_; }

    // Releases on a thread that has run the handler take a little longer.
    void SlowDownReleases() { slow_release_ = true; }
    // From now on the handler counts as destroyed: any use of it is a fault of the library.
    void Retire() { retired_ = true; }
    int UsesAfterRetirement() const { return uses_after_retirement_; }

  private:
    bool CalledOnThisThread() const {
        std::lock_guard lock(mutex_);
        for (auto id : threads_) {
            if (id == std::this_thread::get_id())
                return true;
        }
        return false;
    }
    void NoteUse() {
        if (retired_)
            ++uses_after_retirement_;
    }

    const std::function<std::uint32_t(std::uint32_t)> answer_;
    std::atomic<int> references_{0};
    std::atomic<bool> retired_{false};
    std::atomic<bool> slow_release_{false};
    std::atomic<int> uses_after_retirement_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> arguments_;
    std::vector<std::thread::id> threads_;
    int running_ = 0;
    bool hold_ = false;
};

}  // namespace kztest
