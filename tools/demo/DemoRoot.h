// The demo's machine root: a folder that the demo made itself and may therefore empty. The demo
// writes a marker file into every root it makes; a folder without it is never emptied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kzdemo {

inline constexpr const char* kRootMarker = ".kzdemo-root";

// Makes the folder ready for a run: created when missing, marked when empty, emptied (but for
// the marker) when it bears the marker. Anything else (a non-empty folder without the marker, a
// link, a file) is refused and left as it is: the reason, or nothing when the root is ready.
std::optional<std::string> PrepareRoot(const std::filesystem::path& root);

}  // namespace kzdemo
