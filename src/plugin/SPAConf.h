// The SPA policy object: receives policy 151 from the plug-in and passes it to the controller.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com.h"

class CKzSPAImp;

class CSPAConf {
  public:
    // Set when the plug-in has started successfully; the policy thread reads it.
    void SetController(CKzSPAImp* controller) { controller_.store(controller); }

    // Seam (policy handling): the company configuration base's split of the document into
    // configuration sets, and the controller's handling of each set's SPA flags, fill this in.
    // Until then a delivered policy is not applied and E_NOTIMPL says so.
    platform::HRESULT OnRefreshConfig(std::int32_t, const char*, std::int32_t) { return E_NOTIMPL; }

  private:
    std::atomic<CKzSPAImp*> controller_{nullptr};
};
