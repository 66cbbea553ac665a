// The text line that the front makes of a log record: a header of one of six shapes, padded with
// blanks to column 80, the formatted message, and the line's UTF-8 form as the ring takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/KzLogEx.h"

namespace KZLOGEX {

inline constexpr std::size_t kLineChars = 8190;            // the line buffer, terminator included
inline constexpr std::size_t kHeaderColumns = 80;          // a shorter header is padded to this
inline constexpr std::size_t kHeaderFunctionChars = 32;    // of the function name, its last ones
inline constexpr std::size_t kNarrowMessageBytes = 16224;  // a narrow message, terminator included
inline constexpr std::size_t kLineUtf8Bytes = 24576;       // a line's UTF-8 form with its CR LF
inline constexpr std::size_t kTriggerCommandChars = 2047;  // "[SYSTEM_CRC]CMD: " and the command

// The error code of a message that crashed while it was formatted (E_UNEXPECTED). A format the
// runtime rejects gives the runtime's error number instead.
inline constexpr std::uint32_t kFormatCrashed = 0x8000FFFFu;

struct LineHeader {
    int level;
    bool longForm;  // with the statement key and the parameter
    std::uint32_t key;
    std::uint32_t parameter;
    unsigned hour, minute, second, millisecond;
    const wchar_t* process;  // file name of the host executable
    std::uint32_t processId;
    std::uint32_t threadId;
    const wchar_t* module;
    const wchar_t* source;  // base name
    int line;
    const wchar_t* function;  // the record's function name, or null
};

// Writes the header into line (kLineChars characters), blanks up to column 80 included, and
// returns its length. A header that does not fit is cut and counts as kLineChars - 1.
std::size_t FormatHeader(const LineHeader& header, wchar_t* line);

// Formats the record's message after the header. With error_code 0 the record's format is used;
// when the runtime rejects it, or it crashes, the message is the error text and error_code is
// set. A code set on entry makes the message that error's text at once. Returns the line's length.
std::size_t FormatLineMessage(LogRecord& record, wchar_t* line, std::size_t header_length,
                              std::uint32_t& error_code);

// The line's UTF-8 form: whole characters in at most kLineUtf8Bytes - 2 bytes, trailing CR and
// LF dropped, one CR LF added; a NUL character becomes a blank. out holds kLineUtf8Bytes; returns
// the bytes written.
std::size_t LineToRingBytes(std::wstring_view line, char* out);

// What a trigger statement appends: its line and "[SYSTEM_CRC]CMD: " with the command line, in
// UTF-8, ending with one CR LF, a NUL character as a blank. The command part is cut at a whole
// character, or left out, so that the block fits one append to the ring. Empty when memory for it
// cannot be had.
std::string TriggerBlock(std::wstring_view line, std::wstring_view command_line);

// Text in code page 936 as wide text.
std::wstring NarrowMessageToWide(std::string_view text);

}  // namespace KZLOGEX
