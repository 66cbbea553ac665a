// Named objects on POSIX. Every object is a file below RunDir(), its name escaped into a safe
// file name (FileNameOf); every handle and every view
// holds a shared open-file-description lock on byte 1 of it (the "holder" lock), which dies
// with its process. Whoever creates or opens an object first takes byte 0 (the "gate")
// exclusively, then tries byte 1 exclusively: success means no process holds the object, so a
// creator re-initialises the file and downgrades to shared (atomically, as fcntl locks convert),
// and an opener reports "not found". The gate keeps that decision race-free between processes.
//
// An event is a state file holding its signal word and reset mode, plus a FIFO used only to
// wake sleepers in poll(). Set writes one byte when it moves the word from 0 to 1; a manual
// event keeps that byte until Reset drains it, an auto-reset waiter drains it and then takes
// the word with a compare-exchange.
//
// Security becomes the files' modes: an object that everyone may write gets 0660 (the owner and
// the machine root's group, which stands for every local account of the client; never others),
// any other one 0600. Integrity levels have no POSIX counterpart.
#include "platform/named_object.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/errors.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
constexpr off_t kSignalByte = 2;  // serialises Set and Reset of a manual event between handles
constexpr std::size_t kMaxEscapedName = 200;
constexpr const char* kMappingSuffix = ".mapping";
constexpr const char* kEventSuffix = ".event";
constexpr const char* kFifoSuffix = ".fifo";
constexpr mode_t kSharedMode = 0660;
constexpr mode_t kCreatorMode = 0600;

bool LockByte(int fd, short type, off_t byte, bool wait) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Holds the gate of an object file until destroyed.
class Gate {
  public:
    explicit Gate(int fd) : fd_(fd), held_(LockByte(fd, F_WRLCK, kGateByte, true)) {}
    ~Gate() {
        if (held_)
            LockByte(fd_, F_UNLCK, kGateByte, false);
    }
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_;
};

std::string FileNameOf(const std::wstring& name) {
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
        std::uint64_t hash = 1469598103934665603ull;  // FNV-1a keeps long names distinct
        for (unsigned char c : utf8)
            hash = (hash ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
        escaped = escaped.substr(0, kMaxEscapedName - 17) + tail;
    }
    return escaped;
}

std::string ObjectPath(const std::wstring& name, const char* suffix) {
    return WideToUtf8(RunDir()) + "/" + FileNameOf(name) + suffix;
}

bool EnsureRunDir() {
    std::wstring dir = RunDir();
    return DirectoryExists(dir) || MakeDirectories(dir);
}

mode_t ModeFor(const ObjectSecurity* security) {
    return security != nullptr && security->everyoneMayWrite ? kSharedMode : kCreatorMode;
}

void ApplyMode(int fd, const ObjectSecurity* security) {
    ::fchmod(fd, ModeFor(security));
    struct stat dir_info;
    if (::stat(WideToUtf8(RunDir()).c_str(), &dir_info) == 0) {
        [[maybe_unused]] int ignored = ::fchown(fd, static_cast<uid_t>(-1), dir_info.st_gid);
    }
}

enum class Join { kFresh, kExisting, kNotFound, kFailed };

// Joins the holders of an open object file; on kFresh the caller initialises the file and
// calls ShareHolder while the gate is still held.
Join JoinHolders(int fd, bool may_create) {
    if (LockByte(fd, F_WRLCK, kHolderByte, false)) {
        if (may_create)
            return Join::kFresh;
        LockByte(fd, F_UNLCK, kHolderByte, false);
        return Join::kNotFound;
    }
    if (errno != EAGAIN && errno != EACCES)
        return Join::kFailed;
    return LockByte(fd, F_RDLCK, kHolderByte, true) ? Join::kExisting : Join::kFailed;
}

bool ShareHolder(int fd) {
    return LockByte(fd, F_RDLCK, kHolderByte, true);
}

struct OpenedObject {
    Handle fd;
    bool fresh = false;
};

