// The files behind named objects in a shared place that other processes and accounts reach:
// planted links and strange files, exact modes, objects that outlive their first account, and a
// creator frozen in the middle of its creation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/named_object.h"
#include "platform/posix/mapped_views.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "support/Accounts.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;
using platform::CreateNamedEvent;
using platform::CreateNamedMapping;
using platform::EventReset;

// Objects made with this get files of mode 0660, which the group can use; a null security gives
// 0600.
const platform::ObjectSecurity kShared{platform::kSharedObjectSecurity};
constexpr const char* kVictimText = "victim";
// Differs from both modes that object files get, so a change of mode made through a link would
// show.
constexpr mode_t kVictimMode = 0644;

// Uses lstat, so a symbolic link is reported as itself and not as its target. A missing file gives
// 0, which matches none of the expected modes.
mode_t ModeOf(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// A file that cannot be opened reads as empty, so a victim that was removed fails the comparison
// as well.
std::string ContentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ObjectFilesTest : public testing::Test {
  protected:
    fs::path Run() const { return root_.path() / "run"; }
    fs::path PathOf(const std::wstring& name, const char* suffix) const {
        return Run() / (platform::NamedObjectFileName(name) + suffix);
    }
    fs::path PlantVictim() {
        const fs::path victim = root_.path() / "victim.txt";
        // The temporary stream is closed at the end of this statement, so the text is written
        // before the mode is set. The chmod makes the mode independent of the umask.
        std::ofstream(victim) << kVictimText;
        ::chmod(victim.c_str(), kVictimMode);
        return victim;
    }
    void ExpectVictimUntouched(const fs::path& victim) {
        const std::string content = ContentOf(victim);
        // Compares by hand so that a failure prints only the size, not the contents of a whole
        // mapping written over the victim.
        EXPECT_TRUE(content == kVictimText) << content.size() << " bytes now";
        EXPECT_EQ(ModeOf(victim) & 07777, kVictimMode);
    }

    // A fresh root for each test, so no object file is left over from another one.
    kztest::TempMachineRoot root_;
};

// ---- what is planted at an object's path ----

enum class Plant { kSymbolicLink, kHardLink, kPipe };

struct PlantCase {
    const char* name;
    bool event;
    bool held;  // the object exists, and its file is swapped for the plant
    Plant plant;
};

// Found by the test framework through the argument's type. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const PlantCase& plant, std::ostream* out) {
    *out << plant.name;
}

// Runs the same steps on a mapping or an event, as the parameter says. Create keeps its result in
// a member, so that the object stays held until the member is assigned again or moved from.
class PlantedFileTest : public ObjectFilesTest, public testing::WithParamInterface<PlantCase> {
  protected:
    std::unique_ptr<platform::NamedMapping> mapping_;
    std::unique_ptr<platform::NamedEvent> event_;

    bool Create() {
        if (GetParam().event) {
            event_ = CreateNamedEvent(L"Planted", EventReset::kAuto, false, &kShared);
            return event_ != nullptr;
        }
        mapping_ = CreateNamedMapping(L"Planted", 4096, &kShared);
        return mapping_ != nullptr;
    }
    // Tells only whether the open works: the handle is released again before this returns.
    bool OpenExisting() {
        return GetParam().event ? platform::OpenNamedEvent(L"Planted") != nullptr
                                : platform::OpenNamedMapping(L"Planted") != nullptr;
    }
    fs::path ObjectPath() const {
        return PathOf(L"Planted", GetParam().event ? ".event" : ".mapping");
    }
};

