// KzCommon.dll as the plug-in and the client's other processes use it, loaded by path.
#include <gtest/gtest.h>
#include <sqlite3.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientService.h"
#include "ConfigStore.h"
#include "OwnersOnly.h"
#include "interfaces/KzCommonInterfaces.h"
#include "platform/file_privacy.h"
#include "platform/module.h"
#include "platform/text.h"
#if !defined(_WIN32)
#include "platform/posix/file_owner.h"
#endif
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace std::string_literals;

// The library's exports.
struct CommonLibrary {
    // Looks up the three exports without checking them; the KzCommonPeer fixture asserts that they
    // were found. The pointers can be called only until the destructor unloads the module.
    CommonLibrary() {
        module = platform::LoadModule(platform::Utf8ToWide(KZ_COMMON_LIBRARY_PEER));
        create = reinterpret_cast<PFN_KzCreateCommonConfig>(
            platform::GetModuleExport(module, kCreateCommonConfigExport));
        destroy = reinterpret_cast<PFN_KzDestroyCommonConfig>(
            platform::GetModuleExport(module, kDestroyCommonConfigExport));
        getMid = reinterpret_cast<PFN_KzGetMidA>(platform::GetModuleExport(module, kGetMidAExport));
    }
    ~CommonLibrary() { platform::UnloadModule(module); }

    std::string Mid() {
        char buffer[kMidBufferSize] = {};
        // A failed call gives an empty string, which no valid identifier equals.
        return getMid(buffer, sizeof buffer) == 0 ? buffer : "";
    }

    platform::ModuleHandle module = nullptr;
    PFN_KzCreateCommonConfig create = nullptr;
    PFN_KzDestroyCommonConfig destroy = nullptr;
    PFN_KzGetMidA getMid = nullptr;
};

// A child process's own object, destroyed when the child's function returns.
struct ChildConfig {
    ChildConfig() : config(library.create()) {}
    ~ChildConfig() {
        // Creation may have failed; the child functions test for null themselves and return 3.
        if (config != nullptr)
            library.destroy(config);
    }
    // Declared before config, whose initializer calls into it, and destroyed only after the
    // destructor above has given the object back.
    CommonLibrary library;
    IKzCommonConfig* config;
};

class KzCommonPeer : public ::testing::Test {
  protected:
    // A failed assertion here skips the test body, so the tests can use the exports and config_
    // unchecked. TearDown still runs, hence its null check.
    void SetUp() override {
        ASSERT_NE(library_.create, nullptr);
        ASSERT_NE(library_.destroy, nullptr);
        ASSERT_NE(library_.getMid, nullptr);
        config_ = library_.create();
        ASSERT_NE(config_, nullptr);
    }
    void TearDown() override {
        if (config_ != nullptr)
            library_.destroy(config_);
    }

