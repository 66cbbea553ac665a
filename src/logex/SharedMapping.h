// The engine's way to a named mapping that every process of one logger shares (the control block,
// the session): open the one another process made, or else create it with the engine's object
// security, and map all of it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/named_object.h"

namespace KZLOGEX {

struct SharedMapping {
    // kBusy: another process's create or open of the mapping did not finish in time (it is
    // frozen); nothing is known about this process's rights then.
    enum class Failure { kNone, kOpen, kCreate, kMapView, kBusy };

    std::unique_ptr<platform::NamedMapping> mapping;
    std::unique_ptr<platform::MappedView> view;
    // Made by this call, zero-filled; false when another process had made it.
    bool created = false;
    // The step that failed and the last error it left.
    Failure failure = Failure::kNone;
    platform::ErrorCode error = 0;
};

// When no process holds the mapping, a process whose creation failed before only tries to open
// it again (kOpen); otherwise it creates size bytes (kCreate on failure), which initialise fills
// before any other process can open them.
SharedMapping OpenOrCreateSharedMapping(const std::wstring& name, std::size_t size,
                                        bool creation_failed_before,
                                        const platform::MappingInitialiser& initialise);

}  // namespace KZLOGEX
