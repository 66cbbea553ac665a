// Local sockets on POSIX: Unix-domain stream sockets bound to a path. The socket file gets mode
// 0660 (owner and the machine root's group) before listen(), and the peer's credentials are the
// ones the kernel recorded (SO_PEERCRED).
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/error.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

// Linux asks for write permission on the socket file when a client connects, so a mode without
// bits for others keeps their connections out.
constexpr mode_t kSocketFileMode = 0660;

using Clock = std::chrono::steady_clock;

// Fills addr for path; false (ENAMETOOLONG) when the path does not fit.
bool MakeAddress(const std::wstring& path, sockaddr_un* addr) {
    const std::string narrow = WideToUtf8(path);
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The limit counts UTF-8 bytes, not wide characters, and >= keeps one byte for the terminating
    // NUL that the memset left: with Linux's 108-byte sun_path, 107 bytes fit and 108 fail. Later
    // calls read sun_path as a C string and need that NUL.
    if (narrow.empty() || narrow.size() >= sizeof(addr->sun_path)) {
        SetLastError(ENAMETOOLONG, "bind", path);
        return false;
    }
    std::memcpy(addr->sun_path, narrow.data(), narrow.size());
    return true;
}

// A closed handle means failure, with the error already recorded; path serves only as its context.
// SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
Handle NewSocket(const std::wstring& path) {
    Handle socket = posix::Adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen())
        posix::RecordErrno("socket", path);
    return socket;
}

bool ConnectTo(const Handle& socket, const sockaddr_un& addr, const std::wstring& path) {
    if (::connect(posix::Descriptor(socket), reinterpret_cast<const sockaddr*>(&addr),
                  sizeof(addr)) != 0) {
        posix::RecordErrno("connect", path);
        return false;
    }
    return true;
}

// Removes a socket file that nobody listens on any more; refuses live sockets and other files.
bool ClearStaleSocketFile(const std::wstring& path, const sockaddr_un& addr) {
    // lstat looks at a symbolic link itself, so a link at the path is refused as a non-socket
    // instead of being followed.
    struct stat st;
    if (::lstat(addr.sun_path, &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        SetLastError(kErrorAlreadyExists, "bind", path);
        return false;
    }
    // A connection that succeeds proves a live listener, whose file must stay. That listener sees
    // a short connection, which ends when probe is destroyed. A probe that fails records an error
    // even if this function then returns true, so the last error counts only after false.
    Handle probe = NewSocket(path);
    if (!probe.IsOpen())
        return false;
    if (ConnectTo(probe, addr, path)) {
        SetLastError(kErrorAlreadyExists, "bind", path);
        return false;
    }
    // ENOENT means the file vanished since lstat, which is the state wanted here.
    if (::unlink(addr.sun_path) != 0 && errno != ENOENT) {
        posix::RecordErrno("unlink", path);
        return false;
    }
    return true;
}

// Gives the socket file that bind made its mode through a descriptor of that very file: its path
// could lead through a link that another account of the folder put in its place meanwhile.
bool SetSocketFileMode(const sockaddr_un& addr, const std::wstring& path) {
    // A socket file cannot be opened for reading or writing, but O_PATH gives a descriptor that
    // merely refers to it. With O_NOFOLLOW a link yields a descriptor of the link itself, which
    // the S_ISSOCK test below rejects.
    const Handle file = posix::Adopt(::open(addr.sun_path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsOpen()) {
        posix::RecordErrno("open", path);
        return false;
    }
    struct stat st;
    if (::fstat(posix::Descriptor(file), &st) != 0) {
        posix::RecordErrno("fstat", path);
        return false;
    }
    // bind made a socket owned by this process's effective user; anything else means the file was
    // exchanged, and its mode must not be touched.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        SetLastError(kErrorAccessDenied, "fstat", path);
        return false;
    }
    // fchmod does not accept an O_PATH descriptor, so chmod goes through the path that ProcFdPath
    // gives for it.
    if (::chmod(posix::ProcFdPath(posix::Descriptor(file)).c_str(), kSocketFileMode) != 0) {
        posix::RecordErrno("chmod", path);
        return false;
    }
    return true;
}

// The deadline is a point in time, not a duration, so retries after EINTR and repeated calls by
// ReceiveAllWithin share one time budget.
WaitResult WaitReadableUntil(const Handle& socket, Clock::time_point deadline,
                             const std::wstring& path) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry = {posix::Descriptor(socket), POLLIN, 0};
        // A negative timeout would make poll wait without end, so a passed deadline becomes 0:
        // poll still looks once, and data already there counts as ready.
        int ready = ::poll(&entry, 1, static_cast<int>(left.count() < 0 ? 0 : left.count()));
        if (ready > 0)
            return WaitResult::kReady;
        if (ready == 0)
            return WaitResult::kTimedOut;
        if (errno != EINTR) {
            posix::RecordErrno("poll", path);
            return WaitResult::kFailed;
        }
    }
}

}  // namespace