TEST_P(PlantedFileTest, IsNeverFollowedWrittenOrRemoded) {
    const fs::path victim = PlantVictim();
    fs::create_directories(Run());
    std::unique_ptr<platform::NamedMapping> holder_mapping;
    std::unique_ptr<platform::NamedEvent> holder_event;
    if (GetParam().held) {
        ASSERT_TRUE(Create());
        // Create assigns null to its member when it is refused, which would release the object.
        // Moving the holder out keeps the object held through both attempts below.
        holder_mapping = std::move(mapping_);
        holder_event = std::move(event_);
    }
    // Does nothing if there is no file yet. For a held object it removes only the name, while the
    // holder keeps the file it has open.
    fs::remove(ObjectPath());
    switch (GetParam().plant) {
        case Plant::kSymbolicLink:
            fs::create_symlink(victim, ObjectPath());
            break;
        case Plant::kHardLink:
            // A hard link is a regular file to lstat, so a check of the file type alone cannot
            // tell it from an object's own file.
            fs::create_hard_link(victim, ObjectPath());
            break;
        // An ordinary open of a pipe can block until someone opens its other end, so this case
        // also shows that the calls return.
        case Plant::kPipe:
            ASSERT_EQ(::mkfifo(ObjectPath().c_str(), 0666), 0);
            break;
    }

    if (GetParam().held) {
        // The holder still has the original file. Joining or replacing what now bears the name
        // would split one object into two.
        EXPECT_FALSE(Create()) << "a held object whose file was swapped is refused";
        EXPECT_FALSE(OpenExisting());
    } else {
        ASSERT_TRUE(Create()) << "nobody holds it: the plant gives way to a new file";
        EXPECT_TRUE(S_ISREG(ModeOf(ObjectPath())));
        EXPECT_EQ(ModeOf(ObjectPath()) & 07777, 0660u);
    }
    ExpectVictimUntouched(victim);
}

// The function at the end names each test after its case, so the names must be unique and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedFileTest,
    testing::Values(PlantCase{"MappingFreshLink", false, false, Plant::kSymbolicLink},
                    PlantCase{"MappingFreshHardLink", false, false, Plant::kHardLink},
                    PlantCase{"MappingFreshPipe", false, false, Plant::kPipe},
                    PlantCase{"MappingHeldLink", false, true, Plant::kSymbolicLink},
                    PlantCase{"MappingHeldHardLink", false, true, Plant::kHardLink},
                    PlantCase{"MappingHeldPipe", false, true, Plant::kPipe},
                    PlantCase{"EventFreshLink", true, false, Plant::kSymbolicLink},
                    PlantCase{"EventHeldLink", true, true, Plant::kSymbolicLink},
                    PlantCase{"EventHeldHardLink", true, true, Plant::kHardLink}),
    [](const testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

TEST_F(ObjectFilesTest, ALinkPlantedAsTheLockFileIsRefused) {
    const fs::path victim = PlantVictim();
    fs::create_directories(Run());
    // One lock file serves mappings and events, so a link in its place makes both kinds of
    // creation fail. Unlike a plant at the path of an object that nobody holds, it is not
    // replaced.
    fs::create_symlink(victim, Run() / "objects.lock");
    EXPECT_EQ(CreateNamedMapping(L"X", 4096, &kShared), nullptr);
    EXPECT_EQ(CreateNamedEvent(L"Y", EventReset::kAuto, false, &kShared), nullptr);
    ExpectVictimUntouched(victim);
}

// ---- modes ----

TEST_F(ObjectFilesTest, ModesAreExactlyThePromisedOnesWhateverTheUmask) {
    // This mask takes away every group bit: a file simply created with 0660 would end up as 0600.
    // It is put back before the assertions, so a failure cannot leave it in force for later tests.
    const mode_t previous = ::umask(077);
    auto shared_mapping = CreateNamedMapping(L"SharedMapping", 4096, &kShared);
    auto shared_event = CreateNamedEvent(L"SharedEvent", EventReset::kManual, false, &kShared);
    auto own_mapping = CreateNamedMapping(L"OwnMapping", 4096, nullptr);
    auto own_event = CreateNamedEvent(L"OwnEvent", EventReset::kAuto, false, nullptr);
    ::umask(previous);
    ASSERT_TRUE(shared_mapping && shared_event && own_mapping && own_event);

    EXPECT_EQ(ModeOf(Run()) & 07777, 0770u);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(Run())) {
        const std::string name = entry.path().filename().string();
        // The files of the two private objects start with the object's name, "Own". Everything
        // else in the directory must have the shared mode.
        const mode_t expected = name.rfind("Own", 0) == 0 ? 0600 : 0660;
        EXPECT_EQ(ModeOf(entry.path()) & 07777, expected) << name;
        ++files;
    }
    // At least one file for each object; a lock file may add to them. Without this check an empty
    // directory would pass.
    EXPECT_GE(files, 4);
}

