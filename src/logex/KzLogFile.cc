/*
 * Moves log text from a shared ring into one file, either directly or through a queue of memory
 * buffers. A save step reads a piece of the ring, sends it to the cache or the disk depending on
 * how much the ring still holds, then notes which ring stretch it came from. Two running totals,
 * bytes read and bytes saved, tie the parts together: their difference is what the file still
 * lacks, and the saved total modulo the roll size gives the write offset. Neither total counts the
 * byte-order mark. A file must be created or opened before a save step does anything.
 */
#include "logex/KzLogFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "logex/EngineTrace.h"
#include "logex/LogLevels.h"
#include "logex/ShareLogFile.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace KZLOGEX {
namespace {

constexpr unsigned kFileFlags = platform::kFileRegularOnly;

void* HandleOf(const platform::File& file) {
    return reinterpret_cast<void*>(file.NativeHandle());
}

}  // namespace

// The cache is dropped before closing, so text still buffered here does not reach the file; call
// Close first to keep it.
CKzLogFile::~CKzLogFile() {
    DiscardBuffers();
    Close();
}

bool CKzLogFile::CreateFile(const std::wstring& path) {
    if (IsOpen())
        return false;
    platform::File file =
        platform::File::Open(path, platform::FileAccess::kWrite, platform::kShareRead,
                             platform::FileDisposition::kCreateAlways, kFileFlags);
    if (!file.IsOpen()) {
        KZLOGEX_TRACE(kLevelError, L"CKzLogFile::CreateFile %s failed: %u", path.c_str(),
                      platform::GetLastError());
        return false;
    }
    file_ = std::move(file);
    path_ = path;
    file_.Write(kUtf8Bom, kBomBytes);
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogFile::CreateFile use Utf8 format, Handle=%p",
                  HandleOf(file_));
    return true;
}

bool CKzLogFile::Open(const std::wstring& path) {
    if (IsOpen())
        return false;
    platform::File file =
        platform::File::Open(path, platform::FileAccess::kWrite, platform::kShareRead,
                             platform::FileDisposition::kOpenExisting, kFileFlags);
    if (!file.IsOpen()) {
        KZLOGEX_TRACE(kLevelError, L"CKzLogFile::Open %s failed: %u", path.c_str(),
                      platform::GetLastError());
        return false;
    }
    // A size that cannot be read counts as 0, so such a file is refused below as too small.
    const std::uint64_t size = file.Size().value_or(0);
    if (size < kBomBytes) {
        KZLOGEX_TRACE(kLevelInfo, L"CKzLogFile::Open %s file size is too small: %u", path.c_str(),
                      static_cast<unsigned>(size));
        return false;
    }
    file_ = std::move(file);
    path_ = path;
    savedTotal_ = size - kBomBytes;
    readTotal_ = size - kBomBytes;
    // With 3 MiB of text the roll size becomes 3 MiB, so writing goes on at the end instead of
    // landing inside the old text. With 1 MiB it stays at the initial 2 MiB.
    rollSize_ = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(savedTotal_, kInitialRollSize, kMaxRollSize));
    file_.Seek(kBomBytes + TextOffset(), platform::SeekFrom::kBegin);
    KZLOGEX_TRACE(kLevelInfo, L"CKzLogFile::Open %s success, FileSize: %llu", path.c_str(),
                  static_cast<unsigned long long>(size));
    return true;
}

