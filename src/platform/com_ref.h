// Helpers for COM-style objects: the reference count behind AddRef and Release, the
// QueryInterface of an object that implements one interface, and an owning interface reference.
#pragma once

#include <atomic>
#include <utility>

#include "platform/com.h"

namespace platform {

// What the last Release does: destroy the object, or leave it to its owner (a process-wide
// object, or one that its creator owns and whose count is only kept for the callers' balance).
enum class LastRelease { kDestroys, kKeeps };

// AddRef and Release of Interface over one thread-safe count, for the class Object that derives
// from it. Both return the count after the change. With kDestroys the last Release deletes the
// Object (which then befriends this base when its destructor is private).
template <typename Object, typename Interface, LastRelease kLastRelease = LastRelease::kDestroys>
class RefCounted : public Interface {
  public:
    RefCount KZ_STDCALL AddRef() override {
        return count_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    RefCount KZ_STDCALL Release() override {
        const RefCount left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if constexpr (kLastRelease == LastRelease::kDestroys) {
            if (left == 0) {
                delete static_cast<Object*>(this);
            }
        }
        return left;
    }

  protected:
    explicit RefCounted(RefCount initial = 0) : count_(initial) {}
    ~RefCounted() = default;

  private:
    std::atomic<RefCount> count_;
};

// IUnknown's identifier and the interface's own yield the object itself with a reference added;
// anything else E_NOINTERFACE with a null object. An interface without an identifier of its own
// passes IID_IUnknown as own.
template <typename Interface>
HRESULT QueryInterfaceOf(Interface* self, const GUID& own, const GUID& iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == own) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// An owning reference to a COM-style interface: releases what it holds when it is reset or
// destroyed, so that a holder's members give their references back in declaration order.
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
