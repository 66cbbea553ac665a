// Open-file-description locks on single bytes of a file. They belong to the open file
// description, not to a process or a thread, and go when its last descriptor is closed, at the
// latest when its process dies.
#pragma once

#include <fcntl.h>

#include <cerrno>

namespace platform::posix {

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) the lock on one byte without waiting; false with
// errno set (EAGAIN) when another description holds the byte in a conflicting way.
inline bool LockByte(int fd, short type, off_t byte) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace platform::posix
