#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr mode_t kFileMode = 0660;
constexpr mode_t kDirectoryMode = 0770;

std::string Native(const std::wstring& path) {
    return WideToUtf8(path);
}

int OpenFlags(FileAccess access, FileDisposition disposition, unsigned flags) {
    int f = O_CLOEXEC;
    switch (access) {
        case FileAccess::kRead:
            f |= O_RDONLY;
            break;
        case FileAccess::kWrite:
            f |= O_WRONLY;
            break;
        case FileAccess::kReadWrite:
            f |= O_RDWR;
            break;
    }
    switch (disposition) {
        case FileDisposition::kCreateNew:
            f |= O_CREAT | O_EXCL;
            break;
        case FileDisposition::kCreateAlways:
            f |= O_CREAT | O_TRUNC;
            break;
        case FileDisposition::kOpenExisting:
            break;
        case FileDisposition::kOpenAlways:
            f |= O_CREAT;
            break;
        case FileDisposition::kTruncateExisting:
            f |= O_TRUNC;
            break;
    }
    if (flags & kFileWriteThrough)
        f |= O_DSYNC;
    if (flags & kFileAppend)
        f |= O_APPEND;
    if (flags & kFileNoLinks)
        f |= O_NOFOLLOW;
    return f;
}

}  // namespace

File::~File() {
    Close();
}

File::File(File&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

PreparedPath::PreparedPath(const std::wstring& path) {
    const std::string native = Native(path);
    native_.assign(native.begin(), native.end());
    native_.push_back('\0');
}

File File::Open(const std::wstring& path, FileAccess access, unsigned share,
                FileDisposition disposition, unsigned flags) {
    return Open(PreparedPath(path), access, share, disposition, flags);
}

File File::Open(const PreparedPath& path, FileAccess access, unsigned share,
                FileDisposition disposition, unsigned flags) {
    (void)share;
    int fd;
    do {
        fd = ::open(path.native_.data(), OpenFlags(access, disposition, flags), kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        SetLastErrorFromErrno();
    return File(fd);
}

void File::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<std::size_t> File::Write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd_, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::optional<std::size_t> File::Read(void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return std::nullopt;
        }
    }
}

std::optional<std::uint64_t> File::Size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> File::Seek(std::int64_t offset, SeekFrom from) {
    int whence = from == SeekFrom::kBegin     ? SEEK_SET
                 : from == SeekFrom::kCurrent ? SEEK_CUR
                                              : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(pos);
}

bool File::SetEnd() {
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(fd_, pos) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool File::Flush() {
    if (::fdatasync(fd_) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool FileExists(const std::wstring& path) {
    struct stat st;
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::wstring& path) {
    struct stat st;
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(const std::wstring& path) {
    if (::mkdir(Native(path).c_str(), kDirectoryMode) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CreateDirectories(const std::wstring& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == L'/') {
            std::wstring part = path.substr(0, pos);
            if (!DirectoryExists(part) && !CreateDirectory(part) &&
                GetLastError() != kErrorAlreadyExists) {
                return false;
            }
        }
    }
    return DirectoryExists(path);
}

bool MoveFileReplace(const std::wstring& from, const std::wstring& to) {
    if (::rename(Native(from).c_str(), Native(to).c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool DeleteFile(const std::wstring& path) {
    if (::unlink(Native(path).c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    struct stat st;
    if (::stat(Native(path).c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::int64_t> FileWriteTime(const std::wstring& path) {
    struct stat st;
    if (::stat(Native(path).c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::vector<std::wstring>> ListDirectory(const std::wstring& path) {
    DIR* dir = ::opendir(Native(path).c_str());
    if (dir == nullptr) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    std::vector<std::wstring> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(Utf8ToWide(name));
    }
    ::closedir(dir);
    return names;
}

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
    File file = File::Open(path, FileAccess::kRead, kShareRead | kShareWrite,
                           FileDisposition::kOpenExisting);
    if (!file.IsOpen())
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = file.Read(buffer, sizeof buffer);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            return bytes;
        bytes.append(buffer, *n);
    }
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    File file = File::Open(path, FileAccess::kWrite, kShareRead, FileDisposition::kCreateAlways);
    return file.IsOpen() && file.Write(bytes.data(), bytes.size()).has_value();
}

}  // namespace platform