// Lets Open do the checks and then replaces the totals it derived from the file's size, which for
// a rolled file say nothing about how much was saved in all.
bool CKzLogFile::Reopen(const std::wstring& path, std::uint64_t savedTotal,
                        std::uint32_t rollSize) {
    if (!Open(path))
        return false;
    rollSize = std::clamp(rollSize, kMinRollSize, kMaxRollSize);
    const bool rolled = savedTotal > rollSize;
    // A rolled file must hold a full roll size of text, an unrolled one the whole saved total.
    // With a roll size of 2 MiB, a total of 5 MiB needs 2 MiB in the file, and a total of 1 MiB
    // needs 1 MiB.
    if (savedTotal_ < (rolled ? rollSize : savedTotal)) {
        KZLOGEX_TRACE(kLevelInfo, L"CKzLogFile::Reopen %s holds less than %llu bytes", path.c_str(),
                      static_cast<unsigned long long>(savedTotal));
        Close();
        return false;
    }
    savedTotal_ = savedTotal;
    readTotal_ = savedTotal;
    rollSize_ = rollSize;
    file_.Seek(kBomBytes + TextOffset(), platform::SeekFrom::kBegin);
    // In a rolled file the bytes behind the write position are older text that is still wanted, so
    // only an unrolled file is cut here.
    if (!rolled)
        file_.SetEnd();
    return true;
}

void CKzLogFile::Close() {
    // Must run while the file is still open, because WriteToFile writes nothing once it is closed.
    BufferToFile(cache_.size());
    readPosition = 0;
    spans_.clear();
    spanBytes_ = 0;
    readBuffer_.reset();
    if (IsOpen()) {
        KZLOGEX_TRACE(kLevelInfo, L"CKzLogFile::Close , Handle=%p", HandleOf(file_));
        file_.Close();
    }
}

bool CKzLogFile::EnsureReadBuffer() {
    if (!readBuffer_)
        readBuffer_.reset(new (std::nothrow) std::uint8_t[kReadBufferBytes]);
    return readBuffer_ != nullptr;
}

void CKzLogFile::SeekToText() {
    file_.Seek(kBomBytes, platform::SeekFrom::kBegin);
}

std::uint32_t CKzLogFile::TextOffset() const {
    // At a roll size of 2 MiB, a total of 5 MiB gives offset 1 MiB, while a total of 4 MiB gives 2
    // MiB, the end of the file, and not 0.
    const auto offset = static_cast<std::uint32_t>(savedTotal_ % rollSize_);
    return offset == 0 && savedTotal_ != 0 ? rollSize_ : offset;
}

std::uint32_t CKzLogFile::SaveShareLog_Stepwise(CShareLogFile& ring) {
    if (!IsOpen() || !EnsureReadBuffer())
        return 0;
    const std::uint32_t dataSize = ring.DataSize();
    // Write compares the ring's backlog with this budget, so caching starts once more than half a
    // ring is waiting.
    cacheBudget_ = dataSize / 2;
    // Enough has been read for the limit, so the ring is left alone and only the cache is written
    // out.
    if (readTotal_ >= limit) {
        FlushBuffer_Stepwise();
        return static_cast<std::uint32_t>(cache_.size());
    }
    // A step takes at most one ring's worth, so that writers faster than the disk cannot keep
    // the monitor's thread inside it.
    std::uint64_t readThisStep = 0;
    for (;;) {
        const std::uint32_t before = readPosition;
        std::uint32_t length = 0;
        const std::uint32_t left = ring.Read(readPosition, readBuffer_.get(), length);
        if (readPosition != before) {
            KZLOGEX_TRACE(kLevelDebug,
                          L"CKzLogFile::SaveShareLog_Stepwise Read data from %u to %u, readed=%u, "
                          L"left=%u",
                          before, readPosition, length, left);
        }
        if (length > 0) {
            Write(left, length, readBuffer_.get());
            readTotal_ += length;
            readThisStep += length;
            // Comes after both totals have moved, since it works with their difference.
            NoteRead(length);
        }
        const auto cached = static_cast<std::uint32_t>(cache_.size());
        // The ring is drained. Only a read that brought nothing counts as idle and flushes the
        // cache; the result is nonzero while buffers remain, so a caller can loop until 0.
        if (left == 0) {
            if (length == 0)
                FlushBuffer_Stepwise();
            return static_cast<std::uint32_t>(cache_.size());
        }
        // A read that gave bytes up as lost moved on without copying: the step goes on.
        if ((length == 0 && readPosition == before) || readThisStep >= dataSize)
            return cached + left;
        if (readTotal_ >= limit) {
            FlushBuffer_Stepwise();
            return static_cast<std::uint32_t>(cache_.size());
        }
    }
}

