// What the monitor has drained into the log files since kzlogmon started: the engine's .log files
// of the log directory are followed as they grow, and their new bytes and lines are counted.
// The monitor keeps no counts of its own that another part of the process could read; the files
// are what it produces, so they are what is counted. A file's byte-order mark is not counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kzlogmon {

class DrainCounter {
  public:
    // What the files hold when the counter is made is not counted.
    explicit DrainCounter(std::wstring logDirectory);

    // Reads what was added to the files since the last call.
    void Update();

    std::uint64_t Lines() const { return lines_; }
    std::uint64_t Bytes() const { return bytes_; }
    // The file that grew at the latest update that saw growth, or empty.
    const std::wstring& GrowingFile() const { return growingFile_; }

  private:
    struct Followed {
        std::uint64_t offset = 0;
        bool endsWithCr = false;  // the last byte read was CR: an LF next completes a line
    };

    // The engine's .log files of the directory, by path.
    std::map<std::wstring, std::uint64_t> ListFiles() const;
    void ReadAddition(const std::wstring& path, Followed& followed, std::uint64_t size);

    std::wstring directory_;
    std::map<std::wstring, Followed> files_;
    std::uint64_t lines_ = 0;
    std::uint64_t bytes_ = 0;
    std::wstring growingFile_;
};

}  // namespace kzlogmon