    bool Set(const wchar_t* key, const std::string& bytes) {
        // The length is passed explicitly, so zero bytes inside the value survive.
        return config_->SetValue(key, bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0;
    }
    // The whole value through a size query and a copy; "<missing>" when either fails.
    std::string Get(const wchar_t* key) {
        // The first call has no buffer and only asks for the size; the second fills a buffer of
        // exactly that size. The answer is taken as a real byte count, so entries that answer a
        // size query with kMeasureAsText are not for this helper.
        std::uint32_t size = 0;
        if (!config_->GetValue(key, nullptr, 0, &size))
            return "<missing>";
        std::string buffer(size, '\0');
        std::uint32_t copied = 0;
        if (!config_->GetValue(key, buffer.data(), size, &copied))
            return "<missing>";
        return buffer.substr(0, copied);
    }

    // Comes first so that the temporary root exists before the library is loaded and goes away
    // after it is unloaded.
    kztest::TempMachineRoot root_;
    CommonLibrary library_;
    IKzCommonConfig* config_ = nullptr;
};

TEST_F(KzCommonPeer, GetValueFollowsTheSizeProtocol) {
    ASSERT_TRUE(Set(L"Key", "value"));
    char buffer[8] = {};
    // 99 is no size that a call here should report, so reading 5 afterwards proves that the size
    // was written.
    std::uint32_t size = 99;

    EXPECT_NE(config_->GetValue(L"Key", nullptr, 0, &size), 0);
    EXPECT_EQ(size, 5u);
    // The size pointer is optional, both for a query and for a copy.
    EXPECT_NE(config_->GetValue(L"Key", nullptr, 0, nullptr), 0);

    size = 99;
    EXPECT_NE(config_->GetValue(L"Key", buffer, sizeof buffer, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(buffer, 5), "value");
    // Exactly five bytes are enough for "value": no terminator is added or counted.
    EXPECT_NE(config_->GetValue(L"Key", buffer, 5, nullptr), 0);

    // Too small: nothing copied, the size it needs reported.
    std::memset(buffer, 'x', sizeof buffer);
    size = 99;
    EXPECT_EQ(config_->GetValue(L"Key", buffer, 4, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(buffer[0], 'x');

    // A null buffer is a size query only together with capacity 0; with any other capacity the
    // call fails, even for an existing key.
    EXPECT_EQ(config_->GetValue(L"Key", nullptr, 4, &size), 0);
    EXPECT_EQ(config_->GetValue(L"Missing", nullptr, 0, &size), 0);
    EXPECT_EQ(config_->GetValue(nullptr, nullptr, 0, &size), 0);
    EXPECT_EQ(config_->GetValue(L"", nullptr, 0, &size), 0);
}

TEST_F(KzCommonPeer, ValuesAreBytesUnderWideKeys) {
    // The s suffix keeps what follows the zero byte, so the value has five bytes: a, 0x00, b, 0xff
    // and 0x01.
    const std::string binary = "a\0b\xff\x01"s;
    ASSERT_TRUE(Set(L"Binary", binary));
    EXPECT_EQ(Get(L"Binary"), binary);

    // An empty value is stored and differs from an absent one, for which Get would return
    // "<missing>".
    ASSERT_TRUE(Set(L"Empty", ""));
    EXPECT_EQ(Get(L"Empty"), "");
    // Null data is accepted with length 0 but refused with any other length, as the next call
    // shows.
    EXPECT_NE(config_->SetValue(L"Empty", nullptr, 0), 0);
    EXPECT_EQ(config_->SetValue(L"Bad", nullptr, 3), 0);

    ASSERT_TRUE(Set(L"Schl\u00fcssel", "first"));
    // The same key again replaces the value instead of failing on the duplicate.
    ASSERT_TRUE(Set(L"Schl\u00fcssel", "second"));
    EXPECT_EQ(Get(L"Schl\u00fcssel"), "second");

    // Keys are data, never SQL.
    const wchar_t* hostile = L"x'); DROP TABLE config; --";
    ASSERT_TRUE(Set(hostile, "kept"));
    EXPECT_EQ(Get(hostile), "kept");
    // The earlier value is still readable, so the table has survived the key above.
    EXPECT_EQ(Get(L"Binary"), binary);
}

TEST_F(KzCommonPeer, DeleteAndHasValue) {
    ASSERT_TRUE(Set(L"Key", "v"));
    EXPECT_NE(config_->HasValue(L"Key"), 0);
    EXPECT_NE(config_->DeleteValue(L"Key"), 0);
    EXPECT_EQ(config_->HasValue(L"Key"), 0);
    // Deleting reports whether there was something to delete, so the second call returns 0.
    EXPECT_EQ(config_->DeleteValue(L"Key"), 0);
    EXPECT_EQ(Get(L"Key"), "<missing>");
}

TEST_F(KzCommonPeer, SizeReportMarkersAskTheCallerToMeasure) {
    // Written through the store directly, because SetValue has no parameter for the marker. The
    // size query still answers 5, while the copy answers kMeasureAsText and the caller measures up
    // to the first zero byte, giving "abc".
    ASSERT_TRUE(kzcommon::WriteEntry("Measured", kzcommon::Entry::kPlain, "abc\0x"s,
                                     kzcommon::SizeReport::kMeasureCopy));
    ASSERT_TRUE(kzcommon::WriteEntry("Unsized", kzcommon::Entry::kPlain, "abc",
                                     kzcommon::SizeReport::kMeasureAlways));
    std::uint32_t size = 0;
    char buffer[8] = {};
    EXPECT_NE(config_->GetValue(L"Measured", nullptr, 0, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_NE(config_->GetValue(L"Measured", buffer, sizeof buffer, &size), 0);
    EXPECT_EQ(size, kMeasureAsText);
    EXPECT_STREQ(buffer, "abc");

    // With this marker even the size query gives no number.
    EXPECT_NE(config_->GetValue(L"Unsized", nullptr, 0, &size), 0);
    EXPECT_EQ(size, kMeasureAsText);
}

TEST_F(KzCommonPeer, ValuesOutliveTheObjectInASharedDatabase) {
    ASSERT_TRUE(Set(L"Kept", "across restarts"));
    library_.destroy(config_);
    config_ = library_.create();
    ASSERT_NE(config_, nullptr);
    EXPECT_EQ(Get(L"Kept"), "across restarts");

    const std::filesystem::path database =
        std::filesystem::path(root_ / "ProgramData/Vantrel/Common/commoncfg.db").make_preferred();
    ASSERT_EQ(platform::Utf8ToWide(database.string()), kzcommon::ConfigStore::DatabasePath());
    const auto privacy = platform::DescribeFilePrivacy(kzcommon::ConfigStore::DatabasePath());
    ASSERT_TRUE(privacy);
    EXPECT_FALSE(privacy->othersMayUse) << "others have no access";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// "write KEY VALUE" or "read KEY EXPECTED" through an object of the child's own.
KZ_TEST_CHILD(access_value) {
    // Exit codes tell the failures apart: 2 for a wrong argument count, 3 for no object, 1 for a
    // failed access or a different value.
    if (argc != 3)
        return 2;
    ChildConfig child;
    if (child.config == nullptr)
        return 3;
    const std::string mode = argv[0];
    const std::wstring key = platform::Utf8ToWide(argv[1]);
    const std::string value = argv[2];
    if (mode == "write")
        return child.config->SetValue(key.c_str(), value.data(),
                                      static_cast<std::uint32_t>(value.size()))
                   ? 0
                   : 1;
    char buffer[64] = {};
    std::uint32_t size = 0;
    bool read = child.config->GetValue(key.c_str(), buffer, sizeof buffer, &size) != 0;
    // The size is used only after a successful read, as the string is built from that many bytes
    // of the buffer.
    return read && std::string(buffer, size) == value ? 0 : 1;
}

TEST_F(KzCommonPeer, AValueWrittenByOneProcessIsReadByAnother) {
    ASSERT_TRUE(Set(L"FromParent", "parent"));
    // Each direction is tested while the parent's object stays open, so neither side needs to
    // close the database for the other to see its value.
    EXPECT_EQ(kztest::RunChild("access_value", {"read", "FromParent", "parent"}), 0);
    ASSERT_EQ(kztest::RunChild("access_value", {"write", "FromChild", "child"}), 0);
    EXPECT_EQ(Get(L"FromChild"), "child");
}

// Writes and reads back its own keys from several threads, each round through a fresh read.
KZ_TEST_CHILD(hammer) {
    if (argc != 1)
        return 2;
    ChildConfig child;
    IKzCommonConfig* config = child.config;
    if (config == nullptr)
        return 3;
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The other
        // captures are references, which stay valid because the threads are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // A key such as "proc1.3" belongs to one thread of one process, so a read must
                // return exactly what that thread wrote last.
                std::string name = std::string(argv[0]) + "." + std::to_string(t);
                std::wstring key = platform::Utf8ToWide(name);
                // The round makes each value distinct, for example "proc1.3#24", so a stale read
                // is noticed.
                std::string value = name + "#" + std::to_string(round);
                char buffer[64] = {};
                std::uint32_t size = 0;
                if (!config->SetValue(key.c_str(), value.data(),
                                      static_cast<std::uint32_t>(value.size())) ||
                    !config->GetValue(key.c_str(), buffer, sizeof buffer, &size) ||
                    std::string(buffer, size) != value)
                    failures.fetch_add(1);
            }
        });
    }
    // Joined before the counter is read and before the child's object is destroyed, since the
    // threads use both.
    for (auto& thread : threads)
        thread.join();
    return failures.load() == 0 ? 0 : 1;
}

// Runs the hammer child in several processes at once; the number of them that failed.
int HammerFromProcesses(int processCount) {
    std::vector<std::thread> children;
    std::atomic<int> failedChildren{0};
    for (int p = 0; p < processCount; ++p) {
        // RunChild blocks until its process ends, so each process gets a thread of its own and
        // they overlap.
        children.emplace_back([&, p] {
            if (kztest::RunChild("hammer", {"proc" + std::to_string(p)}) != 0)
                failedChildren.fetch_add(1);
        });
    }
    for (auto& child : children)
        child.join();
    return failedChildren.load();
}

// Uses no fixture: an object in the parent would create the database first, and the six children
// would no longer compete to create it.
TEST(KzCommonPeerDatabase, ProcessesThatCreateTheDatabaseTogetherAllSucceed) {
    kztest::TempMachineRoot root;
    EXPECT_EQ(HammerFromProcesses(6), 0);
}

TEST_F(KzCommonPeer, ConcurrentProcessesAndThreadsLoseNothing) {
    constexpr int kProcesses = 4;
    EXPECT_EQ(HammerFromProcesses(kProcesses), 0);
    for (int p = 0; p < kProcesses; ++p) {
        // The bound must match kThreads in the hammer child.
        for (int t = 0; t < 4; ++t) {
            std::string name = "proc" + std::to_string(p) + "." + std::to_string(t);
            // Rounds count from 0 to 24, so "#24" is the last value that each thread wrote.
            EXPECT_EQ(Get(platform::Utf8ToWide(name).c_str()), name + "#24");
        }
    }
}

TEST_F(KzCommonPeer, DeviceIdentifierIsStableHexOfFortyCharacters) {
    std::string mid = library_.Mid();
    ASSERT_EQ(mid.size(), 40u);
    for (char c : mid)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << mid;
    EXPECT_EQ(library_.Mid(), mid);

    // Another installation (machine root) on the same machine gets another identifier.
    {
        // The new root is in effect only while this object lives; the check after the block
        // expects the first identifier again.
        kztest::TempMachineRoot other;
        EXPECT_NE(library_.Mid(), mid);
    }
    EXPECT_EQ(library_.Mid(), mid);

    // Nine bytes hold eight characters and the terminator. A short buffer is not an error: the
    // call returns 0 and cuts the identifier.
    char small[9] = {};
    EXPECT_EQ(library_.getMid(small, sizeof small), 0);
    EXPECT_EQ(std::string(small), mid.substr(0, 8));
    EXPECT_NE(library_.getMid(nullptr, kMidBufferSize), 0);
}

// The database's folder and the files that hold its contents while it is open.
struct DatabaseFiles {
    explicit DatabaseFiles(const kztest::TempMachineRoot& root)
        : folder(root / "ProgramData/Vantrel/Common"), database(folder / "commoncfg.db") {}
    // SQLite keeps the "-wal" and "-shm" files beside a database in WAL mode, and they can hold or
    // index recent writes, so they need the same protection as the main file.
    std::vector<std::filesystem::path> Files() const {
        return {database, database.string() + "-wal", database.string() + "-shm"};
    }
    // Must stay declared before database, which is built from it.
    std::filesystem::path folder;
    std::filesystem::path database;
};

// A value written through a fresh object, which stays open for the caller to look at the files.
struct OpenWithTicket {
    OpenWithTicket() : config(library.create()) {
        const std::string ticket = "ticket-of-the-user";
        written =
            config != nullptr && config->SetValue(L"UserAuth", ticket.data(),
                                                  static_cast<std::uint32_t>(ticket.size())) != 0;
    }
    ~OpenWithTicket() {
        if (config != nullptr)
            library.destroy(config);
    }
    CommonLibrary library;
    IKzCommonConfig* config;
    bool written = false;
};

// The ticket is in these files: whatever the umask, and also when an earlier version left them
// open to the group, only their owner may read them.
TEST(KzCommonPeerSecrets, DatabaseFolderAndFilesAreTheOwnersOnly) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        void (*plant)(const DatabaseFiles&);
    };
    const Case cases[] = {
        {"made new", [](const DatabaseFiles&) {}},
        // On Windows the folder and the file take the DACL that the root hands down, which lets
        // others in.
        {"left open to the group",
         [](const DatabaseFiles& files) {
             fs::create_directories(files.folder);
             fs::permissions(files.folder, fs::perms(0770));
             std::ofstream(files.database).flush();
             fs::permissions(files.database, fs::perms(0660));
         }},
    };
#if !defined(_WIN32)
    ::umask(0);
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kztest::TempMachineRoot root;
        const DatabaseFiles files(root);
        c.plant(files);
        OpenWithTicket open;
        ASSERT_TRUE(open.written);
        kztest::ExpectOwnersOnly(files.folder, 0700);
        for (const fs::path& file : files.Files()) {
            ASSERT_TRUE(fs::exists(file)) << file;
            kztest::ExpectOwnersOnly(file, 0600);
        }
    }
}