// ---- other accounts ----

// argv: account, name, "mapping" or "event", "shared" or "own". Exit code: 10 made it, 11
// joined it, 1 failed, 3 could not become the account.
KZ_TEST_CHILD(account_creates) {
    // Done in a child because the change of account concerns the whole process, and the test
    // itself must keep its own.
    if (!kztest::BecomeAccount(static_cast<uid_t>(std::stoul(argv[0])), 022))
        return 3;
    const std::wstring name = platform::Utf8ToWide(argv[1]);
    const platform::ObjectSecurity* security =
        std::string(argv[3]) == "shared" ? &kShared : nullptr;
    bool existed = false;
    if (std::string(argv[2]) == "mapping") {
        auto mapping = CreateNamedMapping(name, 4096, security);
        // Creating counts only if the object can be used as well, so a mapping must also give a
        // view, and an event below must accept a set.
        if (!mapping || !mapping->MapView())
            return 1;
        existed = mapping->AlreadyExisted();
    } else {
        auto event = CreateNamedEvent(name, EventReset::kAuto, false, security);
        if (!event || !event->Set())
            return 1;
        existed = event->AlreadyExisted();
    }
    return existed ? 11 : 10;
}

struct AccountCase {
    const char* name;
    const char* kind;
    const char* security;
};

void PrintTo(const AccountCase& account, std::ostream* out) {
    *out << account.name;
}

// Runs each case with the files' owner changing between creations. The creating is left to the
// child account_creates, whose exit code tells whether it made the object or joined one.
class AccountTest : public ObjectFilesTest, public testing::WithParamInterface<AccountCase> {
  protected:
    void SetUp() override {
        std::string reason;
        if (!kztest::CanSwitchAccounts(reason))
            GTEST_SKIP() << reason;
        // Must come before any child starts, since the children work in this directory under other
        // accounts.
        ASSERT_TRUE(kztest::ShareWithGroup(root_.path()));
    }
    int CreateAs(uid_t account) {
        return kztest::RunChild("account_creates", {std::to_string(account), "Object",
                                                    GetParam().kind, GetParam().security});
    }
};

// Each child has ended before the next one starts, so nobody holds the object any more while its
// file may remain with another owner. Exit code 10 every time means that no child joined what was
// left behind, even when the first account follows the second.
TEST_P(AccountTest, AnObjectNobodyHoldsAnyMoreIsCreatedAfreshByAnotherAccount) {
    ASSERT_EQ(CreateAs(kztest::kFirstAccount), 10);
    EXPECT_EQ(CreateAs(kztest::kSecondAccount), 10)
        << "the first account's object is gone with it, whatever its file's owner";
    EXPECT_EQ(CreateAs(kztest::kFirstAccount), 10);
}

INSTANTIATE_TEST_SUITE_P(Objects, AccountTest,
                         testing::Values(AccountCase{"OwnMapping", "mapping", "own"},
                                         AccountCase{"OwnEvent", "event", "own"},
                                         AccountCase{"SharedMapping", "mapping", "shared"},
                                         AccountCase{"SharedEvent", "event", "shared"}),
                         [](const testing::TestParamInfo<AccountCase>& info) {
                             return info.param.name;
                         });

// argv: account, ready file. Creates the shared event "Bell", says so in the ready file and
// waits for it: 0 signalled, 2 not within a minute, 1 failed, 3 could not become the account.
KZ_TEST_CHILD(account_waits_for_bell) {
    if (!kztest::BecomeAccount(static_cast<uid_t>(std::stoul(argv[0])), 022))
        return 3;
    auto bell = CreateNamedEvent(L"Bell", EventReset::kAuto, false, &kShared);
    if (!bell)
        return 1;
    // Written only after the event exists, so whoever has seen this line can open the event at
    // once.
    std::ofstream(argv[1]) << "ready\n";
    return platform::WaitForEvent(*bell, 60000) == 0 ? 0 : 2;
}

// argv: account. Opens "Bell" and sets it: 0 done, 1 failed, 3 could not become the account.
KZ_TEST_CHILD(account_rings_bell) {
    if (!kztest::BecomeAccount(static_cast<uid_t>(std::stoul(argv[0])), 022))
        return 3;
    auto bell = platform::OpenNamedEvent(L"Bell");
    // Opens and never creates, so it succeeds only if the waiting account's event can be reached
    // from this account.
    return bell && bell->Set() ? 0 : 1;
}

