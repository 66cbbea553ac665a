// Named objects on POSIX: files below RunDir() whose holders, gate and creation are those of
// posix/object_file.h. A mapping is its file mapped shared; every view is registered with
// posix/mapped_views.h, so that a file cut short under it makes it vanish instead of killing the
// process.
//
// An event is a small state file mapped by every handle: its signal word, which is also the futex
// word that waiters sleep on, its reset mode and the number of waiters that may be asleep. Set
// moves the word from 0 to 1 and calls the kernel only when somebody may be asleep: one waiter
// woken for an auto-reset event, all of them for a manual one. A wait on several events sleeps on
// all their words at once with futex_waitv; where the kernel lacks it, on the generation word of
// the lock file's board, which every Set that makes a signal moves when such sleepers exist. A
// wait that was woken for one event but takes another passes the wake on, so that no waiter of
// the other event sleeps through its signal.
#include "platform/named_object.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "platform/error.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/errors.h"
#include "platform/posix/mapped_views.h"
#include "platform/posix/object_file.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr const char* kMappingSuffix = ".mapping";
constexpr const char* kEventSuffix = ".event";
// The error of an operation on an object whose file was cut short under its view.
constexpr int kVanishedError = EIO;

void SetVanished(const std::string& path) {
    SetLastError(static_cast<ErrorCode>(kVanishedError), "access", Utf8ToWide(path));
}

// ---- futexes ----

long Futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* deadline) {
    return ::syscall(SYS_futex, word, op, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Wake(std::uint32_t* word, int count) {
    Futex(word, FUTEX_WAKE, static_cast<std::uint32_t>(count), nullptr);
}

// Sleeps while *word holds expected, until deadline (CLOCK_MONOTONIC, null: none).
void SleepOn(std::uint32_t* word, std::uint32_t expected, const timespec* deadline) {
    Futex(word, FUTEX_WAIT_BITSET, expected, deadline);
}

std::atomic<bool> g_forceFallback{false};

bool KernelWaitsOnSeveralWords() {
    // An empty vector is refused as invalid by a kernel that knows the call.
    static const bool known =
        ::syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC) != 0 && errno == EINVAL;
    return known && !g_forceFallback.load();
}

std::atomic_ref<std::uint32_t> Shared(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word);
}

// ---- mappings ----

// Another open file description of the same file (its locks are apart from the first one's).
Handle OpenAnew(const Handle& file) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", posix::Descriptor(file));
    return posix::Adopt(::open(path, O_RDWR | O_CLOEXEC));
}

class PosixView final : public MappedView {
  public:
    PosixView(Handle holder, Handle data, std::uint8_t* bytes, std::size_t size)
        : holder_(std::move(holder)),
          data_(std::move(data)),
          marks_(OpenAnew(data_)),
          bytes_(bytes),
          size_(size) {
        slot_ =
            posix::RegisterView(bytes_, size_, posix::Descriptor(data_), posix::Descriptor(marks_));
    }
    ~PosixView() override {
        posix::UnregisterView(slot_);
        ::munmap(bytes_, size_);
    }
    std::uint8_t* data() const override { return bytes_; }
    std::size_t size() const override { return size_; }
    // A vanished view lets go of its object at once, so that the broken object dies with its
    // last holder and can be created afresh; its zero pages stay until it is destroyed.
    bool Vanished() const override {
        if (!posix::IsViewVanished(slot_))
            return false;
        if (!released_.exchange(true)) {
            holder_.Close();
            data_.Close();
            marks_.Close();
        }
        return true;
    }

  private:
    // Duplicates of the mapping's descriptors: the holder lock stays with the view.
    mutable Handle holder_;
    mutable Handle data_;
    // The file opened once more, for the marks of the lock words' holders.
    mutable Handle marks_;
    mutable std::atomic<bool> released_{false};
    std::uint8_t* bytes_;
    std::size_t size_;
    int slot_;
};

