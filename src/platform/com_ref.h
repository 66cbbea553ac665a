// Helpers for COM-style objects: an owning interface reference, and the QueryInterface of an
// object that implements one interface.
#pragma once

#include <utility>

#include "platform/com.h"

namespace platform {

// IUnknown's identifier and the interface's own yield the object itself with a reference added;
// anything else E_NOINTERFACE with a null object.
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
