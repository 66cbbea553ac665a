// The command line of kzlogmon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CommandLine.h"

namespace kzlogmon {

struct LogMonOptions {
    std::wstring logger;  // the client's logger name unless given
    // The logger directory; none: the install folder that the registry records.
    std::optional<std::wstring> directory;
    // Written into the Local section of KzLogEx.ini before the monitor starts.
    std::optional<std::uint32_t> fileSizeKiB;
    std::optional<std::int32_t> logLevel;
};

// Logger names and directories are cut by the engine beyond these lengths: longer ones are
// refused instead.
inline constexpr std::size_t kMaxLoggerNameChars = 127;
inline constexpr std::size_t kMaxLoggerDirChars = 259;
// A collection file's size in bytes is 32-bit.
inline constexpr std::uint32_t kMaxFileSizeKiB = 0xFFFFFFFFu / 1024;

// The program's options and usage, for kzcli::Parse.
extern const kzcli::Program kCommandLine;

// The options of a command line that kzcli::Parse accepted; empty, with refusal set, when a
// value is out of its range.
std::optional<LogMonOptions> ReadLogMonOptions(const kzcli::ParsedLine& line,
                                               kzcli::Refusal& refusal);

}  // namespace kzlogmon
