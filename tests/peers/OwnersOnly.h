// The check of the peers' secret files: only this account may use them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_privacy.h"
#include "platform/text.h"

namespace kztest {

// Only this account may use the file or folder: exactly the mode given where there are mode bits,
// a DACL that grants no other account on Windows.
inline void ExpectOwnersOnly(const std::filesystem::path& path, [[maybe_unused]] unsigned mode) {
    SCOPED_TRACE(path.string());
    const auto privacy = platform::DescribeFilePrivacy(platform::Utf8ToWide(path.string()));
    ASSERT_TRUE(privacy);
    EXPECT_TRUE(privacy->ownAccount);
    EXPECT_FALSE(privacy->othersMayUse);
#if !defined(_WIN32)
    EXPECT_EQ(std::filesystem::symlink_status(path).permissions(), std::filesystem::perms(mode));
#endif
}

}  // namespace kztest
