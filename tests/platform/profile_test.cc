#include "platform/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/TempMachineRoot.h"

namespace {

using platform::ReadProfileInt;
using platform::ReadProfileString;
using platform::WriteProfileValue;

class ProfileTest : public testing::Test {
  protected:
    void SetUp() override { path_ = (root_.path() / "test.ini").wstring(); }
    void WriteFile(const std::string& bytes) {
        std::ofstream(root_.path() / "test.ini", std::ios::binary) << bytes;
    }
    std::string ReadFile() {
        std::ifstream in(root_.path() / "test.ini", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    kztest::TempMachineRoot root_;
    std::wstring path_;
};

TEST_F(ProfileTest, MissingFileSectionOrKeyGivesTheDefault) {
    EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 7), 7u);
    EXPECT_EQ(ReadProfileString(path_, L"S", L"K", L"dflt", 64), L"dflt");
    WriteFile("[Other]\r\nK=1\r\n[S]\r\nJ=2\r\n");
    EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 7), 7u);
    EXPECT_EQ(ReadProfileInt(path_, L"Missing", L"K", -3), static_cast<std::uint32_t>(-3));
}

TEST_F(ProfileTest, SectionsAndKeysMatchWithoutCaseAndBlanksAroundAreIgnored) {
    WriteFile(
        "; comment\r\n[ Local ]\r\n  logLEVEL =  6  \r\nText = \"quoted value\" \n[cloud]\nX=1");
    EXPECT_EQ(ReadProfileInt(path_, L"LOCAL", L"LogLevel", 4), 6u);
    EXPECT_EQ(ReadProfileString(path_, L"local", L"text", L"", 64), L"quoted value");
    EXPECT_EQ(ReadProfileInt(path_, L"Cloud", L"x", 0), 1u);
}

TEST_F(ProfileTest, IntegerReaderStopsAtTheFirstNonDigit) {
    struct Case {
        const char* value;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"42", 42}, {"42abc", 42}, {"  17 ", 17},     {"-1", 0xFFFFFFFFu}, {"+5", 5},
        {"abc", 0}, {"0x10", 0},   {"4294967297", 1}, {"12 34", 12},       {"", 99},
    };
    for (const Case& c : cases) {
        WriteFile(std::string("[S]\r\nK=") + c.value + "\r\n");
        EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 99), c.expected) << c.value;
    }
}

TEST_F(ProfileTest, StringReaderKeepsWithinTheBuffer) {
    WriteFile("[S]\r\nK=abcdefgh\r\n");
    EXPECT_EQ(ReadProfileString(path_, L"S", L"K", L"", 5), L"abcd");
    EXPECT_EQ(ReadProfileString(path_, L"S", L"Missing", L"default", 4), L"def");
    EXPECT_EQ(ReadProfileString(path_, L"S", L"K", L"", 0), L"");
}

TEST_F(ProfileTest, WriteKeepsEveryOtherLine) {
    WriteFile("; keep me\r\n[A]\r\nOne=1\r\nTwo=2\r\n\r\n[B]\r\nThree=3\r\n");
    ASSERT_TRUE(WriteProfileValue(path_, L"a", L"two", L"22"));
    ASSERT_TRUE(WriteProfileValue(path_, L"A", L"Four", L"4"));
    ASSERT_TRUE(WriteProfileValue(path_, L"C", L"Five", L"5"));
    EXPECT_EQ(ReadFile(),
              "; keep me\r\n[A]\r\nOne=1\r\ntwo=22\r\nFour=4\r\n\r\n[B]\r\nThree=3\r\n"
              "[C]\r\nFive=5\r\n");
    EXPECT_EQ(ReadProfileInt(path_, L"A", L"Two", 0), 22u);
}

TEST_F(ProfileTest, WriteCreatesTheFileAndReadsBackWideText) {
    ASSERT_TRUE(WriteProfileValue(path_, L"S", L"Name", L"\u65e5\u5fd7"));
    EXPECT_EQ(ReadProfileString(path_, L"S", L"Name", L"", 64), L"\u65e5\u5fd7");
    EXPECT_FALSE(WriteProfileValue((root_.path() / "no/such/dir.ini").wstring(), L"S", L"K", L"v"));
}

TEST_F(ProfileTest, Utf8ByteOrderMarkIsKeptSoThatAWrittenValueReadsBack) {
    // The second mark belongs to the first line, which is then no section header.
    WriteFile("\xEF\xBB\xBF\xEF\xBB\xBF[Log]\nLevel=1\n");
    ASSERT_TRUE(WriteProfileValue(path_, L"Log", L"Level", L"2"));
    EXPECT_EQ(ReadProfileString(path_, L"Log", L"Level", L"", 64), L"2");
    EXPECT_EQ(ReadFile().substr(0, 6), "\xEF\xBB\xBF\xEF\xBB\xBF");
}

TEST_F(ProfileTest, Utf16FileWithByteOrderMarkIsReadAndWrittenAsUtf16) {
    std::u16string text = u"[S]\r\nK=5\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    WriteFile(bytes);
    EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 0), 5u);
    ASSERT_TRUE(WriteProfileValue(path_, L"S", L"K", L"6"));
    EXPECT_EQ(ReadFile().substr(0, 4), std::string("\xFF\xFE[\0", 4));
    EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 0), 6u);
}

}  // namespace
