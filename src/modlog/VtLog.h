// The module's own diagnostic log: one UTF-16LE file per host process and module under
// <common application data>/Vantrel/Kmrs/LOG/, rolled once to "_backup" past 10 MiB. Its
// flusher thread keeps the module loaded where an unload could not end it (Windows: a module
// with a running log stays loaded until the process ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "modlog/GroupSync.h"
#include "modlog/LogFileRoll.h"
#include "modlog/RecordText.h"

namespace modlog {
class ScratchLease;
}

enum MyLogLevel : int { kMyLogError = 1, kMyLogDebug = 2, kMyLogTrace = 3 };

class MyLog {
  public:
    MyLog();
    ~MyLog();
    MyLog(const MyLog&) = delete;
    MyLog& operator=(const MyLog&) = delete;

    // Narrow (ANSI) format and arguments. Returns 0 for a null format, 1 otherwise.
    int Write(int level, const char* sourceFile, int line, const char* functionName,
              const char* format, ...) __attribute__((format(printf, 6, 7)));
    // Wide format; "%s" takes wide text. Returns 0 for a null format, 1 otherwise.
    int WriteW(int level, const char* sourceFile, int line, const char* functionName,
               const wchar_t* format, ...);

    static constexpr std::uint32_t kDefaultSizeLimit = 0xA00000;

    // Path of the log file of the module that contains this logger.
    static std::wstring BuildLogPath();

  private:
    enum class FlushMode { kWait, kBackground };

    // A record built outside lock_ and queued for whichever thread holds lock_ to write, so
    // that the records of several threads reach the file in one write. It lives on its
    // thread's stack until written is set.
    struct PendingRecord {
        modlog::TextBuffer<char16_t>* units;
        const modlog::RecordHeader* header;  // null when the record shows none
        std::wstring_view message;
        FlushMode mode;
        PendingRecord* next;
        std::uint64_t number;  // set when written; 0 when no file took it
        std::atomic<bool> written;
    };

    // Formats and converts the record in the thread's scratch outside lock_; inside it only
    // what must be ordered: the time stamp, the roll decision and the write. durable: Write's
    // record, which waits for its flush; null for WriteW's, which the flusher takes.
    int Record(int level, int line, const char* functionName, std::wstring_view message,
               modlog::GroupSync::Arrival* durable, modlog::ScratchLease& scratch);
    // Queues the record and returns once it is written, by this thread or another. True when
    // this thread's roll left the flusher a file to close.
    bool Append(PendingRecord& record);
    // Under lock_: rolls when the file is past the limit (durable: judged by the file's size
    // now), then writes what is queued, oldest first.
    bool WriteQueued(std::unique_lock<std::mutex>& hold, bool durable);
    void WriteBatch(PendingRecord* first, std::uint32_t now);
    void WriteRecords(PendingRecord* first);
    void Open(const std::wstring& path);
    // Under lock_, with the tick count. lookNow: judge from the file's size now rather than the
    // size kept here.
    bool NeedsRoll(bool lookNow, std::uint32_t now);
    // Called under lock_, which it leaves while it works, so that other threads go on writing
    // to the current file. True when it left the flusher a replaced backup to close.
    bool Roll(std::unique_lock<std::mutex>& hold);
    // now: the tick count at which the size is read.
    void LookAtSize(std::uint32_t now);
    const modlog::Stamp& CurrentStamp(std::uint32_t now);
    std::uint64_t CollectForFlush(std::vector<modlog::SharedFile>& files);
    void StartFlusher();
    // Closes the backups that rolls replaced, outside lock_.
    void CloseDiscarded();
    void RequestFlush();
    void FlusherMain();
    void StopFlusher();

    // The flags and the limit never change: the roll's setting the two flags to 1 again is left
    // out, as they are 1 from the start.
    modlog::SharedFile file_;
    std::uint32_t flushFlag_ = 1;
    std::uint32_t headerFlag_ = 1;
    std::mutex lock_;  // the critical section that orders the records
    std::uint32_t enabledFlag_ = 1;
    std::uint32_t lineEndFlag_ = 1;
    std::uint32_t sizeLimit_ = kDefaultSizeLimit;
    std::wstring path_;

    std::atomic<PendingRecord*> queued_{nullptr};  // newest first

    // Under lock_ as well.
    std::vector<char16_t> batch_;  // several queued records, for one write
    // The file's size when it was last looked at, plus what this log appended since: it judges
    // WriteW's roll for kLookIntervalMs, so that most records need no system call for it.
    std::uint64_t knownEnd_ = 0;
    std::uint32_t lastLook_ = 0;  // tick count
    bool rolling_ = false;        // a roll runs outside lock_; records meanwhile go to file_
    bool rollPaused_ = false;
    std::uint32_t rollPausedUntil_ = 0;        // tick count
    std::vector<modlog::SharedFile> retired_;  // replaced files that the next flush covers
    // Backups that a roll replaced, closed by the flusher (by the caller of RequestFlush when
    // there is none): closing the last name of a large file frees its blocks, which takes
    // milliseconds.
    std::vector<platform::File> discarded_;
    modlog::Stamp stamp_{};         // none yet while its size is 0
    std::uint32_t stampUntil_ = 0;  // tick count

    std::atomic<std::uint64_t> written_{0};  // records written, numbered from 1
    modlog::GroupSync sync_;

    // One background flusher per module: WriteW records wake it without waiting for it; a
    // request made while a flush runs is taken by the next one.
    std::mutex flushMutex_;
    std::condition_variable flushWake_;
    std::atomic<bool> flushRequested_{false};
    bool flusherStop_ = false;
    std::thread flusher_;
};

// The one instance of this module, built while the module is loaded.
MyLog& ModuleLog();

#define MYLOG(level, function, ...) \
    ::ModuleLog().Write((level), __FILE__, __LINE__, (function), __VA_ARGS__)
#define MYLOGW(level, function, ...) \
    ::ModuleLog().WriteW((level), __FILE__, __LINE__, (function), __VA_ARGS__)