// Opens (or creates) the object file and joins its holders; init runs on a fresh object
// under the gate.
template <typename Init>
std::optional<OpenedObject> OpenObjectFile(const std::string& path, bool may_create,
                                           const ObjectSecurity* security, Init init) {
    if (may_create && !EnsureRunDir())
        return std::nullopt;
    Handle fd = posix::Adopt(
        ::open(path.c_str(), O_RDWR | O_CLOEXEC | (may_create ? O_CREAT : 0), kCreatorMode));
    if (!fd.IsOpen()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            SetLastError(kErrorFileNotFound, "open", Utf8ToWide(path));
        } else {
            posix::RecordErrno("open", path);
        }
        return std::nullopt;
    }
    Gate gate(posix::Descriptor(fd));
    if (!gate.held()) {
        posix::RecordErrno("fcntl", path);
        return std::nullopt;
    }
    OpenedObject opened;
    switch (JoinHolders(posix::Descriptor(fd), may_create)) {
        case Join::kFresh:
            ApplyMode(posix::Descriptor(fd), security);
            if (!init(posix::Descriptor(fd)) || !ShareHolder(posix::Descriptor(fd))) {
                posix::RecordErrno("initialise", path);
                return std::nullopt;
            }
            opened.fresh = true;
            SetLastError(kErrorSuccess);
            break;
        case Join::kExisting:
            SetLastError(kErrorAlreadyExists);
            break;
        case Join::kNotFound:
            SetLastError(kErrorFileNotFound);
            return std::nullopt;
        case Join::kFailed:
            posix::RecordErrno("fcntl", path);
            return std::nullopt;
    }
    opened.fd = std::move(fd);
    return opened;
}

bool Reinitialise(int fd, std::size_t size) {
    return ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// ---- mappings ----

class PosixView final : public MappedView {
  public:
    PosixView(Handle holder, std::uint8_t* data, std::size_t size)
        : holder_(std::move(holder)), data_(data), size_(size) {}
    ~PosixView() override { ::munmap(data_, size_); }
    std::uint8_t* data() const override { return data_; }
    std::size_t size() const override { return size_; }

  private:
    Handle holder_;  // a duplicate of the mapping's descriptor: shares its holder lock
    std::uint8_t* data_;
    std::size_t size_;
};

class PosixMapping final : public NamedMapping {
  public:
    PosixMapping(Handle fd, bool existed, std::string path)
        : fd_(std::move(fd)), existed_(existed), path_(std::move(path)) {}
    bool AlreadyExisted() const override { return existed_; }
    std::unique_ptr<MappedView> MapView() override {
        struct stat info;
        if (::fstat(posix::Descriptor(fd_), &info) != 0) {
            posix::RecordErrno("fstat", path_);
            return nullptr;
        }
        if (info.st_size <= 0) {
            SetLastError(kErrorInvalidParameter, "mmap", Utf8ToWide(path_));
            return nullptr;
        }
        auto size = static_cast<std::size_t>(info.st_size);
        void* data =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, posix::Descriptor(fd_), 0);
        if (data == MAP_FAILED) {
            posix::RecordErrno("mmap", path_);
            return nullptr;
        }
        Handle holder = posix::Adopt(::fcntl(posix::Descriptor(fd_), F_DUPFD_CLOEXEC, 0));
        if (!holder.IsOpen()) {
            posix::RecordErrno("fcntl", path_);
            ::munmap(data, size);
            return nullptr;
        }
        return std::make_unique<PosixView>(std::move(holder), static_cast<std::uint8_t*>(data),
                                           size);
    }

  private:
    Handle fd_;
    bool existed_;
    std::string path_;  // for the context of errors
};

// ---- events ----

struct EventState {
    std::uint32_t signalled;
    std::uint32_t manual;
};
constexpr std::size_t kEventFileSize = sizeof(EventState);

