// The last error names the failing call and path, so that a message can say what failed.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/file.h"
#include "platform/local_socket.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/named_object.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

// Path places names below MachineRoot(), which is the temporary folder while root_ lives, so the
// tests know the full path that an error should name.
class ErrorContextTest : public ::testing::Test {
  protected:
    kztest::TempMachineRoot root_;
    std::wstring Path(const std::wstring& name) {
        return platform::JoinPath(platform::MachineRoot(), name);
    }
};

TEST_F(ErrorContextTest, FailingCallsRecordTheCallAndThePath) {
    // Two cases rely on this folder: mkdir must find it there, and the socket case must get as far
    // as a missing socket in an existing folder.
    ASSERT_TRUE(platform::MakeDirectories(Path(L"present")));
    struct Case {
        const char* name;
        // True when the call failed as intended. A call that succeeds stops the test, since the
        // last error would then say nothing about it.
        std::function<bool()> fails;
        platform::ErrorCode code;
        const char* call;
        std::wstring path;
    };
    const Case cases[] = {
        {"open a missing file",
         [&] {
             return !platform::File::Open(Path(L"missing/f"), platform::FileAccess::kRead, 0,
                                          platform::FileDisposition::kOpenExisting)
                         .IsOpen();
         },
         platform::kErrorFileNotFound, "open", Path(L"missing/f")},
        {"make a folder that is there", [&] { return !platform::MakeDirectory(Path(L"present")); },
         platform::kErrorAlreadyExists, "mkdir", Path(L"present")},
        {"remove a missing file", [&] { return !platform::RemoveFile(Path(L"gone")); },
         platform::kErrorFileNotFound, "unlink", Path(L"gone")},
        {"list a missing folder", [&] { return !platform::ListDirectory(Path(L"nowhere")); },
         platform::kErrorFileNotFound, "opendir", Path(L"nowhere")},
        {"connect where nobody listens",
         [&] { return !platform::LocalSocket::Connect(Path(L"present/socket")).IsOpen(); },
         platform::kErrorFileNotFound, "connect", Path(L"present/socket")},
        {"load a missing module",
         [&] { return platform::LoadModule(Path(L"missing.dll")) == nullptr; },
         platform::kErrorFileNotFound, "dlopen", Path(L"missing.dll")},
    };
    for (const Case& c : cases) {
        // Most cases expect the same code, so without this reset a call that recorded nothing
        // could pass on what the case before it left behind.
        platform::SetLastError(platform::kErrorSuccess);
        ASSERT_TRUE(c.fails()) << c.name;
        EXPECT_EQ(platform::GetLastError(), c.code) << c.name;
        const platform::ErrorContext context = platform::GetLastErrorContext();
        EXPECT_EQ(context.call, c.call) << c.name;
        EXPECT_EQ(context.path, c.path) << c.name;
        // The description is call, space, path, colon and the text of the code, for example
        // "unlink <root>/gone: " followed by the text for a missing file.
        EXPECT_EQ(platform::DescribeLastError(), platform::Utf8ToWide(c.call) + L" " + c.path +
                                                     L": " + platform::ErrorText(c.code))
            << c.name;
    }
}

TEST_F(ErrorContextTest, AnOpenerOfAMissingObjectNamesTheObjectsPlace) {
    // The caller passes a bare object name, yet the context holds the path that was opened for it.
    // The test asks just that the name occurs in that path, so the folder and any prefix are left
    // open.
    EXPECT_EQ(platform::OpenNamedMapping(L"Nobody"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(platform::GetLastErrorContext().call, "open");
    EXPECT_NE(platform::GetLastErrorContext().path.find(L"Nobody"), std::wstring::npos);
}

}  // namespace
