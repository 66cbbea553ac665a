// The files of the server's state folder as a start that may be killed at any moment writes
// them: each one appears whole or not at all, and what an interrupted start left behind is told
// apart from a file that is really broken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kzmgmt {

// The bytes of a state file; nullopt when there is none, or an empty one (all that a writer
// killed between creating and filling a file leaves). A link or anything but a regular file at
// the path is an error (*failed set) rather than read.
std::optional<std::string> ReadStateFile(const std::wstring& path, bool* failed);

// Writes bytes to a draft beside path, owner-only, flushes it and renames it over path, so that
// path holds either what was there or all of bytes.
bool WriteStateFile(const std::wstring& path, std::string_view bytes);

// Removes the drafts that a killed start left in folder.
void RemoveLeftoverDrafts(const std::wstring& folder);

}  // namespace kzmgmt
