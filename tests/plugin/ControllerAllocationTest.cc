// Memory running out inside the controller's handlers that peers call: the login handler of the
// IPC channel and the SDK's business-log callback return as they do after any other failure,
// with a line, and no exception goes back to the peer.
#include <gtest/gtest.h>

#include <string>

#include "AllocationFixture.h"
#include "modlog/VtLog.h"
#include "plugin/KzSPAImp.h"
#include "support/AllocationFailure.h"

namespace {

using kztest::kMostAllocations;

class ControllerAllocationTest : public kztest::AllocationTest {
  protected:
    void SetUp() override {
        AllocationTest::SetUp();
        void* report = nullptr;
        ASSERT_EQ(host_.CreateComponent(&CLSID_KzReport, &report), S_OK);
        ASSERT_TRUE(controller_.SPAInit(static_cast<IKzReport*>(report)));
    }
    static std::size_t FailureLines(const std::string& function) {
        return AllocationTest::FailureLines(kztest::ReadModuleLog(MyLog::BuildLogPath()), function);
    }

    CKzSPAImp controller_{[] { return std::string(); }};
};

TEST_F(ControllerAllocationTest, TheLoginHandlerAnswersZero) {
    const std::size_t failures = kztest::FailEachAllocationOf(
        [&](std::size_t count) { EXPECT_EQ(controller_.OnLoginMsgHandle(0), 0u) << count; },
        kMostAllocations);
    EXPECT_GT(failures, 0u);
    EXPECT_GT(FailureLines("CKzSPAImp::OnLoginMsgHandle"), 0u);
}

TEST_F(ControllerAllocationTest, TheBusinessLogCallbackReturnsToTheSdk) {
    const std::size_t failures = kztest::FailEachAllocationOf(
        [](std::size_t) { CKzSPAImp::BussinessLog(0, "line from an SDK thread"); },
        kMostAllocations);
    EXPECT_GT(failures, 0u);
    EXPECT_GT(FailureLines("BussinessLog"), 0u);
}

}  // namespace
