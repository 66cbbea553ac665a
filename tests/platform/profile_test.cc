#include "platform/profile.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::ReadProfileInt;
using platform::ReadProfileString;
using platform::WriteProfileValue;

// SetUp fixes the path but creates no file, so a test that does not call WriteFile first starts
// from a missing one.
class ProfileTest : public testing::Test {
  protected:
    void SetUp() override { path_ = (root_.path() / "test.ini").wstring(); }
    void WriteFile(const std::string& bytes) {
        // Opening truncates, so a second call in one test replaces the content and does not add to
        // it.
        std::ofstream(root_.path() / "test.ini", std::ios::binary) << bytes;
    }
    std::string ReadFile(const std::string& name = "test.ini") {
        std::ifstream in(root_.path() / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The names in the test's folder, so that a test sees every file a write left behind.
    std::vector<std::string> FolderNames() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, and the tests compare with sorted lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Puts the low byte first, so '[' (0x5B) gives 5B 00. Units are not checked for pairing, which
    // lets a test build text that is not valid UTF-16.
    static std::string Utf16LeBytes(std::u16string_view units) {
        std::string bytes;
        for (char16_t c : units) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
        return bytes;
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
    EXPECT_EQ(ReadProfileString(path_, L"S", L"K", L"  dflt \t  ", 64), L"  dflt \t")
        << "the default loses its trailing spaces";
}

TEST_F(ProfileTest, ALineWithoutItsClosingBracketIsNoSectionHeader) {
    WriteFile("[S]\r\nK=1\r\n[T\r\nK=2\r\nJ=3\r\n");
    EXPECT_EQ(ReadProfileString(path_, L"T", L"K", L"none", 64), L"none");
    EXPECT_EQ(ReadProfileInt(path_, L"S", L"J", 0), 3u) << "what follows stays in [S]";
}

TEST_F(ProfileTest, SectionsAndKeysMatchWithoutCaseAndBlanksAroundAreIgnored) {
    // Line ends are mixed and the last line has none, so X=1 must be found without a line end to
    // close it.
    WriteFile(
        "; comment\r\n[ Local ]\r\n  logLEVEL =  6  \r\nText = \"quoted value\" \n[cloud]\nX=1");
    EXPECT_EQ(ReadProfileInt(path_, L"LOCAL", L"LogLevel", 4), 6u);
    // The surrounding quotes go and the blank between the words stays.
    EXPECT_EQ(ReadProfileString(path_, L"local", L"text", L"", 64), L"quoted value");
    EXPECT_EQ(ReadProfileInt(path_, L"Cloud", L"x", 0), 1u);
}

TEST_F(ProfileTest, IntegerReaderStopsAtTheFirstNonDigit) {
    struct Case {
        const char* value;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"42", 42},
        {"42abc", 42},
        {"  17 ", 17},
        {"-1", 0xFFFFFFFFu},
        {"+5", 5},
        {"abc", 0},
        {"4294967297", 1},
        {"12 34", 12},
        {"", 99},
        // A lower-case prefix gives the base; a leading zero alone does not.
        {"0x10", 16},
        {"0x1fz", 31},
        {"-0x10", 0xFFFFFFF0u},
        {"0o17", 15},
        {"0b1012", 5},
        {"010", 10},
        {"0X10", 0},
        {"0x", 0},
        {"0xg", 0},
    };
    for (const Case& c : cases) {
        WriteFile(std::string("[S]\r\nK=") + c.value + "\r\n");
        EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 99), c.expected) << c.value;
    }
}

TEST_F(ProfileTest, StringReaderKeepsWithinTheBuffer) {
    WriteFile("[S]\r\nK=abcdefgh\r\n");
    // The size counts a terminator as well: 5 leaves room for 4 characters, so abcdefgh gives
    // abcd. The default is cut the same way, and a size of 0 gives empty text.
    EXPECT_EQ(ReadProfileString(path_, L"S", L"K", L"", 5), L"abcd");
    EXPECT_EQ(ReadProfileString(path_, L"S", L"Missing", L"default", 4), L"def");
    EXPECT_EQ(ReadProfileString(path_, L"S", L"K", L"", 0), L"");
}

