// The dump library's journal: one UTF-8 line per call, appended to
// <machine root>/temp/peers/dbghelp.log.
#pragma once

#include <string_view>

namespace dbghelp {

void JournalLine(std::string_view line);

}  // namespace dbghelp
