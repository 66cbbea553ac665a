// Memory running out inside the plug-in, allocation by allocation: every call from the host, the
// IPC channel and the SDK returns its failure value with a line, and no exception reaches the
// caller.
#include <gtest/gtest.h>

#include <string>

#include "AllocationFixture.h"
#include "support/AllocationFailure.h"

namespace {

using kztest::kMostAllocations;

constexpr std::int32_t kSpaPolicy = 151;

class PluginAllocationTest : public kztest::AllocationTest {
  protected:
    void SetUp() override {
        AllocationTest::SetUp();
        LoadPlugin();
    }
    void TearDown() override { CallSdk("StopWatcher"); }

    std::size_t FailureLines(const std::string& function) const {
        return AllocationTest::FailureLines(PluginLog(), function);
    }
};

// Stop gives 0, and a start-up fails with 1, as when SPAInit fails.
TEST_F(PluginAllocationTest, StopAndStartFailWithTheirValuesAndAFailureLine) {
    IKzPlugin* plugin = host_.Plugin();
    ASSERT_EQ(plugin->Start(&host_), 0);
    const std::size_t failures = kztest::FailEachAllocationOf(
        [&](std::size_t count) {
            EXPECT_EQ(plugin->Stop(&host_), 0) << "allocation " << count;
            const platform::HRESULT result = plugin->Start(&host_);
            EXPECT_TRUE(result == 0 || result == 1) << "allocation " << count << ": " << result;
        },
        kMostAllocations);
    EXPECT_GT(failures, 0u);
    EXPECT_GT(FailureLines("CSPAPlugin::Stop"), 0u);
    EXPECT_GT(FailureLines("CKzSPAImp::SPAInit") + FailureLines("CSPAPlugin::Start"), 0u);
    plugin->Stop(&host_);
    EXPECT_EQ(plugin->Start(&host_), 0) << "a start with memory enough";
}

TEST_F(PluginAllocationTest, PolicyDeliveryReturnsZeroAndTheSetFailsWithALine) {
    ASSERT_EQ(host_.StartPlugin(), 0);
    const std::string document =
        R"({"Configs":[{"Name":"spa","Details":{"spa_fwknop_enable":"1","tcp_knock_enable":"1",)"
        R"("udp_knock_enable":"0","icmp_knock_enable":"1","knock_log_upload":"1"}}]})";
    IKzPlugin* plugin = host_.Plugin();
    // The first delivery makes what later ones find made (the SDK's log mode switched, the log
    // client), so that every delivery of the sweep allocates alike.
    ASSERT_EQ(host_.DeliverPolicy(kSpaPolicy, document.data(),
                                  static_cast<std::int32_t>(document.size())),
              0);
    const std::size_t failures = kztest::FailEachAllocationOf(
        [&](std::size_t count) {
            EXPECT_EQ(plugin->OnCallback(kSpaPolicy, document.data(),
                                         static_cast<std::int32_t>(document.size())),
                      0)
                << "allocation " << count;
        },
        kMostAllocations);
    EXPECT_GT(failures, 0u);
    EXPECT_GT(FailureLines("CSPAConf::OnRefreshSet"), 0u);
    EXPECT_GT(FailureLines("CSPAPlugin::OnCallback"), 0u);
}

}  // namespace
