// Named objects on POSIX. Every object is a file below RunDir(); every handle and every view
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

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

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

void ApplyMode(int fd, const ObjectSecurity* security) {
    ::fchmod(fd, security ? (security->mode & 0770u) : kObjectModeDefault);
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
    Fd fd;
    bool fresh = false;
};

// Opens (or creates) the object file and joins its holders; init runs on a fresh object
// under the gate.
template <typename Init>
std::optional<OpenedObject> OpenObjectFile(const std::string& path, bool may_create,
                                           const ObjectSecurity* security, Init init) {
    if (may_create && !EnsureRunDir())
        return std::nullopt;
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (may_create ? O_CREAT : 0),
                 static_cast<mode_t>(kObjectModeDefault)));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            SetLastError(kErrorFileNotFound);
        } else {
            SetLastErrorFromErrno();
        }
        return std::nullopt;
    }
    Gate gate(fd.get());
    if (!gate.held()) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    OpenedObject opened;
    switch (JoinHolders(fd.get(), may_create)) {
        case Join::kFresh:
            ApplyMode(fd.get(), security);
            if (!init(fd.get()) || !ShareHolder(fd.get())) {
                SetLastErrorFromErrno();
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
            SetLastErrorFromErrno();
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
    PosixView(Fd holder, std::uint8_t* data, std::size_t size)
        : holder_(std::move(holder)), data_(data), size_(size) {}
    ~PosixView() override { ::munmap(data_, size_); }
    std::uint8_t* data() const override { return data_; }
    std::size_t size() const override { return size_; }

  private:
    Fd holder_;  // a duplicate of the mapping's descriptor: shares its holder lock
    std::uint8_t* data_;
    std::size_t size_;
};

class PosixMapping final : public NamedMapping {
  public:
    PosixMapping(Fd fd, bool existed) : fd_(std::move(fd)), existed_(existed) {}
    bool AlreadyExisted() const override { return existed_; }
    std::unique_ptr<MappedView> MapView() override {
        struct stat info;
        if (::fstat(fd_.get(), &info) != 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        if (info.st_size <= 0) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
        auto size = static_cast<std::size_t>(info.st_size);
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
        if (data == MAP_FAILED) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        Fd holder(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!holder.valid()) {
            SetLastErrorFromErrno();
            ::munmap(data, size);
            return nullptr;
        }
        return std::make_unique<PosixView>(std::move(holder), static_cast<std::uint8_t*>(data),
                                           size);
    }

  private:
    Fd fd_;
    bool existed_;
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
    PosixEvent(Fd state_fd, Fd fifo, EventState* state, bool existed)
        : state_fd_(std::move(state_fd)),
          fifo_(std::move(fifo)),
          state_(state),
          existed_(existed) {}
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
        DrainFifo(fifo_.get());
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
            DrainFifo(fifo_.get());
            return;
        }
        SignalLock lock(*this);
        if (Word().load() == 0)
            DrainFifo(fifo_.get());
    }

    int fifo_fd() const { return fifo_.get(); }

  private:
    class SignalLock {
      public:
        explicit SignalLock(PosixEvent& event) : event_(event), guard_(event.mutex_) {
            LockByte(event_.state_fd_.get(), F_WRLCK, kSignalByte, true);
        }
        ~SignalLock() { LockByte(event_.state_fd_.get(), F_UNLCK, kSignalByte, false); }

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
        [[maybe_unused]] ssize_t ignored = ::write(fifo_.get(), &byte, 1);  // full: readable anyway
    }

    Fd state_fd_;
    Fd fifo_;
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
    auto opened = OpenObjectFile(ObjectPath(name, kEventSuffix), may_create, security, init);
    if (!opened)
        return nullptr;
    const ErrorCode join_result = GetLastError();
    if (::mkfifo(fifo_path.c_str(), security ? (security->mode & 0770u) : kObjectModeDefault) !=
            0 &&
        errno != EEXIST) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    Fd fifo(::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fifo.valid()) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    void* state =
        ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, opened->fd.get(), 0);
    if (state == MAP_FAILED) {
        SetLastErrorFromErrno();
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
Fd OpenPrivateFifo() {
    static std::atomic<std::uint32_t> counter{0};
    if (!EnsureRunDir())
        return Fd();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/%%unnamed-%ld-%u.fifo", static_cast<long>(::getpid()),
                      counter.fetch_add(1));
        const std::string path = WideToUtf8(RunDir()) + name;
        if (::mkfifo(path.c_str(), kObjectModeDefault) != 0) {
            if (errno == EEXIST)
                continue;  // left behind by an earlier process of the same id
            SetLastErrorFromErrno();
            return Fd();
        }
        Fd fifo(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fifo.valid())
            SetLastErrorFromErrno();
        ::unlink(path.c_str());
        return fifo;
    }
    SetLastError(kErrorAlreadyExists);
    return Fd();
}

}  // namespace

std::unique_ptr<NamedEvent> CreateUnnamedEvent(EventReset reset, bool initially_set) {
    Fd state_fd(::memfd_create("kz-unnamed-event", MFD_CLOEXEC));
    if (!state_fd.valid() || !Reinitialise(state_fd.get(), kEventFileSize)) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    Fd fifo = OpenPrivateFifo();
    if (!fifo.valid())
        return nullptr;
    void* mapped =
        ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, state_fd.get(), 0);
    if (mapped == MAP_FAILED) {
        SetLastErrorFromErrno();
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
    auto opened = OpenObjectFile(ObjectPath(name, kMappingSuffix), true, security,
                                 [size](int fd) { return Reinitialise(fd, size); });
    if (!opened)
        return nullptr;
    return std::make_unique<PosixMapping>(std::move(opened->fd), !opened->fresh);
}

std::unique_ptr<NamedMapping> OpenNamedMapping(const std::wstring& name) {
    auto opened =
        OpenObjectFile(ObjectPath(name, kMappingSuffix), false, nullptr, [](int) { return false; });
    if (!opened)
        return nullptr;
    return std::make_unique<PosixMapping>(std::move(opened->fd), true);
}

std::unique_ptr<NamedEvent> CreateNamedEvent(const std::wstring& name, EventReset reset,
                                             bool initially_set, const ObjectSecurity* security) {
    return OpenEvent(name, true, reset, initially_set, security);
}

std::unique_ptr<NamedEvent> OpenNamedEvent(const std::wstring& name) {
    return OpenEvent(name, false, EventReset::kAuto, false, nullptr);
}

std::uint32_t WaitForAnyEvent(const std::vector<NamedEvent*>& events, std::uint32_t timeout_ms) {
    std::vector<PosixEvent*> posix;
    std::vector<pollfd> fds;
    for (NamedEvent* event : events) {
        auto* e = dynamic_cast<PosixEvent*>(event);
        if (e == nullptr) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        posix.push_back(e);
        fds.push_back({e->fifo_fd(), POLLIN, 0});
    }
    const std::uint32_t start = TickCount();
    for (;;) {
        for (std::size_t i = 0; i < posix.size(); ++i) {
            if (posix[i]->TryTake())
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
            SetLastErrorFromErrno();
            return kWaitFailed;
        }
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN)
                posix[i]->AfterWake();
        }
    }
}

}  // namespace platform
