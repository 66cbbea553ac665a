#include "LogLines.h"

#include "HoldStill.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>

#include "logex/LogSession.h"
#include "logex/ShareLogFile.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace kztest {

std::string NumberedLine(int writer, int sequence) {
    char head[32];
    std::snprintf(head, sizeof head, "W%02d %06d ", writer, sequence);
    std::string line(head);
    // Fills up to 118 bytes, leaving two for the line end. Writer 3 with sequence 17 has an
    // 11-byte head, so 107 letters 'r' follow.
    line.append(kNumberedLineBytes - 2 - line.size(), static_cast<char>('a' + sequence % 26));
    return line + "\r\n";
}

void AppendNumberedLines(KZLOGEX::CShareLogFile& session, int writer, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        const std::string line = NumberedLine(writer, i);
        session.AppendLog(line.data(), static_cast<std::uint32_t>(line.size()));
    }
}

int StartLineWriter(const std::wstring& logger, int writer, int first, int count) {
    return StartChild("append_numbered_lines",
                      {platform::WideToUtf8(logger), std::to_string(writer), std::to_string(first),
                       std::to_string(count)});
}

KZ_TEST_CHILD(append_numbered_lines) {
    if (argc != 4)
        return 2;
    KZLOGEX::CShareLogFile session;
    if (session.Init(platform::Utf8ToWide(argv[0])) != 1 || !session.TryCreate())
        return 3;
    AppendNumberedLines(session, std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
    return 0;
}

ChildProcess StartStoppedLineWriter(const std::wstring& logger, int writer, int sequence,
                                    const std::filesystem::path& flag) {
    ChildProcess child = ChildProcess::OfSelf("reserve_stop_copy",
                                              {platform::WideToUtf8(logger), std::to_string(writer),
                                               std::to_string(sequence), flag.string()});
    WaitUntilHeld(flag);
    return child;
}

KZ_TEST_CHILD(reserve_stop_copy) {
    if (argc != 4)
        return 2;
    KZLOGEX::CShareLogFile session;
    if (session.Init(platform::Utf8ToWide(argv[0])) != 1 || !session.TryCreate())
        return 3;
    const std::string line = NumberedLine(std::atoi(argv[1]), std::atoi(argv[2]));
    KZLOGEX::LogSessionHeader* header = session.SharedHeader();
    const auto length = static_cast<std::uint32_t>(line.size());
    std::uint32_t start = platform::AtomicLoad(&header->writeCounter);
    for (std::uint32_t found; (found = platform::AtomicCompareExchange(
                                   &header->writeCounter, start + length, start)) != start;)
        start = found;
    HoldStillAt(argv[3]);
    auto* ring = reinterpret_cast<std::uint8_t*>(header) + header->dataOffset;
    for (std::uint32_t i = 0; i < length; ++i)
        ring[(start + i) % header->dataSize] = static_cast<std::uint8_t>(line[i]);
    return 0;
}

ParsedLines ParseNumberedLines(std::string_view text) {
    ParsedLines parsed;
    while (!text.empty()) {
        const std::string_view line = text.substr(0, kNumberedLineBytes);
        int writer = -1;
        int sequence = -1;
        const std::string copy(line);
        // The numbers alone would not show a damaged filler or line end, so the line is also
        // rebuilt and compared whole.
        if (line.size() != kNumberedLineBytes ||
            std::sscanf(copy.c_str(), "W%d %d ", &writer, &sequence) != 2 ||
            copy != NumberedLine(writer, sequence)) {
            // Stops here because later lines are found by fixed offsets; the sequences read so far
            // stay in the result.
            parsed.error = copy.substr(0, 40);
            return parsed;
        }
        parsed.sequences[writer].push_back(sequence);
        text.remove_prefix(kNumberedLineBytes);
    }
    return parsed;
}

std::vector<int> Sequence(int first, int count) {
    std::vector<int> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), first);
    return values;
}

std::string ReadFileBytes(const std::wstring& path) {
    std::ifstream in(platform::WideToUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kztest