void DrainFifo(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

class PosixEvent final : public NamedEvent {
  public:
    PosixEvent(Handle state_fd, Handle fifo, EventState* state, bool existed)
        : stateFd_(std::move(state_fd)), fifo_(std::move(fifo)), state_(state), existed_(existed) {}
    ~PosixEvent() override {
        fifo_.Close();  // before the holder lock goes
        ::munmap(state_, kEventFileSize);
    }
    bool AlreadyExisted() const override { return existed_; }

    bool Set() override {
        if (!IsManual()) {
            // Reading first leaves a signalled event's word shared between the setters' caches
            // instead of moving it to each setter in turn.
            if (Word().load() == 0 && Word().exchange(1) == 0)
                Wake();
            return true;
        }
        SignalLock lock(*this);
        if (Word().exchange(1) == 0)
            Wake();
        return true;
    }

    bool Reset() override {
        if (!IsManual()) {
            Word().store(0);
            return true;
        }
        SignalLock lock(*this);
        DrainFifo(posix::Descriptor(fifo_));
        Word().store(0);
        return true;
    }

    // Takes the signal (auto-reset) or sees it (manual); never waits.
    bool TryTake() {
        if (IsManual())
            return Word().load() == 1;
        std::uint32_t expected = 1;
        return Word().compare_exchange_strong(expected, 0);
    }

    // After poll() found the FIFO readable: an auto-reset waiter drains the wake bytes before
    // it competes for the word; a manual event's byte stays for the other waiters, unless a
    // stale byte is left with the word at 0.
    void AfterWake() {
        if (!IsManual()) {
            DrainFifo(posix::Descriptor(fifo_));
            return;
        }
        SignalLock lock(*this);
        if (Word().load() == 0)
            DrainFifo(posix::Descriptor(fifo_));
    }

    int fifo_fd() const { return posix::Descriptor(fifo_); }

  private:
    class SignalLock {
      public:
        explicit SignalLock(PosixEvent& event) : event_(event), guard_(event.mutex_) {
            LockByte(posix::Descriptor(event_.stateFd_), F_WRLCK, kSignalByte, true);
        }
        ~SignalLock() { LockByte(posix::Descriptor(event_.stateFd_), F_UNLCK, kSignalByte, false); }

      private:
        PosixEvent& event_;
        std::lock_guard<std::mutex> guard_;
    };

    std::atomic_ref<std::uint32_t> Word() {
        return std::atomic_ref<std::uint32_t>(state_->signalled);
    }
    bool IsManual() const {
        return std::atomic_ref<std::uint32_t>(state_->manual).load(std::memory_order_relaxed) != 0;
    }
    void Wake() {
        const char byte = 1;
        // A full FIFO is readable anyway.
        [[maybe_unused]] ssize_t ignored = ::write(posix::Descriptor(fifo_), &byte, 1);
    }

    Handle stateFd_;
    Handle fifo_;
    EventState* state_;
    bool existed_;
    std::mutex mutex_;
};

std::unique_ptr<NamedEvent> OpenEvent(const std::wstring& name, bool may_create, EventReset reset,
                                      bool initially_set, const ObjectSecurity* security) {
    const std::string fifo_path = ObjectPath(name, kFifoSuffix);
    auto init = [&](int fd) {
        if (!Reinitialise(fd, kEventFileSize))
            return false;
        EventState initial = {0u, reset == EventReset::kManual ? 1u : 0u};
        return ::pwrite(fd, &initial, sizeof initial, 0) == static_cast<ssize_t>(sizeof initial);
    };
    const std::string state_path = ObjectPath(name, kEventSuffix);
    auto opened = OpenObjectFile(state_path, may_create, security, init);
    if (!opened)
        return nullptr;
    const ErrorCode join_result = GetLastError();
    if (::mkfifo(fifo_path.c_str(), ModeFor(security)) != 0 && errno != EEXIST) {
        posix::RecordErrno("mkfifo", fifo_path);
        return nullptr;
    }
    Handle fifo = posix::Adopt(::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fifo.IsOpen()) {
        posix::RecordErrno("open", fifo_path);
        return nullptr;
    }
    void* state = ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                         posix::Descriptor(opened->fd), 0);
    if (state == MAP_FAILED) {
        posix::RecordErrno("mmap", state_path);
        return nullptr;
    }
    auto event = std::make_unique<PosixEvent>(std::move(opened->fd), std::move(fifo),
                                              static_cast<EventState*>(state), !opened->fresh);
    // No drain of the FIFO here: another process may already have joined and set the event,
    // and its wake byte must reach the waiters. A stale byte only costs a waiter one more look.
    if (opened->fresh && initially_set)
        event->Set();
    SetLastError(join_result);
    return event;
}

