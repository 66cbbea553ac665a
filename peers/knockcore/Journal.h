// The SDK's journal: one UTF-8 line per call of an export, appended to
// <machine root>/temp/peers/knockcore.log, so that tests and the demo can see what the plug-in
// asked for. Key material never appears in it, only MD5 digests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace knockcore {

void AppendJournalLine(std::string_view line);

// Text from the plug-in, kept byte for byte on one journal line: a backslash is doubled;
// newline, carriage return and tab are written as \n, \r and \t; any other byte outside
// printable ASCII as \xNN (two lowercase hex digits). Text longer than maxBytes is cut there
// and marked with "...".
std::string JournalEscaped(std::string_view text, std::size_t maxBytes = 1024);

}  // namespace knockcore