Handle Duplicate(const Handle& handle, const std::string& path) {
    Handle copy = posix::Adopt(::fcntl(posix::Descriptor(handle), F_DUPFD_CLOEXEC, 0));
    if (!copy.IsOpen())
        posix::RecordErrno("fcntl", path);
    return copy;
}

class PosixMapping final : public NamedMapping {
  public:
    PosixMapping(posix::ObjectFile object, bool existed)
        : object_(std::move(object)), existed_(existed) {}
    bool AlreadyExisted() const override { return existed_; }
    std::unique_ptr<MappedView> MapView() override {
        struct stat info;
        if (::fstat(posix::Descriptor(object_.data), &info) != 0) {
            posix::RecordErrno("fstat", object_.path);
            return nullptr;
        }
        if (info.st_size <= 0) {
            SetLastError(kErrorInvalidParameter, "mmap", Utf8ToWide(object_.path));
            return nullptr;
        }
        Handle holder = Duplicate(object_.holder, object_.path);
        Handle data = Duplicate(object_.data, object_.path);
        if (!holder.IsOpen() || !data.IsOpen())
            return nullptr;
        auto size = static_cast<std::size_t>(info.st_size);
        void* bytes =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, posix::Descriptor(data), 0);
        if (bytes == MAP_FAILED) {
            posix::RecordErrno("mmap", object_.path);
            return nullptr;
        }
        return std::make_unique<PosixView>(std::move(holder), std::move(data),
                                           static_cast<std::uint8_t*>(bytes), size);
    }

  private:
    posix::ObjectFile object_;
    bool existed_;
};

// ---- events ----

struct EventState {
    std::uint32_t signalled;  // the futex word
    std::uint32_t manual;
    std::uint32_t sleepers;  // waiters that may be asleep on signalled
    std::uint32_t reserved;
};
constexpr std::size_t kEventFileSize = sizeof(EventState);
constexpr std::size_t kBoardGeneration = 0;
constexpr std::size_t kBoardSleepers = 1;
static_assert(kBoardSleepers < posix::kLockFileBoardWords);

class PosixEvent final : public NamedEvent {
  public:
    PosixEvent(posix::ObjectFile object, EventState* state, bool existed)
        : object_(std::move(object)),
          state_(state),
          existed_(existed),
          board_(posix::LockFileBoard()) {
        slot_ = posix::RegisterView(state_, kEventFileSize, posix::Descriptor(object_.data));
    }
    ~PosixEvent() override {
        posix::UnregisterView(slot_);
        ::munmap(state_, kEventFileSize);
    }
    bool AlreadyExisted() const override { return existed_; }

    bool Set() override {
        if (IsManual()) {
            if (Signal().exchange(1) == 0)
                WakeAfterSignal(INT_MAX);
        } else if (Signal().load() == 0 && Signal().exchange(1) == 0) {
            // Reading first leaves a signalled event's word shared between the setters' caches
            // instead of moving it to each setter in turn.
            WakeAfterSignal(1);
        }
        return !Lost();
    }

    bool Reset() override {
        Signal().store(0);
        return !Lost();
    }

    // Takes the signal (auto-reset) or sees it (manual); never waits.
    bool TryTake() {
        if (IsManual())
            return Signal().load() == 1;
        std::uint32_t expected = 1;
        return Signal().compare_exchange_strong(expected, 0);
    }

    // Wakes one more waiter of a signal that is still there, for a wait that was woken with the
    // others of its events but took another one.
    void PassOnWake() {
        if (!IsManual() && Signal().load() == 1 && Sleepers().load() > 0)
            Wake(&state_->signalled, 1);
    }

    bool Lost() const {
        if (!posix::IsViewVanished(slot_))
            return false;
        SetVanished(object_.path);
        return true;
    }

