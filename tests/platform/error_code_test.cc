// The thread's last error and the call and path kept beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/error.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/errors.h"
#endif

namespace {

TEST(LastError, SetLastErrorForgetsTheContextAndDescribesTheCodeAlone) {
    platform::SetLastError(platform::kErrorFileNotFound, "unlink", L"gone");
    platform::SetLastError(platform::kErrorAccessDenied);
    EXPECT_EQ(platform::GetLastErrorContext().call, "");
    EXPECT_EQ(platform::GetLastErrorContext().path, L"");
    EXPECT_EQ(platform::DescribeLastError(), platform::ErrorText(platform::kErrorAccessDenied));
    EXPECT_FALSE(platform::ErrorText(platform::kErrorAccessDenied).empty());

    platform::SetLastError(platform::kErrorInvalidParameter, "poll", L"");
    EXPECT_EQ(platform::DescribeLastError(),
              L"poll: " + platform::ErrorText(platform::kErrorInvalidParameter));
}

TEST(LastError, LongCallsAndPathsAreKeptCut) {
    const std::string call(100, 'c');
    const std::wstring path(2000, L'p');
    platform::SetLastError(platform::kErrorInvalidParameter, call, path);
    EXPECT_EQ(platform::GetLastErrorContext().call, call.substr(0, platform::kMaxErrorCall));
    EXPECT_EQ(platform::GetLastErrorContext().path, path.substr(0, platform::kMaxErrorPath));
}

// Starting and joining a thread are calls of the system, which may leave the last error changed
// (Win32's may): the threads meet on an atomic stage alone while they look.
TEST(LastError, EachThreadKeepsItsOwn) {
    std::atomic<int> stage{0};
    const auto waitFor = [&](int wanted) {
        while (stage.load() != wanted)
            std::this_thread::yield();
    };
    std::thread other([&] {
        waitFor(1);
        EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);
        EXPECT_EQ(platform::GetLastErrorContext().path, L"");
        platform::SetLastError(platform::kErrorFileNotFound, "stat", L"theirs");
        stage = 2;
        waitFor(3);
    });
    platform::SetLastError(platform::kErrorAccessDenied, "open", L"mine");
    stage = 1;
    waitFor(2);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(platform::GetLastErrorContext().path, L"mine");
    stage = 3;
    other.join();
}

#ifdef _WIN32
// The layer's code is the thread's Win32 last error, which every module of the process and every
// Win32 call share; the call and path belong to it only while it is the code they came with.
TEST(LastError, IsTheWin32LastErrorOfTheThread) {
    platform::SetLastError(platform::kErrorAccessDenied, "CreateFileW", L"C:\\x");
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(platform::GetLastErrorContext().path, L"C:\\x");

    ::SetLastError(ERROR_FILE_NOT_FOUND);  // as another module's failing call leaves it
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(platform::GetLastErrorContext().call, "");
    EXPECT_EQ(platform::DescribeLastError(), platform::ErrorText(platform::kErrorFileNotFound));
}

TEST(LastError, AFailedWin32CallIsRecordedWithItsCallAndPath) {
    const std::wstring path = L"C:\\no such folder\\f";
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::win32::RecordLastError("CreateFileW", path), platform::kErrorPathNotFound);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
    EXPECT_EQ(platform::DescribeLastError(),
              L"CreateFileW " + path + L": " + platform::ErrorText(platform::kErrorPathNotFound));
}

// FormatMessageW's text, without its line end, and telling it leaves the last error alone.
TEST(LastError, TheTextOfACodeIsOneLine) {
    for (platform::ErrorCode code : {platform::kErrorAccessDenied, platform::kErrorBufferOverflow,
                                     platform::kErrorTimeout, platform::ErrorCode{0xE0001234}}) {
        SCOPED_TRACE(code);
        ::SetLastError(ERROR_INVALID_HANDLE);
        const std::wstring text = platform::ErrorText(code);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << text;
    }
}
#endif

}  // namespace
