// Local sockets on Win32: byte-mode named pipes. A path names the pipe \\.\pipe\<name>, where
// <name> is the path below the machine root with its separators as '|' (a pipe's name holds no
// backslash), marked with the root. Each instance is made with a DACL that admits its maker's
// account, SYSTEM and the Administrators only, and refuses clients of other machines; the first
// one is made as the pipe's first instance, so that nobody else can already serve that name.
// Every wait is overlapped I/O against the socket's stop event, which Shutdown sets.
#include "platform/local_socket.h"

// clang-format off
#include "platform/win32/windows.h"
#include <aclapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/owned_handle.h"
#include "platform/win32/root_mark.h"

namespace platform {

struct LocalSocketState {
    win32::OwnedHandle stop;  // manual-reset, set by Shutdown
    bool accepted = false;    // the server's end of a connection
    // A listener's wait for a client on its current instance.
    win32::OwnedHandle connectEvent;
    OVERLAPPED connect{};
    bool connectPending = false;
    bool clientWaiting = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using win32::OwnedHandle;

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr std::size_t kMaxPipeName = 256;
// How long Connect waits for an instance while every instance is taken by other clients.
constexpr DWORD kBusyWaitMs = 5000;
// How often WaitReadable looks at a pipe (the system has no wait for a pipe's data).
constexpr DWORD kPeekIntervalMs = 5;

std::optional<std::wstring> PipeName(const std::wstring& path) {
    std::wstring root = MachineRoot();
    if (!root.empty() && root.back() != L'\\' && root.back() != L'/')
        root += L'\\';
    const bool below = path.size() > root.size() &&
                       std::equal(root.begin(), root.end(), path.begin(), [](wchar_t a, wchar_t b) {
                           return std::towlower(a) == std::towlower(b) ||
                                  ((a == L'\\' || a == L'/') && (b == L'\\' || b == L'/'));
                       });
    std::wstring name = below ? path.substr(root.size()) : path;
    std::replace(name.begin(), name.end(), L'\\', L'|');
    std::replace(name.begin(), name.end(), L'/', L'|');
    name = L"\\\\.\\pipe\\" + win32::WithRootMark(name);
    if (path.empty() || name.size() > kMaxPipeName) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE, "CreateNamedPipe", path);
        return std::nullopt;
    }
    return name;
}

OwnedHandle NewEvent(const std::wstring& path) {
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event)
        win32::RecordLastError("CreateEvent", path);
    return event;
}

// A SID of a token (its user's, or its primary group's), copied; empty on failure.
template <typename Information>
std::vector<unsigned char> TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                    PSID Information::*member) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<Information*>(buffer.data())->*member;
    std::vector<unsigned char> copy(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

std::vector<unsigned char> TokenUser(HANDLE token) {
    return TokenSid(token, ::TokenUser, &SID_AND_ATTRIBUTES::Sid);
}

// A SID's last sub-authority (its relative identifier), the number the layer gives an account.
std::uint32_t RelativeId(const std::vector<unsigned char>& sid) {
    PSID value = const_cast<unsigned char*>(sid.data());
    const UCHAR count = *::GetSidSubAuthorityCount(value);
    return count == 0 ? 0 : *::GetSidSubAuthority(value, count - 1u);
}

// The descriptor of every instance: the maker's account, SYSTEM and the Administrators may
// connect, nobody else. Its owner and group are the maker's user and primary group, which a
// client reads as the listener's account (the account's own SID is one a token may always set as
// owner, so nobody can name another account there).
class PipeSecurity {
  public:
    bool Build(const std::wstring& path) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            win32::RecordLastError("OpenProcessToken", path);
            return false;
        }
        owner_ = TokenUser(token);
        group_ = TokenSid(token, ::TokenPrimaryGroup, &TOKEN_PRIMARY_GROUP::PrimaryGroup);
        ::CloseHandle(token);
        DWORD size = SECURITY_MAX_SID_SIZE;
        system_.resize(size);
        admins_.resize(size);
        if (owner_.empty() || group_.empty() ||
            !::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &size) ||
            !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_.data(),
                                  &(size = SECURITY_MAX_SID_SIZE))) {
            win32::RecordLastError("CreateWellKnownSid", path);
            return false;
        }
        DWORD acl_size = sizeof(ACL);
        for (auto* sid : {&owner_, &system_, &admins_})
            acl_size += sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid->data());
        acl_.resize(acl_size);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        bool built = ::InitializeAcl(acl, acl_size, ACL_REVISION) &&
                     ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
        for (auto* sid : {&owner_, &system_, &admins_})
            built = built && ::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid->data());
        built = built && ::SetSecurityDescriptorOwner(&descriptor_, owner_.data(), FALSE) &&
                ::SetSecurityDescriptorGroup(&descriptor_, group_.data(), FALSE);
        if (!built || !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
            win32::RecordLastError("InitializeAcl", path);
            return false;
        }
        attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
        return true;
    }
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

  private:
    std::vector<unsigned char> owner_, group_, system_, admins_, acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

