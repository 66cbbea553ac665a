// The engine's way to a named mapping that every process of one logger shares (the control block,
// the session): open the one another process made, or else create it with the engine's object
// security, and map all of it; and the process's adoption of it, which its threads share.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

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

// What a mapping without a layout of its own keeps beside its view.
struct NoLayout {};

// The one mapping that an owner adopted and publishes to its threads, which another process may
// cut short under them (MappedView::Vanished). The layout validated for a view travels with that
// view, so that a thread still on an old view never pairs it with a newer view's layout. A view
// that vanished is unpublished at once but kept until destruction: other threads may still be on
// it. Adopt and RetireVanished run under the owner's lock of its creation attempts; the readers
// run on any thread.
template <typename Layout = NoLayout>
class AdoptedMapping {
  public:
    struct Adoption {
        std::unique_ptr<platform::MappedView> view;
        Layout layout;
    };

    AdoptedMapping() = default;
    AdoptedMapping(const AdoptedMapping&) = delete;
    AdoptedMapping& operator=(const AdoptedMapping&) = delete;

    // The adoption while its view is intact, or null.
    const Adoption* Live() const {
        const Adoption* adoption = Published();
        return adoption != nullptr && !adoption->view->Vanished() ? adoption : nullptr;
    }
    // The adoption without asking whether its view vanished: for a caller that asks once, after
    // its access (a vanished view shows zero pages of its own), or that reads zeros as "off".
    const Adoption* Published() const { return live_.load(std::memory_order_acquire); }

    // Whether a mapping is held; after RetireVanished, whether an intact one is.
    bool Holds() const { return current_ != nullptr; }
    // Lets go of the held mapping once its view vanished.
    void RetireVanished() {
        if (!current_ || !current_->view->Vanished())
            return;
        live_.store(nullptr);
        retired_.push_back(std::move(current_));
        mapping_.reset();
    }
    // Publishes a mapping that the caller mapped and validated; none may be held.
    void Adopt(SharedMapping&& shared, const Layout& layout) {
        mapping_ = std::move(shared.mapping);
        current_ = std::make_unique<Adoption>(Adoption{std::move(shared.view), layout});
        live_.store(current_.get(), std::memory_order_release);
    }

  private:
    std::unique_ptr<platform::NamedMapping> mapping_;
    std::vector<std::unique_ptr<Adoption>> retired_;
    std::unique_ptr<Adoption> current_;
    std::atomic<const Adoption*> live_{nullptr};
};

}  // namespace KZLOGEX
