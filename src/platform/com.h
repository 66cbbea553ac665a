// COM-style binary conventions shared by the plug-in and the client's libraries: HRESULTs with
// their Win32 values, 16-byte GUIDs compared as bytes, and the IUnknown shape. On Windows they
// are the system's own; elsewhere this header gives them the same layout and the same names, so
// that callers write S_OK, E_FAIL and the other codes alike on every platform, with or without
// <windows.h> included before.
#pragma once

#include <cstdint>

#include "platform/abi.h"

#if defined(_WIN32)

#include "platform/windows_names.h"

#include <unknwn.h>

namespace platform {

using HRESULT = ::HRESULT;
using GUID = ::GUID;
using IUnknown = ::IUnknown;
using ::IID_IUnknown;
// What AddRef and Release return.
using RefCount = ::ULONG;

}  // namespace platform

#else

#include <cstring>

namespace platform {

using HRESULT = std::int32_t;
using RefCount = std::uint32_t;

// Win32 GUID layout: Data1 little-endian u32, Data2 and Data3 u16, Data4 eight bytes.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Slots 0 to 2 of every reference-counted interface.
class IUnknown {
  public:
    virtual HRESULT KZ_STDCALL QueryInterface(const GUID& iid, void** object) = 0;
    virtual RefCount KZ_STDCALL AddRef() = 0;
    virtual RefCount KZ_STDCALL Release() = 0;

  protected:
    ~IUnknown() = default;
};

}  // namespace platform

// The codes stand at global scope, where <winerror.h> defines them on Windows.
inline constexpr platform::HRESULT S_OK = 0;
inline constexpr platform::HRESULT S_FALSE = 1;
inline constexpr platform::HRESULT E_NOTIMPL = static_cast<platform::HRESULT>(0x80004001u);
inline constexpr platform::HRESULT E_NOINTERFACE = static_cast<platform::HRESULT>(0x80004002u);
inline constexpr platform::HRESULT E_POINTER = static_cast<platform::HRESULT>(0x80004003u);
inline constexpr platform::HRESULT E_FAIL = static_cast<platform::HRESULT>(0x80004005u);
inline constexpr platform::HRESULT E_ACCESSDENIED = static_cast<platform::HRESULT>(0x80070005u);
inline constexpr platform::HRESULT E_OUTOFMEMORY = static_cast<platform::HRESULT>(0x8007000Eu);
inline constexpr platform::HRESULT E_INVALIDARG = static_cast<platform::HRESULT>(0x80070057u);

#endif

static_assert(sizeof(platform::GUID) == 16);
static_assert(sizeof(platform::HRESULT) == 4);

namespace platform {

inline constexpr bool Succeeded(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool Failed(HRESULT hr) {
    return hr < 0;
}

}  // namespace platform
