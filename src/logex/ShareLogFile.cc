/*
 * Connects a process to one named shared memory session and moves two kinds of data through it:
 * log bytes in a ring and small messages in a slot queue. Init stores the name, then TryCreate
 * runs CreateImp, which gets the events, opens or creates the mapping, checks its header and
 * publishes the view with a private copy of the layout. AppendLog, Read, ClearConsumed and the
 * message calls start from that publication and fail or do nothing without it. Positions are
 * running counter values, reduced modulo the ring size only to address bytes. Writers meet in a
 * compare-exchange on writeCounter, while the queue is guarded by a lock word in the shared
 * header.
 */
#include "logex/ShareLogFile.h"

#include <algorithm>
#include <cstring>

#include "logex/EngineTrace.h"
#include "logex/GetEvent.h"
#include "logex/LogLevels.h"
#include "logex/ObjectName.h"
#include "logex/SharedMapping.h"
#include "logex/SharedWord.h"
#include "logex/SpinLock.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace KZLOGEX {
namespace {

constexpr std::uint32_t kLayoutGranule = 256;
// Larger than kMaxAppendBytes and kMaxReadBytes (both 0x8000), so one append or read crosses the
// ring's end at most once and two memcpy calls are enough.
constexpr std::uint32_t kMinDataSize = 0x80000;
constexpr std::uint32_t kMinMessageAreaSize = 512;
// ClearConsumed looks at the write counter again after each piece it clears.
constexpr std::uint32_t kClearPieceBytes = 0x1000;

// Zero is refused along with odd sizes, so a validated dataSize can serve as a divisor.
bool IsGranular(std::uint32_t value) {
    return value >= kLayoutGranule && value % kLayoutGranule == 0;
}

// Copies the header word by word (writers keep changing its counters) and checks that the
// layout it describes fits the view.
bool ValidateHeader(const platform::MappedView& view, LogSessionHeader& copy) {
    if (view.size() < kSessionHeaderBytes)
        return false;
    const auto* shared = reinterpret_cast<const std::uint32_t*>(view.data());
    std::uint32_t words[kSessionHeaderBytes / 4];
    for (std::size_t i = 0; i < std::size(words); ++i)
        words[i] = LoadShared(shared[i]);
    // The checks below, and later the adoption, use this private copy. A process that changes the
    // shared layout fields afterwards cannot move the offsets used here.
    std::memcpy(&copy, words, sizeof copy);
    // The sums are made in 64 bits because 32 would wrap: an offset of 0xFFFFFF00 plus a size of
    // 0x80000 would come out as 0x7FF00 and pass as a small end.
    return copy.headerSize == kSessionHeaderBytes && IsGranular(copy.totalSize) &&
           IsGranular(copy.dataSize) && IsGranular(copy.dataOffset) &&
           IsGranular(copy.messageAreaSize) && IsGranular(copy.messageAreaOffset) &&
           std::uint64_t{copy.messageAreaOffset} >=
               std::uint64_t{copy.dataOffset} + copy.dataSize &&
           copy.dataSize >= kMinDataSize && copy.messageAreaSize >= kMinMessageAreaSize &&
           std::uint64_t{copy.totalSize} >=
               std::uint64_t{copy.messageAreaOffset} + copy.messageAreaSize &&
           copy.totalSize <= view.size();
}

// The part of a copy from the ring that the reader may hand on: all of it when it holds no NUL,
// else the whole lines before the first NUL.
std::uint32_t WrittenPart(const std::uint8_t* bytes, std::uint32_t length) {
    const void* nul = std::memchr(bytes, 0, length);
    if (nul == nullptr)
        return length;
    auto part = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - bytes);
    // With "ab\ncd" followed by a NUL, the NUL is at 5 and the walk back stops at 3, so "ab\n" is
    // handed on and "cd" stays for a later read. Without a newline before the NUL the result is 0,
    // which makes Read consider skipping.
    while (part > 0 && bytes[part - 1] != '\n')
        --part;
    return part;
}