LocalSocket LocalSocket::Listen(const std::wstring& path) {
    sockaddr_un addr;
    if (!MakeAddress(path, &addr) || !ClearStaleSocketFile(path, addr))
        return {};
    LocalSocket socket(NewSocket(path), path);
    if (!socket.IsOpen())
        return {};
    const int fd = posix::Descriptor(socket.handle_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        posix::RecordErrno("bind", path);
        return {};
    }
    // bind has created the file, but connections are refused until listen, so the mode must be set
    // between the two.
    bool listening = SetSocketFileMode(addr, path);
    if (listening && ::listen(fd, SOMAXCONN) != 0) {
        posix::RecordErrno("listen", path);
        listening = false;
    }
    // Closing the socket does not remove the file that bind made, so it is unlinked here. After a
    // success it outlives Close, and a later Listen clears it as stale.
    if (!listening) {
        ::unlink(addr.sun_path);
        return {};
    }
    return socket;
}

LocalSocket LocalSocket::Connect(const std::wstring& path) {
    sockaddr_un addr;
    if (!MakeAddress(path, &addr))
        return {};
    LocalSocket socket(NewSocket(path), path);
    if (!socket.IsOpen() || !ConnectTo(socket.handle_, addr, path))
        return {};
    return socket;
}

LocalSocket LocalSocket::Accept() {
    for (;;) {
        Handle connection =
            posix::Adopt(::accept4(posix::Descriptor(handle_), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.IsOpen())
            return LocalSocket(std::move(connection), path_);
        // ECONNABORTED concerns one client that gave up before it was accepted; the listener is
        // still good. After Shutdown, accept fails with another error, which ends the loop.
        if (errno != EINTR && errno != ECONNABORTED) {
            posix::RecordErrno("accept", path_);
            return {};
        }
    }
}

bool LocalSocket::SendAll(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which would by default end the process. send may take only part: if 6 of 10 bytes go,
        // the next round sends the other 4.
        ssize_t sent = ::send(posix::Descriptor(handle_), bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            posix::RecordErrno("send", path_);
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool LocalSocket::ReceiveAll(void* data, std::size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = ::recv(posix::Descriptor(handle_), bytes, size, 0);
        // size is above 0 here, so 0 can only mean the end of the stream. That holds in
        // mid-message too: a close after 4 of 10 bytes also gives false with kErrorSuccess.
        if (got == 0) {
            SetLastError(kErrorSuccess);
            return false;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            posix::RecordErrno("recv", path_);
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

WaitResult LocalSocket::ReceiveAllWithin(void* data, std::size_t size, std::uint32_t timeout_ms) {
    // Set once for the whole message, so a peer that sends in small pieces cannot stretch the
    // wait: with 100 ms, a first piece after 60 ms leaves 40 ms for the rest.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const WaitResult readable = WaitReadableUntil(handle_, deadline, path_);
        if (readable != WaitResult::kReady)
            return readable;
        // poll can report a socket ready and recv still find nothing; a blocking recv would then
        // overrun the deadline. With MSG_DONTWAIT it fails with EAGAIN, and the loop waits again
        // for the time left.
        ssize_t got = ::recv(posix::Descriptor(handle_), bytes, size, MSG_DONTWAIT);
        if (got == 0) {
            SetLastError(kErrorSuccess);
            return WaitResult::kFailed;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            posix::RecordErrno("recv", path_);
            return WaitResult::kFailed;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return WaitResult::kReady;
}

WaitResult LocalSocket::WaitReadable(std::uint32_t timeout_ms) const {
    return WaitReadableUntil(handle_, Clock::now() + std::chrono::milliseconds(timeout_ms), path_);
}

// The kernel recorded these values when the connection was made, so the process behind processId
// may have ended since.
std::optional<PeerCredentials> LocalSocket::Peer() const {
    ucred credentials;
    socklen_t size = sizeof(credentials);
    if (::getsockopt(posix::Descriptor(handle_), SOL_SOCKET, SO_PEERCRED, &credentials, &size) !=
        0) {
        posix::RecordErrno("getsockopt", path_);
        return std::nullopt;
    }
    return PeerCredentials{static_cast<std::uint32_t>(credentials.pid),
                           static_cast<std::uint32_t>(credentials.uid),
                           static_cast<std::uint32_t>(credentials.gid)};
}

// A blocked ReceiveAll then gets 0 from recv and reports kErrorSuccess, just as when the peer
// closes.
void LocalSocket::Shutdown() {
    if (IsOpen())
        ::shutdown(posix::Descriptor(handle_), SHUT_RDWR);
}

}  // namespace platform
