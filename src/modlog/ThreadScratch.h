// The storage in which a thread builds its records, reused from record to record so that the
// usual record allocates nothing.
#pragma once

#include <cstddef>

#include "modlog/TextBuffer.h"

namespace modlog {

// The calling thread's storage for one record. A record is never built within another on the
// same thread: nothing that a record calls logs.
class ScratchLease {
  public:
    ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    TextBuffer<char>& Narrow() { return narrow_; }
    TextBuffer<wchar_t>& Message() { return message_; }
    TextBuffer<char16_t>& Record() { return record_; }

    // Texts longer than these move to the heap.
    static constexpr std::size_t kNarrowBytes = 1024;
    static constexpr std::size_t kMessageCharacters = 1024;
    static constexpr std::size_t kRecordUnits = 2048;

  private:
    TextBuffer<char> narrow_;
    TextBuffer<wchar_t> message_;
    TextBuffer<char16_t> record_;
};

}  // namespace modlog
