// Numbered log lines from several writers (threads or processes), and the check that a log
// file holds every writer's lines whole, once and in order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"

namespace KZLOGEX {
class CShareLogFile;
}

namespace kztest {

inline constexpr std::size_t kNumberedLineBytes = 120;

// "W03 000017 xxx...x\r\n", kNumberedLineBytes long.
std::string NumberedLine(int writer, int sequence);
// Appends lines first .. first + count - 1 of writer to the session.
void AppendNumberedLines(KZLOGEX::CShareLogFile& session, int writer, int first, int count);
// The same from a child process that joins the logger's session; returns its process id.
int StartLineWriter(const std::wstring& logger, int writer, int first, int count);
// A child process that reserves the bytes of line sequence of writer in the ring as an append
// does, holds still at flag (HoldStill.h) before it copies them, and copies them once let go.
ChildProcess StartStoppedLineWriter(const std::wstring& logger, int writer, int sequence,
                                    const std::filesystem::path& flag);

struct ParsedLines {
    std::map<int, std::vector<int>> sequences;  // per writer, in the order found
    std::string error;                          // the first malformed line, empty when none
};
// Every line of text must be a whole numbered line.
ParsedLines ParseNumberedLines(std::string_view text);
// first, first + 1, ..., first + count - 1
std::vector<int> Sequence(int first, int count);

// The whole file, empty when it cannot be read.
std::string ReadFileBytes(const std::wstring& path);

}  // namespace kztest
