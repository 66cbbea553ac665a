// The plug-in host's interfaces as the plug-in sees them, and the plug-in's own. Every method is a
// standard COM call.
#pragma once

#include <cstdint>

#include "platform/com.h"

// {ABE179DE-A3E9-49B1-922F-000000000002}
inline constexpr platform::GUID IID_IKzPlugin = {
    0xABE179DE, 0xA3E9, 0x49B1, {0x92, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
// {1F41005C-FFBC-466A-8F1A-57D6CC4068AE}: the host's report component.
inline constexpr platform::GUID CLSID_KzReport = {
    0x1F41005C, 0xFFBC, 0x466A, {0x8F, 0x1A, 0x57, 0xD6, 0xCC, 0x40, 0x68, 0xAE}};

class IKzPluginHost;

class IKzPlugin : public platform::IUnknown {
  public:
    virtual platform::HRESULT KZ_STDCALL Start(IKzPluginHost* host) = 0;
    virtual platform::HRESULT KZ_STDCALL Stop(IKzPluginHost* host) = 0;
    // The policy text is UTF-8 JSON of length bytes, not NUL-terminated.
    virtual platform::HRESULT KZ_STDCALL OnCallback(std::int32_t policy, const char* text,
                                                    std::int32_t length) = 0;

  protected:
    ~IKzPlugin() = default;
};

class IKzPluginHost : public platform::IUnknown {
  public:
    virtual platform::HRESULT KZ_STDCALL CreateComponent(const platform::GUID* component,
                                                         void** object) = 0;
    virtual platform::HRESULT KZ_STDCALL RegisterPolicy(std::int32_t policy, IKzPlugin* plugin) = 0;
    virtual platform::HRESULT KZ_STDCALL UnregisterPolicy(std::int32_t policy,
                                                          IKzPlugin* plugin) = 0;

  protected:
    ~IKzPluginHost() = default;
};

class IKzReport : public platform::IUnknown {
  public:
    virtual platform::HRESULT KZ_STDCALL Report(std::int32_t id, const char* text) = 0;

  protected:
    ~IKzReport() = default;
};

// The plug-in's one export, a standard call.
using PFN_KzGetInterface = platform::HRESULT(KZ_STDCALL*)(const platform::GUID* iid, void** object);