#if !defined(_WIN32)
// MinGW's C++ library makes no links, and a child takes another account by seteuid: POSIX only.

// A link where the folder or the database should be would take the ticket elsewhere.
TEST(KzCommonPeerSecrets, LinkAtTheFolderOrTheDatabaseIsRefused) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        void (*plant)(const DatabaseFiles&, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"folder",
         [](const DatabaseFiles& files, const fs::path& elsewhere) {
             fs::create_directories(files.folder.parent_path());
             fs::create_directory_symlink(elsewhere, files.folder);
         }},
        {"database",
         [](const DatabaseFiles& files, const fs::path& elsewhere) {
             fs::create_directories(files.folder);
             fs::create_symlink(elsewhere / "commoncfg.db", files.database);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kztest::TempMachineRoot root;
        const DatabaseFiles files(root);
        const fs::path elsewhere = root / "elsewhere";
        fs::create_directories(elsewhere);
        fs::permissions(elsewhere, fs::perms(0770));
        c.plant(files, elsewhere);
        OpenWithTicket open;
        EXPECT_FALSE(open.written);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was written through the link";
        EXPECT_EQ(fs::symlink_status(elsewhere).permissions(), fs::perms(0770));
    }
}

// Tries to open each path for reading as another account in the group of the first one: 0 when
// every one is refused, 1 when one could be opened.
KZ_TEST_CHILD(read_as_another_account) {
    constexpr uid_t kForeignUser = 65534;
    struct stat info {};
    // The group is taken from the first path, so the caller has to put a path of the wanted group
    // there.
    if (argc < 1 || ::stat(argv[0], &info) != 0)
        return 10;
    const gid_t group = info.st_gid;
    // The user is changed last, because without root's rights the group changes would be refused.
    // Only the effective user changes, which allows the return to root further down.
    if (::setgroups(1, &group) != 0 || ::setegid(group) != 0 || ::seteuid(kForeignUser) != 0)
        return 11;
    int readable = 0;
    for (int i = 0; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY);
        if (fd >= 0) {
            ::close(fd);
            ++readable;
        }
    }
    // Privileged again, so that the exit-time checks of the sanitizers can read this process.
    if (::seteuid(0) != 0)
        return 12;
    return readable == 0 ? 0 : 1;
}

