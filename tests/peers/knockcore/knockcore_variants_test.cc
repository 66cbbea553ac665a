// Each variant of the SDK lacks exactly the export it is named after.
#include <gtest/gtest.h>

#include "knockcore/SdkModule.h"

namespace {

// Loads the full SDK build and then one variant per export name, checking which names resolve. The
// list drives both tests, so a name added here also needs a variant folder called "no_" plus that
// name.
const char* const kExports[] = {"SetSystemLogger", "SetProfessionLogger", "GetGenerateKeyPair",
                                "FreeMemory",      "SetClientKeyPair",    "WatchLocalIPAndMacAddr",
                                "StopWatcher",     "SetKnockStrategy"};

TEST(KnockcoreVariants, FullBuildHasEveryExport) {
    kztest::SdkModule sdk(kztest::FullSdkPath());
    ASSERT_TRUE(sdk.IsLoaded());
    for (const char* name : kExports)
        EXPECT_NE(sdk.Find(name), nullptr) << name;
}

TEST(KnockcoreVariants, EachVariantLacksOnlyItsExport) {
    for (const char* missing : kExports) {
        kztest::SdkModule sdk(kztest::VariantSdkPath(missing));
        ASSERT_TRUE(sdk.IsLoaded()) << missing;
        for (const char* name : kExports) {
            // One side is made a string so that the text is compared, not the pointers.
            if (std::string(name) == missing) {
                EXPECT_EQ(sdk.Find(name), nullptr) << "variant no_" << missing;
            } else {
                // The other exports must remain, so that a variant shows the effect of a single
                // missing one.
                EXPECT_NE(sdk.Find(name), nullptr) << name << " in variant no_" << missing;
            }
        }
    }
}

}  // namespace
