// A Handle owns a kernel object's HANDLE and closes it with CloseHandle.
#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

#include "platform/handle.h"
#include "platform/win32/handle.h"

namespace {

bool IsOpenInTheProcess(HANDLE value) {
    DWORD flags = 0;
    return ::GetHandleInformation(value, &flags) != 0;
}

TEST(Win32Handle, ClosesItsObjectOnceWhereverItWasMoved) {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    platform::Handle first = platform::win32::Adopt(event);
    ASSERT_TRUE(first.IsOpen());
    EXPECT_EQ(platform::win32::Get(first), event);
    {
        platform::Handle second = std::move(first);
        EXPECT_FALSE(first.IsOpen());
        EXPECT_TRUE(IsOpenInTheProcess(event));
    }
    EXPECT_FALSE(IsOpenInTheProcess(event));
    first.Close();  // a closed handle stays closed, and closes nothing
}

// Win32 calls report a failure as a null HANDLE or as INVALID_HANDLE_VALUE, by call.
TEST(Win32Handle, BothValuesOfAFailedCallGiveAClosedHandle) {
    EXPECT_FALSE(platform::win32::Adopt(nullptr).IsOpen());
    EXPECT_FALSE(platform::win32::Adopt(INVALID_HANDLE_VALUE).IsOpen());
    EXPECT_EQ(platform::win32::Get(platform::Handle()), INVALID_HANDLE_VALUE);
}

}  // namespace
