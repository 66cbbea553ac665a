#include "modlog/ThreadScratch.h"

#include <type_traits>

namespace modlog {
namespace {

struct Storage {
    char narrow[ScratchLease::kNarrowBytes];
    wchar_t message[ScratchLease::kMessageCharacters];
    char16_t record[ScratchLease::kRecordUnits];
};
// A thread-local with a destructor would keep the module that holds the log from ever
// unloading while threads live, so the storage has none.
static_assert(std::is_trivially_destructible_v<Storage>);
thread_local Storage t_storage;

}  // namespace

ScratchLease::ScratchLease()
    : narrow_(t_storage.narrow, kNarrowBytes),
      message_(t_storage.message, kMessageCharacters),
      record_(t_storage.record, kRecordUnits) {}

}  // namespace modlog
