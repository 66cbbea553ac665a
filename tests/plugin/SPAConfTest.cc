// The policy object's answer to each configuration set, in this process: the host cannot tell
// the answers apart.
#include "plugin/SPAConf.h"

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "plugin/KzSPAImp.h"

namespace {

class SPAConfTest : public kztest::InstallFolderTest {
  protected:
    SPAConfTest() { Install("KzCommon.dll", KZ_COMMON_LIBRARY_PEER); }
};

TEST_F(SPAConfTest, AnswersEachSet) {
    CKzSPAImp controller;
    struct Case {
        const char* what;
        bool withController;
        std::string name;
        std::string details;
        platform::HRESULT result;
    };
    const Case cases[] = {
        {"no name", true, "", "{}\n", E_INVALIDARG},
        {"no details", false, "spa", "", S_OK},
        {"no controller", false, "spa", "{}\n", E_FAIL},
        {"a policy the controller cannot apply", true, "spa", "null\n", E_FAIL},
    };
    for (const Case& c : cases) {
        CSPAConf policy;
        if (c.withController)
            policy.SetController(&controller);
        EXPECT_EQ(policy.OnRefreshSet(c.name, "value", "type", 1, c.details), c.result) << c.what;
    }
}

}  // namespace
