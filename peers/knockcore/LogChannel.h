// One of the SDK's two log outputs (system log, business log): the callback and mode handed to
// its setter. Lines go to the callback only while the mode is not 0 (the plug-in passes 2 while
// knock logs are collected, 0 otherwise).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "interfaces/SpaSdk.h"

namespace knockcore {

class LogChannel {
  public:
    // On return no other thread runs the previous callback any more, so the caller may let it
    // go. Called from inside this channel's own callback, it does not wait for itself.
    void Set(SpaLogCallback callback, std::int32_t mode);

    // Calls the callback with the mode as first argument; nothing when unset or mode 0.
    void Emit(const std::string& line);

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    SpaLogCallback callback_ = nullptr;
    std::int32_t mode_ = 0;
    int callsRunning_ = 0;
};

}  // namespace knockcore
