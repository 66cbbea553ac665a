// The peers' journals: one UTF-8 line per call or event, appended to
// <machine root>/temp/peers/<file name>, so that tests and the demo can see what the plug-in
// asked of a peer. Secrets never go into a journal. Several processes may append to one file.
#pragma once

#include <string_view>

namespace kzpeer {

void AppendJournalLine(std::wstring_view fileName, std::string_view line);

}  // namespace kzpeer
