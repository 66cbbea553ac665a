// Reads module log files back from their bytes, independently of the code that wrote them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kztest {

std::string ReadBytes(const std::filesystem::path& path);

// The UTF-16LE code units of the bytes (an even number of them is expected).
std::u16string Utf16Units(const std::string& bytes);

// Records are the pieces of the text after the byte-order mark, each ended by CR LF.
std::vector<std::u16string> SplitRecords(const std::u16string& text);

struct ParsedRecord {
    std::string date;  // "YYYY-MM-DD"
    std::string time;  // "HH:MM:SS"
    std::string level;
    unsigned long pid = 0;
    unsigned long tid = 0;
    std::string function;
    int line = 0;
    std::u16string message;
};

// Empty when the record does not start with a well-formed header.
std::optional<ParsedRecord> ParseRecord(const std::u16string& record);

// The records of a log file that starts with FF FE; fails the test otherwise.
std::vector<ParsedRecord> ReadRecords(const std::filesystem::path& path);

std::u16string U16(const std::string& ascii);

// The files of a log built into this test binary, below the machine root that KZ_ROOT names.
std::filesystem::path SelfLogDir();
std::filesystem::path SelfLogPath();
std::filesystem::path SelfBackupPath();

// Records the debugger output of this module while it lives.
class DebugOutputRecorder {
  public:
    DebugOutputRecorder();
    ~DebugOutputRecorder();
    DebugOutputRecorder(const DebugOutputRecorder&) = delete;
    DebugOutputRecorder& operator=(const DebugOutputRecorder&) = delete;

    std::vector<std::wstring> Lines();

  private:
    std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

}  // namespace kztest