TEST_F(ProfileTest, WriteKeepsEveryOtherLine) {
    WriteFile("; keep me\r\n[A]\r\nOne=1\r\nTwo=2\r\n\r\n[B]\r\nThree=3\r\n");
    ASSERT_TRUE(WriteProfileValue(path_, L"a", L"two", L"22"));
    ASSERT_TRUE(WriteProfileValue(path_, L"A", L"Four", L"4"));
    ASSERT_TRUE(WriteProfileValue(path_, L"C", L"Five", L"5"));
#if !defined(_WIN32)  // wine's writer rewrites the whole file, without its empty lines
    EXPECT_EQ(ReadFile(),
              "; keep me\r\n[A]\r\nOne=1\r\nTwo=22\r\nFour=4\r\n\r\n[B]\r\nThree=3\r\n"
              "[C]\r\nFive=5\r\n");
#endif
    EXPECT_NE(ReadFile().find("Two=22\r\n"), std::string::npos) << "the key keeps its spelling";
    EXPECT_EQ(ReadProfileInt(path_, L"A", L"Two", 0), 22u);
    EXPECT_EQ(ReadProfileInt(path_, L"B", L"Three", 0), 3u);
    EXPECT_EQ(ReadProfileInt(path_, L"C", L"Five", 0), 5u);
}

TEST_F(ProfileTest, WriteCreatesTheFileAndReadsBackWideText) {
    // A new file is in the ANSI code page: UTF-8 on POSIX, 1252 under wine.
#if defined(_WIN32)
    const std::wstring text = L"caf\u00e9";
#else
    const std::wstring text = L"\u65e5\u5fd7";
#endif
    ASSERT_TRUE(WriteProfileValue(path_, L"S", L"Name", text));
    EXPECT_EQ(ReadProfileString(path_, L"S", L"Name", L"", 64), text);
    EXPECT_FALSE(WriteProfileValue((root_.path() / "no/such/dir.ini").wstring(), L"S", L"K", L"v"));
}

TEST_F(ProfileTest, Utf8ByteOrderMarkIsKeptSoThatAWrittenValueReadsBack) {
    // The second mark belongs to the first line, which is then no section header.
    WriteFile("\xEF\xBB\xBF\xEF\xBB\xBF[Log]\nLevel=1\n");
    // The first line does not count as [Log], so the writer has to add a section of that name. If
    // reader and writer disagreed about the second mark, the value written would not be the one
    // read.
    ASSERT_TRUE(WriteProfileValue(path_, L"Log", L"Level", L"2"));
    EXPECT_EQ(ReadProfileString(path_, L"Log", L"Level", L"", 64), L"2");
    EXPECT_EQ(ReadFile().substr(0, 6), "\xEF\xBB\xBF\xEF\xBB\xBF");
}

TEST_F(ProfileTest, Utf16FileWithByteOrderMarkIsReadAndWrittenAsUtf16) {
    WriteFile("\xFF\xFE" + Utf16LeBytes(u"[S]\r\nK=5\r\n"));
    EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 0), 5u);
    ASSERT_TRUE(WriteProfileValue(path_, L"S", L"K", L"6"));
    EXPECT_EQ(ReadFile().substr(0, 4), std::string("\xFF\xFE[\0", 4));
    EXPECT_EQ(ReadProfileInt(path_, L"S", L"K", 0), 6u);
}