std::uint32_t CKzLogFile::Write(std::uint32_t left, std::uint32_t length,
                                const std::uint8_t* bytes) {
    // While older text is cached, new text has to queue behind it, or the file would get it out of
    // order. Caching starts above the full budget but drains only below a third of it, one buffer
    // per read, which keeps the two modes from alternating. For a 6 MiB ring these marks are 3 MiB
    // and 1 MiB.
    if (!cache_.empty()) {
        const std::uint32_t copied = WriteToBuffer(bytes, length);
        if (left < cacheBudget_ / 3) {
            BufferToFile(1);
            if (cache_.empty()) {
                KZLOGEX_TRACE(kLevelInfo,
                              L"CKzLogFile::Write Change to File Mode, LeftSize = %u, readSize=%u",
                              left, length);
            }
        }
        return copied;
    }
    if (left > cacheBudget_) {
        KZLOGEX_TRACE(kLevelInfo,
                      L"CKzLogFile::Write Change to Cache Mode, LeftSize = %u, readSize=%u", left,
                      length);
        return WriteToBuffer(bytes, length);
    }
    return WriteToFile(bytes, length);
}

void CKzLogFile::TraceRoll() const {
    KZLOGEX_TRACE(kLevelTrace,
                  L"CKzLogFile::WriteToFile roll file, SaveTotalSize = %llu, MaxSize=%llu, "
                  L"RollSize=%u",
                  static_cast<unsigned long long>(savedTotal_),
                  static_cast<unsigned long long>(limit), rollSize_);
}

// Writes at the current file position, cutting the data at the limit and wrapping at the roll
// size. It handles one wrap per call, which suffices because a piece is at most a 32 KiB buffer
// and the roll size at least 512 KiB. After a wrap the result is the size of the second part only.
std::uint32_t CKzLogFile::WriteToFile(const std::uint8_t* bytes, std::uint32_t length) {
    if (!IsOpen())
        return 0;
    if (savedTotal_ >= limit) {
        KZLOGEX_TRACE(kLevelDebug,
                      L"CKzLogFile::WriteToFile file is full, drop data, SaveSize = %llu, "
                      L"MaxSize=%llu",
                      static_cast<unsigned long long>(savedTotal_),
                      static_cast<unsigned long long>(limit));
        return 0;
    }
    if (length > limit - savedTotal_) {
        const auto room = static_cast<std::uint32_t>(limit - savedTotal_);
        KZLOGEX_TRACE(kLevelDebug,
                      L"CKzLogFile::WriteToFile file will full, change size from %u to %u", length,
                      room);
        length = room;
    }
    const auto offset = static_cast<std::uint32_t>(savedTotal_ % rollSize_);
    const std::uint32_t space = rollSize_ - offset;
    // The previous write filled the file exactly, so the wrap put off then happens now.
    if (offset == 0 && savedTotal_ >= rollSize_) {
        SeekToText();
        TraceRoll();
    }
    std::uint32_t last = length;
    // With a roll size of 524288 and a saved total of 524188, a piece of 300 bytes puts 100 at the
    // end and 200 after the mark. The total becomes 524488, whose remainder 200 is again the write
    // offset. Cutting the end removes text left beyond a roll size that was made smaller.
    if (space < length) {
        file_.Write(bytes, space);
        file_.SetEnd();
        SeekToText();
        last = length - space;
        file_.Write(bytes + space, last);
        TraceRoll();
    } else {
        file_.Write(bytes, length);
        if (length == space)
            file_.SetEnd();
    }
    savedTotal_ += length;
    KZLOGEX_TRACE(kLevelDebug, L"CKzLogFile::WriteToFile file SaveTotalSize = %llu, MaxSize=%llu",
                  static_cast<unsigned long long>(savedTotal_),
                  static_cast<unsigned long long>(limit));
    return last;
}

