// The company configuration's lines reach the client's shared log.
#include "companycfg/CompanyLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "env/CommonLibraryFixture.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/text.h"
#include "support/SharedLogReader.h"
#include "support/TempMachineRoot.h"

namespace {

// Each test has a machine root of its own and calls Install before its first log call, so that the
// logger finds the folder and its settings.
class CompanyLog : public testing::Test {
  protected:
    // The install folder is the client's logger directory, where KzLogEx.ini is read.
    void Install(const std::string& ini) {
        std::filesystem::create_directories(root_ / "install");
        kztest::RegisterInstallDir(root_ / "install");
        // An empty text creates no file at all, which leaves the logger to its built-in level.
        // Binary mode keeps the line ends exactly as given.
        if (!ini.empty())
            std::ofstream(root_ / "install" / "KzLogEx.ini", std::ios::binary) << ini;
    }

    kztest::TempMachineRoot root_;
};

// The header keeps only the part of the function name after the class, while the same name passed
// as an argument of the message stays whole. The accented letter must come out as the two UTF-8
// bytes C3 A9.
TEST_F(CompanyLog, EntryLineCarriesTheShortHeaderWithFunction) {
    Install("[Local]\r\nLogLevel=5\r\n");
    ASSERT_TRUE(CompanyLogWanted(KZLOGEX::kLevelTrace));
    EXPECT_FALSE(CompanyLogWanted(KZLOGEX::kLevelDebug));
    CompanyLogWrite(KZLOGEX::kLevelTrace, L"CompanyBasicConfig", 62,
                    L"CCompanyCFGBase::OnRefreshConfig", L"[%s] Json date: %s",
                    L"CCompanyCFGBase::OnRefreshConfig", L"{\"d\u00e9\":1}");
    const std::string module =
        platform::WideToUtf8(platform::BaseName(platform::HostExecutablePath()));
    // The time is masked, and the process field and module name are worked out at run time, since
    // they differ between runs.
    EXPECT_EQ(kztest::MaskTime(kztest::ReadSharedRing()),
              "[TRACE][hh:mm:ss.mmm][" + kztest::ProcessField() + "][" + module +
                  "->CompanyBasicConfig@62@OnRefreshConfig]: [CCompanyCFGBase::OnRefreshConfig] "
                  "Json date: {\"d\xc3\xa9\":1}\r\n");
}

// Without a settings file, Info is still wanted and Trace is not. kLevelDisable is refused as the
// level of a line.
TEST_F(CompanyLog, LevelsAboveTheConfiguredOneAreNotWanted) {
    Install("");
    EXPECT_TRUE(CompanyLogWanted(KZLOGEX::kLevelInfo));
    EXPECT_FALSE(CompanyLogWanted(KZLOGEX::kLevelTrace));
    EXPECT_FALSE(CompanyLogWanted(KZLOGEX::kLevelDisable));
}

}  // namespace
