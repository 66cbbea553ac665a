// The module's own diagnostic log: one UTF-16LE file per host process and module under
// <common application data>/Vantrel/Kmrs/LOG/, rolled once to "_backup" past 10 MiB.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/sync.h"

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

    int Record(int level, int line, const char* functionName, const std::wstring& message,
               FlushMode mode);
    void Open(const std::wstring& path);
    void RollIfNeeded();
    void StartFlusher();
    void FlushInBackground();
    void FlusherMain();
    void StopFlusher();

    platform::File file_;
    std::uint32_t flushFlag_ = 1;
    std::uint32_t headerFlag_ = 1;
    platform::CriticalSection lock_;
    std::uint32_t enabledFlag_ = 1;
    std::uint32_t lineEndFlag_ = 1;
    std::uint32_t sizeLimit_ = kDefaultSizeLimit;
    std::wstring path_;

    // One background flusher per module: WriteW records wake it without waiting. The file
    // handle is replaced or closed only under fileMutex_, which the flusher holds while it
    // flushes, so it never flushes a descriptor that a roll or the unload closed meanwhile.
    // Lock order: lock_, then fileMutex_; flushMutex_ is never held with another lock.
    std::mutex fileMutex_;
    std::mutex flushMutex_;
    std::condition_variable flushWake_;
    bool flushPending_ = false;
    bool flusherStop_ = false;
    std::thread flusher_;
};

// The one instance of this module, built while the module is loaded.
MyLog& ModuleLog();

#define MYLOG(level, function, ...) \
    ::ModuleLog().Write((level), __FILE__, __LINE__, (function), __VA_ARGS__)
#define MYLOGW(level, function, ...) \
    ::ModuleLog().WriteW((level), __FILE__, __LINE__, (function), __VA_ARGS__)