// The bytes from ring position start on that a reader gives up as lost: the part of a line
// written before the first NUL, and the NULs after it, up to the next written byte among the
// readable ones. 0 when the NULs reach the end of what is readable, unless that end is the
// write counter (to_counter).
std::uint32_t UnwrittenRun(const std::uint8_t* ring, std::uint32_t data_size, std::uint32_t start,
                           std::uint32_t readable, bool to_counter) {
    // For "cd", three NULs and "xy", the first loop stops at 2 and the second at 5, so 5 bytes are
    // lost and reading resumes at "xy". With "cd" and NULs up to the end of the readable bytes the
    // answer is 0, because the gap may go on inside the margin.
    std::uint32_t at = 0;
    while (at < readable && ring[(start + at) % data_size] != 0)
        ++at;
    while (at < readable && ring[(start + at) % data_size] == 0)
        ++at;
    return at < readable || to_counter ? at : 0;
}

void InitialiseSession(std::uint8_t* base) {
    std::memset(base, 0, kSessionBytes);
    auto* header = reinterpret_cast<LogSessionHeader*>(base);
    header->headerSize = kSessionHeaderBytes;
    header->totalSize = kSessionBytes;
    header->dataSize = kRingBytes;
    header->dataOffset = kRingOffset;
    header->messageAreaSize = kMessageAreaBytes;
    header->messageAreaOffset = kMessageAreaOffset;
}

}  // namespace

// The first name stored wins: a later call with another name leaves it as it is and still returns
// kInitDone.
CShareLogFile::InitResult CShareLogFile::Init(std::wstring_view name) {
    if (IsAdopted())
        return kInitDone;
    CSpinLock spin;
    if (!spin.Acquire(&lock_)) {
        KZLOGEX_TRACE(kLevelError, L"CShareLogFile::Init Lock failed!!");
        return kInitLockTimeout;
    }
    // Checked again under the lock, since another thread may have stored a name or adopted a
    // session while this one waited.
    if (!IsAdopted() && name_.empty()) {
        name_ = MakeObjectName(name, L"");
        KZLOGEX_TRACE(kLevelInfo, L"CShareLogFile::Init %s", name_.c_str());
    }
    return kInitDone;
}

bool CShareLogFile::TryCreate() {
    CSpinLock spin;
    // The first check spares adopted callers the lock; the one after it catches a thread that
    // adopted in between. CreateImp's result is dropped because the return value asks for the
    // state itself, whichever thread brought it about.
    if (!IsAdopted() && spin.TryAcquire(&lock_) && !IsAdopted())
        CreateImp();
    return IsAdopted();
}

