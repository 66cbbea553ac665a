// Named objects on POSIX: files below RunDir() whose holders, gate and creation are those of
// posix/object_file.h. A mapping is its file mapped shared; every view is registered with
// posix/mapped_views.h, so that a file cut short under it makes it vanish instead of killing the
// process.
//
// An event is a small state file mapped by every handle: its futex word, which holds the signal
// bit and counts the waiters that may be asleep on it, and its reset mode. Set turns the signal
// on and calls the kernel only when somebody may be asleep: one waiter woken for an auto-reset
// event, all of them for a manual one. A wait on several events sleeps on
// all their words at once with futex_waitv; where the kernel lacks it, on the generation word of
// the lock file's board, which every Set that makes a signal moves when such sleepers exist. A
// wait that was woken for one event but takes another passes the wake on, so that no waiter of
// the other event sleeps through its signal. A wait yields the processor once before it first
// sleeps, which spares a busy setter most of its wakes.
#include "platform/named_object.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "platform/clock.h"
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
    return posix::Adopt(
        ::open(posix::ProcFdPath(posix::Descriptor(file)).c_str(), O_RDWR | O_CLOEXEC));
}

class PosixView final : public MappedView {
  public:
    PosixView(Handle holder, Handle data, std::uint8_t* bytes, std::size_t size)
        : MappedView(bytes, size),
          holder_(std::move(holder)),
          data_(std::move(data)),
          marks_(OpenAnew(data_)) {
        slot_ =
            posix::RegisterView(bytes, size, posix::Descriptor(data_), posix::Descriptor(marks_));
        state_ = &posix::ViewStateOf(slot_);
    }
    ~PosixView() override {
        posix::UnregisterView(slot_);
        ::munmap(data(), size());
    }
    // A vanished view lets go of its object at once, so that the broken object dies with its
    // last holder and can be created afresh; its zero pages stay until it is destroyed. Only the
    // holder lock goes: the registry handed the other two descriptors out to lock words, which
    // another thread may be using this moment, so they stay open until the view is forgotten.
    bool Vanished() const override {
        if (!posix::IsViewVanished(*state_))
            return false;
        if (!released_.exchange(true))
            holder_.Close();
        return true;
    }

  private:
    // Duplicates of the mapping's descriptors: the holder lock stays with the view.
    mutable Handle holder_;
    Handle data_;
    // The file opened once more, for the marks of the lock words' holders.
    Handle marks_;
    mutable std::atomic<bool> released_{false};
    int slot_;
    const std::atomic<int>* state_ = nullptr;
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

// ---- counted futex words ----
//
// A futex word that also counts the waiters that may be asleep on it:
//   bits 0..7    the owner's own value (an event's signal bit, the board's generation)
//   bits 8..15   the epoch
//   bits 16..31  the waiters counted in that epoch
// A waiter counts itself in before it sleeps, with the value it counted itself into as the
// value to sleep on, and out when it wakes, if the epoch is still its own. A waiter that dies in
// its wait stays counted; a setter that then finds nobody to wake moves the epoch on, which
// forgets every count: a live waiter on its way to sleep finds the word changed and looks again.

constexpr std::uint32_t kValueMask = 0xFF;
constexpr std::uint32_t kEpochShift = 8;
constexpr std::uint32_t kEpochMask = 0xFF00;
constexpr std::uint32_t kCountShift = 16;
constexpr std::uint32_t kCountUnit = 1u << kCountShift;
constexpr std::uint32_t kSignalBit = 1;

bool HasWaiters(std::uint32_t word) {
    return (word >> kCountShift) != 0;
}

// Counts a waiter in; returns the value to sleep on.
std::uint32_t CountIn(std::uint32_t& word) {
    return Shared(word).fetch_add(kCountUnit) + kCountUnit;
}

void CountOut(std::uint32_t& word, std::uint32_t counted) {
    std::uint32_t now = Shared(word).load();
    while ((now & kEpochMask) == (counted & kEpochMask) && HasWaiters(now) &&
           !Shared(word).compare_exchange_weak(now, now - kCountUnit)) {
    }
}

// Wakes up to count sleepers; when there was none to wake, the counted ones died in their
// waits: a new epoch forgets them, and whoever slept down since looks again.
void WakeCounted(std::uint32_t& word, int count) {
    if (Futex(&word, FUTEX_WAKE, static_cast<std::uint32_t>(count), nullptr) != 0)
        return;
    std::uint32_t now = Shared(word).load();
    std::uint32_t fresh;
    do {
        fresh = (now & kValueMask) | ((now + (1u << kEpochShift)) & kEpochMask);
    } while (!Shared(word).compare_exchange_weak(now, fresh));
    Wake(&word, INT_MAX);
}

// ---- events ----

struct EventState {
    std::uint32_t word;  // counted futex word; its value is the signal bit
    std::uint32_t manual;
};
constexpr std::size_t kEventFileSize = sizeof(EventState);
static_assert(posix::kLockFileBoardWords >= 1);

class PosixEvent final : public NamedEvent {
  public:
    PosixEvent(posix::ObjectFile object, EventState* state, bool existed)
        : object_(std::move(object)), state_(state), existed_(existed) {
        slot_ = posix::RegisterView(state_, kEventFileSize, posix::Descriptor(object_.data));
        viewState_ = &posix::ViewStateOf(slot_);
    }
    ~PosixEvent() override {
        posix::UnregisterView(slot_);
        ::munmap(state_, kEventFileSize);
    }
    bool AlreadyExisted() const override { return existed_; }

