// The process-wide reference to the host's report component. SDK threads report through it at
// any time while a later start-up may replace it; a reader always works on a reference of its
// own, so a replacement never releases an object that a reader is still using.
#pragma once

#include <cstdint>
#include <mutex>

#include "interfaces/PluginInterfaces.h"

class CReportReference {
  public:
    CReportReference() = default;
    // Gives the reference back when the module is unloaded.
    ~CReportReference();
    CReportReference(const CReportReference&) = delete;
    CReportReference& operator=(const CReportReference&) = delete;

    // Holds report instead of the current one, unless it is the current one already.
    void Replace(IKzReport* report);
    // Calls the held component's Report; false when none is held.
    bool Report(std::int32_t id, const char* text);

  private:
    // Returns the held component with a reference added for the caller, or null.
    IKzReport* Acquire();

    std::mutex lock_;
    IKzReport* report_ = nullptr;
};
