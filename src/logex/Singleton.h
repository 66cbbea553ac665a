// The engine's rule for process-wide singletons: one published word that is 0 before
// creation, 1 while one caller creates the instance, and the instance's address afterwards.
// The caller that moves it from 0 to 1 constructs the instance, registers its destruction at
// process exit and publishes it; the others yield until it is published. A construction that
// throws puts the word back to 0 and the exception goes to its caller.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace KzLogUtils {

template <typename T>
class CSingleton {
  public:
    static T* Instance() {
        for (;;) {
            std::uintptr_t word = published_.load(std::memory_order_acquire);
            if (word > kCreating)
                return reinterpret_cast<T*>(word);
            if (word == kNotCreated && published_.compare_exchange_strong(word, kCreating)) {
                T* instance = nullptr;
                try {
                    instance = new T();
                } catch (...) {
                    // A creation that failed leaves the next caller to try again instead of
                    // waiting for ever.
                    published_.store(kNotCreated, std::memory_order_release);
                    throw;
                }
                RegisterDestruction();
                published_.exchange(reinterpret_cast<std::uintptr_t>(instance));
                return instance;
            }
            platform::YieldThread();
        }
    }

  private:
    static constexpr std::uintptr_t kNotCreated = 0;
    static constexpr std::uintptr_t kCreating = 1;

    // A function-local static's destructor is registered with the module that holds it, so it
    // runs at process exit, or earlier when the module is unloaded; a plain atexit handler
    // could be left pointing into an unloaded module.
    static void RegisterDestruction() {
        struct Destroyer {
            ~Destroyer() { Destroy(); }
        };
        static Destroyer destroyer;
    }

    static void Destroy() {
        std::uintptr_t word = published_.exchange(kNotCreated);
        if (word > kCreating)
            delete reinterpret_cast<T*>(word);
    }

    static inline std::atomic<std::uintptr_t> published_{kNotCreated};
};

// A process-wide instance of T with T's own virtual operations: the singleton is a T, created by
// the rule above and destroyed with the module that holds it.
template <typename T>
class CSingletonEx : public T {
  public:
    static T* Instance() { return CSingleton<CSingletonEx<T>>::Instance(); }
};

}  // namespace KzLogUtils
