// Reads what reached a logger's shared ring, as the monitor would: every byte from the ring's
// start once the writers are still, split into lines at CR LF; and the parts of a line's header
// that a test cannot fix (time of day, process). Tests that use it link kz_logex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "logex/ShareLogFile.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kztest {

inline constexpr const wchar_t* kClientLoggerName =
    L"Global\\ZwMaster{A70D9820-8CAC-4a7d-BE89-93C635017BBC}";

// The ring's bytes from position 0 on; empty when no process holds the session.
inline constexpr std::uint32_t kHeldBackWaitMs = 2000;

inline std::string ReadSharedRing(const std::wstring& logger = kClientLoggerName) {
    KZLOGEX::CShareLogFile session;
    if (session.Init(logger) != 1 || !session.TryCreate())
        return {};
    std::string bytes;
    std::vector<char> buffer(KZLOGEX::CShareLogFile::kMaxReadBytes);
    std::uint32_t position = 0;
    // The reader holds back the newest bytes until the write counter has stood still for a
    // while by the tick count, which moves in steps of its own (about 16 ms on Windows, more
    // under wine on a loaded machine): the wait is bounded by time, not by a count of tries.
    const std::uint32_t started = platform::TickCount();
    for (;;) {
        std::uint32_t length = 0;
        const std::uint32_t left = session.Read(position, buffer.data(), length);
        bytes.append(buffer.data(), length);
        if (length > 0)
            continue;
        if (left == 0 || platform::TickCount() - started > kHeldBackWaitMs)
            break;
        platform::SleepMs(KZLOGEX::CShareLogFile::kStandStillMs + 5);
    }
    return bytes;
}

// The ring's lines without their CR LF; a last line without one is left out.
inline std::vector<std::string> SharedLogLines(const std::wstring& logger = kClientLoggerName) {
    const std::string bytes = ReadSharedRing(logger);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        lines.push_back(bytes.substr(start, end - start));
    }
    return lines;
}

// "<executable> <pid>.<tid>" as the headers of lines written on this thread print it.
inline std::string ProcessField() {
    char text[300];
    std::snprintf(text, sizeof text, "%s %5u.%-5u",
                  platform::WideToUtf8(platform::BaseName(platform::HostExecutablePath())).c_str(),
                  platform::CurrentProcessId(), platform::CurrentThreadId());
    return text;
}

// The time of day of every header as "hh:mm:ss.mmm".
inline std::string MaskTime(const std::string& text) {
    static const std::regex time(R"(\]\[\d\d:\d\d:\d\d\.\d\d\d\]\[)");
    return std::regex_replace(text, time, "][hh:mm:ss.mmm][");
}

// The message of a line: what follows its header and the blanks that pad it to column 80.
inline std::string MessageOf(const std::string& line) {
    constexpr std::size_t kHeaderColumns = 80;
    std::size_t start = line.find("]: ");
    if (start == std::string::npos)
        return line;
    start = std::max(start + 3, kHeaderColumns);
    return start < line.size() ? line.substr(start) : std::string();
}

}  // namespace kztest
