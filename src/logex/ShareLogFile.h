// The process's accessor of the shared log session (LogSession.h): appends lines to the ring
// without locks, reads the ring for the log file writer, and carries messages between
// processes through the session's queue.
//
// A writer reserves its bytes (the write counter) before it copies them, so the newest bytes
// below the counter may not be there yet. The ring is zero-filled when the session is made and
// a line never holds a NUL, so a NUL below the counter is a byte not written yet: the reader
// copies only whole lines up to the first NUL and waits at one, for a while, before it skips
// the bytes as lost. The collecting reader keeps the stretch that writers reach next zero by
// clearing what it has consumed once it is half a ring old (ClearConsumed); where nobody did
// that, the bytes of an earlier lap stand in for unwritten ones, and only the margin behind the
// counter keeps the reader off them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logex/LogSession.h"
#include "logex/SharedMapping.h"
#include "platform/named_object.h"
#include "platform/windows_names.h"

namespace KZLOGEX {

class CShareLogFile {
  public:
    static constexpr std::uint32_t kMaxAppendBytes = 0x8000;
    static constexpr std::uint32_t kMaxReadBytes = 0x8000;
    // A write that ends at or above this counter value and crosses the ring's end restarts the
    // counter at the same ring position.
    static constexpr std::uint32_t kCounterRestart = 0xFFFF0000u;
    // A write counter unchanged for longer than this lets the reader drain the ring completely.
    static constexpr std::uint32_t kStandStillMs = 10;
    // How long the reader waits at bytes reserved but not written before it skips them as lost;
    // bytes reserved more than half a ring before the counter are skipped at once.
    static constexpr std::uint32_t kUnwrittenWaitMs = 1000;

    enum InitResult : int {
        kInitDone = 1,
        kInitLockTimeout = -1,  // the process-local lock was not had within 100 ms
    };
    enum CreateResult : int {
        kCreateCreated = 1,
        kCreateOpened = 2,
        kCreateNoName = -7,
        kCreateNoChangeEvent = -4,    // LogChange not had
        kCreateNoMessageEvent = -5,   // LogMessage not had
        kCreateNoOpenFailEvent = -6,  // LogOpenFail not had
        kCreateOpenFailed = -2,       // opening failed after a failed creation
        kCreateFailed = -1,
        kCreateMapViewFailed = -3,
        kCreateInvalidSession = -10,  // the session failed validation
    };

    CShareLogFile() = default;
    CShareLogFile(const CShareLogFile&) = delete;
    CShareLogFile& operator=(const CShareLogFile&) = delete;

    // Stores the logger name.
    InitResult Init(std::wstring_view name);
    // One attempt without waiting; whether the session is adopted.
    bool TryCreate();
    // An adopted session answers kCreateOpened.
    CreateResult CreateImp();

    // length on success, 0 when nothing was written (not adopted, 0 or more than 32 KiB).
    int AppendLog(const void* bytes, std::uint32_t length);
    // Copies at most 32 KiB from readPosition on, advances it, sets length to the bytes copied
    // and returns the bytes still available (the held-back margin included). What it copies
    // holds no NUL and, where a NUL follows, ends with a line. Bytes given up as lost move the
    // position on with length 0.
    std::uint32_t Read(std::uint32_t& readPosition, void* destination, std::uint32_t& length);
    // Tells the session that this process's collecting reader will not read before position
    // again: the bytes before it that are half a ring old are zeroed, as far as writers will
    // not reach them for another eighth of the ring, so that the writers' next lap finds zero
    // where it has not written yet. A position more than a ring behind the counter is ignored.
    void ClearConsumed(std::uint32_t position);
    bool PostMessage(const LogQueueMessage& message);
    // The next message after the caller's queue index; never waits.
    bool GetMessage(std::uint32_t& index, LogQueueMessage& message);
    // Takes the first LogMsg_ResumeFile of the queue.
    bool PeekMessage(LogQueueMessage& message);

    // False as well once the session's file was cut short under this process's view: every
    // operation then fails, and TryCreate adopts the session anew.
    bool IsAdopted() const { return session_.Live() != nullptr; }
    // The shared header (its counters), or null while not adopted.
    LogSessionHeader* SharedHeader() const;
    std::uint32_t WriteCounter() const;
    // Bytes in the ring of the adopted session, 0 while not adopted.
    std::uint32_t DataSize() const {
        const Adoption* adoption = session_.Live();
        return adoption ? adoption->layout.dataSize : 0;
    }

    platform::NamedEvent* ChangeEvent() const { return changeEvent_.get(); }
    platform::NamedEvent* MessageEvent() const { return messageEvent_.get(); }
    platform::NamedEvent* OpenFailEvent() const { return openFailEvent_.get(); }

  private:
    // The session's view with the copy of its header that validated it.
    using Adoption = AdoptedMapping<LogSessionHeader>::Adoption;

    static std::uint32_t ReserveSpace(std::uint8_t* base, std::uint32_t data_size,
                                      std::uint32_t length);
    bool CounterStandsStill(std::uint32_t end);
    // Whether the bytes not written at start have been waited for long enough.
    bool GiveUpUnwritten(std::uint32_t start, std::uint32_t end, std::uint32_t data_size);
    static LogQueueMessage* Slots(const Adoption& adoption);
    static std::uint32_t SlotCount(const Adoption& adoption);

    std::uint32_t lock_ = 0;
    std::wstring name_;
    std::uint32_t createFailed_ = 0;
    std::unique_ptr<platform::NamedEvent> changeEvent_;
    std::unique_ptr<platform::NamedEvent> messageEvent_;
    std::unique_ptr<platform::NamedEvent> openFailEvent_;
    AdoptedMapping<LogSessionHeader> session_;
    std::uint32_t lastSeenCounter_ = 0;
    std::uint32_t lastSeenTick_ = 0;
    bool tickRemembered_ = false;
    // Where the reader found bytes not written, and since when.
    std::uint32_t unwrittenAt_ = 0;
    std::uint32_t unwrittenSince_ = 0;
    bool unwrittenSeen_ = false;
    // The counter up to which ClearConsumed zeroed the ring.
    std::uint32_t clearedTo_ = 0;
    bool clearedKnown_ = false;
};

}  // namespace KZLOGEX