    std::uint32_t* Word() { return &state_->signalled; }
    std::atomic_ref<std::uint32_t> Sleepers() { return Shared(state_->sleepers); }
    std::uint32_t* Board() const { return board_; }

  private:
    std::atomic_ref<std::uint32_t> Signal() { return Shared(state_->signalled); }
    bool IsManual() const {
        return std::atomic_ref<std::uint32_t>(state_->manual).load(std::memory_order_relaxed) != 0;
    }
    void WakeAfterSignal(int count) {
        if (Sleepers().load() > 0)
            Wake(&state_->signalled, count);
        if (board_ != nullptr && Shared(board_[kBoardSleepers]).load() > 0) {
            Shared(board_[kBoardGeneration]).fetch_add(1);
            Wake(&board_[kBoardGeneration], INT_MAX);
        }
    }

    posix::ObjectFile object_;
    EventState* state_;
    bool existed_;
    std::uint32_t* board_;
    int slot_ = -1;
};

EventState* MapEventState(int fd, const std::string& path) {
    void* state = ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (state == MAP_FAILED) {
        posix::RecordErrno("mmap", path);
        return nullptr;
    }
    return static_cast<EventState*>(state);
}

std::unique_ptr<NamedEvent> OpenEvent(const std::wstring& name, bool may_create, EventReset reset,
                                      bool initially_set, const ObjectSecurity* security) {
    auto init = [&](int fd) {
        const EventState initial = {initially_set ? 1u : 0u, reset == EventReset::kManual ? 1u : 0u,
                                    0u, 0u};
        return ::pwrite(fd, &initial, sizeof initial, 0) == static_cast<ssize_t>(sizeof initial);
    };
    std::optional<posix::ObjectFile> object =
        posix::OpenObjectFile(name, kEventSuffix, may_create, kEventFileSize, security, init);
    if (!object)
        return nullptr;
    const ErrorCode join_result = GetLastError();
    EventState* state = MapEventState(posix::Descriptor(object->data), object->path);
    if (state == nullptr)
        return nullptr;
    const bool existed = !object->fresh;
    auto event = std::make_unique<PosixEvent>(std::move(*object), state, existed);
    SetLastError(join_result);
    return event;
}

// ---- waiting ----

