// One log file fed from the shared ring: the UTF-8 byte-order mark, then the ring's bytes as
// read. A file that reaches its roll size goes on at byte 3 and overwrites its oldest text;
// nothing past the limit is written. While the reader is far behind the ring, reads go to an
// in-memory cache of 32 KiB buffers first, so that the ring drains at memory speed; the cache
// is written out when the ring calms down.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "logex/LogBufferPool.h"
#include "platform/file.h"
#include "platform/windows_names.h"

namespace KZLOGEX {

class CShareLogFile;

inline constexpr std::uint8_t kUtf8Bom[] = {0xEF, 0xBB, 0xBF};
inline constexpr std::uint32_t kBomBytes = sizeof kUtf8Bom;

class CKzLogFile {
  public:
    static constexpr std::uint32_t kReadBufferBytes = 0x8000;
    static constexpr std::uint32_t kInitialCacheBudget = 0x80000;
    static constexpr std::uint32_t kInitialRollSize = 0x200000;
    static constexpr std::uint32_t kMinRollSize = 0x80000;
    static constexpr std::uint32_t kMaxRollSize = 0xFFFF0000u;
    // The totals count every byte since the file was made and never wrap: a collection without
    // a size limit may pass 4 GiB of text while its file rolls over.
    static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
    // The cache drops its oldest buffer unwritten when it reaches this many.
    static constexpr std::size_t kMaxCachedBuffers = 1024;
    // Buffers a save step writes out of the cache while the ring is idle.
    static constexpr std::uint32_t kIdleFlushBuffers = 8;
    // Idle save steps after which the pool's spare buffers are freed.
    static constexpr std::uint32_t kIdleStepsBeforeFree = 60;

    CKzLogFile() = default;
    ~CKzLogFile();
    CKzLogFile(const CKzLogFile&) = delete;
    CKzLogFile& operator=(const CKzLogFile&) = delete;

    // A new file holding only the byte-order mark; false when a file is open or it cannot be
    // created. A link at the path is refused.
    bool CreateFile(const std::wstring& path);
    // Reopens a file to go on at its end; false for a file of 2 bytes or less. A file whose text
    // is longer than the initial roll size rolls at its own length until told otherwise.
    bool Open(const std::wstring& path);
    // Reopens a file to go on where a save left it: savedTotal bytes of text under rollSize. A
    // longer file is cut there, one that rolled goes on at that total's place; false like Open,
    // and for a file that holds less text than that.
    bool Reopen(const std::wstring& path, std::uint64_t savedTotal, std::uint32_t rollSize);
    // Writes the cache out and closes the file.
    void Close();

    // One save step: reads the ring from the read position and writes or caches what it gets.
    // Nonzero while work remains (cached buffers, or ring data held back).
    std::uint32_t SaveShareLog_Stepwise(CShareLogFile& ring);
    // Saves the ring up to end (the write counter after a trigger line) and sets the limit so
    // that the file ends there.
    bool SaveUpTo(std::uint32_t end, CShareLogFile& ring);
    // Clamps size to 0x80000..0xFFFF0000 and moves the totals so that the write position stays.
    void SetRollSize(std::uint32_t size);

    // The save step's parts. left is what the ring still holds after this read.
    std::uint32_t Write(std::uint32_t left, std::uint32_t length, const std::uint8_t* bytes);
    std::uint32_t WriteToFile(const std::uint8_t* bytes, std::uint32_t length);
    std::uint32_t WriteToBuffer(const std::uint8_t* bytes, std::uint32_t length);
    std::uint32_t BufferToFile(std::size_t count);
    bool FlushBuffer_Stepwise();
    // Forgets the cache without writing it.
    void DiscardBuffers();

    bool IsOpen() const { return file_.IsOpen(); }
    bool IsCacheMode() const { return !cache_.empty(); }
    std::size_t CachedBuffers() const { return cache_.size(); }
    const LogBufferPool& Pool() const { return pool_; }
    const std::wstring& Path() const { return path_; }
    std::uint64_t SavedTotal() const { return savedTotal_; }
    std::uint64_t ReadTotal() const { return readTotal_; }
    std::uint32_t RollSize() const { return rollSize_; }
    std::uint32_t CacheBudget() const { return cacheBudget_; }
    // The ring position of the first byte read that the file does not hold yet (cached, or
    // past the limit); the read position when it holds everything read.
    std::uint32_t SavedPosition() const;

    // Set by the monitor: the ring position to read from, the limit of the saved total, and
    // the key of the file's name.
    std::uint32_t readPosition = 0;
    std::uint64_t limit = kNoLimit;
    std::uint32_t fileKey = 0;

  private:
    // A stretch of the ring that a read copied.
    struct RingSpan {
        std::uint32_t start;
        std::uint32_t length;
    };

    bool EnsureReadBuffer();
    void SeekToText();
    void TraceRoll() const;
    // Where the next byte goes, counted from the end of the mark. Text that exactly fills the
    // roll size stands at the file's end: only the next write starts over at the beginning.
    std::uint32_t TextOffset() const;
    // Notes the stretch a read copied and forgets those the file holds entirely.
    void NoteRead(std::uint32_t length);

    LogBufferPool pool_;
    std::unique_ptr<std::uint8_t[]> readBuffer_;
    std::uint32_t cacheBudget_ = kInitialCacheBudget;
    std::uint64_t savedTotal_ = 0;
    std::uint64_t readTotal_ = 0;
    std::uint32_t rollSize_ = kInitialRollSize;
    std::uint32_t idleCount_ = 0;
    std::wstring path_;
    platform::File file_;
    std::deque<LogBuffer*> cache_;
    // The latest stretches read, enough of them to cover what the file does not hold yet.
    std::deque<RingSpan> spans_;
    std::uint64_t spanBytes_ = 0;
};

}  // namespace KZLOGEX
