// Children on Windows. The command line is quoted by the rules that the C runtime and
// CommandLineToArgvW read it with, so that the child's argv is exactly the arguments. Its
// standard output and error are files opened through the layer (regular files only, owner-only
// when created), handed to the child alone; its input is the null device.
//
// The child does not outlive this program: it starts suspended and runs only once it is in a job
// of its own that ends its processes when its last handle closes, which this object holds; when
// this program is killed, the system closes the handle. (There is no stop request then: the job
// ends the child at once.)
//
// The stop request is the console's Ctrl+Break, sent to the child's process group: the child
// starts in a group of its own on this program's console, and a program without a console gets
// one first. Where the system refuses to generate Ctrl+Break (wine 8 generates Ctrl+C only),
// Ctrl+C goes to the group instead; a new group ignores it unless it watches for stop requests.
#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/child_process.h"
#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/win32/errors.h"
#include "platform/win32/owned_handle.h"

namespace platform {
namespace {

using win32::OwnedHandle;

// The exit code of a child that this object ended at once.
constexpr UINT kEndedAtOnce = 1;

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        ::DeleteProcThreadAttributeList(list);
        delete[] reinterpret_cast<char*>(list);
    }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

class Win32ChildProcess final : public ChildProcess {
  public:
    Win32ChildProcess(OwnedHandle job, OwnedHandle process, DWORD id)
        : job_(std::move(job)), process_(std::move(process)), id_(id) {}
    ~Win32ChildProcess() override {
        if (process_ != nullptr) {
            ::TerminateProcess(process_.get(), kEndedAtOnce);
            Wait();
        }
    }

    bool RequestStop() override {
        if (process_ == nullptr)
            return false;
        if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_) ||
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, id_))
            return true;
        win32::RecordLastError("GenerateConsoleCtrlEvent");
        return false;
    }

    int Wait() override {
        if (process_ == nullptr)
            return -1;
        const OwnedHandle process = std::move(process_);
        DWORD code = 0;
        if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(process.get(), &code)) {
            win32::RecordLastError("WaitForSingleObject");
            return -1;
        }
        return static_cast<int>(code);
    }

  private:
    OwnedHandle job_;
    OwnedHandle process_;
    DWORD id_;
};

// The program's own name is read up to the closing quote, without escapes (a path holds none).
std::wstring CommandLine(const std::wstring& executable,
                         const std::vector<std::wstring>& arguments) {
    std::wstring line = L"\"" + executable + L"\"";
    for (const std::wstring& argument : arguments) {
        line += L' ';
        AppendQuotedArgument(line, argument);
    }
    return line;
}

// Children share this program's console, which carries the stop requests. A program without one
// gets one; its standard handles stay what they were.
void EnsureConsole() {
    static std::once_flag once;
    std::call_once(once, [] {
        DWORD attached = 0;
        if (::GetConsoleProcessList(&attached, 1) != 0)
            return;
        const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        HANDLE standard[3];
        for (int i = 0; i < 3; ++i)
            standard[i] = ::GetStdHandle(kinds[i]);
        // Wine starts a program without a console half attached: AllocConsole then refuses it
        // until the process has let go.
        ::FreeConsole();
        if (!::AllocConsole())
            return;
        for (int i = 0; i < 3; ++i)
            ::SetStdHandle(kinds[i], standard[i]);
    });
}

// A handle of the child's own to an open file of this process.
OwnedHandle InheritableCopy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        win32::RecordLastError("DuplicateHandle");
        return nullptr;
    }
    return OwnedHandle(copy);
}

// The output files of the child: owner-only when created, never through a link.
File OpenOutput(const std::wstring& path) {
    return File::Open(path, FileAccess::kWrite, kShareRead | kShareWrite,
                      FileDisposition::kCreateAlways, kFileRegularOnly | kFilePrivate);
}

// A job that ends its processes when its last handle closes.
OwnedHandle MakeJob() {
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job == nullptr) {
        win32::RecordLastError("CreateJobObjectW");
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        win32::RecordLastError("SetInformationJobObject");
        return nullptr;
    }
    return job;
}

// An attribute list that lets the child inherit exactly these handles.
AttributeList InheritOnly(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    AttributeList list(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(new char[size]));
    if (!::InitializeProcThreadAttributeList(list.get(), 1, 0, &size)) {
        win32::RecordLastError("InitializeProcThreadAttributeList");
        delete[] reinterpret_cast<char*>(list.release());
        return nullptr;
    }
    if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
        win32::RecordLastError("UpdateProcThreadAttribute");
        return nullptr;
    }
    return list;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::wstring& executable,
                                                  const std::vector<std::wstring>& arguments,
                                                  const std::wstring& outputFile,
                                                  const std::wstring& errorFile) {
    const File output = OpenOutput(outputFile);
    if (!output.IsOpen())
        return nullptr;
    const File errors = OpenOutput(errorFile);
    if (!errors.IsOpen())
        return nullptr;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    const OwnedHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inheritable, OPEN_EXISTING, 0, nullptr));
    if (input.get() == INVALID_HANDLE_VALUE) {
        win32::RecordLastError("CreateFileW", L"NUL");
        return nullptr;
    }
    const OwnedHandle childOutput =
        InheritableCopy(reinterpret_cast<HANDLE>(output.NativeHandle()));
    const OwnedHandle childErrors =
        InheritableCopy(reinterpret_cast<HANDLE>(errors.NativeHandle()));
    if (childOutput == nullptr || childErrors == nullptr)
        return nullptr;
    HANDLE inherited[] = {input.get(), childOutput.get(), childErrors.get()};
    const AttributeList attributes = InheritOnly(inherited, 3);
    OwnedHandle job = MakeJob();
    if (attributes == nullptr || job == nullptr)
        return nullptr;

    EnsureConsole();
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = childOutput.get();
    startup.StartupInfo.hStdError = childErrors.get();
    startup.lpAttributeList = attributes.get();
    std::wstring line = CommandLine(executable, arguments);
    PROCESS_INFORMATION started = {};
    if (!::CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                              EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup.StartupInfo, &started)) {
        win32::RecordLastError("CreateProcessW", executable);
        return nullptr;
    }
    OwnedHandle process(started.hProcess);
    const OwnedHandle thread(started.hThread);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        win32::RecordLastError("AssignProcessToJobObject", executable);
        KeepingLastError([&] { ::TerminateProcess(process.get(), kEndedAtOnce); });
        return nullptr;
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        win32::RecordLastError("ResumeThread", executable);
        return nullptr;
    }
    return std::make_unique<Win32ChildProcess>(std::move(job), std::move(process),
                                               started.dwProcessId);
}

}  // namespace platform