Handle NewInstance(const std::wstring& name, const std::wstring& path, bool first) {
    PipeSecurity security;
    if (!security.Build(path))
        return {};
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    Handle pipe = win32::Adopt(::CreateNamedPipeW(
        name.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, security.get()));
    if (!pipe.IsOpen()) {
        // Another process serves the name already (its first instance exists).
        if (win32::RecordLastError("CreateNamedPipe", path) == ERROR_ACCESS_DENIED && first)
            SetLastError(kErrorAlreadyExists, "CreateNamedPipe", path);
    }
    return pipe;
}

std::shared_ptr<LocalSocketState> NewState(const std::wstring& path) {
    auto state = std::make_shared<LocalSocketState>();
    state->stop = NewEvent(path);
    if (!state->stop)
        return nullptr;
    return state;
}

struct IoResult {
    DWORD error = ERROR_SUCCESS;  // of the call; ERROR_OPERATION_ABORTED when stopped
    DWORD bytes = 0;
    bool timedOut = false;
};

// One read or write, waiting at most timeout_ms (INFINITE: until it ends or stop is set).
IoResult Transfer(HANDLE pipe, HANDLE stop, bool write, void* data, DWORD size, DWORD timeout_ms) {
    IoResult result;
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        result.error = ::GetLastError();
        return result;
    }
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
        result.error = ERROR_OPERATION_ABORTED;
        return result;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const BOOL done = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                            : ::ReadFile(pipe, data, size, nullptr, &overlapped);
    if (!done && ::GetLastError() != ERROR_IO_PENDING) {
        result.error = ::GetLastError();
        return result;
    }
    bool stopped = false;
    if (!done) {
        const HANDLE waits[] = {event.get(), stop};
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
        if (woke != WAIT_OBJECT_0) {
            stopped = woke == WAIT_OBJECT_0 + 1;
            result.timedOut = woke == WAIT_TIMEOUT;
            ::CancelIoEx(pipe, &overlapped);
        }
    }
    // Waits for the end of a cancelled call too: what it moved before it ended still counts.
    if (::GetOverlappedResult(pipe, &overlapped, &result.bytes, TRUE)) {
        result.timedOut = false;
        return result;
    }
    result.error = stopped ? ERROR_OPERATION_ABORTED : ::GetLastError();
    if (result.error == ERROR_OPERATION_ABORTED && result.timedOut)
        result.error = ERROR_SUCCESS;
    return result;
}

bool IsPeerGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA;
}

DWORD MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

}  // namespace

LocalSocket LocalSocket::Listen(const std::wstring& path) {
    const std::optional<std::wstring> name = PipeName(path);
    if (!name)
        return {};
    // A file of another kind at the path is left alone, as on the other side of the layer.
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        SetLastError(kErrorAlreadyExists, "CreateNamedPipe", path);
        return {};
    }
    // Someone serves the name already when any instance of it exists (a free one, or one whose
    // client is there: the wait times out); the first-instance flag below closes the window
    // between that look and the create call, where the system honours it (wine does not).
    if (::WaitNamedPipeW(name->c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        SetLastError(kErrorAlreadyExists, "CreateNamedPipe", path);
        return {};
    }
    std::shared_ptr<LocalSocketState> state = NewState(path);
    if (!state)
        return {};
    state->connectEvent = NewEvent(path);
    if (!state->connectEvent)
        return {};
    Handle pipe = NewInstance(*name, path, true);
    if (!pipe.IsOpen())
        return {};
    return LocalSocket(std::move(pipe), path, std::move(state));
}

