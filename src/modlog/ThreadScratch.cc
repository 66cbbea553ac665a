#include "modlog/ThreadScratch.h"

#include <type_traits>

namespace modlog {
namespace {

// A thread-local with a destructor would keep the module that holds the log from ever
// unloading while threads live, so the storage has none.
static_assert(std::is_trivially_destructible_v<ScratchLease::Storage>);
thread_local ScratchLease::Storage t_storage;

ScratchLease::Storage* Claim(std::unique_ptr<ScratchLease::Storage>& own) {
    if (!t_storage.inUse) {
        t_storage.inUse = true;
        return &t_storage;
    }
    own = std::make_unique<ScratchLease::Storage>();
    return own.get();
}

}  // namespace

ScratchLease::ScratchLease()
    : storage_(Claim(own_)),
      narrow_(storage_->narrow, kNarrowBytes),
      message_(storage_->message, kMessageCharacters),
      record_(storage_->record, kRecordUnits) {}

ScratchLease::~ScratchLease() {
    if (storage_ == &t_storage)
        t_storage.inUse = false;
}

}  // namespace modlog
