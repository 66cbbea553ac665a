#include "modlog/VtLog.h"

#include <algorithm>
#include <bit>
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
#include "platform/text.h"

namespace {

constexpr const wchar_t* kLogFolders[] = {L"Vantrel", L"Kmrs", L"LOG"};
// Records are built before the time is read; the stamp read under the lock replaces this one.
constexpr std::u16string_view kStandInStamp = u"0000-00-00 00:00:00";
static_assert(kStandInStamp.size() == modlog::Stamp::kUsualUnits);
// What localtime makes of a time it cannot convert: its zeroed fields.
constexpr platform::CalendarTime kUnconvertedTime{1900, 1, 0, 0, 0, 0, 0};
// After another process held the log's lock too long, rolls wait this long before a retry, so
// that a stopped process does not make every record wait.
constexpr std::uint32_t kRollPauseMs = 10000;

// Any function of this file: its address names the module the logger is linked into.
void ModuleAnchor() {}

void AppendLimited(std::wstring& path, std::wstring_view part) {
    path.append(part);
    if (path.size() > platform::kMaxPath)
        path.resize(platform::kMaxPath);
}

// One write per record: header, message and line end reach the file together.
void WriteUtf16Le(platform::File& file, modlog::TextBuffer<char16_t>& record) {
    if constexpr (std::endian::native == std::endian::big) {
        for (char16_t& unit : std::span(record.data(), record.size()))
            unit = static_cast<char16_t>((unit >> 8) | (unit << 8));
    }
    file.Write(record.data(), record.size() * sizeof(char16_t));
}

}  // namespace

MyLog::MyLog()
    : sync_([this](std::vector<modlog::SharedFile>& files) { return CollectForFlush(files); }) {
    StartFlusher();
    Open(BuildLogPath());
    WriteW(kMyLogTrace, __FILE__, __LINE__, "MyLog::MyLog", L"Ready for record.");
}

MyLog::~MyLog() {
    StopFlusher();
    sync_.WaitDurable(written_.load());
    platform::CriticalSectionLock hold(lock_);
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
    return Record(level, line, functionName, message.view(), FlushMode::kWait, scratch);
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
    return Record(level, line, functionName, message, FlushMode::kBackground, scratch);
}

int MyLog::Record(int level, int line, const char* functionName, std::wstring_view message,
                  FlushMode mode, modlog::ScratchLease& scratch) {
    platform::OutputDebugText(message);
    const modlog::RecordHeader header{level, functionName, line};
    const modlog::RecordHeader* shownHeader = headerFlag_ ? &header : nullptr;
    modlog::TextBuffer<char16_t>& record = scratch.Record();
    modlog::BuildRecord(record, kStandInStamp, shownHeader, message, lineEndFlag_ != 0);

    platform::File replacedBackup;  // closed after the lock is left
    std::uint64_t number;
    {
        std::unique_lock<platform::CriticalSection> hold(lock_);
        if (!file_)
            return 1;
        if (NeedsRoll()) {
            replacedBackup = Roll(hold);
            if (!file_)
                return 1;
        }
        if (shownHeader != nullptr) {
            const modlog::Stamp& stamp = CurrentStamp();
            if (stamp.size == kStandInStamp.size()) {
                std::copy_n(stamp.units, stamp.size, record.data());
            } else {
                modlog::BuildRecord(record, stamp.view(), shownHeader, message, lineEndFlag_ != 0);
            }
        }
        WriteUtf16Le(*file_, record);
        number = written_.fetch_add(1) + 1;
    }
    if (flushFlag_) {
        if (mode == FlushMode::kWait) {
            sync_.WaitDurable(number);
        } else {
            RequestFlush();
        }
    }
    return 1;
}

// Opened for appending: several processes of the same host and module share the file, and
// none may overwrite the records of another.
void MyLog::Open(const std::wstring& path) {
    platform::CriticalSectionLock hold(lock_);
    path_ = path;
    file_ = modlog::OpenLogFile(path);
}

bool MyLog::NeedsRoll() {
    if (sizeLimit_ == 0 || rolling_)
        return false;
    if (rollPaused_ && static_cast<std::int32_t>(platform::TickCount() - rollPausedUntil_) < 0)
        return false;
    // The offset at which the next append lands is the file's size: no stat of the path for each
    // record. A file whose size cannot be read counts as empty.
    return file_->Seek(0, platform::SeekFrom::kEnd).value_or(0) > sizeLimit_;
}

platform::File MyLog::Roll(std::unique_lock<platform::CriticalSection>& hold) {
    rolling_ = true;
    const modlog::SharedFile current = file_;
    hold.unlock();
    const std::wstring path = BuildLogPath();
    modlog::RollOutcome outcome = modlog::RollOrFollow(current, path, sizeLimit_);
    hold.lock();
    rolling_ = false;
    rollPaused_ = outcome.kind == modlog::RollOutcome::kLockBusy;
    if (rollPaused_)
        rollPausedUntil_ = platform::TickCount() + kRollPauseMs;
    if (outcome.kind == modlog::RollOutcome::kReplaced) {
        flushFlag_ = 1;
        headerFlag_ = 1;
        if (outcome.file != file_) {
            retired_.push_back(std::move(file_));
            file_ = std::move(outcome.file);
            path_ = path;
        }
    }
    return std::move(outcome.replacedBackup);
}

const modlog::Stamp& MyLog::CurrentStamp() {
    const std::int64_t now = platform::UnixTimeNow();
    if (now != stampSecond_) {
        stamp_ = modlog::MakeStamp(platform::ToLocalCalendar(now).value_or(kUnconvertedTime));
        stampSecond_ = now;
    }
    return stamp_;
}

std::uint64_t MyLog::CollectForFlush(std::vector<modlog::SharedFile>& files) {
    platform::CriticalSectionLock hold(lock_);
    for (modlog::SharedFile& file : retired_)
        files.push_back(std::move(file));
    retired_.clear();
    if (file_)
        files.push_back(file_);
    return written_.load();
}

void MyLog::StartFlusher() {
    try {
        flusher_ = std::thread(&MyLog::FlusherMain, this);
    } catch (const std::system_error&) {
        // No thread to be had: RequestFlush then flushes in the caller.
    }
}

void MyLog::RequestFlush() {
    if (!flusher_.joinable()) {
        sync_.WaitDurable(written_.load());
        return;
    }
    if (flushRequested_.exchange(true))
        return;  // the flusher has not taken the last request yet
    { std::lock_guard<std::mutex> wake(flushMutex_); }
    flushWake_.notify_one();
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
        sync_.WaitDurable(written_.load());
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
