// Open-file-description locks on ranges of a file. They belong to the open file description, not
// to a process or a thread, and go when its last descriptor is closed, at the latest when its
// process dies.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace platform::posix {

// A range that another description holds is tried again after a pause that doubles up to the
// longest.
inline constexpr auto kFirstLockPause = std::chrono::microseconds(20);
inline constexpr auto kLongestLockPause = std::chrono::milliseconds(1);

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) the lock on length bytes from start (length 0: up
// to the end of the file, however long it grows) without waiting; false with errno set (EAGAIN
// or EACCES) when another description holds a byte of them in a conflicting way.
inline bool LockRange(int fd, short type, off_t start, off_t length) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

inline bool LockByte(int fd, short type, off_t byte) {
    return LockRange(fd, type, byte, 1);
}

// The same, waiting at most timeout_ms while another description holds the range; false with
// errno set, ETIMEDOUT when it was still held at the end.
inline bool LockRangeWithin(int fd, short type, off_t start, off_t length,
                            std::uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::chrono::microseconds pause = kFirstLockPause;
    while (!LockRange(fd, type, start, length)) {
        if (errno != EAGAIN && errno != EACCES)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(2 * pause, kLongestLockPause);
    }
    return true;
}

}  // namespace platform::posix