// A FIFO below RunDir() under a name of this process's own, opened and unlinked at once.
Handle OpenPrivateFifo() {
    static std::atomic<std::uint32_t> counter{0};
    if (!EnsureRunDir())
        return Handle();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/%%unnamed-%ld-%u.fifo", static_cast<long>(::getpid()),
                      counter.fetch_add(1));
        const std::string path = WideToUtf8(RunDir()) + name;
        if (::mkfifo(path.c_str(), kCreatorMode) != 0) {
            if (errno == EEXIST)
                continue;  // left behind by an earlier process of the same id
            posix::RecordErrno("mkfifo", path);
            return Handle();
        }
        Handle fifo = posix::Adopt(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fifo.IsOpen())
            posix::RecordErrno("open", path);
        ::unlink(path.c_str());
        return fifo;
    }
    SetLastError(kErrorAlreadyExists);
    return Handle();
}

}  // namespace

std::unique_ptr<NamedEvent> CreateUnnamedEvent(EventReset reset, bool initially_set) {
    Handle state_fd = posix::Adopt(::memfd_create("kz-unnamed-event", MFD_CLOEXEC));
    if (!state_fd.IsOpen()) {
        posix::RecordErrno("memfd_create");
        return nullptr;
    }
    if (!Reinitialise(posix::Descriptor(state_fd), kEventFileSize)) {
        posix::RecordErrno("ftruncate");
        return nullptr;
    }
    Handle fifo = OpenPrivateFifo();
    if (!fifo.IsOpen())
        return nullptr;
    void* mapped = ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                          posix::Descriptor(state_fd), 0);
    if (mapped == MAP_FAILED) {
        posix::RecordErrno("mmap");
        return nullptr;
    }
    auto* state = static_cast<EventState*>(mapped);
    state->manual = reset == EventReset::kManual ? 1u : 0u;
    auto event = std::make_unique<PosixEvent>(std::move(state_fd), std::move(fifo), state, false);
    if (initially_set)
        event->Set();
    SetLastError(kErrorSuccess);
    return event;
}

std::string NamedObjectFileName(const std::wstring& name) {
    return FileNameOf(name);
}

std::unique_ptr<NamedMapping> CreateNamedMapping(const std::wstring& name, std::size_t size,
                                                 const ObjectSecurity* security) {
    if (size == 0) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::string path = ObjectPath(name, kMappingSuffix);
    auto opened =
        OpenObjectFile(path, true, security, [size](int fd) { return Reinitialise(fd, size); });
    if (!opened)
        return nullptr;
    return std::make_unique<PosixMapping>(std::move(opened->fd), !opened->fresh, std::move(path));
}

std::unique_ptr<NamedMapping> OpenNamedMapping(const std::wstring& name) {
    std::string path = ObjectPath(name, kMappingSuffix);
    auto opened = OpenObjectFile(path, false, nullptr, [](int) { return false; });
    if (!opened)
        return nullptr;
    return std::make_unique<PosixMapping>(std::move(opened->fd), true, std::move(path));
}

std::unique_ptr<NamedEvent> CreateNamedEvent(const std::wstring& name, EventReset reset,
                                             bool initially_set, const ObjectSecurity* security) {
    return OpenEvent(name, true, reset, initially_set, security);
}

std::unique_ptr<NamedEvent> OpenNamedEvent(const std::wstring& name) {
    return OpenEvent(name, false, EventReset::kAuto, false, nullptr);
}

std::uint32_t WaitForAnyEvent(const std::vector<NamedEvent*>& events, std::uint32_t timeout_ms) {
    std::vector<PosixEvent*> waiting;
    std::vector<pollfd> fds;
    for (NamedEvent* event : events) {
        auto* e = dynamic_cast<PosixEvent*>(event);
        if (e == nullptr) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        waiting.push_back(e);
        fds.push_back({e->fifo_fd(), POLLIN, 0});
    }
    const std::uint32_t start = TickCount();
    for (;;) {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i]->TryTake())
                return static_cast<std::uint32_t>(i);
        }
        int wait_ms = -1;
        if (timeout_ms != kInfinite) {
            std::uint32_t elapsed = TickCount() - start;
            if (elapsed >= timeout_ms)
                return kWaitTimeout;
            wait_ms = static_cast<int>(timeout_ms - elapsed);
        }
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR) {
            posix::RecordErrno("poll");
            return kWaitFailed;
        }
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN)
                waiting[i]->AfterWake();
        }
    }
}

}  // namespace platform
