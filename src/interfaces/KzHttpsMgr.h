// The client's HTTPS library "KzHttpsMgr.dll": its export and the two objects it hands out, a
// client that sends requests to the client's servers by logical name and an options object that
// shapes one request. Every text crossing these interfaces is a system string; every method and
// the export are standard calls.
#pragma once

#include <cstdint>

#include "platform/abi.h"
#include "platform/com.h"
#include "platform/system_string.h"

// {5E9D2A50-570A-4ECA-899D-0851C5E9FB13}
inline constexpr platform::GUID IID_IKzHttpsClient = {
    0x5E9D2A50, 0x570A, 0x4ECA, {0x89, 0x9D, 0x08, 0x51, 0xC5, 0xE9, 0xFB, 0x13}};
// {71A55029-E96E-47A5-801E-C5D27F87409E}
inline constexpr platform::GUID IID_IKzHttpsOptions = {
    0x71A55029, 0xE96E, 0x47A5, {0x80, 0x1E, 0xC5, 0xD2, 0x7F, 0x87, 0x40, 0x9E}};

inline constexpr const char* kHttpsGetInterfaceExport = "KzGetInterface";
// A new object of the interface iid with one reference for the caller in *object; on failure
// *object is null.
using PFN_KzHttpsGetInterface = platform::HRESULT(KZ_STDCALL*)(const platform::GUID* iid,
                                                               void** object);

// Options of one request. The library's own objects only: a client refuses options of another
// implementation.
class IKzHttpsOptions : public platform::IUnknown {
  public:
    // Slots 3, 5, 6 and 7 belong to operations of the client's library that this system does
    // not use; they keep the slot numbers of the others. The library answers E_NOTIMPL.
    virtual platform::HRESULT KZ_STDCALL Unused3() = 0;
    // Slot 4: the file of CA certificates that the server's certificate must chain to, instead
    // of the one the servers file names; null keeps the servers file's. flags must be 0.
    virtual platform::HRESULT KZ_STDCALL SetCaFile(platform::SysString path,
                                                   std::int32_t flags) = 0;
    virtual platform::HRESULT KZ_STDCALL Unused5() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused6() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused7() = 0;
    // Slot 8: how many more times a request is tried when no connection to the server can be
    // made (0 to 10; a request that reached the server is never repeated).
    virtual platform::HRESULT KZ_STDCALL SetRetryCount(std::int32_t count) = 0;
    // Slot 9: the longest one attempt may take, connection and answer included, in
    // milliseconds (1 or more).
    virtual platform::HRESULT KZ_STDCALL SetTimeout(std::int32_t milliseconds) = 0;
    // Slot 10: a request header; a later one of the same name replaces the earlier.
    virtual platform::HRESULT KZ_STDCALL AddHeader(platform::SysString name,
                                                   platform::SysString value) = 0;

  protected:
    ~IKzHttpsOptions() = default;
};

class IKzHttpsClient : public platform::IUnknown {
  public:
    // Slot 3 is not used by this system; the library answers E_NOTIMPL.
    virtual platform::HRESULT KZ_STDCALL Unused3() = 0;
    // Slot 4: POSTs body to path on the server of that logical name. 0 or more when the server
    // answered with a success status; *response then holds the answer's text (null when it is
    // empty), which the caller frees. options may be null.
    virtual platform::HRESULT KZ_STDCALL Post(platform::SysString server, platform::SysString path,
                                              platform::SysString body,
                                              platform::SysString* response,
                                              IKzHttpsOptions* options) = 0;

  protected:
    ~IKzHttpsClient() = default;
};
