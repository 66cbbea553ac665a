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
    // otherwise whether the controller applied the details as an SPA policy. Value, value type and
    // modify flag are not used: every named set is an SPA policy.
    platform::HRESULT OnRefreshSet(const std::string& name, const std::string& value,
                                   const std::string& valueType, std::int32_t modify,
                                   const std::string& details) override;

  private:
    std::atomic<CKzSPAImp*> controller_{nullptr};
};
