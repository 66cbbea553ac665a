// A front of the test's own under the logger "Logger" with the machine root as its logger
// directory, statements written to it as the log client would hand them, and the lines that
// reached the ring with their time of day masked.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "logex/LogLevels.h"
#include "logex/ShareLogger.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "support/SharedLogReader.h"
#include "support/TempMachineRoot.h"

namespace kztest {

inline constexpr const wchar_t* kFrontLogger = L"Logger";

struct Statement {
    int level = KZLOGEX::kLevelInfo;
    std::uint32_t parameter = 0;
    const wchar_t* module = L"KzSPA.dll";
    const wchar_t* source = L"CompanyBasicConfig";
    int line = 0;
    const wchar_t* function = nullptr;
    KZLOGEX::StatementKeyCache* cache = nullptr;
};

// The statement key as zlib's CRC-32 computes it over the UTF-16LE bytes of the lower-cased base
// name and of the format.
inline std::uint32_t ExpectedKey(const std::wstring& base_name, const std::wstring& format) {
    const std::string name = platform::WideToUtf16Le(platform::AsciiLower(base_name));
    const std::string text = platform::WideToUtf16Le(format);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(name.data()), name.size());
    return crc32(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
}

// The wide text of count grinning faces (U+1F600), a character outside the Basic Multilingual
// Plane: one wchar_t where wide text is UTF-32, a surrogate pair of two where it is UTF-16.
inline constexpr std::size_t kGrinUnits = sizeof(wchar_t) == 2 ? 2 : 1;
inline std::wstring Grins(std::size_t count) {
    std::wstring text;
    text.reserve(count * kGrinUnits);
    for (std::size_t i = 0; i < count; ++i)
        text += L"\U0001F600";
    return text;
}

inline std::string PadHeader(std::string header) {
    if (header.size() < 80)
        header.resize(80, ' ');
    return header;
}

// One statement as the log client hands it to the front.
inline void WriteRecord(KZLOGEX::CShareLogger& front, const Statement& s, const wchar_t* wide,
                        const char* narrow, va_list* args) {
    KZLOGEX::LogRecord record{KZLOGEX::kLogRecordSize,
                              s.cache,
                              s.level,
                              s.parameter,
                              s.module,
                              s.source,
                              s.line,
                              s.function,
                              wide,
                              narrow,
                              args};
    front.Write(&record);
}

inline void WriteWide(KZLOGEX::CShareLogger& front, const Statement& s, const wchar_t* format,
                      ...) {
    va_list args;
    va_start(args, format);
    WriteRecord(front, s, format, nullptr, &args);
    va_end(args);
}

inline void WriteNarrow(KZLOGEX::CShareLogger& front, const Statement& s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteRecord(front, s, nullptr, format, &args);
    va_end(args);
}

class FrontTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(front_.Init(kFrontLogger, root_.path().wstring().c_str()), 1);
        block_ = front_.LogCtrl().Block();
        ASSERT_NE(block_, nullptr);
        // Held by the test, the session outlives the processes that log to it.
        ASSERT_TRUE(front_.LogSession().TryCreate());
    }

    std::vector<std::string> Lines() {
        std::vector<std::string> lines = SharedLogLines(kFrontLogger);
        for (std::string& line : lines)
            line = MaskTime(line);
        return lines;
    }

    TempMachineRoot root_;
    KZLOGEX::CShareLogger front_;
    KZLOGEX::LogParamBlock* block_ = nullptr;
};

}  // namespace kztest
