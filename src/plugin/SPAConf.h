// The SPA policy object: receives policy 151 from the plug-in; the company configuration base
// splits it into configuration sets and each set's details go to the controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "companycfg/CompanyBasicConfig.h"
#include "platform/com.h"

class CKzSPAImp;

class CSPAConf final : public CCompanyCFGBase {
  public:
    // Set when the plug-in has started successfully; the policy thread reads it.
    void SetController(CKzSPAImp* controller) { controller_.store(controller); }

    // E_INVALIDARG for an empty name, S_OK for empty details, E_FAIL without a controller;
    // otherwise whether the controller applied the details. Value, value type and modify flag
    // are not used: every named set is an SPA policy.
    platform::HRESULT OnRefreshSet(const std::string& name, const std::string& value,
                                   const std::string& valueType, std::int32_t modify,
                                   const std::string& details) override;

  private:
    // Seam (SPA policy handling): hands one set's details text to the controller's policy
    // handling (CKzSPAImp::OnRefreshConfig), true when the policy was applied. The controller
    // has no policy handling in this build, so nothing is applied and every set fails.
    static bool ApplyPolicyDetails(CKzSPAImp& controller, const std::string& details);

    std::atomic<CKzSPAImp*> controller_{nullptr};
};
