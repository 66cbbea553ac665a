// A peer's journal: one UTF-8 line per event, appended to <machine root>/temp/peers/<file>, so
// that tests and the demo can see what was asked of the peer. Secrets never go into it. Several
// processes may append to one file; a link planted at its name is not followed.
#pragma once

#include <string>
#include <string_view>

namespace kzpeer {

void AppendJournalLine(std::wstring_view fileName, std::string_view line);

// Text from outside made fit for one journal or log line: control characters become '?', and
// text longer than maxLength is cut and marked with "...".
std::string JournalSafe(std::string_view text, std::size_t maxLength = 200);

}  // namespace kzpeer
