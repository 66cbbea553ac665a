/*
 * Reads a whole ticket file into a set of uid and ticket pairs and answers membership questions
 * from it; one malformed line rejects the entire file.
 */
#include "TicketList.h"

#include <sstream>

#include "platform/file.h"

namespace kzmgmt {

std::optional<TicketList> TicketList::Load(const std::wstring& path) {
    std::optional<std::string> text = platform::ReadWholeFile(path);
    if (!text)
        return std::nullopt;
    TicketList list;
    // Set even when the file holds no pairs, so an empty list refuses everyone.
    list.checked_ = true;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        std::istringstream fields(line);
        std::string uid;
        std::string ticket;
        std::string extra;
        // Exactly two fields are needed: "7 abc" passes, "7" and "7 abc x" fail the load.
        if (!(fields >> uid >> ticket) || (fields >> extra))
            return std::nullopt;
        list.pairs_.emplace(std::move(uid), std::move(ticket));
    }
    return list;
}

bool TicketList::Accepts(const std::string& uid, const std::string& ticket) const {
    return !checked_ || pairs_.count({uid, ticket}) != 0;
}

}  // namespace kzmgmt
