// What the allocation-failure tests of the plug-in and the controller share: an install folder
// with every peer a start-up and a policy need, the client's service listening, the notification
// made quick, and the failure lines counted.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PluginTestSupport.h"

namespace kztest {

inline constexpr const char* kAllocationFailureLine = "exception [std::bad_alloc], call failed";
// More allocations than any one call here makes; a sweep stops at this many in any case.
inline constexpr std::size_t kMostAllocations = 20000;

class AllocationTest : public PluginTest {
  protected:
    void SetUp() override {
        setenv("KZ_NOTIFY_WAIT_MS", "0", 1);
        setenv("KZ_NOTIFY_ATTEMPTS", "1", 1);
        InstallControllerPeers();
        PreloadIpcLibrary();
        service_ = StartService();
        ASSERT_NE(service_, nullptr);
    }

    // The failure lines of a function among the lines of a module log.
    static std::size_t FailureLines(const std::vector<LogLine>& lines,
                                    const std::string& function) {
        std::size_t count = 0;
        for (const LogLine& line : lines) {
            count += line.level == "ERROR" && line.function == function &&
                             line.message == kAllocationFailureLine
                         ? 1
                         : 0;
        }
        return count;
    }

    std::unique_ptr<kzservice::ServiceEndpoint> service_;
};

}  // namespace kztest
