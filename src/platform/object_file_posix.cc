#include "platform/posix/object_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/posix/byte_locks.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/errors.h"
#include "platform/posix/file_owner.h"
#include "platform/posix/mapped_views.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

namespace platform::posix {
namespace {

constexpr std::size_t kMaxEscapedName = 200;
constexpr const char* kLockFileName = "objects.lock";
constexpr std::size_t kLockFileBytes = 4096;
constexpr mode_t kRunDirMode = 0770;
constexpr mode_t kSharedMode = 0660;
constexpr mode_t kCreatorMode = 0600;
constexpr int kLockFileAttempts = 8;
// A regular object file of ours never has a second name elsewhere.
constexpr bool kSingleName = true;

std::function<void(const std::wstring&)>& CreatedHook() {
    static std::function<void(const std::wstring&)> hook;
    return hook;
}

bool IsBusy(int error) {
    return error == EAGAIN || error == EACCES;
}

std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// The gate and holder bytes of an object in the lock file: two adjacent bytes below 2^62.
off_t GateByteOf(const std::string& file_name) {
    return static_cast<off_t>((Fnv1a(file_name) >> 3) * 2);
}

// Holds the gate of an object until destroyed.
class Gate {
  public:
    Gate(int fd, off_t byte) : fd_(fd), byte_(byte) {}
    ~Gate() {
        if (held_)
            LockByte(fd_, F_UNLCK, byte_);
    }
    // Waits at most kGateWaitMs; the last error is kErrorTimeout when the gate stayed taken.
    bool Take(const std::string& path) {
        if (LockRangeWithin(fd_, F_WRLCK, byte_, 1, kGateWaitMs))
            return held_ = true;
        RecordErrno("fcntl", path);
        return false;
    }

  private:
    int fd_;
    off_t byte_;
    bool held_ = false;
};

std::string RunPath() {
    return WideToUtf8(RunDir());
}

std::optional<std::uint32_t> GroupOf(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_gid;
}

// Gives a file or folder this call created exactly its mode (the umask notwithstanding) and the
// group of the folder it lies in, when this account may.
void SetOwnMode(int fd, mode_t mode, const std::string& folder) {
    if (std::optional<std::uint32_t> group = GroupOf(folder)) {
        [[maybe_unused]] int ignored =
            ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group));
    }
    ::fchmod(fd, mode);
}

// The lock file is made whole under a name of its own and then published without replacing
// anything, so that no opener ever sees it half made.
bool PublishLockFile(const std::string& run, const std::string& path) {
    static std::atomic<std::uint32_t> counter{0};
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u", static_cast<long>(::getpid()),
                  counter.fetch_add(1));
    const std::string draft = path + suffix;
    Handle fd = Adopt(
        ::open(draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatorMode));
    if (!fd.IsOpen()) {
        RecordErrno("open", draft);
        return false;
    }
    SetOwnMode(Descriptor(fd), kSharedMode, run);
    bool published = ::ftruncate(Descriptor(fd), kLockFileBytes) == 0;
    if (!published) {
        RecordErrno("ftruncate", draft);
    } else if (::renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) !=
               0) {
        published = false;
        if (errno == EEXIST) {
            SetLastError(kErrorAlreadyExists);
        } else {
            RecordErrno("rename", path);
        }
    }
    if (!published)
        ::unlink(draft.c_str());
    return published;
}

// Openers of objects find the lock file or nothing; creators make it when it is missing.
Handle OpenLockFile(const std::string& run, bool may_create) {
    const std::string path = run + "/" + kLockFileName;
    for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
        Handle fd = OpenRegular(path, O_RDWR, kSingleName);
        if (fd.IsOpen() || GetLastError() != kErrorFileNotFound || !may_create)
            return fd;
        if (!PublishLockFile(run, path) && GetLastError() != kErrorAlreadyExists)
            return Handle();
    }
    SetLastError(kErrorAlreadyExists, "open", Utf8ToWide(path));
    return Handle();
}

// The blocks of a fresh file are allocated, so that writing a page of the mapping can never
// fail for want of space (which would raise SIGBUS).
bool Allocate(int fd, std::size_t size, const std::string& path) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
            return true;
        RecordErrno("ftruncate", path);
        return false;
    }
    RecordErrno("fallocate", path);
    return false;
}

// Replaces whatever lies at path by a new file of this call's own.
Handle CreateFresh(const std::string& path, const std::string& run, std::size_t size,
                   const ObjectSecurity* security) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        RecordErrno("unlink", path);
        return Handle();
    }
    Handle fd = Adopt(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatorMode));
    if (!fd.IsOpen()) {
        RecordErrno("open", path);
        return Handle();
    }
    const bool shared = security != nullptr && security->everyoneMayWrite;
    SetOwnMode(Descriptor(fd), shared ? kSharedMode : kCreatorMode, run);
    if (!Allocate(Descriptor(fd), size, path))
        return Handle();
    return fd;
}

}  // namespace

