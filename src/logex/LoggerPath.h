// Where the engine's files live: in the logger directory, or beside the host executable when
// no directory is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KZLOGEX {

// Fails (empty optional) for an empty file name, or when the path would not fit 260 characters.
std::optional<std::wstring> MakeLoggerPath(std::wstring_view dir, std::wstring_view file_name);

}  // namespace KZLOGEX