LocalSocket LocalSocket::Connect(const std::wstring& path) {
    const std::optional<std::wstring> name = PipeName(path);
    if (!name)
        return {};
    std::shared_ptr<LocalSocketState> state = NewState(path);
    if (!state)
        return {};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    for (;;) {
        // The listener may learn who connects, but not act as that account.
        Handle pipe = win32::Adopt(::CreateFileW(
            name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.IsOpen())
            return LocalSocket(std::move(pipe), path, std::move(state));
        if (win32::RecordLastError("CreateFile", path) != ERROR_PIPE_BUSY)
            return {};
        // Every instance has a client: the listener makes the next one when it accepts.
        const DWORD left = MillisecondsLeft(deadline);
        if (left == 0 ||
            (!::WaitNamedPipeW(name->c_str(), left) && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
             ::GetLastError() != ERROR_PIPE_BUSY)) {
            SetLastError(kErrorTimeout, "WaitNamedPipe", path);
            return {};
        }
    }
}

namespace {

// Waits until a client is on the listener's current instance, at most timeout_ms: kReady when one
// is, kTimedOut, or kFailed (the last error set; stopped: ERROR_OPERATION_ABORTED).
WaitResult WaitForClient(HANDLE pipe, LocalSocketState& state, DWORD timeout_ms,
                         const std::wstring& path) {
    if (state.clientWaiting)
        return WaitResult::kReady;
    if (::WaitForSingleObject(state.stop.get(), 0) == WAIT_OBJECT_0) {
        SetLastError(ERROR_OPERATION_ABORTED, "ConnectNamedPipe", path);
        return WaitResult::kFailed;
    }
    if (!state.connectPending) {
        ::ResetEvent(state.connectEvent.get());
        state.connect = OVERLAPPED{};
        state.connect.hEvent = state.connectEvent.get();
        if (::ConnectNamedPipe(pipe, &state.connect) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
            state.clientWaiting = true;
            return WaitResult::kReady;
        }
        if (::GetLastError() == ERROR_NO_DATA) {
            // A client came and went already: the instance is free again.
            ::DisconnectNamedPipe(pipe);
            return WaitResult::kTimedOut;
        }
        if (::GetLastError() != ERROR_IO_PENDING) {
            win32::RecordLastError("ConnectNamedPipe", path);
            return WaitResult::kFailed;
        }
        state.connectPending = true;
    }
    const HANDLE waits[] = {state.connectEvent.get(), state.stop.get()};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (woke == WAIT_TIMEOUT)
        return WaitResult::kTimedOut;
    if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &state.connect);
    }
    DWORD ignored = 0;
    const BOOL connected = ::GetOverlappedResult(pipe, &state.connect, &ignored, TRUE);
    state.connectPending = false;
    if (connected) {
        state.clientWaiting = true;
        return WaitResult::kReady;
    }
    if (woke == WAIT_OBJECT_0 + 1)
        SetLastError(ERROR_OPERATION_ABORTED, "ConnectNamedPipe", path);
    else
        win32::RecordLastError("ConnectNamedPipe", path);
    return WaitResult::kFailed;
}

}  // namespace

LocalSocket LocalSocket::Accept() {
    if (!IsOpen() || !state_ || !state_->connectEvent) {
        SetLastError(kErrorInvalidParameter, "ConnectNamedPipe", path_);
        return {};
    }
    for (;;) {
        const WaitResult waited = WaitForClient(win32::Get(handle_), *state_, INFINITE, path_);
        if (waited == WaitResult::kFailed)
            return {};
        if (waited == WaitResult::kReady)
            break;
    }
    const std::optional<std::wstring> name = PipeName(path_);
    std::shared_ptr<LocalSocketState> connection_state = NewState(path_);
    Handle next = name && connection_state ? NewInstance(*name, path_, false) : Handle();
    if (!next.IsOpen()) {
        // The listener keeps its instance, free for the next client.
        ::DisconnectNamedPipe(win32::Get(handle_));
        state_->clientWaiting = false;
        return {};
    }
    state_->clientWaiting = false;
    connection_state->accepted = true;
    Handle connection = std::exchange(handle_, std::move(next));
    return LocalSocket(std::move(connection), path_, std::move(connection_state));
}

bool LocalSocket::SendAll(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kPipeBufferSize));
        IoResult sent = Transfer(win32::Get(handle_), state_->stop.get(), true,
                                 const_cast<char*>(bytes), chunk, INFINITE);
        if (sent.error != ERROR_SUCCESS) {
            SetLastError(sent.error, "WriteFile", path_);
            return false;
        }
        bytes += sent.bytes;
        size -= sent.bytes;
    }
    return true;
}

bool LocalSocket::ReceiveAll(void* data, std::size_t size) {
    return ReceiveAllWithin(data, size, INFINITE) == WaitResult::kReady;
}