std::string ObjectFileName(const std::wstring& name) {
    std::string utf8 = WideToUtf8(name);
    std::string escaped;
    for (unsigned char c : utf8) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '{' || c == '}';
        if (plain && !(escaped.empty() && c == '.')) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    if (escaped.size() > kMaxEscapedName) {
        char tail[24];  // the hash of the whole name keeps long names distinct
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(Fnv1a(utf8)));
        escaped = escaped.substr(0, kMaxEscapedName - 17) + tail;
    }
    return escaped;
}

std::optional<ObjectFile> OpenObjectFile(const std::wstring& name, const char* suffix,
                                         bool may_create, std::size_t size,
                                         const ObjectSecurity* security,
                                         const ObjectFileInit& init) {
    const std::string run = RunPath();
    const std::string file_name = ObjectFileName(name) + suffix;
    const std::string path = run + "/" + file_name;
    if (may_create && !EnsureRunDir())
        return std::nullopt;
    ObjectFile object;
    object.path = path;
    object.holder = OpenLockFile(run, may_create);
    if (!object.holder.IsOpen()) {
        if (GetLastError() == kErrorFileNotFound || GetLastError() == kErrorPathNotFound)
            SetLastError(kErrorFileNotFound, "open", Utf8ToWide(path));
        return std::nullopt;
    }
    const int lock_fd = Descriptor(object.holder);
    const off_t gate_byte = GateByteOf(file_name);
    const off_t holder_byte = gate_byte + 1;
    {
        Gate gate(lock_fd, gate_byte);
        if (!gate.Take(path))
            return std::nullopt;
        if (LockByte(lock_fd, F_WRLCK, holder_byte)) {
            // Nobody holds the object.
            if (!may_create) {
                SetLastError(kErrorFileNotFound, "open", Utf8ToWide(path));
                return std::nullopt;
            }
            object.data = CreateFresh(path, run, size, security);
            if (!object.data.IsOpen())
                return std::nullopt;
            if (init && !init(Descriptor(object.data))) {
                RecordErrno("initialise", path);
                return std::nullopt;
            }
            if (!LockByte(lock_fd, F_RDLCK, holder_byte)) {
                RecordErrno("fcntl", path);
                return std::nullopt;
            }
            object.fresh = true;
        } else {
            // Held: an exclusive holder lock exists only under the gate, which is ours.
            if (!IsBusy(errno) || !LockByte(lock_fd, F_RDLCK, holder_byte)) {
                RecordErrno("fcntl", path);
                return std::nullopt;
            }
            object.data = OpenRegular(path, O_RDWR, kSingleName);
            if (!object.data.IsOpen())
                return std::nullopt;
        }
    }
    if (object.fresh && CreatedHook())
        CreatedHook()(name);
    SetLastError(object.fresh ? kErrorSuccess : kErrorAlreadyExists);
    return object;
}

bool EnsureRunDir() {
    const std::wstring run = RunDir();
    const std::wstring parent = DirName(run);
    if (!parent.empty() && !MakeDirectories(parent))
        return false;
    bool created = false;
    return MakeDirectoryWithPermissions(run, kRunDirMode, &created, GroupOf(WideToUtf8(parent)));
}

std::uint32_t* LockFileBoard() {
    static std::mutex lock;
    static std::map<std::string, std::uint32_t*> boards;  // by lock file, mapped for good
    const std::string run = RunPath();
    std::lock_guard<std::mutex> guard(lock);
    auto found = boards.find(run);
    if (found != boards.end())
        return found->second;
    if (!EnsureRunDir())
        return nullptr;
    Handle fd = OpenLockFile(run, true);
    struct stat info;
    if (!fd.IsOpen() || ::fstat(Descriptor(fd), &info) != 0 ||
        info.st_size < static_cast<off_t>(kLockFileBytes)) {
        return nullptr;
    }
    void* page =
        ::mmap(nullptr, kLockFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, Descriptor(fd), 0);
    if (page == MAP_FAILED)
        return nullptr;
    // The page and a descriptor of its file stay for the rest of the process.
    RegisterView(page, kLockFileBytes, ::fcntl(Descriptor(fd), F_DUPFD_CLOEXEC, 0));
    auto* board = static_cast<std::uint32_t*>(page);
    boards[run] = board;
    return board;
}

}  // namespace platform::posix

namespace platform {

void SetNamedObjectCreatedHook(std::function<void(const std::wstring& name)> hook) {
    posix::CreatedHook() = std::move(hook);
}

}  // namespace platform
