#include "platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

bool WriteNewPrivateFile(const std::wstring& path, std::string_view bytes) {
    const std::string native = WideToUtf8(path);
    // O_EXCL refuses any existing entry, links too; the mode applies from creation on, so no
    // one else can open the file before its secret is in it.
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetLastErrorFromErrno();
            ::close(fd);
            ::unlink(native.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        SetLastErrorFromErrno();
        ::unlink(native.c_str());
        return false;
    }
    return true;
}

}  // namespace platform
