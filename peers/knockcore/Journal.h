// The SDK's journal: one UTF-8 line per call of an export, appended to
// <machine root>/temp/peers/knockcore.log, so that tests and the demo can see what the plug-in
// asked for. Key material never appears in it, only MD5 digests.
#pragma once

#include <string_view>

namespace knockcore {

void AppendJournalLine(std::string_view line);

}  // namespace knockcore
