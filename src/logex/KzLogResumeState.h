// Where a log monitor's collection stands, kept in a small file of the monitor's own beside the
// log files, so that it outlives the monitor's process. A monitor that stops leaves a resume
// message in the session's queue; one that is killed leaves none, and the next monitor goes on
// from this file instead: the collection file, the ring position of the first byte it does not
// hold yet and the text it held then, or, between two files of a series, where the next begins.
//
// The file holds one record of 32 bytes, little-endian 32-bit fields: "KZRP", the kind, the
// file key, the ring position, the saved total's low and high halves, the roll size, and the
// CRC-32 of the 28 bytes before it. Anything else in the file counts as no record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace KZLOGEX {

struct ResumePoint {
    enum Kind : std::uint32_t {
        kNone = 0,    // no collection file, and no series to go on with
        kFile = 1,    // the collection file fileKey holds the text up to position
        kSeries = 2,  // the next file of a series begins at position
    };
    Kind kind = kNone;
    std::uint32_t fileKey = 0;
    std::uint32_t position = 0;
    std::uint64_t savedTotal = 0;
    std::uint32_t rollSize = 0;

    bool operator==(const ResumePoint&) const = default;
};

class CKzLogResumeState {
  public:
    // A point that moved is written at most this often unless the caller asks for it now.
    static constexpr std::uint32_t kSaveIntervalMs = 50;

    // The file of the monitor of loggerName in the log directory (which ends with a separator).
    static std::wstring PathFor(const std::wstring& logDirectory, std::wstring_view loggerName);

    // Opens the file, creating it when missing; a link or anything but a regular file at the
    // path is refused.
    bool Open(const std::wstring& path);
    void Close();
    // The record in the file, if it holds a whole one.
    std::optional<ResumePoint> Load();
    // Writes point when it differs from the last one written and, unless now, the last write
    // is kSaveIntervalMs old. Without an open file the point only counts as written.
    void Save(const ResumePoint& point, bool now);
    // The last point written.
    const ResumePoint& Saved() const { return saved_; }

  private:
    platform::File file_;
    ResumePoint saved_;
    std::uint32_t savedTick_ = 0;
};

}  // namespace KZLOGEX
