// The client's IPC library "KzIpc.dll" as the plug-in uses it: its export, the manager and the
// pipe it hands out, and the request handler the plug-in registers. Every interface method is a
// standard COM call; the export is a C call without arguments.
#pragma once

#include <cstdint>

#include "platform/com.h"

// {28E1642C-7D14-4AB6-8A71-A4F389F6E284}
inline constexpr platform::GUID IID_IKzIpcRequestHandle = {
    0x28E1642C, 0x7D14, 0x4AB6, {0x8A, 0x71, 0xA4, 0xF3, 0x89, 0xF6, 0xE2, 0x84}};

inline constexpr const wchar_t* kIpcModuleName = L"KzIpc.dll";
inline constexpr const char* kIpcManagerExport = "GetKzIpcManager";

inline constexpr const wchar_t* kIpcEndpointName = L"kzqivent";

// The pipe parameters; only the first four words are defined.
struct KzIpcPipeParams {
    std::uint32_t words[4];
};
inline constexpr KzIpcPipeParams kRtpPipeParams = {{1, 0, 80, 2}};

class IKzIpcRequestHandle : public platform::IUnknown {
  public:
    // Called on the library's delivery thread for each message of the registered id.
    virtual std::uint32_t KZ_STDCALL HandleRequest(std::uint32_t argument) = 0;

  protected:
    ~IKzIpcRequestHandle() = default;
};

class IKzIpcPipe : public platform::IUnknown {
  public:
    // Slots 3 to 14 belong to operations of the client's pipe that this system does not use;
    // they keep the slot numbers of the two the plug-in calls. The library answers E_NOTIMPL.
    virtual platform::HRESULT KZ_STDCALL Unused3() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused4() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused5() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused6() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused7() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused8() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused9() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused10() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused11() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused12() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused13() = 0;
    virtual platform::HRESULT KZ_STDCALL Unused14() = 0;
    // Slot 15; 0 on success.
    virtual platform::HRESULT KZ_STDCALL RegisterRequestHandler(std::uint32_t messageId,
                                                                IKzIpcRequestHandle* handler) = 0;
    // Slot 16.
    virtual platform::HRESULT KZ_STDCALL UnregisterRequestHandler(IKzIpcRequestHandle* handler) = 0;

  protected:
    ~IKzIpcPipe() = default;
};

// A base for implementations of the pipe: the slots that the plug-in never calls answer
// E_NOTIMPL.
class KzIpcPipeUnusedSlots : public IKzIpcPipe {
  public:
    platform::HRESULT KZ_STDCALL Unused3() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused4() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused5() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused6() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused7() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused8() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused9() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused10() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused11() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused12() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused13() override { return E_NOTIMPL; }
    platform::HRESULT KZ_STDCALL Unused14() override { return E_NOTIMPL; }

  protected:
    ~KzIpcPipeUnusedSlots() = default;
};

class IKzIpcManager : public platform::IUnknown {
  public:
    // Slot 3; 0 on success, with one reference in *pipe for the caller.
    virtual platform::HRESULT KZ_STDCALL OpenPipe(const wchar_t* endpoint,
                                                  const KzIpcPipeParams* params,
                                                  IKzIpcPipe** pipe) = 0;

  protected:
    ~IKzIpcManager() = default;
};

using PFN_GetKzIpcManager = IKzIpcManager* (*)();