// Must run under lock_, as TryCreate does, because it changes the adoption, the events and
// createFailed_ without a lock of its own.
CShareLogFile::CreateResult CShareLogFile::CreateImp() {
    if (name_.empty())
        return kCreateNoName;
    // Has to come before Holds, which would otherwise still report a vanished view as held and
    // block a new adoption.
    session_.RetireVanished();
    if (session_.Holds())
        return kCreateOpened;  // adopted already: keep the view every other thread uses
    // The events come before the session, so a thread that sees a published adoption can signal
    // them without a null check. A nonzero result is the code listed beside the event that failed.
    if (const int failed = GetHeldEvents(
            {
                {changeEvent_, kLogChangeEvent,
                 L"CShareLogFile::CreateImp Get ChangeEvent Error : %u", kCreateNoChangeEvent},
                {messageEvent_, kLogMessageEvent,
                 L"CShareLogFile::CreateImp Get MessageEvent Error : %u", kCreateNoMessageEvent},
                {openFailEvent_, kLogOpenFailEvent,
                 L"CShareLogFile::CreateImp Get OpenFailEvent Error : %u", kCreateNoOpenFailEvent},
            },
            name_)) {
        return static_cast<CreateResult>(failed);
    }

    const std::wstring session_name = MakeObjectName(name_, kLogSessionSuffix);
    // The creator writes the header before any other process can open the session.
    SharedMapping shared = OpenOrCreateSharedMapping(
        session_name, kSessionBytes, createFailed_ != 0,
        [](std::uint8_t* bytes, std::size_t) { InitialiseSession(bytes); });
    switch (shared.failure) {
        case SharedMapping::Failure::kNone:
            break;
        // Unlike kOpen this does not signal openFailEvent_, since a timeout says nothing about
        // whether the process may open the session.
        case SharedMapping::Failure::kBusy:
            KZLOGEX_TRACE(kLevelWarn, L"CShareLogFile::CreateImp OpenFileMapping %s Error : %u",
                          session_name.c_str(), shared.error);
            return kCreateOpenFailed;
        case SharedMapping::Failure::kOpen:
            openFailEvent_->Set();
            KZLOGEX_TRACE(kLevelWarn, L"CShareLogFile::CreateImp OpenFileMapping %s Error : %u",
                          session_name.c_str(), shared.error);
            return kCreateOpenFailed;
        case SharedMapping::Failure::kCreate:
            KZLOGEX_TRACE(kLevelError, L"CShareLogFile::CreateImp CreateFileMapping %s Error : %u",
                          session_name.c_str(), shared.error);
            // Remembered for the life of the object: later attempts only try to open a session
            // that another process made.
            createFailed_ = 1;
            return kCreateFailed;
        case SharedMapping::Failure::kMapView:
            KZLOGEX_TRACE(kLevelError, L"CShareLogFile::CreateImp MapViewOfFile Error : %u",
                          shared.error);
            return kCreateMapViewFailed;
    }
    LogSessionHeader layout;
    // Runs for a session made here as well as for one that was opened. On failure nothing is
    // published, and the view goes away with shared on return.
    if (!ValidateHeader(*shared.view, layout)) {
        KZLOGEX_TRACE(kLevelFatal,
                      L"CShareLogFile::CreateImp CheckSecurity fail, total log disabled");
        return kCreateInvalidSession;
    }
    const bool created = shared.created;
    session_.Adopt(std::move(shared), layout);
    KZLOGEX_TRACE(kLevelInfo, L"CShareLogFile::CreateImp success");
    return created ? kCreateCreated : kCreateOpened;
}

// The pointer stays usable after the view vanishes, because a retired adoption is kept until this
// object is destroyed.
LogSessionHeader* CShareLogFile::SharedHeader() const {
    const Adoption* adoption = session_.Live();
    return adoption ? reinterpret_cast<LogSessionHeader*>(adoption->view->data()) : nullptr;
}

// 0 can mean either no adopted session or a counter that is still at 0.
std::uint32_t CShareLogFile::WriteCounter() const {
    LogSessionHeader* shared = SharedHeader();
    return shared ? platform::AtomicLoad(&shared->writeCounter) : 0;
}

// Returns the counter value before the reservation, which is where the caller's bytes begin. The
// range belongs to the caller alone once the exchange succeeds, but it is not filled yet.
std::uint32_t CShareLogFile::ReserveSpace(std::uint8_t* base, std::uint32_t data_size,
                                          std::uint32_t length) {
    std::uint32_t* counter = &reinterpret_cast<LogSessionHeader*>(base)->writeCounter;
    std::uint32_t old_value = platform::AtomicLoad(counter);
    for (;;) {
        std::uint32_t new_value = old_value + length;
        if (new_value >= kCounterRestart && data_size - old_value % data_size <= length) {
            new_value = old_value % data_size + length;
        }
        const std::uint32_t found = platform::AtomicCompareExchange(counter, new_value, old_value);
        if (found == old_value)
            return old_value;
        // Another writer got in first. The exchange returned the current counter, so the new value
        // is worked out again from that.
        old_value = found;
    }
}

