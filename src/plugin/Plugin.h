// The plug-in object that the client's plug-in host drives, and the module's one export.
#pragma once

#include <cstdint>

#include "interfaces/PluginInterfaces.h"
#include "platform/com.h"
#include "platform/com_ref.h"
#include "plugin/KzSPAImp.h"
#include "plugin/SPAConf.h"

class CSPAPlugin final : public platform::RefCounted<CSPAPlugin, IKzPlugin> {
  public:
    // The one policy that concerns SPA.
    static constexpr std::int32_t kSpaPolicy = 151;

    CSPAPlugin() = default;
    CSPAPlugin(const CSPAPlugin&) = delete;
    CSPAPlugin& operator=(const CSPAPlugin&) = delete;

    // The reference count starts at 0; the last Release destroys the object.
    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;

    platform::HRESULT KZ_STDCALL Start(IKzPluginHost* host) override;
    // host may be null: then only the policy subscription stays.
    platform::HRESULT KZ_STDCALL Stop(IKzPluginHost* host) override;
    platform::HRESULT KZ_STDCALL OnCallback(std::int32_t policy, const char* text,
                                            std::int32_t length) override;

  private:
    friend class platform::RefCounted<CSPAPlugin, IKzPlugin>;

    // Only Release destroys the object. Members go in reverse order: the policy object, then
    // the controller (handler withdrawn, pipe released), then the report component.
    ~CSPAPlugin() = default;

    // Start's steps.
    platform::HRESULT StartUp(IKzPluginHost* host);

    platform::ComRef<IKzReport> pSpaReport;
    CKzSPAImp controller_;
    CSPAConf policy_;
};

extern "C" KZ_EXPORT platform::HRESULT KZ_STDCALL KzGetInterface(const platform::GUID* iid,
                                                                 void** object);
