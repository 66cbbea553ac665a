/*
 * Turns a log file's bytes back into records in stages: check the byte-order mark, join bytes into
 * UTF-16 units, split at CR LF, then parse each header and keep the message as it is. Malformed
 * records fail a googletest expectation, which does not stop the reading. The rest derives the
 * log's own paths and collects debugger output under a mutex.
 */
#include "LogFileReader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "platform/test_hooks.h"
#include "support/TempMachineRoot.h"

namespace kztest {

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::u16string Utf16Units(const std::string& bytes) {
    std::u16string units;
    // The low byte comes first: 41 00 gives 0x0041. The casts keep bytes above 0x7F from
    // sign-extending into the other half, and a last odd byte is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return units;
}

std::vector<std::u16string> SplitRecords(const std::u16string& text) {
    std::vector<std::u16string> records;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos;
         start = end + 2) {
        records.push_back(text.substr(start, end - start));
    }
    // Here start is just past the last CR LF. For "a\r\nb" it is 3 while the size is 4, so the
    // check fails and "b" is not returned.
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return records;
}

std::optional<ParsedRecord> ParseRecord(const std::u16string& record) {
    static const std::u16string kArrow = u"---->";
    // The first arrow ends the header, so an arrow inside the message stays part of it.
    const std::size_t arrow = record.find(kArrow);
    if (arrow == std::u16string::npos)
        return std::nullopt;
    std::string header;
    for (std::size_t i = 0; i < arrow; ++i) {
        if (record[i] > 0x7F)
            return std::nullopt;
        header.push_back(static_cast<char>(record[i]));
    }
    // The greedy function group runs to the last " line: " in the header; the final space is the
    // one before the arrow.
    static const std::regex kHeader(
        R"(^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}) \[([A-Z]*)\] \[(\d+)\]_\[(\d+)\] func: (.*) line: (-?\d+) $)");
    std::smatch m;
    if (!std::regex_match(header, m, kHeader))
        return std::nullopt;
    ParsedRecord parsed;
    parsed.date = m[1];
    parsed.time = m[2];
    parsed.level = m[3];
    parsed.pid = std::stoul(m[4]);
    parsed.tid = std::stoul(m[5]);
    parsed.function = m[6];
    parsed.line = std::stoi(m[7]);
    parsed.message = record.substr(arrow + kArrow.size());
    return parsed;
}

std::vector<ParsedRecord> ReadRecords(const std::filesystem::path& path) {
    const std::string bytes = ReadBytes(path);
    EXPECT_GE(bytes.size(), 2u) << path;
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << path;
    EXPECT_EQ(bytes.size() % 2, 0u) << path;
    std::vector<ParsedRecord> records;
    for (const std::u16string& record : SplitRecords(Utf16Units(bytes.substr(2)))) {
        std::optional<ParsedRecord> parsed = ParseRecord(record);
        EXPECT_TRUE(parsed.has_value()) << "malformed record in " << path;
        if (parsed)
            records.push_back(*parsed);
    }
    return records;
}

std::u16string U16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::filesystem::path SelfLogDir() {
    return std::filesystem::path(std::getenv("KZ_ROOT")) / "ProgramData/Vantrel/Kmrs/LOG";
}

namespace {

// "<executable>-<executable in lower case>": a log built into the test binary itself. A module
// name with ".exe" in it is not named (a Windows executable's own).
std::string SelfLogBaseName() {
    // For example, "Tests" gives "Tests-tests", while "Tests.EXE" stays as it is, since the search
    // uses the lower-case copy.
    const std::string exe = SelfExecutable().filename().string();
    std::string lower = exe;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(".exe") == std::string::npos ? exe + "-" + lower : exe;
}

}  // namespace

std::filesystem::path SelfLogPath() {
    return SelfLogDir() / (SelfLogBaseName() + ".log");
}

std::filesystem::path SelfBackupPath() {
    return SelfLogDir() / (SelfLogBaseName() + "_backup.log");
}

DebugOutputRecorder::DebugOutputRecorder() {
    // The callback holds this, so the recorder must stay at one address. It copies the text, as a
    // view does not own it, and shares the lock with Lines().
    platform::SetDebugOutputCapture([this](std::wstring_view text) {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.emplace_back(text);
    });
}

DebugOutputRecorder::~DebugOutputRecorder() {
    // Replaces the callback before mutex_ and lines_ are destroyed.
    platform::SetDebugOutputCapture({});
}

std::vector<std::wstring> DebugOutputRecorder::Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

}  // namespace kztest
