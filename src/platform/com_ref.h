// An owning reference to a COM-style interface: releases what it holds when it is reset or
// destroyed, so that a holder's members give their references back in declaration order.
#pragma once

#include <utility>

namespace platform {

template <typename Interface>
class ComRef {
  public:
    ComRef() = default;
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    Interface* Get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    Interface* operator->() const { return pointer_; }

    // Takes over a reference that the caller already owns.
    void Attach(Interface* pointer) {
        Reset();
        pointer_ = pointer;
    }
    // Clears the holder before the reference is released, so that a re-entrant call finds it
    // empty.
    void Reset() {
        if (Interface* old = std::exchange(pointer_, nullptr)) {
            old->Release();
        }
    }

  private:
    Interface* pointer_ = nullptr;
};

}  // namespace platform
