/*
 * Covers the singleton template and the configuration centre: one construction under concurrent
 * first calls, destruction at exit, the common-configuration reference a centre holds, and the
 * store library it loads. A centre tries for its reference when it is constructed and gives it
 * back when destroyed, so a test that wants one must install the common library first. Several
 * tests therefore keep a local centre in a block and look at the count or the loaded module after
 * the block ends.
 */
#include "env/ConfigCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "env/CommonConfig.h"
#include "env/CommonLibraryFixture.h"
#include "platform/module.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

// A type whose construction is slow enough for the callers to meet, and whose destruction at
// exit leaves a mark in the file named by KZ_TEST_DESTROYED_MARK.
struct SlowType {
    static inline std::atomic<int> constructed{0};
    SlowType() {
        constructed.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~SlowType() {
        // The variable is set only while the child runs, so an instance made in the test's own
        // process leaves no mark.
        if (const char* mark = std::getenv("KZ_TEST_DESTROYED_MARK"))
            std::ofstream(mark) << "destroyed";
    }
};

TEST(QivSingleton, ConcurrentFirstCallsConstructOnce) {
    auto results =
        kztest::CallAtOnce(16, [] { return KzQivUtils::CSingleton<SlowType>::Instance(); });
    EXPECT_EQ(SlowType::constructed.load(), 1);
    // The set merges equal pointers, so a size of 1 means that all 16 threads got the same object.
    EXPECT_EQ(std::set<void*>(results.begin(), results.end()).size(), 1u);
    EXPECT_NE(results[0], nullptr);
}

// Needs a process of its own, because the destruction at exit can only be observed from outside.
// Creating the instance is enough; returning leads to the exit.
KZ_TEST_CHILD(create_slow_type) {
    return KzQivUtils::CSingleton<SlowType>::Instance() != nullptr ? 0 : 1;
}

TEST(QivSingleton, DestroyedAtExit) {
    kztest::TempMachineRoot root;
    fs::path mark = root / "destroyed";
    setenv("KZ_TEST_DESTROYED_MARK", mark.c_str(), 1);
    EXPECT_EQ(kztest::RunChild("create_slow_type"), 0);
    unsetenv("KZ_TEST_DESTROYED_MARK");
    EXPECT_TRUE(fs::exists(mark));
}

class ConfigCenter : public ::testing::Test {
  protected:
    void InstallCommonLibrary() {
        kztest::CopyInto(kztest::CommonLibraryPeer(), install_);
        kztest::RegisterInstallDir(install_);
    }
    fs::path InstallStore(const fs::path& library) {
        return kztest::CopyInto(library, install_ / "plugins", "VtBasepstore.dll");
    }

    kztest::TempMachineRoot root_;
    // Initialised from root_, so it has to be declared after it.
    fs::path install_ = root_ / "install";
};

TEST_F(ConfigCenter, ConcurrentFirstInstanceCallsGetOneCentreWithOneReference) {
    InstallCommonLibrary();
    auto results =
        kztest::CallAtOnce(16, [] { return KzQivUtils::CSingleton<CConfigCenter>::Instance(); });
    EXPECT_EQ(std::set<void*>(results.begin(), results.end()).size(), 1u);
    EXPECT_NE(results[0], nullptr);
    // The reference belongs to the centre's construction, so 16 callers add one and not 16.
    EXPECT_EQ(CommonConfigReferenceCount(), 1);
    EXPECT_NE(CommonConfigObject(), nullptr);
}

TEST_F(ConfigCenter, FailedCreateLookupLeavesTheReferenceCountAsItWas) {
    ASSERT_EQ(CommonConfigReferenceCount(), 0);
    // With no library installed the centre is still created, but its acquire fails and leaves the
    // count at 0.
    ASSERT_NE(KzQivUtils::CSingleton<CConfigCenter>::Instance(), nullptr);
    EXPECT_EQ(CommonConfigReferenceCount(), 0);
    EXPECT_EQ(CommonConfigObject(), nullptr);
}

TEST_F(ConfigCenter, CentreWithoutAReferenceGivesNoneBack) {
    {
        // Built before the library is installed, so it holds no reference; the one taken below is
        // the test's. A centre that released regardless would bring the count from 1 to 0 at the
        // closing brace and destroy the object.
        CConfigCenter centre;
        InstallCommonLibrary();
        AcquireCommonConfig();
        ASSERT_NE(CommonConfigObject(), nullptr);
    }
    EXPECT_EQ(CommonConfigReferenceCount(), 1);
    EXPECT_NE(CommonConfigObject(), nullptr);
    ReleaseCommonConfig();
}

TEST_F(ConfigCenter, CentreHoldsItsReferenceUntilItGoes) {
    InstallCommonLibrary();
    {
        CConfigCenter centre;
        EXPECT_EQ(CommonConfigReferenceCount(), 1);
    }
    EXPECT_EQ(CommonConfigReferenceCount(), 0);
    EXPECT_EQ(CommonConfigObject(), nullptr);
}

TEST_F(ConfigCenter, LoadsTheStoreFromThePluginsFolderAndUnloadsItWhenDestroyed) {
    InstallCommonLibrary();
    const std::wstring store =
        platform::Utf8ToWide(InstallStore(kztest::StoreLibraryPeer()).string());
    {
        CConfigCenter centre;
        EXPECT_NE(centre.StoreInstance(), nullptr);
        EXPECT_TRUE(platform::IsModuleLoaded(store));
    }
    EXPECT_FALSE(platform::IsModuleLoaded(store));
}

TEST_F(ConfigCenter, NoStoreWhenTheLibraryIsMissingOrFails) {
    InstallCommonLibrary();
    {
        CConfigCenter centre;
        EXPECT_EQ(centre.StoreInstance(), nullptr);
    }
    {
        const std::wstring store =
            platform::Utf8ToWide(InstallStore(KZ_STORE_NO_EXPORT_FIXTURE).string());
        CConfigCenter centre;
        EXPECT_EQ(centre.StoreInstance(), nullptr);
        // Checked while the centre still lives: a module without the export has to be unloaded
        // when the lookup fails, not first at the centre's destruction.
        EXPECT_FALSE(platform::IsModuleLoaded(store));
    }
    {
        InstallStore(KZ_STORE_FAILING_FIXTURE);
        CConfigCenter centre;
        EXPECT_EQ(centre.StoreInstance(), nullptr);
    }
}

}  // namespace
