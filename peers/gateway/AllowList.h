// The addresses whose knock was accepted, each until its time runs out: what the gateway's
// protected service consults where no firewall is at hand. Bounded: when full, the entry that
// runs out first makes room.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace kzgateway {

class AllowList {
  public:
    using Clock = std::chrono::steady_clock;

    explicit AllowList(std::size_t maxEntries) : maxEntries_(maxEntries) {}

    void Open(const std::string& address, Clock::duration duration, Clock::time_point now);
    bool Allows(const std::string& address, Clock::time_point now) const;
    std::size_t Size() const { return until_.size(); }

  private:
    const std::size_t maxEntries_;
    std::map<std::string, Clock::time_point> until_;
};

}  // namespace kzgateway
