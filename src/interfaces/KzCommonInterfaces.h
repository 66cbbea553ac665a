// The client's common library "KzCommon.dll" as the plug-in uses it: its three exports (C calling
// convention) and the interface of its common-configuration object.
#pragma once

#include <cstdint>

inline constexpr const wchar_t* kCommonModuleName = L"KzCommon.dll";

inline constexpr const char* kCreateCommonConfigExport = "KzCreateCommonConfig";
inline constexpr const char* kDestroyCommonConfigExport = "KzDestroyCommonConfig";
inline constexpr const char* kGetMidAExport = "KzGetMidA";

// Keys of the common configuration that the plug-in reads or writes.
inline constexpr const wchar_t* kUserAuthKey = L"UserAuth";
inline constexpr const wchar_t* kUserUidKey = L"UserUid";
inline constexpr const wchar_t* kMacAddressListKey = L"MacAddressList";

// For a key K, K + kServerSuffix holds the value the server delivered, and K + kModifySuffix a
// 32-bit flag, non-zero when the plain entry K was changed on this machine and wins.
inline constexpr const wchar_t* kServerSuffix = L"_Server__";
inline constexpr const wchar_t* kModifySuffix = L"_Modify__";

// The device identifier's buffer: at most 40 characters and the terminating NUL.
inline constexpr std::uint32_t kMidBufferSize = 41;

// Reported as the out size of GetValue when the caller has to measure the value itself as
// NUL-terminated text.
inline constexpr std::uint32_t kMeasureAsText = 0xFFFFFFFF;

// The common configuration: narrow byte values under wide keys, shared by every process of the
// client and kept across restarts. Not IUnknown-shaped: slot 0 is SetValue, and the operations are
// plain C++ virtual functions (the compiler's member-function calling convention). Every operation
// may be called concurrently from several threads without a lock. Results are non-zero on success.
class IKzCommonConfig {
  public:
    // Slot 0: stores size bytes of data under key, replacing an earlier value.
    virtual std::int32_t SetValue(const wchar_t* key, const void* data, std::uint32_t size) = 0;
    // Slot 1: removes the value of key; succeeds when it was there.
    virtual std::int32_t DeleteValue(const wchar_t* key) = 0;
    // Slot 2: whether key holds a value.
    virtual std::int32_t HasValue(const wchar_t* key) = 0;
    // Slot 3: with a null buffer and size 0, reports the value's size in bytes through outSize.
    // With a buffer, copies the value when it fits and reports the number of bytes copied, or
    // kMeasureAsText when the caller is to measure the copy as NUL-terminated text. A value larger
    // than the buffer fails and reports the size it needs. outSize may be null.
    virtual std::int32_t GetValue(const wchar_t* key, void* buffer, std::uint32_t size,
                                  std::uint32_t* outSize) = 0;

  protected:
    ~IKzCommonConfig() = default;
};

using PFN_KzCreateCommonConfig = IKzCommonConfig* (*)();
using PFN_KzDestroyCommonConfig = void (*)(IKzCommonConfig* object);
// Writes the device identifier as NUL-terminated text into buffer (at most size - 1 characters);
// 0 on success.
using PFN_KzGetMidA = std::int32_t (*)(char* buffer, std::uint32_t size);
