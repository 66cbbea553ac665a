// The plug-in object that the client's plug-in host drives, and the module's one export.
#pragma once

#include <atomic>
#include <cstdint>

#include "interfaces/PluginInterfaces.h"
#include "platform/com.h"
#include "platform/com_ref.h"
#include "plugin/KzSPAImp.h"
#include "plugin/SPAConf.h"

class CSPAPlugin final : public IKzPlugin {
  public:
    // The one policy that concerns SPA.
    static constexpr std::int32_t kSpaPolicy = 151;

    CSPAPlugin() = default;
    CSPAPlugin(const CSPAPlugin&) = delete;
    CSPAPlugin& operator=(const CSPAPlugin&) = delete;

    platform::HRESULT QueryInterface(const platform::GUID& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    platform::HRESULT Start(IKzPluginHost* host) override;
    // host may be null: then only the policy subscription stays.
    platform::HRESULT Stop(IKzPluginHost* host) override;
    platform::HRESULT OnCallback(std::int32_t policy, const char* text,
                                 std::int32_t length) override;

  private:
    // Only Release destroys the object. Members go in reverse order: the policy object, then
    // the controller (handler withdrawn, pipe released), then the report component.
    ~CSPAPlugin() = default;

    std::atomic<std::int32_t> refCount_{0};
    platform::ComRef<IKzReport> pSpaReport;
    CKzSPAImp controller_;
    CSPAConf policy_;
};

extern "C" __attribute__((visibility("default"))) platform::HRESULT KzGetInterface(
    const platform::GUID* iid, void** object);
