// The shared log client when memory runs out inside the engine: the statement is lost, the
// engine's trace says so, and the client stays usable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TraceCapture.h"
#include "logex/LogLevels.h"
#include "logex/ShareLogClient.h"
#include "platform/registry.h"
#include "support/AllocationFailure.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

// More allocations than one statement makes; the sweep stops at this many in any case.
constexpr std::size_t kMostAllocations = 5000;
constexpr const wchar_t* kFailureLine =
    L"CShareLogClient::Write: exception [std::bad_alloc], call failed";

TEST(ShareLogClientAllocation, AStatementThatRunsOutOfMemoryIsLostWithATraceLine) {
    kztest::TempMachineRoot root;
    const fs::path install = root / "install";
    fs::create_directories(install);
    ASSERT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                              L"SOFTWARE\\Vantrel\\PellionMgr", L"InstallDir",
                                              install.wstring()));
    CShareLogClient* client = GetShareLogClient();
    const auto write = [&] {
        return client->WriteA(nullptr, KZLOGEX::kLevelInfo, 0, L"KzCommon", 9, L"GetFunc",
                              "Get function \"%s\" address failed.", "KzGetMidA");
    };
    ASSERT_EQ(write(), 1);
    kztest::TraceCapture trace(KZLOGEX::kLevelError);
    std::size_t lost = 0;
    kztest::FailEachAllocationOf(
        [&](std::size_t count) {
            const int result = write();
            EXPECT_TRUE(result == 0 || result == 1) << count;
            lost += kztest::AllocationFailed() && result == 0 ? 1 : 0;
        },
        kMostAllocations);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(trace.Count(kFailureLine), static_cast<int>(lost));
    EXPECT_EQ(write(), 1) << "the client stays usable";
}

}  // namespace
