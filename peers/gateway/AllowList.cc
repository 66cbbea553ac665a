/*
 * Open drops entries that have run out before it looks at the limit, so a live one is evicted only
 * for a new address in a full map.
 */
#include "AllowList.h"

#include <algorithm>

namespace kzgateway {

void AllowList::Open(const std::string& address, Clock::duration duration, Clock::time_point now) {
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.count(address) == 0 && until_.size() >= maxEntries_) {
        auto first =
            std::min_element(until_.begin(), until_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        until_.erase(first);
    }
    // Replaces an earlier end time, so a repeated Open restarts the time.
    until_[address] = now + duration;
}

bool AllowList::Allows(const std::string& address, Clock::time_point now) const {
    auto found = until_.find(address);
    return found != until_.end() && found->second > now;
}

}  // namespace kzgateway
