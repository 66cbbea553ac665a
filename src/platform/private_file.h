// Files that hold a secret: readable and writable by their owner only from the moment they exist.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes bytes into a new file of that path. Fails (with the last error set) when anything,
// a symbolic link included, is there already; a file left half-written by a failed write is
// removed.
bool WriteNewPrivateFile(const std::wstring& path, std::string_view bytes);

}  // namespace platform