std::optional<timespec> DeadlineAfter(std::uint32_t timeout_ms) {
    if (timeout_ms == kInfinite)
        return std::nullopt;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    now.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

bool HasPassed(const std::optional<timespec>& deadline) {
    if (!deadline)
        return false;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec ||
           (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

// Sleeps on every event's word at once, until one may have been signalled or the deadline.
void SleepOnEvents(const std::vector<PosixEvent*>& events, const timespec* deadline) {
    for (PosixEvent* event : events)
        event->Sleepers().fetch_add(1);
    // The kernel sleeps only while every word is still 0, so a Set in between is never missed.
    if (events.size() == 1) {
        SleepOn(events[0]->Word(), 0, deadline);
    } else {
        futex_waitv words[kMaxWaitEvents] = {};
        for (std::size_t i = 0; i < events.size(); ++i) {
            words[i].val = 0;
            words[i].uaddr = reinterpret_cast<std::uintptr_t>(events[i]->Word());
            words[i].flags = FUTEX_32;
        }
        ::syscall(SYS_futex_waitv, words, events.size(), 0, deadline, CLOCK_MONOTONIC);
    }
    for (PosixEvent* event : events)
        event->Sleepers().fetch_sub(1);
}

// The same without futex_waitv: on the board's generation, which each signal moves while such
// sleepers exist.
void SleepOnBoard(std::uint32_t* board, const std::vector<PosixEvent*>& events,
                  const timespec* deadline) {
    Shared(board[kBoardSleepers]).fetch_add(1);
    const std::uint32_t generation = Shared(board[kBoardGeneration]).load();
    bool signalled = false;
    for (PosixEvent* event : events)
        signalled = signalled || Shared(*event->Word()).load() != 0;
    if (!signalled)
        SleepOn(&board[kBoardGeneration], generation, deadline);
    Shared(board[kBoardSleepers]).fetch_sub(1);
}

}  // namespace

std::unique_ptr<NamedEvent> CreateUnnamedEvent(EventReset reset, bool initially_set) {
    posix::ObjectFile object;
    object.path = "memfd:kz-unnamed-event";
    object.data = posix::Adopt(::memfd_create("kz-unnamed-event", MFD_CLOEXEC));
    if (!object.data.IsOpen()) {
        posix::RecordErrno("memfd_create");
        return nullptr;
    }
    if (::ftruncate(posix::Descriptor(object.data), kEventFileSize) != 0) {
        posix::RecordErrno("ftruncate");
        return nullptr;
    }
    EventState* state = MapEventState(posix::Descriptor(object.data), object.path);
    if (state == nullptr)
        return nullptr;
    state->manual = reset == EventReset::kManual ? 1u : 0u;
    state->signalled = initially_set ? 1u : 0u;
    auto event = std::make_unique<PosixEvent>(std::move(object), state, false);
    SetLastError(kErrorSuccess);
    return event;
}

std::string NamedObjectFileName(const std::wstring& name) {
    return posix::ObjectFileName(name);
}

void ForceMultiEventWaitFallback(bool force) {
    g_forceFallback.store(force);
}

std::unique_ptr<NamedMapping> CreateNamedMapping(const std::wstring& name, std::size_t size,
                                                 const ObjectSecurity* security,
                                                 const MappingInitialiser& initialise) {
    if (size == 0) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    auto init = [&](int fd) {
        if (!initialise)
            return true;
        void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (bytes == MAP_FAILED)
            return false;
        const int slot = posix::RegisterView(bytes, size, fd);
        initialise(static_cast<std::uint8_t*>(bytes), size);
        const bool intact = !posix::IsViewVanished(slot);
        posix::UnregisterView(slot);
        ::munmap(bytes, size);
        if (!intact)
            errno = kVanishedError;
        return intact;
    };
    std::optional<posix::ObjectFile> object =
        posix::OpenObjectFile(name, kMappingSuffix, true, size, security, init);
    if (!object)
        return nullptr;
    const bool existed = !object->fresh;
    return std::make_unique<PosixMapping>(std::move(*object), existed);
}

std::unique_ptr<NamedMapping> OpenNamedMapping(const std::wstring& name) {
    std::optional<posix::ObjectFile> object =
        posix::OpenObjectFile(name, kMappingSuffix, false, 0, nullptr, {});
    if (!object)
        return nullptr;
    return std::make_unique<PosixMapping>(std::move(*object), true);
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
    for (NamedEvent* event : events) {
        auto* e = dynamic_cast<PosixEvent*>(event);
        if (e == nullptr || events.size() > kMaxWaitEvents) {
            SetLastError(kErrorInvalidParameter);
            return kWaitFailed;
        }
        waiting.push_back(e);
    }
    if (waiting.empty()) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    const std::optional<timespec> deadline = DeadlineAfter(timeout_ms);
    const timespec* until = deadline ? &*deadline : nullptr;
    std::uint32_t* board = waiting[0]->Board();
    const bool on_board = waiting.size() > 1 && !KernelWaitsOnSeveralWords();
    if (on_board && board == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    for (;;) {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i]->Lost())
                return kWaitFailed;
            if (!waiting[i]->TryTake())
                continue;
            for (std::size_t j = 0; j < waiting.size(); ++j) {
                if (j != i)
                    waiting[j]->PassOnWake();
            }
            return static_cast<std::uint32_t>(i);
        }
        if (timeout_ms == 0 || HasPassed(deadline))
            return kWaitTimeout;
        if (on_board) {
            SleepOnBoard(board, waiting, until);
        } else {
            SleepOnEvents(waiting, until);
        }
    }
}

}  // namespace platform
