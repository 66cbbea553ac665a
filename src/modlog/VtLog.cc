#include "modlog/VtLog.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <span>
#include <system_error>

#include "modlog/MessageText.h"
#include "modlog/ThreadScratch.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

constexpr const wchar_t* kLogFolders[] = {L"Vantrel", L"Kmrs", L"LOG"};
// Records are built before the time is read; the stamp read under the lock replaces this one.
constexpr std::u16string_view kStandInStamp = u"0000-00-00 00:00:00";
static_assert(kStandInStamp.size() == modlog::Stamp::kUsualUnits);
// After another process held the log's lock too long, rolls wait this long before a retry, so
// that a stopped process does not make every record wait.
constexpr std::uint32_t kRollPauseMs = 10000;
// After each background flush the flusher rests this many times as long as the flush took, so
// that it flushes for at most a tenth of the time.
constexpr int kFlushPauseFactor = 9;
constexpr int kMillisecondsPerSecond = 1000;
constexpr int kStampMarginMs = 2;
// How old the size that judges WriteW's roll may be: what other processes append meanwhile
// lets the file pass the limit by that much at most.
constexpr std::uint32_t kLookIntervalMs = 1;
// Records of other threads that one write takes along at most.
constexpr std::size_t kBatchUnits = 16384;
// A thread whose record waits in the queue first spins, then yields, then waits on the lock.
constexpr unsigned kPauseSpins = 64;
constexpr unsigned kSpinsBeforeWaiting = kPauseSpins + 256;
// Rounds of queued records that the thread holding the lock writes before it lets go.
constexpr int kWriteRounds = 4;

// Any function of this file: its address names the module the logger is linked into.
void ModuleAnchor() {}

void AppendLimited(std::wstring& path, std::wstring_view part) {
    path.append(part);
    if (path.size() > platform::kMaxPath)
        path.resize(platform::kMaxPath);
}

void ToLittleEndian(modlog::TextBuffer<char16_t>& record) {
    if constexpr (std::endian::native == std::endian::big) {
        for (char16_t& unit : std::span(record.data(), record.size()))
            unit = static_cast<char16_t>((unit >> 8) | (unit << 8));
    }
}

