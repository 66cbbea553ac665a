/*
 * Checks that a version in the environment setting overrides the system's own, and that a
 * malformed one gives no version rather than the system's.
 */
#include "platform/os_version.h"

#include <gtest/gtest.h>

#include "support/Process.h"

namespace {

TEST(OsVersion, TheSettingAnswersWhereItIsSetAndTheSystemOtherwise) {
    kztest::SetEnv(platform::kOsVersionVariable, "6.1");
    const std::optional<platform::OsVersion> set = platform::QueryOsVersion();
    kztest::SetEnv(platform::kOsVersionVariable, "seven");
    const std::optional<platform::OsVersion> malformed = platform::QueryOsVersion();
    kztest::UnsetEnv(platform::kOsVersionVariable);
    const std::optional<platform::OsVersion> system = platform::QueryOsVersion();

    // Asserted only after the variable is unset: a failed ASSERT returns at once and would leave
    // it set for later tests.
    ASSERT_TRUE(set);
    EXPECT_EQ(set->major, 6u);
    EXPECT_EQ(set->minor, 1u);
    EXPECT_FALSE(malformed);
    ASSERT_TRUE(system);
#ifdef _WIN32
    // Every Windows that runs a program of this build is 5.1 (XP) or later.
    EXPECT_GE(system->major * 100 + system->minor, 501u);
#else
    EXPECT_EQ(system->major, 10u);
    EXPECT_EQ(system->minor, 0u);
#endif
}

}  // namespace
