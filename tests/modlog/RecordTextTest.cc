// The bytes of one record as its header, message and line end, built from the header's fields.
#include "modlog/RecordText.h"

#include <gtest/gtest.h>

#include <string>

#include "LogFileReader.h"
#include "modlog/VtLog.h"
#include "platform/process.h"

namespace {

// A year past 9999 makes the stamp longer than the stand-in that a queued record is built with,
// so the thread that writes the batch builds the record again: it shows the writer's thread.
TEST(RecordText, ARecordBuiltForALongerStampShowsItsWritersThread) {
    const modlog::Stamp stamp = modlog::MakeStamp({.year = 12024,
                                                   .month = 1,
                                                   .dayOfWeek = 0,
                                                   .day = 2,
                                                   .hour = 3,
                                                   .minute = 4,
                                                   .second = 5,
                                                   .milliseconds = 0});
    ASSERT_GT(stamp.size, modlog::Stamp::kUsualUnits);
    const std::uint32_t writerThread = platform::CurrentThreadId() + 1;
    const modlog::RecordHeader header{kMyLogDebug, "Writer::Log", 7, writerThread};

    char16_t storage[16];  // the record moves to the heap on the way
    modlog::TextBuffer<char16_t> record(storage, sizeof storage / sizeof storage[0]);
    const std::u16string expectedHeader = kztest::U16(
        "12024-01-02 03:04:05 [DEBUG] [" + std::to_string(platform::CurrentProcessId()) + "]_[" +
        std::to_string(writerThread) + "] func: Writer::Log line: 7 ---->");
    EXPECT_EQ(modlog::BuildRecord(record, stamp.view(), &header, L"message", true),
              expectedHeader.size());
    EXPECT_EQ(std::u16string(record.view()), expectedHeader + u"message\r\n");
}

}  // namespace