int CShareLogFile::AppendLog(const void* bytes, std::uint32_t length) {
    // Whether the view vanished is asked once, after the copy: a copy into a vanished view lands
    // on its zero pages.
    const Adoption* adoption = session_.Published();
    if (adoption == nullptr || length == 0 || length > kMaxAppendBytes)
        return 0;
    std::uint8_t* base = adoption->view->data();
    const std::uint32_t data_size = adoption->layout.dataSize;
    std::uint8_t* ring = base + adoption->layout.dataOffset;
    const std::uint32_t position = ReserveSpace(base, data_size, length) % data_size;
    // In a ring of 0x80000 bytes, 0x30 bytes at position 0x7FFF0 split into 0x10 at the end and
    // 0x20 at the start.
    const std::uint32_t first = std::min(length, data_size - position);
    std::memcpy(ring + position, bytes, first);
    std::memcpy(ring, static_cast<const std::uint8_t*>(bytes) + first, length - first);
    if (adoption->view->Vanished())
        return 0;
    // Signalled after the copy, so that whoever wakes up can find the bytes in place.
    changeEvent_->Set();
    return static_cast<int>(length);
}

bool CShareLogFile::CounterStandsStill(std::uint32_t end) {
    const std::uint32_t now = platform::TickCount();
    if (end != lastSeenCounter_) {
        lastSeenCounter_ = end;
        lastSeenTick_ = now;
        tickRemembered_ = true;
        return false;
    }
    // A counter first seen at tick 1000 still counts as moving at 1010 and as still from 1011 on.
    // A tick below the remembered one means the tick count wrapped, which is taken as enough time
    // passed.
    return tickRemembered_ && (now < lastSeenTick_ ||
                               std::uint64_t{now} > std::uint64_t{lastSeenTick_} + kStandStillMs);
}

// Calls must not overlap: the stand-still and unwritten fields are plain members that this method
// changes without a lock.
std::uint32_t CShareLogFile::Read(std::uint32_t& readPosition, void* destination,
                                  std::uint32_t& length) {
    length = 0;
    const Adoption* adoption = session_.Live();
    if (adoption == nullptr)
        return 0;
    std::uint8_t* base = adoption->view->data();
    const std::uint32_t data_size = adoption->layout.dataSize;
    const std::uint32_t end =
        platform::AtomicLoad(&reinterpret_cast<LogSessionHeader*>(base)->writeCounter);
    std::uint32_t start = readPosition;
    if (start == end)
        return 0;
    if (start > end) {
        KZLOGEX_TRACE(kLevelWarn, L"CShareLogFile::Read ReadStart > dwLogEnd, %u > %u", start, end);
        start %= data_size;
        // A counter restarted by ReserveSpace is at least data_size, because it restarts only on a
        // write that reaches the ring's end. An end below data_size therefore belongs to a counter
        // that began anew, and reading starts at 0.
        if (start > end || end < data_size) {
            start = 0;
            KZLOGEX_TRACE(kLevelWarn,
                          L"CShareLogFile::Read ReadStart > dwLogEnd, change start to 0");
        }
        // A position from an older counter that meets the end exactly has nothing to read.
        if (start == end) {
            readPosition = start;
            return 0;
        }
    }
    if (start < end) {
        // Stays a thirty-second of the ring away from the bytes that writers overwrite next. With
        // 0x80000 bytes keep is 0x7C000, and a reader further behind jumps to end - 0x7C000, which
        // may lie inside a line.
        const std::uint32_t keep = data_size - data_size / 32;
        if (end - start > keep) {
            KZLOGEX_TRACE(kLevelWarn,
                          L"CShareLogFile::Read dwReadStart too small, change it form %u to %u",
                          start, end - keep);
            start = end - keep;
        }
    }
    // The newest bytes may be reserved but not copied, so an eighth of the ring is held back while
    // the counter moves: 0x10000 of 0x80000.
    const std::uint32_t margin = CounterStandsStill(end) ? 0 : data_size / 8;
    const std::uint32_t s = start % data_size;
    const std::uint32_t e = end % data_size;
    // start is below end by less than a ring here, so e and s differ. With 0x80000 bytes, s =
    // 0x7F000 and e = 0x2000 give 0x1000 + 0x2000 = 0x3000.
    std::uint32_t available = e > s ? e - s : data_size - s + e;
    if (available > margin) {
        length = std::min(available - margin, kMaxReadBytes);
        const std::uint8_t* ring = base + adoption->layout.dataOffset;
        const std::uint32_t first = std::min(length, data_size - s);
        std::memcpy(destination, ring + s, first);
        std::memcpy(static_cast<std::uint8_t*>(destination) + first, ring, length - first);
        // Searches the copy and not the ring, which may be filled in meanwhile, so the bytes
        // checked are the bytes handed on.
        length = WrittenPart(static_cast<const std::uint8_t*>(destination), length);
        if (length == 0 && GiveUpUnwritten(start, available, data_size)) {
            const std::uint32_t lost =
                UnwrittenRun(ring, data_size, s, available - margin, margin == 0);
            // The run is at most available - margin, so the subtraction below cannot wrap. The
            // skipped bytes are not copied out, and the next call reads from the new position.
            if (lost > 0) {
                KZLOGEX_TRACE(kLevelWarn, L"CShareLogFile::Read skip %u bytes not written at %u",
                              lost, start);
                start += lost;
                available -= lost;
                unwrittenSeen_ = false;
            }
        }
    }
    // The copy may have come from the zero pages of a vanished view, so its result is dropped and
    // readPosition is not moved past it.
    if (adoption->view->Vanished()) {
        length = 0;
        return 0;
    }
    readPosition = start + length;
    return available - length;
}

