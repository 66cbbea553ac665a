// Process-wide singletons of namespace KzQivUtils: created by the first Instance() call, destroyed
// when the process ends (or when the module that holds them is unloaded).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/sync.h"

namespace KzQivUtils {

template <typename T>
class CSingleton {
  public:
    // Safe for concurrent first calls: the caller that moves the state word from 0 to 1 constructs
    // the object and publishes its address; the others yield until the word leaves 1.
    static T* Instance() {
        std::uintptr_t state = platform::InterlockedLoad(&state_);
        if (state != kNotCreated && state != kCreating)
            return reinterpret_cast<T*>(state);
        if (platform::InterlockedCompareExchange(&state_, kCreating, kNotCreated) == kNotCreated) {
            T* object = new T();
            std::atexit(&Destroy);
            platform::InterlockedExchange(&state_, reinterpret_cast<std::uintptr_t>(object));
        } else {
            while (platform::InterlockedLoad(&state_) == kCreating)
                platform::YieldProcessor();
        }
        return reinterpret_cast<T*>(platform::InterlockedLoad(&state_));
    }

  private:
    static constexpr std::uintptr_t kNotCreated = 0;
    static constexpr std::uintptr_t kCreating = 1;

    static void Destroy() {
        delete reinterpret_cast<T*>(platform::InterlockedExchange(&state_, kNotCreated));
    }

    // 0 not created, 1 being created, otherwise the object's address.
    inline static std::uintptr_t state_ = kNotCreated;
};

}  // namespace KzQivUtils
