#include "companycfg/CompanyLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_hooks.h"

namespace {

TEST(CompanyLog, EveryEngineLevelIsWantedAndLinesGoToTheDebuggerOutput) {
    for (int level = KZLOGEX::kLevelFatal; level <= KZLOGEX::kLevelDebug; ++level)
        EXPECT_TRUE(CompanyLogWanted(level)) << level;
    EXPECT_FALSE(CompanyLogWanted(KZLOGEX::kLevelDisable));
    EXPECT_FALSE(CompanyLogWanted(7));

    std::vector<std::wstring> lines;
    platform::SetDebugOutputCapture([&](std::wstring_view line) { lines.emplace_back(line); });
    CompanyLogWrite(KZLOGEX::kLevelError, L"CompanyBasicConfig", 42,
                    L"CCompanyCFGBase::OnRefreshConfig", L"[%s] Json date: %s %d", L"f", L"d\u00e9",
                    7);
    platform::SetDebugOutputCapture({});
    EXPECT_EQ(lines, std::vector<std::wstring>{L"CompanyBasicConfig(42) "
                                               L"CCompanyCFGBase::OnRefreshConfig ERROR: [f] Json "
                                               L"date: d\u00e9 7"});
}

}  // namespace