TEST(KzCommonPeerSecrets, AnotherAccountOfTheGroupCannotReadTheDatabase) {
    if (platform::CurrentUserId() != platform::kSuperUserId)
        GTEST_SKIP() << "needs root to run a child as another account";
    kztest::TempMachineRoot root;
    // The group may enter the machine root, as on an installed machine.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0750));
    const DatabaseFiles files(root);
    OpenWithTicket open;
    ASSERT_TRUE(open.written);
    std::vector<std::string> paths = {files.folder.string()};
    for (const std::filesystem::path& file : files.Files())
        paths.push_back(file.string());
    EXPECT_EQ(kztest::RunChild("read_as_another_account", paths), 0);
}
#endif

// The client service's tool with the arguments separated by spaces: its exit code, and what it
// printed.
kztest::FinishedRun RunTool(const std::string& arguments) {
    std::vector<std::string> words;
    std::istringstream split(arguments);
    for (std::string word; split >> word;)
        words.push_back(word);
    return kztest::RunProgram(KZ_COMMONCFG_TOOL, words);
}

TEST_F(KzCommonPeer, ServiceToolWritesEveryEntryOfAKey) {
    EXPECT_EQ(RunTool("set UserAuth local").exitCode, 0);
    EXPECT_EQ(RunTool("set-server UserAuth delivered").exitCode, 0);
    EXPECT_EQ(RunTool("set-modify UserAuth 1").exitCode, 0);
    EXPECT_EQ(Get(L"UserAuth"), "local");
    EXPECT_EQ(Get(L"UserAuth_Server__"), "delivered");
    EXPECT_EQ(Get(L"UserAuth_Modify__"), "\x01\0\0\0"s);
    EXPECT_EQ(RunTool("get UserAuth server").output, "delivered\n");

    EXPECT_EQ(RunTool("delete UserAuth server").exitCode, 0);
    EXPECT_EQ(Get(L"UserAuth_Server__"), "<missing>");
    EXPECT_EQ(RunTool("delete UserAuth server").exitCode, 1);
    EXPECT_EQ(RunTool("get NoSuchKey").exitCode, 1);

    for (const char* misuse : {"", "set UserAuth", "set-modify UserAuth yes", "get UserAuth other",
                               "login", "unknown", "logout --ticket-file t"})
        EXPECT_EQ(RunTool(misuse).exitCode, 2) << misuse;
}

