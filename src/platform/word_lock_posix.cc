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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/posix/byte_locks.h"
#include "platform/posix/mapped_views.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace platform {
namespace {

constexpr off_t kMarkBase = off_t{1} << 40;
constexpr off_t kMarksPerWord = off_t{1} << 22;  // above the highest thread id (pid_max)
// A word busy for less than this is only contended; its holders are not looked at before.
constexpr std::chrono::milliseconds kExamineAfter{10};
constexpr std::chrono::milliseconds kExamineEvery{10};
constexpr std::chrono::milliseconds kStale{kStaleWordLockMs};

using Clock = std::chrono::steady_clock;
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

struct Suspicion {
    std::uint32_t* word = nullptr;
    FileIdentity file;
    Clock::time_point firstBusy;
    Clock::time_point lastLook;
    bool hasVerdict = false;
    Marks stale;  // the stopped holders' marks; empty when there were none
    Clock::time_point verdictSince;
};

struct Takeover {
    std::uint32_t* word;
    Marks stale;
};

// What this process knows about words it found busy, and the takeovers it holds.
struct Table {
    std::mutex lock;
    std::vector<Suspicion> suspicions;
    std::vector<Takeover> takeovers;
    std::atomic<std::size_t> entries{0};

    void Recount() { entries.store(suspicions.size() + takeovers.size()); }
};

Table& TheTable() {
    static Table table;
    return table;
}

void Forget(std::uint32_t* word) {
    Table& table = TheTable();
    if (table.entries.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(table.lock);
    std::erase_if(table.suspicions, [word](const Suspicion& s) { return s.word == word; });
    table.Recount();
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
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const Clock::time_point now = Clock::now();
    auto found = std::find_if(table.suspicions.begin(), table.suspicions.end(),
                              [word](const Suspicion& s) { return s.word == word; });
    if (found == table.suspicions.end()) {
        Suspicion fresh;
        fresh.word = word;
        fresh.file = IdentityOf(at->fd);
        fresh.firstBusy = now;
        fresh.lastLook = now - kExamineEvery;
        table.suspicions.push_back(std::move(fresh));
        table.Recount();
        return false;
    }
    Suspicion& suspicion = *found;
    if (now - suspicion.firstBusy < kExamineAfter || now - suspicion.lastLook < kExamineEvery)
        return false;
    suspicion.lastLook = now;
    if (const FileIdentity file = IdentityOf(at->fd); !(file == suspicion.file)) {
        suspicion = Suspicion{};  // what was seen there belonged to another mapping
        suspicion.word = word;
        suspicion.file = file;
        suspicion.firstBusy = now;
        suspicion.lastLook = now;
        return false;
    }
    const Marks marks = MarksOf(*at);
    if (!AllStopped(marks)) {
        suspicion.hasVerdict = false;  // a running holder: it will let go
        return false;
    }
    if (!suspicion.hasVerdict || suspicion.stale != marks) {
        suspicion.hasVerdict = true;
        suspicion.stale = marks;
        suspicion.verdictSince = now;
        return false;
    }
    if (now - suspicion.verdictSince < kStale || !TakeOver(word, *at, marks))
        return false;
    table.takeovers.push_back({word, marks});
    table.suspicions.erase(found);
    table.Recount();
    return true;
}

// The marks of the holders that this thread's takeover of the word replaced.
Marks TakenOverFrom(std::uint32_t* word) {
    Table& table = TheTable();
    if (table.entries.load() == 0)
        return {};
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = std::find_if(table.takeovers.begin(), table.takeovers.end(),
                              [word](const Takeover& t) { return t.word == word; });
    if (found == table.takeovers.end())
        return {};
    Marks stale = std::move(found->stale);
    table.takeovers.erase(found);
    table.Recount();
    return stale;
}

}  // namespace

bool TryLockWord(std::uint32_t* word) {
    if (AtomicCompareExchange<std::uint32_t>(word, 1, 0) != 0)
        return OnBusy(word);
    if (const std::optional<posix::ViewAddress> at = MarkedViewOf(word))
        posix::LockByte(at->markFd, F_WRLCK, MarkRangeOf(at->offset) + ThisThread());
    Forget(word);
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
