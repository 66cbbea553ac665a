// The client's store library "VtBasepstore.dll": its export QivPstoreInst and the interface of
// the store instance it hands out. The store keeps small named byte values, shared by every
// process of the client.
#pragma once

#include <cstdint>

inline constexpr const char* kQivPstoreInstExport = "QivPstoreInst";

// Plain C++ virtual functions: the compiler's member-function calling convention.
class IQivPstore {
  public:
    // Stores or replaces a value; 0 on success. Names are 1 to 64 characters of letters, digits,
    // '_', '-' and '.', not beginning with '.'.
    virtual std::int32_t Put(const char* name, const void* data, std::uint32_t size) = 0;
    // Copies the value when it fits the buffer and reports its size; 0 on success. A null buffer
    // with size 0 only reports the size. outSize may be null.
    virtual std::int32_t Get(const char* name, void* buffer, std::uint32_t size,
                             std::uint32_t* outSize) = 0;

  protected:
    ~IQivPstore() = default;
};

// Stores the store library's instance (an IQivPstore, which callers never release) in
// *instance; 0 on success. C calling convention.
using PFN_QivPstoreInst = std::int32_t (*)(void** instance);
