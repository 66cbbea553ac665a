// The storage in which a thread builds its records, reused from record to record so that the
// usual record allocates nothing.
#pragma once

#include <cstddef>
#include <memory>

#include "modlog/TextBuffer.h"

namespace modlog {

// Claims the calling thread's storage for one record. A record logged while the thread's
// storage is in use (from within a record) gets storage of its own from the heap.
class ScratchLease {
  public:
    ScratchLease();
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    TextBuffer<char>& Narrow() { return narrow_; }
    TextBuffer<wchar_t>& Message() { return message_; }
    TextBuffer<char16_t>& Record() { return record_; }

    // Texts longer than these move to the heap.
    static constexpr std::size_t kNarrowBytes = 1024;
    static constexpr std::size_t kMessageCharacters = 1024;
    static constexpr std::size_t kRecordUnits = 2048;

    struct Storage {
        bool inUse;
        char narrow[kNarrowBytes];
        wchar_t message[kMessageCharacters];
        char16_t record[kRecordUnits];
    };

  private:
    std::unique_ptr<Storage> own_;
    Storage* storage_;
    TextBuffer<char> narrow_;
    TextBuffer<wchar_t> message_;
    TextBuffer<char16_t> record_;
};

}  // namespace modlog