// Any account sees a process's command line; the ticket must never be on it.
TEST_F(KzCommonPeer, ServiceToolTakesTheTicketFromInputOrAFileAndNeverFromTheCommandLine) {
    const kztest::FinishedRun onLine = kztest::RunProgram(KZ_COMMONCFG_TOOL, {"login", "t-1", "u"});
    EXPECT_EQ(onLine.exitCode, 2);
    EXPECT_NE(onLine.errors.find("kzcommoncfg: login: "), std::string::npos) << onLine.errors;
    EXPECT_EQ(Get(L"UserAuth"), "<missing>") << "a ticket on the command line is not taken";

    EXPECT_EQ(kztest::RunProgram(KZ_COMMONCFG_TOOL, {"login", "uid-7"}, {}, "t-input\n").exitCode,
              0);
    EXPECT_EQ(Get(L"UserAuth"), "t-input");
    EXPECT_EQ(Get(L"UserUid"), "uid-7");

    const std::filesystem::path file = root_ / "ticket";
    std::ofstream(file) << "t-file\n";
#if !defined(_WIN32)
    // MinGW's C++ library makes no links.
    const std::filesystem::path link = root_ / "ticket-link";
    std::filesystem::create_symlink(file, link);
#endif
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string ticket;
    };
    const Case cases[] = {
        {{"--ticket-file", file.string(), "login", "uid-8"}, "", 0, "t-file"},
#if !defined(_WIN32)
        {{"login", "--ticket-file=" + link.string(), "uid-9"}, "", 1, "t-file"},
#endif
        {{"login", "uid-9"}, "\n", 1, "t-file"},
        {{"login", "--ticket-file", (root_ / "none").string(), "uid-9"}, "", 1, "t-file"},
    };
    for (const Case& c : cases) {
        const kztest::FinishedRun run = kztest::RunProgram(KZ_COMMONCFG_TOOL, c.args, {}, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.back() << ": " << run.errors;
        EXPECT_EQ(Get(L"UserAuth"), c.ticket) << c.args.back();
    }
}

}  // namespace
