// Lock words on Win32. A holder's mark is a record of its thread, its thread id and its process
// id in one 64-bit word, in a small page-file mapping named after the word's mapping and its
// offset ("<mapping>~word-<offset>"), which a process opens the first time it marks or examines
// that word and keeps from then on. The mark dies with its process in the sense that matters: a
// thread that has ended, or an id that another process's thread has taken since, is no running
// holder; nor is a suspended thread (the system's suspend count, where the system tells it:
// 8.1 and later, and wine).
//
// A taker judges a word stale only from repeated looks of its own: the word held, and the record
// naming no running thread (none at all: the holder follows the bare rules or is between its
// steps), the same record for kStaleWordLockMs. It then writes itself into the record by
// compare-exchange over what it judged, so that of several takers one wins, and holds the word.
// A holder releases only while the record still names it: a suspended holder that was taken
// over finds the taker there at its release and leaves the word alone.
#include "platform/word_lock.h"

#include <atomic>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/object_security.h"
#include "platform/sync.h"
#include "platform/win32/mapped_views.h"
#include "platform/win32/object_security.h"
#include "platform/win32/owned_handle.h"
#include "platform/word_lock_watch.h"

namespace platform {
namespace {

using win32::OwnedHandle;
using Mark = std::uint64_t;  // thread id in the low half, process id in the high half; 0: none

Mark ThisThread() {
    return (static_cast<Mark>(::GetCurrentProcessId()) << 32) | ::GetCurrentThreadId();
}

// Whether the system says that a thread is suspended; false where it cannot tell.
bool IsSuspended(HANDLE thread) {
    using QueryThread = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    constexpr int kThreadSuspendCount = 35;
    static const QueryThread query = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        FARPROC found =
            ntdll != nullptr ? ::GetProcAddress(ntdll, "NtQueryInformationThread") : nullptr;
        return reinterpret_cast<QueryThread>(reinterpret_cast<void (*)()>(found));
    }();
    ULONG count = 0;
    return query != nullptr &&
           query(thread, kThreadSuspendCount, &count, sizeof count, nullptr) >= 0 && count > 0;
}

// Whether the marked thread runs. A thread that this account may not ask about counts as
// running: its id is in use.
bool IsRunning(Mark mark) {
    if (mark == 0)
        return false;
    OwnedHandle thread(::OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                                    static_cast<DWORD>(mark & 0xFFFFFFFFu)));
    if (!thread)
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    if (::WaitForSingleObject(thread.get(), 0) != WAIT_TIMEOUT)
        return false;  // it has ended
    if (::GetProcessIdOfThread(thread.get()) != static_cast<DWORD>(mark >> 32))
        return false;  // its id was taken again
    return !IsSuspended(thread.get());
}

// ---- the records of the holders ----

struct Record {
    OwnedHandle section;
    Mark* mark = nullptr;
};

// The records this process has opened, by their names; kept for the process's life.
struct Records {
    std::mutex lock;
    std::map<std::wstring, Record> byName;
};

Records& TheRecords() {
    static Records records;
    return records;
}

// The record of a word in a view of a named mapping; null for a word elsewhere, or when the
// record could not be had the first time (the word then follows the bare rules alone in this
// process, its takes and releases alike).
Mark* RecordOf(const std::uint32_t* word) {
    const std::optional<win32::ViewAddress> at = win32::FindView(word);
    if (!at)
        return nullptr;
    wchar_t suffix[32];
    std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L"~word-%zx", at->offset);
    std::wstring name = at->mapping + suffix;
    Records& records = TheRecords();
    std::lock_guard<std::mutex> guard(records.lock);
    auto found = records.byName.find(name);
    if (found != records.byName.end())
        return found->second.mark;
    win32::SecurityAttributes attributes(&kSharedObjectSecurity);
    OwnedHandle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.get(), PAGE_READWRITE,
                                             0, sizeof(Mark), name.c_str()));
    void* bytes =
        section ? ::MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Mark)) : nullptr;
    Record& record = records.byName[std::move(name)];
    if (bytes != nullptr) {
        record.section = std::move(section);
        record.mark = static_cast<Mark*>(bytes);
    }
    return record.mark;
}

std::atomic_ref<Mark> Shared(Mark* mark) {
    return std::atomic_ref<Mark>(*mark);
}

// What this process saw of the words it found busy: the verdict is the record that named no
// running holder, the identity the record itself (another mapping's view at the address has
// another record).
StaleWordWatch<Mark, Mark*>& TheWatch() {
    static StaleWordWatch<Mark, Mark*> watch;
    return watch;
}

// Writes this thread into the record over the stale mark; true when it holds the word then.
bool TakeOver(std::uint32_t* word, Mark* record, Mark stale) {
    Mark expected = stale;
    if (!Shared(record).compare_exchange_strong(expected, ThisThread()))
        return false;  // another taker, or a new holder, got there first
    if (AtomicLoad(word) == 1)
        return true;
    expected = ThisThread();
    Shared(record).compare_exchange_strong(expected, 0);
    return false;
}

// After an attempt that found the word held: true when this thread has taken it over.
bool OnBusy(std::uint32_t* word) {
    Mark* record = RecordOf(word);
    if (record == nullptr)
        return false;
    return TheWatch().OnBusy(
        word, [record] { return record; },
        [record]() -> std::optional<Mark> {
            const Mark mark = Shared(record).load();
            if (IsRunning(mark))
                return std::nullopt;
            return mark;
        },
        [word, record](Mark stale) { return TakeOver(word, record, stale); });
}

}  // namespace

bool TryLockWord(std::uint32_t* word) {
    if (AtomicCompareExchange<std::uint32_t>(word, 1, 0) != 0)
        return OnBusy(word);
    if (Mark* record = RecordOf(word))
        Shared(record).store(ThisThread());
    TheWatch().Forget(word);
    return true;
}

void UnlockWord(std::uint32_t* word) {
    Mark* record = RecordOf(word);
    if (record == nullptr) {
        AtomicExchange<std::uint32_t>(word, 0);
        return;
    }
    // Released by the one the record names only: a holder taken over while it was suspended
    // finds its taker there, or whoever holds the word after the taker.
    Mark expected = ThisThread();
    if (Shared(record).compare_exchange_strong(expected, 0))
        AtomicExchange<std::uint32_t>(word, 0);
}

}  // namespace platform