// Here available counts the bytes from start to the counter, margin included. In a ring of 0x80000
// more than 0x40000 gives up at first sight; otherwise a gap first seen at tick 5000 is given up
// from 6001 on. A gap at another start begins a new wait.
bool CShareLogFile::GiveUpUnwritten(std::uint32_t start, std::uint32_t available,
                                    std::uint32_t data_size) {
    const std::uint32_t now = platform::TickCount();
    if (!unwrittenSeen_ || unwrittenAt_ != start) {
        unwrittenSeen_ = true;
        unwrittenAt_ = start;
        unwrittenSince_ = now;
        return available > data_size / 2;
    }
    // The unsigned difference stays right when the tick count wraps between the two readings.
    return available > data_size / 2 || now - unwrittenSince_ > kUnwrittenWaitMs;
}

void CShareLogFile::ClearConsumed(std::uint32_t position) {
    const Adoption* adoption = session_.Live();
    if (adoption == nullptr)
        return;
    std::uint8_t* base = adoption->view->data();
    std::uint8_t* ring = base + adoption->layout.dataOffset;
    const std::uint32_t data_size = adoption->layout.dataSize;
    std::uint32_t* counter = &reinterpret_cast<LogSessionHeader*>(base)->writeCounter;
    const std::uint32_t end = platform::AtomicLoad(counter);
    // A position above the counter, as after a restart, wraps to a huge distance and is ignored by
    // the check below.
    const std::uint32_t behind = end - position;
    if (behind > data_size)
        return;
    // Distances behind the counter: the newest byte that is cleared, and the oldest byte whose
    // place the writers will not reach for another eighth of the ring.
    const std::uint32_t newest = std::max(behind, data_size / 2);
    const std::uint32_t oldest = data_size - data_size / 8;
    const std::uint32_t to = end - newest;
    // Continues where the last call stopped unless that place is now too close to the writers.
    // With 0x80000 bytes, end 0x100000 and position 0xF0000, the first call clears from 0x90000 up
    // to 0xC0000.
    std::uint32_t at = clearedKnown_ && end - clearedTo_ <= oldest ? clearedTo_ : end - oldest;
    // The signed difference keeps the order right across a counter wrap. It is also not positive
    // when the caller lags so far that its unread bytes reach the limit.
    if (static_cast<std::int32_t>(to - at) <= 0)
        return;
    while (static_cast<std::int32_t>(to - at) > 0) {
        // The writers may have moved on while a piece was cleared.
        const std::uint32_t now = platform::AtomicLoad(counter);
        // Bytes that writers have come too close to are left as they are, since zeroing them could
        // wipe out a new line.
        if (now - at > oldest) {
            at = now - oldest;
            continue;
        }
        const std::uint32_t piece = std::min(to - at, kClearPieceBytes);
        const std::uint32_t p = at % data_size;
        const std::uint32_t first = std::min(piece, data_size - p);
        std::memset(ring + p, 0, first);
        std::memset(ring, 0, piece - first);
        at += piece;
    }
    clearedTo_ = to;
    clearedKnown_ = true;
    // The zeros are out before the writers can reserve these bytes again: an interlocked
    // operation on the counter that leaves it as it is.
    platform::AtomicCompareExchange(counter, end, end);
}