std::uint32_t CKzLogFile::WriteToBuffer(const std::uint8_t* bytes, std::uint32_t length) {
    if (length == 0)
        return 0;
    std::uint32_t copied = 0;
    if (!cache_.empty()) {
        LogBuffer* newest = cache_.back();
        copied = std::min(newest->Room(), length);
        std::memcpy(newest->data + newest->used, bytes, copied);
        newest->used += copied;
    }
    // Stops early when the pool has no buffer to give; the result then tells how many bytes were
    // kept.
    while (copied < length) {
        LogBuffer* buffer = pool_.Take();
        if (buffer == nullptr)
            break;
        const std::uint32_t part = std::min(buffer->capacity, length - copied);
        std::memcpy(buffer->data, bytes + copied, part);
        buffer->used = part;
        copied += part;
        cache_.push_back(buffer);
        if (cache_.size() >= kMaxCachedBuffers) {
            pool_.Give(cache_.front());
            cache_.pop_front();
        }
    }
    KZLOGEX_TRACE(kLevelDebug, L"CKzLogFile::WriteToBuffer %u, Buffer left: %u", length,
                  static_cast<unsigned>(cache_.size()));
    return copied;
}

std::uint32_t CKzLogFile::BufferToFile(std::size_t count) {
    std::uint32_t written = 0;
    while (written < count && !cache_.empty()) {
        LogBuffer* oldest = cache_.front();
        cache_.pop_front();
        WriteToFile(oldest->data, oldest->used);
        pool_.Give(oldest);
        ++written;
    }
    KZLOGEX_TRACE(kLevelDebug, L"CKzLogFile::BufferToFile %u, buffers left: %u", written,
                  static_cast<unsigned>(cache_.size()));
    return written;
}

bool CKzLogFile::FlushBuffer_Stepwise() {
    if (!cache_.empty()) {
        BufferToFile(kIdleFlushBuffers);
        idleCount_ = 0;
        KZLOGEX_TRACE(kLevelDebug, L"CKzLogFile::FlushBuffer_Stepwise flush 1 buffer to file");
        return true;
    }
    // A step that flushes resets the count, so the spares go on the 61st idle step in a row.
    if (++idleCount_ > kIdleStepsBeforeFree) {
        idleCount_ = 0;
        if (const std::size_t freed = pool_.FreeSpares()) {
            KZLOGEX_TRACE(kLevelInfo, L"CKzLogFile::Write, wait a long time, free %u Buffers",
                          static_cast<unsigned>(freed));
        }
    }
    return false;
}

void CKzLogFile::NoteRead(std::uint32_t length) {
    // The read has already advanced the position, so the stretch starts length bytes back. One
    // that follows directly on the last is merged with it; a gap, as after lost bytes, starts a
    // new entry.
    const std::uint32_t start = readPosition - length;
    if (!spans_.empty() && spans_.back().start + spans_.back().length == start)
        spans_.back().length += length;
    else
        spans_.push_back({start, length});
    spanBytes_ += length;
    const std::uint32_t unsaved = readTotal_ - savedTotal_;
    // The oldest stretch goes once the newer ones alone cover the unsaved bytes. With stretches of
    // 100 and 50 bytes and 40 unsaved, the first is dropped. The newest one stays.
    while (spans_.size() > 1 && spanBytes_ - spans_.front().length >= unsaved) {
        spanBytes_ -= spans_.front().length;
        spans_.pop_front();
    }
}

std::uint32_t CKzLogFile::SavedPosition() const {
    std::uint32_t unsaved = readTotal_ - savedTotal_;
    std::uint32_t end = readPosition;
    if (unsaved == 0)
        return end;
    // Walks back from the newest stretch, because skipped ring bytes make a plain subtraction
    // wrong. With stretches 0 to 100 and 200 to 250 and 70 bytes unsaved, the newest accounts for
    // 50 and the other 20 lead to position 80.
    for (auto span = spans_.rbegin(); span != spans_.rend(); ++span) {
        if (unsaved <= span->length)
            return span->start + span->length - unsaved;
        unsaved -= span->length;
        end = span->start;
    }
    return end - unsaved;
}

