// What the library's reference-counted objects share: a thread-safe count, and QueryInterface
// for objects that answer IUnknown's identifier only (the pipe and manager interfaces have no
// identifiers of their own).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com.h"

namespace kzipc {

class ReferenceCount {
  public:
    explicit ReferenceCount(std::uint32_t initial) : count_(initial) {}
    std::uint32_t Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The count left; the caller frees its object at 0.
    std::uint32_t Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  private:
    std::atomic<std::uint32_t> count_;
};

inline platform::HRESULT QueryUnknownOnly(platform::IUnknown* self, const platform::GUID& iid,
                                          void** object) {
    if (object == nullptr)
        return E_POINTER;
    if (iid == platform::IID_IUnknown) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

}  // namespace kzipc