LogQueueMessage* CShareLogFile::Slots(const Adoption& adoption) {
    return reinterpret_cast<LogQueueMessage*>(adoption.view->data() +
                                              adoption.layout.messageAreaOffset);
}

std::uint32_t CShareLogFile::SlotCount(const Adoption& adoption) {
    return adoption.layout.messageAreaSize / sizeof(LogQueueMessage);
}

// Overwrites the oldest slot once the queue is full and does not ask whether it was read;
// GetMessage notices this from the counter.
bool CShareLogFile::PostMessage(const LogQueueMessage& message) {
    const Adoption* adoption = session_.Live();
    if (adoption == nullptr)
        return false;
    std::uint8_t* base = adoption->view->data();
    auto* shared = reinterpret_cast<LogSessionHeader*>(base);
    CSpinLock spin;
    if (!spin.Acquire(&shared->queueLock)) {
        KZLOGEX_TRACE(kLevelError, L"CShareLogFile::PostMessage Lock failed!!");
        return false;
    }
    Slots(*adoption)[shared->postCounter % SlotCount(*adoption)] = message;
    shared->postCounter += 1;
    // Released before the event is set, because GetMessage only tries the lock: a reader woken
    // earlier could find it taken and leave without the message.
    spin.Release();
    if (adoption->view->Vanished())
        return false;
    messageEvent_->Set();
    return true;
}

bool CShareLogFile::GetMessage(std::uint32_t& index, LogQueueMessage& message) {
    const Adoption* adoption = session_.Live();
    if (adoption == nullptr)
        return false;
    std::uint8_t* base = adoption->view->data();
    auto* shared = reinterpret_cast<LogSessionHeader*>(base);
    CSpinLock spin;
    // False also covers a lock held by someone else, so it does not prove that the queue is empty.
    if (!spin.TryAcquire(&shared->queueLock))
        return false;
    const std::uint32_t count = shared->postCounter;
    if (index == count)
        return false;
    // The caller's index comes from a queue that counted further, so it is set to the present
    // counter and the messages posted before that are passed over.
    if (index > count) {
        index = count;
        return false;
    }
    const std::uint32_t slots = SlotCount(*adoption);
    // With 16 slots, 40 posted and index 10, messages 24 to 39 survive; index becomes 25 and slot
    // 9 is read.
    if (count - index > slots)
        index = count - slots + 1;  // the oldest survivor goes too
    LogQueueMessage& slot = Slots(*adoption)[index % slots];
    message = slot;
    // Clears the id in the shared slot and not in the caller's copy. The counter stays, so other
    // readers' indexes remain valid.
    slot.id = 0;
    index += 1;
    return !adoption->view->Vanished();
}

bool CShareLogFile::PeekMessage(LogQueueMessage& message) {
    const Adoption* adoption = session_.Live();
    if (adoption == nullptr)
        return false;
    std::uint8_t* base = adoption->view->data();
    CSpinLock spin;
    if (!spin.Acquire(&reinterpret_cast<LogSessionHeader*>(base)->queueLock)) {
        KZLOGEX_TRACE(kLevelError, L"CShareLogFile::PeekMessage Lock failed!!");
        return false;
    }
    LogQueueMessage* slots = Slots(*adoption);
    // Searches in slot order, which differs from posting order once the queue has wrapped. No
    // reader's index moves; zeroing the id is what takes the message.
    for (std::uint32_t i = 0; i < SlotCount(*adoption); ++i) {
        if (slots[i].id == LogMsg_ResumeFile) {
            message = slots[i];
            slots[i].id = 0;
            return !adoption->view->Vanished();
        }
    }
    return false;
}

}  // namespace KZLOGEX