void CKzLogFile::DiscardBuffers() {
    for (LogBuffer* buffer : cache_)
        pool_.Give(buffer);
    cache_.clear();
}

void CKzLogFile::SetRollSize(std::uint32_t size) {
    size = std::clamp(size, kMinRollSize, kMaxRollSize);
    if (IsOpen() && rollSize_ != 0) {
        // Finds the amount d to take off the saved total so that its remainder under the new size
        // equals the present offset. Going from 2 to 3 MiB with 5 MiB saved, the offset is 1 and
        // the remainder 2, so d is 1 and 4 MiB modulo 3 is 1 again. An offset at or beyond the new
        // size cannot be kept: the total drops to a multiple of that size and the next write
        // starts after the mark.
        const std::uint32_t o = TextOffset();
        const auto m = static_cast<std::uint32_t>(savedTotal_ % size);
        std::uint32_t d = 0;
        if (o >= size) {
            d = m;
        } else if (o < m) {
            d = m - o;
        } else if (o > m) {
            d = m - o + size;
        }
        // Both totals move by the same amount, so the count of unsaved bytes does not change.
        savedTotal_ -= d;
        readTotal_ -= d;
    }
    rollSize_ = size;
}

// Brings end and the read position into line with the ring's write counter, which can restart,
// then sets the limit and steps until the file has reached it or no work remains. False means that
// no file is open, the read buffer is missing, or end lies ahead of both the writer and the
// reader.
bool CKzLogFile::SaveUpTo(std::uint32_t end, CShareLogFile& ring) {
    if (!IsOpen() || !EnsureReadBuffer())
        return false;
    const std::uint32_t dataSize = ring.DataSize();
    // Leaves a 32nd of the ring as a margin: for 1 MiB, at most 992 KiB before end are read.
    const std::uint32_t keep = dataSize - dataSize / 32;
    const bool adopted = ring.IsAdopted();
    const std::uint32_t w = adopted ? ring.WriteCounter() : 0;
    if (end == 0 && adopted)
        end = w;
    // The limit at which the read total has reached end, for an end the reader has passed.
    auto limitBehindReader = [&] {
        // With the reader at 1000, end at 900 and 5000 bytes read, the limit becomes 4900.
        const std::uint64_t behind = readPosition - end;
        limit = behind < readTotal_ ? readTotal_ - behind : readTotal_;
    };
    const auto nearCounterEnd = [&](std::uint32_t position) {
        // The sum is taken in 64 bits, as it could wrap in 32.
        return std::uint64_t{position} + dataSize > CShareLogFile::kCounterRestart;
    };
    if (end > w) {
        // An end beyond the writer but close to the restart value comes from before a restart, so
        // it is reduced to its place within the ring.
        if (nearCounterEnd(end) && dataSize != 0) {
            end %= dataSize;
        } else {
            if (end > readPosition)
                return false;
            limitBehindReader();
            return true;
        }
    }
    // A reader ahead of the writer is treated likewise; if it is still ahead after that, it starts
    // from 0.
    if (readPosition > w) {
        if (nearCounterEnd(readPosition) && dataSize != 0)
            readPosition %= dataSize;
        if (readPosition > w)
            readPosition = 0;
    }
    const std::uint32_t start = end >= keep ? end - keep : 0;
    // The reader has fallen too far behind, so it jumps forward and the text between is skipped.
    if (start >= readPosition) {
        readPosition = start;
    } else if (end <= readPosition) {
        limitBehindReader();
        return true;
    }
    // One byte read moves both the total and the position by one, so the read total meets this
    // limit just as the reader arrives at end.
    limit = readTotal_ + (end - readPosition);
    while (SaveShareLog_Stepwise(ring) != 0 && limit > savedTotal_)
        platform::YieldThread();
    return true;
}

}  // namespace KZLOGEX
