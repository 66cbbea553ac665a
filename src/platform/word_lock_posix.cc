// Lock words on POSIX. A holder's mark is an open-file-description lock on one byte of the
// mapping's file, far beyond its end: byte kMarkBase + (word offset / 4) * kMarksPerWord + the
// holder's thread id, set through the view's own description for marks. The system drops it when
// the holder's process dies; F_OFD_GETLK over the word's range through the view's other
// description finds every mark, this process's own included, with the thread ids in their
// offsets; and /proc tells whether such a thread is stopped.
//
// A taker judges a word stale only from repeated looks of its own: the word held, and either no
// mark at all (the holder died or follows the bare rules) or marks of stopped threads only, the
// same verdict for kStaleWordLockMs. It then sets its own mark, looks again (another taker
// that got there first shows a running mark, and this one backs off) and holds the word. The
// takers' verdicts and their takeovers live in one small table per process.
#include "platform/word_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/posix/byte_locks.h"
#include "platform/posix/mapped_views.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/word_lock_watch.h"

namespace platform {
namespace {

constexpr off_t kMarkBase = off_t{1} << 40;
constexpr off_t kMarksPerWord = off_t{1} << 22;  // above the highest thread id (pid_max)
constexpr std::size_t kMaxMarks = 16;

using Marks = std::vector<pid_t>;

off_t MarkRangeOf(std::size_t offset) {
    return kMarkBase + static_cast<off_t>(offset / 4) * kMarksPerWord;
}

// The id stays right in a child that fork made without exec.
pid_t ThisThread() {
    return static_cast<pid_t>(CurrentThreadId());
}

// The marks in [from, to) of the range starting at base.
void CollectMarks(int fd, off_t base, off_t from, off_t to, Marks& marks) {
    if (from >= to || marks.size() >= kMaxMarks)
        return;
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = from;
    query.l_len = to - from;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0 || query.l_type == F_UNLCK)
        return;
    marks.push_back(static_cast<pid_t>(query.l_start - base));
    CollectMarks(fd, base, from, query.l_start, marks);
    CollectMarks(fd, base, query.l_start + std::max<off_t>(query.l_len, 1), to, marks);
}

Marks MarksOf(const posix::ViewAddress& at) {
    Marks marks;
    const off_t base = MarkRangeOf(at.offset);
    CollectMarks(at.fd, base, base, base + kMarksPerWord, marks);
    std::sort(marks.begin(), marks.end());
    return marks;
}

// Whether a marked thread is stopped (by a signal or a debugger). A thread that /proc does not
// show (one of another pid namespace) counts as running: its mark says that its process lives.
bool IsStopped(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(thread));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    char text[512];
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    const char* name_end = std::strrchr(text, ')');
    return name_end != nullptr && name_end[1] == ' ' && (name_end[2] == 'T' || name_end[2] == 't');
}

bool AllStopped(const Marks& marks) {
    return std::all_of(marks.begin(), marks.end(), IsStopped);
}

// Which file a view maps: a word at an address that a later view reuses is another word.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return {};
    return {info.st_dev, info.st_ino};
}

// What this process saw of the words it found busy; the verdict is the stopped holders' marks,
// empty when there were none.
StaleWordWatch<Marks, FileIdentity>& TheWatch() {
    static StaleWordWatch<Marks, FileIdentity> watch;
    return watch;
}

struct Takeover {
    std::uint32_t* word;
    Marks stale;
};

// The takeovers that this process holds.
struct Takeovers {
    std::mutex lock;
    std::vector<Takeover> held;
    std::atomic<std::size_t> count{0};
};

Takeovers& TheTakeovers() {
    static Takeovers takeovers;
    return takeovers;
}

// Marks the word as held by this thread, then checks that no other taker got there too.
bool TakeOver(std::uint32_t* word, const posix::ViewAddress& at, const Marks& stale) {
    const off_t mark = MarkRangeOf(at.offset) + ThisThread();
    if (!posix::LockByte(at.markFd, F_WRLCK, mark))
        return false;
    const Marks now = MarksOf(at);
    const bool alone = std::all_of(now.begin(), now.end(), [&](pid_t thread) {
        return thread == ThisThread() ||
               (std::binary_search(stale.begin(), stale.end(), thread) && IsStopped(thread));
    });
    if (!alone || AtomicLoad(word) != 1) {
        posix::LockByte(at.markFd, F_UNLCK, mark);
        return false;
    }
    return true;
}

// The view of a word that its holders mark; none for a word elsewhere.
std::optional<posix::ViewAddress> MarkedViewOf(const std::uint32_t* word) {
    std::optional<posix::ViewAddress> at = posix::FindView(word);
    if (at && at->markFd < 0)
        return std::nullopt;
    return at;
}

// After an attempt that found the word held: true when this thread has taken it over.
bool OnBusy(std::uint32_t* word) {
    const std::optional<posix::ViewAddress> at = MarkedViewOf(word);
    if (!at)
        return false;
    return TheWatch().OnBusy(
        word, [&] { return IdentityOf(at->fd); },
        [&]() -> std::optional<Marks> {
            Marks marks = MarksOf(*at);
            if (!AllStopped(marks))
                return std::nullopt;
            return marks;
        },
        [&](const Marks& stale) {
            if (!TakeOver(word, *at, stale))
                return false;
            Takeovers& takeovers = TheTakeovers();
            std::lock_guard<std::mutex> guard(takeovers.lock);
            takeovers.held.push_back({word, stale});
            takeovers.count.store(takeovers.held.size());
            return true;
        });
}

// The marks of the holders that this thread's takeover of the word replaced.
Marks TakenOverFrom(std::uint32_t* word) {
    Takeovers& takeovers = TheTakeovers();
    if (takeovers.count.load() == 0)
        return {};
    std::lock_guard<std::mutex> guard(takeovers.lock);
    auto found = std::find_if(takeovers.held.begin(), takeovers.held.end(),
                              [word](const Takeover& t) { return t.word == word; });
    if (found == takeovers.held.end())
        return {};
    Marks stale = std::move(found->stale);
    takeovers.held.erase(found);
    takeovers.count.store(takeovers.held.size());
    return stale;
}

}  // namespace

bool TryLockWord(std::uint32_t* word) {
    if (AtomicCompareExchange<std::uint32_t>(word, 1, 0) != 0)
        return OnBusy(word);
    if (const std::optional<posix::ViewAddress> at = MarkedViewOf(word))
        posix::LockByte(at->markFd, F_WRLCK, MarkRangeOf(at->offset) + ThisThread());
    TheWatch().Forget(word);
    return true;
}

void UnlockWord(std::uint32_t* word) {
    const std::optional<posix::ViewAddress> at = MarkedViewOf(word);
    if (!at) {
        AtomicExchange<std::uint32_t>(word, 0);
        return;
    }
    // Released by the one who holds it only: a holder that was taken over while it was stopped
    // finds the running taker's mark and leaves the word. The marks of stopped holders that this
    // thread or an earlier one took over from linger until those wake up.
    const Marks stale = TakenOverFrom(word);
    const Marks marks = MarksOf(*at);
    const bool taken_over = std::any_of(marks.begin(), marks.end(), [&](pid_t thread) {
        return thread != ThisThread() && !std::binary_search(stale.begin(), stale.end(), thread) &&
               !IsStopped(thread);
    });
    if (!taken_over)
        AtomicExchange<std::uint32_t>(word, 0);
    posix::LockByte(at->markFd, F_UNLCK, MarkRangeOf(at->offset) + ThisThread());
}

}  // namespace platform