TEST_F(ObjectFilesTest, AnotherAccountOfTheGroupSignalsAnEvent) {
    std::string reason;
    if (!kztest::CanSwitchAccounts(reason))
        GTEST_SKIP() << reason;
    ASSERT_TRUE(kztest::ShareWithGroup(root_.path()));
    const fs::path ready = root_.path() / "ready";
    // Runs beside the test, unlike RunChild, because it has to be waiting while the second child
    // sets the event.
    auto waiter = kztest::ChildProcess::OfSelf(
        "account_waits_for_bell", {std::to_string(kztest::kFirstAccount), ready.string()});
    // Without this wait the second child could look for the event before it exists.
    ASSERT_TRUE(kztest::WaitForLine(
        ready, [](const std::string& line) { return line == "ready"; }, std::chrono::seconds(30)));
    EXPECT_EQ(kztest::RunChild("account_rings_bell", {std::to_string(kztest::kSecondAccount)}), 0);
    EXPECT_EQ(waiter.Wait(), 0);
}

// ---- a file cut short under its views ----

// argv: a file. Cuts it short, as any account that may write it can.
KZ_TEST_CHILD(cut_file_short) {
    return ::truncate(argv[0], 0) == 0 ? 0 : 1;
}

// Touching a mapped page that lies beyond the end of its file raises SIGBUS, which by default ends
// the process. The test expects the access to complete on substitute pages and the view to report
// that it vanished.
TEST_F(ObjectFilesTest, AMappingCutShortElsewhereVanishesInsteadOfKillingItsHolder) {
    constexpr std::size_t kSize = 3 * 4096;
    auto mapping = CreateNamedMapping(L"Cut", kSize, &kShared);
    auto view = mapping->MapView();
    ASSERT_NE(view, nullptr);
    // Volatile, so that every access below really reaches the memory; the compiler could otherwise
    // drop them.
    volatile std::uint8_t* bytes = view->data();
    // Offset 5000 is on the second page. The value also serves as a mark that must not turn up in
    // the new object later.
    bytes[5000] = 7;
    EXPECT_FALSE(view->Vanished());

    ASSERT_EQ(kztest::RunChild("cut_file_short", {PathOf(L"Cut", ".mapping").string()}), 0);
    // Offset 8193 is on the third page, which the file no longer covers.
    EXPECT_EQ(bytes[2 * 4096 + 1], 0) << "the access completes on zero pages";
    bytes[100] = 1;
    EXPECT_TRUE(view->Vanished());

    // Releases the mapping but not its view, so a fresh object below shows that a vanished view
    // does not count as a holder.
    mapping.reset();
    auto fresh = CreateNamedMapping(L"Cut", kSize, &kShared);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->AlreadyExisted()) << "the vanished view no longer holds the object";
    auto fresh_view = fresh->MapView();
    EXPECT_EQ(fresh_view->data()[5000], 0);
    EXPECT_FALSE(fresh_view->Vanished());
    // The 1 written at this offset after the cut went to the old view alone.
    EXPECT_EQ(fresh_view->data()[100], 0) << "the old view's pages are its own";
}

// Device and inode together name one file, whatever descriptor or path leads to it.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const FileIdentity& file) {
        return out << "device " << file.device << " inode " << file.inode;
    }
};