#if !defined(_WIN32)  // wine's writer rewrites the whole file with CR LF ends
// Bytes that the writer does not understand or would spell otherwise stay as they were: text in
// another code page, the byte-order mark, LF line ends, a last line without its end.
TEST_F(ProfileTest, WriteKeepsTheBytesOfEveryLineItDoesNotChange) {
    struct Case {
        const char* name;
        std::string before;
        const wchar_t* section;
        const wchar_t* key;
        std::string after;
        const wchar_t* value = L"v";
    };
    const std::string gbk_comment = "; \xC8\xD5\xD6\xBE\r\n";  // "log" in code page 936
    const Case cases[] = {
        {"code page 936 text", gbk_comment + "[S]\r\nName=\xC8\xD5\r\nK=1\r\n", L"S", L"K",
         gbk_comment + "[S]\r\nName=\xC8\xD5\r\nK=v\r\n"},
        {"byte-order mark and LF", "\xEF\xBB\xBF[S]\nK=1\nX=y\n", L"S", L"K",
         "\xEF\xBB\xBF[S]\nK=v\nX=y\n"},
        {"added key takes LF", "[S]\nX=y\n\n[T]\nZ=1\n", L"S", L"K", "[S]\nX=y\nK=v\n\n[T]\nZ=1\n"},
        {"added section takes LF", "[S]\nX=y\n", L"New", L"K", "[S]\nX=y\n[New]\nK=v\n"},
        {"mixed ends each kept", "[S]\r\nX=y\nK=1\r\nZ=2\n", L"S", L"K",
         "[S]\r\nX=y\nK=v\r\nZ=2\n"},
        {"last line without its end", "[S]\nX=y", L"S", L"K", "[S]\nX=y\nK=v\n"},
        {"replaced last line keeps having no end", "[S]\r\nK=1", L"S", L"K", "[S]\r\nK=v"},
        {"blanks and a stray CR inside a line", "[S]\n  X = y \r z\t\nK=1\n", L"S", L"K",
         "[S]\n  X = y \r z\t\nK=v\n"},
        {"new file takes CR LF", "", L"S", L"K", "[S]\r\nK=v\r\n"},
        // Before a bare LF, a carriage return at the end of a line would read as its line end.
        {"value ending in CR", "[S]\nK=1\n", L"S", L"K", "[S]\nK=v\r\r\n", L"v\r"},
        {"last line ending in CR", "[S]\nX=y\r", L"S", L"K", "[S]\nX=y\r\r\nK=v\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_.path() / "test.ini");
        if (!c.before.empty())
            WriteFile(c.before);
        ASSERT_TRUE(WriteProfileValue(path_, c.section, c.key, c.value));
        EXPECT_EQ(ReadFile(), c.after);
    }
}

TEST_F(ProfileTest, Utf16FileKeepsItsLineEndsAndUnpairedUnits) {
    // LF ends, and a lone surrogate that no conversion would give back.
    std::u16string units = u"[S]\nX=";
    units += static_cast<char16_t>(0xD800);
    units += u"\nK=1\n";
    WriteFile("\xFF\xFE" + Utf16LeBytes(units));
    ASSERT_TRUE(WriteProfileValue(path_, L"S", L"K", L"2"));
    units[units.size() - 2] = u'2';
    EXPECT_EQ(ReadFile(), "\xFF\xFE" + Utf16LeBytes(units));
}
#endif

#if !defined(_WIN32)  // links, pipes, umask and a rewrite through a temporary file are POSIX's
// The file at the path is replaced, never written through what is planted there, and nothing
// that is not a file of ours is read into it.
TEST_F(ProfileTest, WriteRefusesALinkOrAnythingButAFileAtThePath) {
    namespace fs = std::filesystem;
    const fs::path ini = root_.path() / "test.ini";
    const fs::path victim = root_.path() / "victim";
    std::ofstream(victim) << "secret=kept\n";
    fs::permissions(victim, fs::perms(0600));
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to a file", [&] { fs::create_symlink(victim, ini); }},
        {"dangling link", [&] { fs::create_symlink(root_.path() / "missing", ini); }},
        {"folder", [&] { fs::create_directory(ini); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(ini.c_str(), 0660), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ini);
        c.plant();
        const fs::file_status planted = fs::symlink_status(ini);
        EXPECT_FALSE(WriteProfileValue(path_, L"S", L"K", L"v"));
        EXPECT_EQ(fs::symlink_status(ini).type(), planted.type()) << "left as it was";
        EXPECT_EQ(ReadProfileString(path_, L"", L"secret", L"none", 64), L"none");
        EXPECT_EQ(FolderNames(), (std::vector<std::string>{"test.ini", "victim"}));
    }
    EXPECT_EQ(ReadFile("victim"), "secret=kept\n");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
}

// A temporary file of a name that another account could foresee would be opened through the
// link that account planted there.
TEST_F(ProfileTest, TemporaryFileIsNeverOneThatWasPlanted) {
    namespace fs = std::filesystem;
    const fs::path victim = root_.path() / "victim";
    std::ofstream(victim) << "untouched";
    WriteFile("[S]\r\nK=1\r\n");
    // The ids are those of the thread that makes the write below, so this is the very name a
    // scheme built from them would choose.
    const std::string foreseeable = "test.ini." + std::to_string(platform::CurrentProcessId()) +
                                    "." + std::to_string(platform::CurrentThreadId()) + ".tmp";
    fs::create_symlink(victim, root_.path() / foreseeable);

    ASSERT_TRUE(WriteProfileValue(path_, L"S", L"K", L"2"));
    EXPECT_EQ(ReadFile("victim"), "untouched");
    EXPECT_EQ(ReadFile(), "[S]\r\nK=2\r\n");
    // The planted link is still listed: the writer neither used that name nor cleared it away.
    EXPECT_EQ(FolderNames(), (std::vector<std::string>{"test.ini", foreseeable, "victim"}))
        << "no temporary file is left";
}

// Another account of the group reads the configuration, whatever this process's umask.
TEST_F(ProfileTest, RewrittenFileIsSharedWithTheGroupWhateverTheUmask) {
    ::umask(077);
    WriteFile("[S]\r\nK=1\r\n");
    ASSERT_TRUE(WriteProfileValue(path_, L"S", L"K", L"2"));
    EXPECT_EQ(std::filesystem::status(root_.path() / "test.ini").permissions(),
              std::filesystem::perms(0660));
}
#endif

}  // namespace