void Relax(unsigned spin) {
    if (spin >= kPauseSpins) {
        std::this_thread::yield();
        return;
    }
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

MyLog::MyLog()
    : sync_(written_,
            [this](std::vector<modlog::SharedFile>& files) { return CollectForFlush(files); }) {
    batch_.reserve(kBatchUnits);
    StartFlusher();
    Open(BuildLogPath());
    WriteW(kMyLogTrace, __FILE__, __LINE__, "MyLog::MyLog", L"Ready for record.");
}

MyLog::~MyLog() {
    if (platform::ProcessEndingWithoutOtherThreads()) {
        // The flusher and the writers were ended wherever they stood, perhaps holding this log's
        // locks or inside a wait: what they wrote is in the file, which is flushed without them.
        if (flusher_.joinable())
            flusher_.detach();
        if (file_)
            file_->Flush();
        return;
    }
    StopFlusher();
    sync_.WaitDurable(written_.load(), modlog::GroupSync::Waiter::kNoWriter);
    std::lock_guard<std::mutex> hold(lock_);
    file_.reset();
}

std::wstring MyLog::BuildLogPath() {
    std::wstring path = platform::CommonAppDataDir();
    // Always there on a real installation; a fresh machine root may still lack it.
    platform::MakeDirectories(path);
    for (const wchar_t* folder : kLogFolders) {
        std::wstring part;
        if (path.empty() || path.back() != platform::kPathSeparator)
            part += platform::kPathSeparator;
        part += folder;
        part += platform::kPathSeparator;
        AppendLimited(path, part);
        platform::MakeDirectory(path);  // usually fails because it exists already
    }
    path += platform::BaseName(platform::HostExecutablePath());
    const std::wstring module = platform::AsciiLower(
        platform::BaseName(platform::ModulePathOf(reinterpret_cast<const void*>(&ModuleAnchor))));
    if (module.find(L".exe") == std::wstring::npos) {
        path += L'-';
        path += module;
    }
    path += L".log";
    return path;
}

int MyLog::Write(int level, const char* /*sourceFile*/, int line, const char* functionName,
                 const char* format, ...) {
    if (format == nullptr || enabledFlag_ == 0)
        return 0;
    modlog::GroupSync::Arrival arrival(sync_);
    modlog::ScratchLease scratch;
    va_list args;
    va_start(args, format);
    const bool formatted = modlog::FormatMessageText(format, args, scratch.Narrow());
    va_end(args);
    // A format the runtime refuses is recorded as it stands, so the call site can be found.
    const std::string_view text = formatted ? scratch.Narrow().view() : std::string_view(format);
    modlog::TextBuffer<wchar_t>& message = scratch.Message();
    message.clear();
    // Never more characters than bytes.
    wchar_t* out = message.Extend(text.size());
    message.truncate(platform::AnsiToWide(text, out, text.size()));
    return Record(level, line, functionName, message.view(), &arrival, scratch);
}

int MyLog::WriteW(int level, const char* /*sourceFile*/, int line, const char* functionName,
                  const wchar_t* format, ...) {
    if (format == nullptr || enabledFlag_ == 0)
        return 0;
    modlog::ScratchLease scratch;
    va_list args;
    va_start(args, format);
    const bool formatted = modlog::FormatMessageText(format, args, scratch.Message());
    va_end(args);
    const std::wstring_view message =
        formatted ? scratch.Message().view() : std::wstring_view(format);
    return Record(level, line, functionName, message, nullptr, scratch);
}

int MyLog::Record(int level, int line, const char* functionName, std::wstring_view message,
                  modlog::GroupSync::Arrival* durable, modlog::ScratchLease& scratch) {
    const FlushMode mode = durable != nullptr ? FlushMode::kWait : FlushMode::kBackground;
    platform::OutputDebugText(message);
    const modlog::RecordHeader header{level, functionName, line, platform::CurrentThreadId()};
    PendingRecord record{
        &scratch.Record(), headerFlag_ ? &header : nullptr, message, mode, nullptr, 0, false};
    modlog::BuildRecord(*record.units, kStandInStamp, record.header, message, lineEndFlag_ != 0);
    const bool handedToFlusher = Append(record);
    if (durable != nullptr)
        durable->Arrived();
    if (flushFlag_ && mode == FlushMode::kWait && record.number != 0)
        sync_.WaitDurable(record.number, modlog::GroupSync::Waiter::kWriter);
    if ((flushFlag_ && mode == FlushMode::kBackground && record.number != 0) || handedToFlusher)
        RequestFlush();
    return 1;
}

bool MyLog::Append(PendingRecord& record) {
    record.next = queued_.load(std::memory_order_relaxed);
    while (!queued_.compare_exchange_weak(record.next, &record, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    bool handedToFlusher = false;
    for (unsigned spin = 0; !record.written.load(std::memory_order_acquire); ++spin) {
        if (spin < kSpinsBeforeWaiting) {
            if (!lock_.try_lock()) {
                Relax(spin);
                continue;
            }
        } else {
            lock_.lock();
        }
        // Whoever holds the lock takes every record queued before it looks, this one included.
        std::unique_lock<std::mutex> hold(lock_, std::adopt_lock);
        handedToFlusher = WriteQueued(hold, record.mode == FlushMode::kWait) || handedToFlusher;
    }
    return handedToFlusher;
}

bool MyLog::WriteQueued(std::unique_lock<std::mutex>& hold, bool durable) {
    bool handedToFlusher = false;
    // One look at the clock serves the roll's and the stamps' judgement. The roll comes before
    // any record is taken from the queue, so that while it runs without the lock the queue's
    // records are written by other threads rather than wait for it.
    std::uint32_t now = platform::TickCount();
    if (file_ && NeedsRoll(durable, now)) {
        handedToFlusher = Roll(hold);
        now = platform::TickCount();
    }
    for (int round = 0; round < kWriteRounds; ++round) {
        PendingRecord* newest = queued_.exchange(nullptr, std::memory_order_acquire);
        if (newest == nullptr)
            break;
        PendingRecord* oldest = nullptr;
        while (newest != nullptr) {
            PendingRecord* older = newest->next;
            newest->next = oldest;
            oldest = newest;
            newest = older;
        }
        WriteBatch(oldest, now);
    }
    return handedToFlusher;
}

void MyLog::WriteBatch(PendingRecord* first, std::uint32_t now) {
    if (file_) {
        const modlog::Stamp& stamp = CurrentStamp(now);
        for (PendingRecord* r = first; r != nullptr; r = r->next) {
            if (r->header != nullptr && stamp.size == kStandInStamp.size()) {
                std::copy_n(stamp.units, stamp.size, r->units->data());
            } else if (r->header != nullptr) {
                modlog::BuildRecord(*r->units, stamp.view(), r->header, r->message,
                                    lineEndFlag_ != 0);
            }
            ToLittleEndian(*r->units);
        }
        WriteRecords(first);
    }
    // Once written is set the record's thread may return: nothing of it is touched after.
    for (PendingRecord* r = first; r != nullptr;) {
        PendingRecord* next = r->next;
        r->number = file_ ? written_.fetch_add(1) + 1 : 0;
        r->written.store(true, std::memory_order_release);
        r = next;
    }
}

// One write for the batch where it fits the batch buffer: the header, message and line end of a
// record always reach the file together.
void MyLog::WriteRecords(PendingRecord* first) {
    const auto put = [this](const char16_t* units, std::size_t count) {
        file_->Write(units, count * sizeof(char16_t));
        knownEnd_ += count * sizeof(char16_t);
    };
    if (first->next == nullptr) {
        put(first->units->data(), first->units->size());
        return;
    }
    batch_.clear();
    for (PendingRecord* r = first; r != nullptr; r = r->next) {
        const std::u16string_view units = r->units->view();
        if (batch_.size() + units.size() > batch_.capacity() && !batch_.empty()) {
            put(batch_.data(), batch_.size());
            batch_.clear();
        }
        if (units.size() > batch_.capacity()) {
            put(units.data(), units.size());
        } else {
            batch_.insert(batch_.end(), units.begin(), units.end());
        }
    }
    if (!batch_.empty())
        put(batch_.data(), batch_.size());
}

// Opened for appending: several processes of the same host and module share the file, and
// none may overwrite the records of another.
void MyLog::Open(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(lock_);
    path_ = path;
    file_ = modlog::OpenLogFile(path);
    if (file_)
        LookAtSize(platform::TickCount());
}

bool MyLog::NeedsRoll(bool lookNow, std::uint32_t now) {
    if (sizeLimit_ == 0 || rolling_)
        return false;
    if (rollPaused_ && static_cast<std::int32_t>(now - rollPausedUntil_) < 0)
        return false;
    if (lookNow || knownEnd_ > sizeLimit_ || now - lastLook_ >= kLookIntervalMs)
        LookAtSize(now);
    return knownEnd_ > sizeLimit_;
}

// The offset at which the next append lands is the file's size, with no stat of the path. A
// file whose size cannot be read counts as empty.
void MyLog::LookAtSize(std::uint32_t now) {
    knownEnd_ = file_->Seek(0, platform::SeekFrom::kEnd).value_or(0);
    lastLook_ = now;
}

bool MyLog::Roll(std::unique_lock<std::mutex>& hold) {
    rolling_ = true;
    const modlog::SharedFile current = file_;
    hold.unlock();
    std::wstring path;
    modlog::RollOutcome outcome;
    try {
        path = BuildLogPath();
        outcome = modlog::RollOrFollow(current, path, sizeLimit_);
    } catch (...) {
        // Out of memory, say. Records of this and other threads are queued and no exception may
        // leave them there: they go on to the current file, and the roll is tried again after
        // the pause that a busy lock gets.
        outcome = modlog::RollOutcome{modlog::RollOutcome::kLockBusy, nullptr, {}};
    }
    hold.lock();
    rolling_ = false;
    rollPaused_ = outcome.kind == modlog::RollOutcome::kLockBusy;
    if (rollPaused_)
        rollPausedUntil_ = platform::TickCount() + kRollPauseMs;
    if (outcome.kind == modlog::RollOutcome::kReplaced) {
        if (outcome.file != file_) {
            retired_.push_back(std::move(file_));
            file_ = std::move(outcome.file);
            path_ = path;
        }
        if (file_)
            LookAtSize(platform::TickCount());
    }
    if (!outcome.replacedBackup.IsOpen())
        return false;
    discarded_.push_back(std::move(outcome.replacedBackup));
    return true;
}

// The local time is read once a second: until the tick count says that the second has passed,
// the stamp stays (a clock set meanwhile shows from the next second on).
const modlog::Stamp& MyLog::CurrentStamp(std::uint32_t now) {
    if (stamp_.size == 0 || static_cast<std::int32_t>(now - stampUntil_) >= 0) {
        const platform::LocalTime time = platform::GetLocalTime();
        stamp_ = modlog::MakeStamp(time);
        // The tick count and the clock do not turn their milliseconds over together: the stamp
        // is read anew for the last milliseconds of each second.
        stampUntil_ = now + static_cast<std::uint32_t>(kMillisecondsPerSecond - kStampMarginMs -
                                                       time.milliseconds);
    }
    return stamp_;
}

std::uint64_t MyLog::CollectForFlush(std::vector<modlog::SharedFile>& files) {
    std::lock_guard<std::mutex> hold(lock_);
    for (modlog::SharedFile& file : retired_)
        files.push_back(std::move(file));
    retired_.clear();
    if (file_)
        files.push_back(file_);
    return written_.load();
}

void MyLog::StartFlusher() {
    // The destructor waits for the flusher to end, which an unload on Windows would never let
    // it do: the module stays loaded instead.
    if (!platform::KeepLoadedForOwnThreads(reinterpret_cast<const void*>(&ModuleAnchor)))
        return;
    try {
        flusher_ = std::thread(&MyLog::FlusherMain, this);
    } catch (const std::system_error&) {
        // No thread to be had: RequestFlush then does its work in the caller.
    }
}

void MyLog::RequestFlush() {
    if (!flusher_.joinable()) {
        CloseDiscarded();
        // In the flusher's place, but the writer of the record that asked.
        sync_.WaitDurable(written_.load(), modlog::GroupSync::Waiter::kWriter);
        return;
    }
    // Read first: while the flusher has not taken the last request yet, asking again costs no
    // write to the flag that the flusher also writes.
    if (flushRequested_.load(std::memory_order_relaxed) || flushRequested_.exchange(true))
        return;
    { std::lock_guard<std::mutex> wake(flushMutex_); }
    flushWake_.notify_one();
}

void MyLog::CloseDiscarded() {
    std::vector<platform::File> discarded;
    {
        std::lock_guard<std::mutex> hold(lock_);
        discarded.swap(discarded_);
    }
}

void MyLog::FlusherMain() {
    for (;;) {
        {
            std::unique_lock<std::mutex> wake(flushMutex_);
            flushWake_.wait(wake, [this] { return flushRequested_.load() || flusherStop_; });
            if (flusherStop_)
                return;  // the destructor flushes what is left
        }
        // Every record written before this point is covered by the flush below.
        flushRequested_.store(false);
        CloseDiscarded();
        const auto started = std::chrono::steady_clock::now();
        sync_.WaitDurable(written_.load(), modlog::GroupSync::Waiter::kNoWriter);
        // A flush makes the appends that run beside it dearer (they wait for the journal), so
        // the flusher flushes for at most a share of the time; a request meanwhile waits.
        const auto pause = (std::chrono::steady_clock::now() - started) * kFlushPauseFactor;
        std::unique_lock<std::mutex> wake(flushMutex_);
        flushWake_.wait_for(wake, pause, [this] { return flusherStop_; });
    }
}

void MyLog::StopFlusher() {
    {
        std::lock_guard<std::mutex> wake(flushMutex_);
        flusherStop_ = true;
    }
    flushWake_.notify_one();
    if (flusher_.joinable())
        flusher_.join();
}
