/*
 * Runs programs with CreateProcessW and keeps their process handles in g_programs, under the id
 * that callers get. StartProgram turns its UTF-8 arguments into one quoted command line, builds an
 * environment block and opens the redirected streams before it creates the process. WaitProgram
 * and KillProgram find the handle by id; a wait that does not time out drops the entry and closes
 * the handle, so later calls with that id fail. The environment and folder functions stand apart
 * from that table.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "platform/command_line.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace kztest {
namespace {

std::wstring Wide(const std::string& utf8) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here. Below,
    // the first call only measures and the second converts; as the size is passed explicitly, no
    // terminator is counted.
    if (utf8.empty())
        return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

// This process's environment with the changes, as CreateProcessW's Unicode block.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::map<std::wstring, std::wstring> variables;
    auto upper = [](std::wstring name) {
        for (wchar_t& c : name)
            c = static_cast<wchar_t>(towupper(c));
        return name;
    };
    // Windows ignores case in variable names, so both maps use the upper-case name as key and this
    // one remembers how to write it. A change to PATH thus replaces an inherited Path instead of
    // adding a second entry.
    std::map<std::wstring, std::wstring> spelling;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated entries closed by an empty one, so each step skips
        // the text and its null.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring text = entry;
            // The search starts at index 1 because Windows keeps entries whose name itself begins
            // with an equals sign, such as the current folder of a drive: "=C:=C:\dir" splits into
            // "=C:" and "C:\dir".
            const std::size_t equals = text.find(L'=', 1);
            if (equals == std::wstring::npos)
                continue;
            const std::wstring name = text.substr(0, equals);
            variables[upper(name)] = text.substr(equals + 1);
            spelling[upper(name)] = name;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring key = upper(Wide(name));
        // Erasing a name that is not there does nothing. A spelling left behind is harmless, since
        // the block is built from variables alone.
        if (value.empty()) {
            variables.erase(key);
            continue;
        }
        variables[key] = Wide(value);
        spelling[key] = Wide(name);
    }
    std::wstring block;
    // The map yields the entries sorted by upper-case name. A=1 and B=2 become "A=1", null, "B=2",
    // null, and the null added after the loop ends the block.
    for (const auto& [key, value] : variables)
        block += spelling[key] + L'=' + value + L'\0';
    block += L'\0';
    return block;
}

class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~OwnedHandle() {
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr)
            CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// A handle that the child inherits as one of its standard streams: the file at path, or this
// process's own stream when path is empty.
HANDLE InheritedStream(const std::filesystem::path& path, bool written, DWORD standard) {
    if (path.empty()) {
        HANDLE own = GetStdHandle(standard);
        HANDLE duplicate = INVALID_HANDLE_VALUE;
        // The own stream may not be inheritable, so an inheritable duplicate (the TRUE argument)
        // is made; closing it later leaves the original open.
        if (own == nullptr || own == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            return INVALID_HANDLE_VALUE;
        return duplicate;
    }
    // The TRUE makes the new file handle inheritable; without it the program could not use the
    // handle.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), written ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       written ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The processes this one started and has not waited for, by id.
std::mutex g_programsMutex;
// Each handle stays open until WaitProgram closes it. While it is open Windows does not reuse the
// process id, so a key cannot come to mean another process.
std::map<int, HANDLE> g_programs;

HANDLE ProgramHandle(int pid) {
    std::lock_guard<std::mutex> lock(g_programsMutex);
    auto it = g_programs.find(pid);
    return it == g_programs.end() ? nullptr : it->second;
}

}  // namespace

int StartProgram(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 const ProgramStart& start) {
    std::wstring line;
    platform::AppendQuotedArgument(line, executable.wstring());
    for (const std::string& argument : args) {
        line += L' ';
        platform::AppendQuotedArgument(line, Wide(argument));
    }
    std::wstring environment = EnvironmentBlock(start.env);

    // STARTF_USESTDHANDLES replaces all three streams at once, so redirecting a single one means
    // supplying the other two as duplicates of this process's own.
    const bool redirected = !start.input.empty() || !start.output.empty() || !start.errors.empty();
    OwnedHandle input(redirected ? InheritedStream(start.input, false, STD_INPUT_HANDLE)
                                 : INVALID_HANDLE_VALUE);
    OwnedHandle output(redirected ? InheritedStream(start.output, true, STD_OUTPUT_HANDLE)
                                  : INVALID_HANDLE_VALUE);
    OwnedHandle errors(redirected ? InheritedStream(start.errors, true, STD_ERROR_HANDLE)
                                  : INVALID_HANDLE_VALUE);
    // Only a stream that was asked for by path can fail the start. If this process has no stream
    // of its own to pass on, the program gets the invalid handle instead.
    if ((!start.input.empty() && input.get() == INVALID_HANDLE_VALUE) ||
        (!start.output.empty() && output.get() == INVALID_HANDLE_VALUE) ||
        (!start.errors.empty() && errors.get() == INVALID_HANDLE_VALUE))
        return -1;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (redirected) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input.get();
        startup.hStdOutput = output.get();
        startup.hStdError = errors.get();
    }
    PROCESS_INFORMATION process{};
    const std::wstring workingDir = start.workingDir.wstring();
    std::fflush(nullptr);
    // CreateProcessW may write into the command line, hence the mutable line.data(). Handles are
    // inherited only when streams are redirected, and the flag tells Windows that the block holds
    // wide characters.
    if (!CreateProcessW(executable.wstring().c_str(), line.data(), nullptr, nullptr, redirected,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        workingDir.empty() ? nullptr : workingDir.c_str(), &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    const int pid = static_cast<int>(process.dwProcessId);
    std::lock_guard<std::mutex> lock(g_programsMutex);
    g_programs[pid] = process.hProcess;
    return pid;
}

int WaitProgram(int pid, std::optional<std::chrono::milliseconds> limit) {
    HANDLE process = ProgramHandle(pid);
    if (process == nullptr)
        return -1;
    const DWORD timeout = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
    const DWORD waited = WaitForSingleObject(process, timeout);
    // The entry and its handle stay in place, so the program can be waited for again or killed.
    if (waited == WAIT_TIMEOUT)
        return kStillRunning;
    DWORD code = 0;
    const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    std::lock_guard<std::mutex> lock(g_programsMutex);
    g_programs.erase(pid);
    CloseHandle(process);
    return ended ? static_cast<int>(code) : -1;
}

bool KillProgram(int pid) {
    HANDLE process = ProgramHandle(pid);
    // The entry is kept: a WaitProgram must still follow to read the exit code 137 and close the
    // handle.
    return process != nullptr && TerminateProcess(process, kKilledExitCode);
}

std::filesystem::path SelfExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            throw std::runtime_error("GetModuleFileNameW failed");
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length proves that the path is whole. Otherwise the buffer grows from 260 to
        // 520, 1040 and so on.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void SetEnv(const std::string& name, const std::string& value) {
    // The C runtime copies the text, and keeps its narrow and wide copies and the process's own
    // environment in step.
    _wputenv((Wide(name) + L'=' + Wide(value)).c_str());
}

void UnsetEnv(const std::string& name) {
    // For _wputenv, a name followed by nothing after the equals sign removes the variable.
    _wputenv((Wide(name) + L'=').c_str());
}

std::filesystem::path MakeTemporaryFolder(const std::string& prefix) {
    std::random_device random;
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L".%08x", random());
        const std::filesystem::path folder = temp / (Wide(prefix) + suffix);
        // CreateDirectoryW fails on an existing name, so a folder returned here is new. Only such
        // a collision is worth another random suffix; other errors end the loop and lead to the
        // exception.
        if (CreateDirectoryW(folder.wstring().c_str(), nullptr))
            return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    throw std::runtime_error("cannot make a temporary folder");
}

}  // namespace kztest
