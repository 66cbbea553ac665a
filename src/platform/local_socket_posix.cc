#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr mode_t kSocketFileMode = 0660;

// Fills addr for path; false (ENAMETOOLONG) when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        SetLastErrorFromErrno();
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

int NewSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        SetLastErrorFromErrno();
    return fd;
}

bool ConnectTo(int fd, const sockaddr_un& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// Removes a socket file that nobody listens on any more; refuses live sockets and other files.
bool ClearStaleSocketFile(const std::string& path, const sockaddr_un& addr) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        SetLastError(kErrorAlreadyExists);
        return false;
    }
    int probe = NewSocket();
    if (probe < 0)
        return false;
    bool live = ConnectTo(probe, addr);
    ::close(probe);
    if (live) {
        SetLastError(kErrorAlreadyExists);
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

}  // namespace

LocalSocket::~LocalSocket() {
    Close();
}

LocalSocket::LocalSocket(LocalSocket&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LocalSocket LocalSocket::Listen(const std::wstring& path) {
    std::string narrow = WideToUtf8(path);
    sockaddr_un addr;
    if (!MakeAddress(narrow, &addr) || !ClearStaleSocketFile(narrow, addr))
        return {};
    LocalSocket socket(NewSocket());
    if (!socket.IsOpen())
        return {};
    if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(narrow.c_str(), kSocketFileMode) != 0 || ::listen(socket.fd_, SOMAXCONN) != 0) {
        SetLastErrorFromErrno();
        ::unlink(narrow.c_str());
        return {};
    }
    return socket;
}

LocalSocket LocalSocket::Connect(const std::wstring& path) {
    sockaddr_un addr;
    if (!MakeAddress(WideToUtf8(path), &addr))
        return {};
    LocalSocket socket(NewSocket());
    if (!socket.IsOpen() || !ConnectTo(socket.fd_, addr))
        return {};
    return socket;
}

LocalSocket LocalSocket::Accept() {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return LocalSocket(fd);
        if (errno != EINTR && errno != ECONNABORTED) {
            SetLastErrorFromErrno();
            return {};
        }
    }
}

bool LocalSocket::SendAll(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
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
        ssize_t got = ::recv(fd_, bytes, size, 0);
        if (got == 0) {
            SetLastError(kErrorSuccess);
            return false;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

WaitResult LocalSocket::WaitReadable(std::uint32_t timeout_ms) const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry = {fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count() < 0 ? 0 : left.count()));
        if (ready > 0)
            return WaitResult::kReady;
        if (ready == 0)
            return WaitResult::kTimedOut;
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return WaitResult::kFailed;
        }
    }
}

std::optional<PeerCredentials> LocalSocket::Peer() const {
    ucred credentials;
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return PeerCredentials{static_cast<std::uint32_t>(credentials.pid),
                           static_cast<std::uint32_t>(credentials.uid),
                           static_cast<std::uint32_t>(credentials.gid)};
}

void LocalSocket::Shutdown() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void LocalSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform
