// Named kernel objects are shared between wine processes: what one process creates under a name,
// another opens by that name and sees the same memory. The program is both sides:
//   kz_windows_named_objects hold NAME   creates the mapping NAME, writes a value in it, waits
//                                        for the other side's answer in it
//   kz_windows_named_objects open NAME   opens NAME, checks the value, answers, and checks that
//                                        creating NAME again reports ERROR_ALREADY_EXISTS
//   kz_windows_named_objects             GoogleTest: holds a mapping and runs "open" in a child
// The sides meet on the events NAME.ready and NAME.done, which each side creates or opens, so
// either may start first. Exit status 0 is success; otherwise the failing step's message is on
// standard error.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr uint32_t kHolderValue = 0x4B7A5350;
constexpr uint32_t kAnswerValue = 0x0DDC0FFE;
constexpr DWORD kWaitMs = 30000;
constexpr DWORD kMappingSize = 4096;

struct Shared {
    uint32_t holder;
    uint32_t answer;
};

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr)
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

class View {
  public:
    explicit View(HANDLE mapping)
        : shared_(static_cast<Shared*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0))) {}
    ~View() {
        if (shared_ != nullptr)
            UnmapViewOfFile(shared_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    volatile Shared* get() const { return shared_; }

  private:
    Shared* shared_;
};

int fail(const char* step, const std::wstring& name) {
    std::fprintf(stderr, "%s failed for %ls (error %lu)\n", step, name.c_str(), GetLastError());
    return 1;
}

HANDLE meetingEvent(const std::wstring& name, const wchar_t* suffix) {
    return CreateEventW(nullptr, TRUE, FALSE, (name + suffix).c_str());
}

int hold(const std::wstring& name) {
    const Handle ready(meetingEvent(name, L".ready"));
    const Handle done(meetingEvent(name, L".done"));
    if (ready.get() == nullptr || done.get() == nullptr)
        return fail("CreateEventW", name);
    const Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            kMappingSize, name.c_str()));
    if (mapping.get() == nullptr)
        return fail("CreateFileMappingW", name);
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return fail("a fresh CreateFileMappingW", name);
    const View view(mapping.get());
    if (view.get() == nullptr)
        return fail("MapViewOfFile", name);
    view.get()->holder = kHolderValue;
    SetEvent(ready.get());
    if (WaitForSingleObject(done.get(), kWaitMs) != WAIT_OBJECT_0) {
        return fail("waiting for the other side", name);
    }
    if (view.get()->answer != kAnswerValue)
        return fail("reading the answer", name);
    return 0;
}

int open(const std::wstring& name) {
    const Handle ready(meetingEvent(name, L".ready"));
    const Handle done(meetingEvent(name, L".done"));
    if (ready.get() == nullptr || done.get() == nullptr)
        return fail("CreateEventW", name);
    if (WaitForSingleObject(ready.get(), kWaitMs) != WAIT_OBJECT_0) {
        return fail("waiting for the holder", name);
    }
    const Handle mapping(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()));
    if (mapping.get() == nullptr)
        return fail("OpenFileMappingW", name);
    const View view(mapping.get());
    if (view.get() == nullptr)
        return fail("MapViewOfFile", name);
    if (view.get()->holder != kHolderValue)
        return fail("reading the holder's value", name);
    const Handle again(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          kMappingSize, name.c_str()));
    if (again.get() == nullptr)
        return fail("the second CreateFileMappingW", name);
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail("ERROR_ALREADY_EXISTS on the second CreateFileMappingW", name);
    }
    view.get()->answer = kAnswerValue;
    SetEvent(done.get());
    return 0;
}

std::wstring ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

TEST(NamedObjects, SharedWithAChildProcess) {
    const std::wstring name = L"Local\\kz-named-objects-" + std::to_wstring(GetCurrentProcessId());
    std::wstring command = L"\"" + ownPath() + L"\" open " + name;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child))
        << "CreateProcessW failed: " << GetLastError();
    const Handle process(child.hProcess);
    const Handle thread(child.hThread);
    EXPECT_EQ(hold(name), 0);
    ASSERT_EQ(WaitForSingleObject(process.get(), kWaitMs), WAIT_OBJECT_0);
    DWORD status = 1;
    ASSERT_TRUE(GetExitCodeProcess(process.get(), &status));
    EXPECT_EQ(status, 0u) << "the child's side failed";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"hold")
        return hold(argv[2]);
    if (argc == 3 && std::wstring(argv[1]) == L"open")
        return open(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