WaitResult LocalSocket::ReceiveAllWithin(void* data, std::size_t size, std::uint32_t timeout_ms) {
    const bool bounded = timeout_ms != INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kPipeBufferSize));
        const IoResult got = Transfer(win32::Get(handle_), state_->stop.get(), false, bytes, chunk,
                                      bounded ? MillisecondsLeft(deadline) : INFINITE);
        if (got.timedOut)
            return WaitResult::kTimedOut;
        if (IsPeerGone(got.error) || (got.error == ERROR_SUCCESS && got.bytes == 0)) {
            SetLastError(kErrorSuccess);
            return WaitResult::kFailed;
        }
        if (got.error != ERROR_SUCCESS && got.error != ERROR_MORE_DATA) {
            SetLastError(got.error, "ReadFile", path_);
            return WaitResult::kFailed;
        }
        bytes += got.bytes;
        size -= got.bytes;
    }
    return WaitResult::kReady;
}

WaitResult LocalSocket::WaitReadable(std::uint32_t timeout_ms) const {
    if (!IsOpen() || !state_) {
        SetLastError(kErrorInvalidParameter, "PeekNamedPipe", path_);
        return WaitResult::kFailed;
    }
    if (state_->connectEvent)
        return WaitForClient(win32::Get(handle_), *state_, timeout_ms, path_);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(win32::Get(handle_), nullptr, 0, nullptr, &available, nullptr)) {
            // The peer's close is there to be read.
            if (IsPeerGone(::GetLastError()))
                return WaitResult::kReady;
            win32::RecordLastError("PeekNamedPipe", path_);
            return WaitResult::kFailed;
        }
        if (available > 0)
            return WaitResult::kReady;
        const DWORD left = MillisecondsLeft(deadline);
        if (left == 0)
            return WaitResult::kTimedOut;
        // A socket that was shut down reads at once (and fails).
        if (::WaitForSingleObject(state_->stop.get(), std::min(left, kPeekIntervalMs)) ==
            WAIT_OBJECT_0) {
            return WaitResult::kReady;
        }
    }
}

namespace {

// The user and primary group of the token of a pipe's client as it connected.
bool ClientAccount(HANDLE pipe, std::vector<unsigned char>* user, std::vector<unsigned char>* group,
                   const std::wstring& path) {
    if (!::ImpersonateNamedPipeClient(pipe)) {
        win32::RecordLastError("ImpersonateNamedPipeClient", path);
        return false;
    }
    HANDLE token = nullptr;
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD error = ::GetLastError();
    ::RevertToSelf();
    if (!opened) {
        SetLastError(error, "OpenThreadToken", path);
        return false;
    }
    const OwnedHandle owned(token);
    *user = TokenUser(token);
    *group = TokenSid(token, ::TokenPrimaryGroup, &TOKEN_PRIMARY_GROUP::PrimaryGroup);
    return true;
}

// The listener's user and primary group: the owner and group of the pipe's descriptor.
bool ListenerAccount(HANDLE pipe, std::vector<unsigned char>* user,
                     std::vector<unsigned char>* group, const std::wstring& path) {
    PSID owner = nullptr;
    PSID owner_group = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                          &owner, &owner_group, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        SetLastError(error, "GetSecurityInfo", path);
        return false;
    }
    for (auto [sid, copy] : {std::pair{owner, user}, std::pair{owner_group, group}}) {
        if (sid != nullptr && ::IsValidSid(sid)) {
            const auto* bytes = static_cast<const unsigned char*>(sid);
            copy->assign(bytes, bytes + ::GetLengthSid(sid));
        }
    }
    ::LocalFree(descriptor);
    return true;
}

}  // namespace

std::optional<PeerCredentials> LocalSocket::Peer() const {
    const HANDLE pipe = win32::Get(handle_);
    const bool accepted = state_ && state_->accepted;
    ULONG process_id = 0;
    if (!(accepted ? ::GetNamedPipeClientProcessId(pipe, &process_id)
                   : ::GetNamedPipeServerProcessId(pipe, &process_id))) {
        win32::RecordLastError(
            accepted ? "GetNamedPipeClientProcessId" : "GetNamedPipeServerProcessId", path_);
        return std::nullopt;
    }
    std::vector<unsigned char> user, group;
    if (!(accepted ? ClientAccount(pipe, &user, &group, path_)
                   : ListenerAccount(pipe, &user, &group, path_))) {
        return std::nullopt;
    }
    if (user.empty() || group.empty()) {
        SetLastError(ERROR_INVALID_SID, "GetTokenInformation", path_);
        return std::nullopt;
    }
    return PeerCredentials{process_id, RelativeId(user), RelativeId(group)};
}

void LocalSocket::Shutdown() {
    if (!IsOpen() || !state_)
        return;
    ::SetEvent(state_->stop.get());
    if (state_->accepted)
        ::DisconnectNamedPipe(win32::Get(handle_));
}

}  // namespace platform