// Asks the descriptor itself, so a number that was closed gives nothing and one that was reused
// gives the other file.
std::optional<FileIdentity> IdentityOf(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

// The lock words of a view find its file's descriptors in the registry; a thread that looked them
// up a moment before another thread noticed the vanish still uses them, so they must go on
// naming the view's file, not a file opened since under a reused number.
TEST_F(ObjectFilesTest, AVanishedViewKeepsTheDescriptorsThatItsLockWordsUse) {
    constexpr std::size_t kSize = 4096;
    auto mapping = CreateNamedMapping(L"CutWords", kSize, &kShared);
    auto view = mapping->MapView();
    ASSERT_NE(view, nullptr);
    // A copy taken before the cut, which stands for the thread that looked the descriptors up
    // early.
    const std::optional<platform::posix::ViewAddress> at = platform::posix::FindView(view->data());
    ASSERT_TRUE(at);
    ASSERT_GE(at->markFd, 0);
    const std::optional<FileIdentity> file = IdentityOf(at->fd);
    ASSERT_TRUE(file);
    ASSERT_EQ(IdentityOf(at->markFd), file);

    ASSERT_EQ(kztest::RunChild("cut_file_short", {PathOf(L"CutWords", ".mapping").string()}), 0);
    volatile std::uint8_t* bytes = view->data();
    // The access that makes the view vanish.
    bytes[0] = 1;
    ASSERT_TRUE(view->Vanished());
    // A newly opened file gets the lowest free descriptor number. Had the vanish closed either of
    // the view's descriptors, one of these files would very likely have its number now, and the
    // identities below would differ. The vector keeps them all open until then.
    std::vector<platform::File> opened_since;
    for (int i = 0; i < 3; ++i) {
        opened_since.push_back(platform::File::Open(L"/dev/null", platform::FileAccess::kRead,
                                                    platform::kShareRead,
                                                    platform::FileDisposition::kOpenExisting));
    }
    EXPECT_EQ(IdentityOf(at->fd), file);
    EXPECT_EQ(IdentityOf(at->markFd), file);
}

TEST_F(ObjectFilesTest, AnEventCutShortElsewhereFailsItsCalls) {
    auto event = CreateNamedEvent(L"CutEvent", EventReset::kAuto, false, &kShared);
    // The event is left signalled, so the wait below would succeed if it still trusted its earlier
    // state.
    ASSERT_TRUE(event->Set());
    ASSERT_EQ(kztest::RunChild("cut_file_short", {PathOf(L"CutEvent", ".event").string()}), 0);
    EXPECT_FALSE(event->Set());
    // With a timeout of zero an intact but unsignalled event would time out; a lost one must
    // report failure instead.
    EXPECT_EQ(platform::WaitForEvent(*event, 0), platform::kWaitFailed);
    EXPECT_EQ(platform::GetLastErrorContext().call, "access");
}

// ---- a creator that freezes ----

KZ_TEST_CHILD(freeze_while_creating) {
    // The callback runs while the object is being created, so the process stops with its creation
    // half done and keeps what it holds.
    auto mapping = CreateNamedMapping(L"Frozen", 4096, &kShared,
                                      [](std::uint8_t*, std::size_t) { ::raise(SIGSTOP); });
    return mapping ? 0 : 1;
}

TEST_F(ObjectFilesTest, ACreatorFrozenInItsCreationDelaysOthersOnlyAMoment) {
    auto creator = kztest::ChildProcess::OfSelf("freeze_while_creating");
    // Goes on only once the child has really stopped, or the attempts below could run before it is
    // in the middle of its creation.
    ASSERT_TRUE(creator.WaitUntilStopped());

    // Runs on another thread so that this one can set a limit on the wait. Each last error is read
    // right after its own call, on the same thread, before the next call can change it.
    auto attempts = std::async(std::launch::async, [] {
        auto created = CreateNamedMapping(L"Frozen", 4096, &kShared);
        const platform::ErrorCode create_error = platform::GetLastError();
        auto opened = platform::OpenNamedMapping(L"Frozen");
        const platform::ErrorCode open_error = platform::GetLastError();
        return created == nullptr && create_error == platform::kErrorTimeout && opened == nullptr &&
               open_error == platform::kErrorTimeout;
    });
    if (attempts.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The future's destructor waits for its thread to end. Killing the creator first lets
        // attempts that wait for it go on; otherwise the failing test would hang here itself.
        creator.Signal(SIGKILL);
        FAIL() << "a create and an open wait for the frozen creator without end";
    }
    EXPECT_TRUE(attempts.get()) << "both fail with a timeout";

    creator.Signal(SIGKILL);
    // A kill also reaches a stopped process. Waiting for its end makes sure that the system has
    // released what it held before the next creation.
    creator.Wait();
    auto fresh = CreateNamedMapping(L"Frozen", 4096, &kShared);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->AlreadyExisted()) << "the killed creator's object died with it";
}

}  // namespace