    bool Set() override {
        // Reading first leaves a signalled event's word shared between the setters' caches
        // instead of moving it to each setter in turn.
        if ((Word().load() & kSignalBit) == 0) {
            const std::uint32_t before = Word().fetch_or(kSignalBit);
            if ((before & kSignalBit) == 0)
                WakeAfterSignal(before);
        }
        return !Lost();
    }

    bool Reset() override {
        Word().fetch_and(~kSignalBit);
        return !Lost();
    }

    // Takes the signal (auto-reset) or sees it (manual); never waits. Looking first leaves the
    // word in the setters' caches while it is not signalled.
    bool TryTake() {
        std::uint32_t now = Word().load();
        if (IsManual())
            return (now & kSignalBit) != 0;
        while ((now & kSignalBit) != 0) {
            if (Word().compare_exchange_weak(now, now & ~kSignalBit))
                return true;
        }
        return false;
    }

    // Wakes one more waiter of a signal that is still there, for a wait that was woken with the
    // others of its events but took another one.
    void PassOnWake() {
        const std::uint32_t now = Word().load();
        if (!IsManual() && (now & kSignalBit) != 0 && HasWaiters(now))
            WakeCounted(state_->word, 1);
    }

    bool Lost() const {
        if (!posix::IsViewVanished(*viewState_))
            return false;
        SetVanished(object_.path);
        return true;
    }

    std::uint32_t& RawWord() { return state_->word; }
    // Mapped the first time a signal or a wait needs it, so that an event that is never set
    // and never waited for with others makes no run folder and no lock file. Mapping it leaves
    // the caller's last error as it was.
    std::uint32_t* Board() const {
        std::call_once(boardMapped_,
                       [this] { KeepingLastError([this] { board_ = posix::LockFileBoard(); }); });
        return board_;
    }

  private:
    std::atomic_ref<std::uint32_t> Word() { return Shared(state_->word); }
    bool IsManual() const {
        return std::atomic_ref<std::uint32_t>(state_->manual).load(std::memory_order_relaxed) != 0;
    }
    void WakeAfterSignal(std::uint32_t before) {
        if (HasWaiters(before))
            WakeCounted(state_->word, IsManual() ? INT_MAX : 1);
        std::uint32_t* const generation = Board();
        if (generation == nullptr)
            return;
        std::uint32_t board = Shared(*generation).load();
        if (!HasWaiters(board))
            return;
        std::uint32_t next;
        do {
            next = (board & ~kValueMask) | ((board + 1) & kValueMask);
        } while (!Shared(*generation).compare_exchange_weak(board, next));
        WakeCounted(*generation, INT_MAX);
    }

    posix::ObjectFile object_;
    EventState* state_;
    bool existed_;
    mutable std::once_flag boardMapped_;
    // Its first word is a counted futex word: the generation.
    mutable std::uint32_t* board_ = nullptr;
    int slot_ = -1;
    const std::atomic<int>* viewState_ = nullptr;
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
        const EventState initial = {initially_set ? kSignalBit : 0u,
                                    reset == EventReset::kManual ? 1u : 0u};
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

// Sleeps on every event's word at once, until one may have been signalled or the deadline. The
// kernel sleeps only while every word still holds the value counted into (a Set, another
// waiter or a new epoch changes it), so a signal in between is never missed.
void SleepOnEvents(const std::vector<PosixEvent*>& events, const timespec* deadline) {
    std::uint32_t counted[kMaxWaitEvents];
    for (std::size_t i = 0; i < events.size(); ++i)
        counted[i] = CountIn(events[i]->RawWord());
    const bool signalled = std::any_of(counted, counted + events.size(),
                                       [](std::uint32_t word) { return (word & kSignalBit) != 0; });
    if (signalled) {
    } else if (events.size() == 1) {
        SleepOn(&events[0]->RawWord(), counted[0], deadline);
    } else {
        futex_waitv words[kMaxWaitEvents] = {};
        for (std::size_t i = 0; i < events.size(); ++i) {
            words[i].val = counted[i];
            words[i].uaddr = reinterpret_cast<std::uintptr_t>(&events[i]->RawWord());
            words[i].flags = FUTEX_32;
        }
        ::syscall(SYS_futex_waitv, words, events.size(), 0, deadline, CLOCK_MONOTONIC);
    }
    for (std::size_t i = 0; i < events.size(); ++i)
        CountOut(events[i]->RawWord(), counted[i]);
}

// The same without futex_waitv: on the board's generation, which each signal moves while such
// sleepers are counted.
void SleepOnBoard(std::uint32_t& board, const std::vector<PosixEvent*>& events,
                  const timespec* deadline) {
    const std::uint32_t counted = CountIn(board);
    const bool signalled = std::any_of(events.begin(), events.end(), [](PosixEvent* event) {
        return (Shared(event->RawWord()).load() & kSignalBit) != 0;
    });
    if (!signalled)
        SleepOn(&board, counted, deadline);
    CountOut(board, counted);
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
    state->word = initially_set ? kSignalBit : 0u;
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
        const bool intact = !posix::IsViewVanished(posix::ViewStateOf(slot));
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
    const bool on_board = waiting.size() > 1 && !KernelWaitsOnSeveralWords();
    std::uint32_t* const board = on_board ? waiting[0]->Board() : nullptr;
    if (on_board && board == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    bool yielded = false;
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
        // Before its first sleep the wait gives the processor away once: a setter running
        // elsewhere often signals in that moment, and the wait then takes the signal without
        // the setter paying for a wake.
        if (!yielded) {
            yielded = true;
            YieldThread();
            continue;
        }
        if (on_board) {
            SleepOnBoard(*board, waiting, until);
        } else {
            SleepOnEvents(waiting, until);
        }
    }
}

}  // namespace platform
