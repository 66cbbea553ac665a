// The users' tickets that the server accepts, read from a file of lines "<uid> <ticket>" (blank
// lines and lines starting with '#' are skipped). Without a list every non-empty ticket passes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kzmgmt {

class TicketList {
  public:
    // Accepts every ticket.
    TicketList() = default;
    // Empty when the file cannot be read or a line is not "<uid> <ticket>".
    static std::optional<TicketList> Load(const std::wstring& path);

    bool Accepts(const std::string& uid, const std::string& ticket) const;

  private:
    bool checked_ = false;
    std::set<std::pair<std::string, std::string>> pairs_;
};

}  // namespace kzmgmt
