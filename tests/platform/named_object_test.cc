#include "platform/named_object.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/test_hooks.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

using platform::CreateNamedEvent;
using platform::CreateNamedMapping;
using platform::EventReset;
using platform::NamedEvent;
using platform::OpenNamedEvent;
using platform::OpenNamedMapping;

// Creating with this gives the backing file mode 0660, while a null security pointer gives 0600;
// the file mode test below checks both.
const platform::ObjectSecurity kShared{platform::kSharedObjectSecurity};

class NamedObjectTest : public testing::Test {
  protected:
    // Built anew for each test. Handles local to a test body are destroyed before this member, so
    // objects are released while their root still exists.
    kztest::TempMachineRoot root_;
};

TEST_F(NamedObjectTest, MappingCreateOrOpenReportsWhetherItExisted) {
    EXPECT_EQ(OpenNamedMapping(L"Global\\Block"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

    auto first = CreateNamedMapping(L"Global\\Block", 4096, &kShared);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->AlreadyExisted());
    // The failed open above left kErrorFileNotFound behind, so this shows that a successful
    // creation resets the last error.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);

    auto second = CreateNamedMapping(L"Global\\Block", 4096, &kShared);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->AlreadyExisted());
    // The call succeeded even though the last error is not kErrorSuccess: that code is how a
    // caller learns it joined an existing object.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);

    auto opened = OpenNamedMapping(L"Global\\Block");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->AlreadyExisted());
}

TEST_F(NamedObjectTest, ViewsOfOneMappingShareBytes) {
    auto creator = CreateNamedMapping(L"Shared", 8192, &kShared);
    ASSERT_NE(creator, nullptr);
    auto view = creator->MapView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->size(), 8192u);
    std::memcpy(view->data() + 100, "hello", 5);

    // The temporary handle is gone at the end of this statement; the view must stay usable without
    // it.
    auto other = OpenNamedMapping(L"Shared")->MapView();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(std::memcmp(other->data() + 100, "hello", 5), 0);
}

TEST_F(NamedObjectTest, MappingLivesWhileAViewOrHandleIsHeldAndComesBackZeroFilled) {
    auto mapping = CreateNamedMapping(L"Life", 4096, &kShared);
    auto view = mapping->MapView();
    view->data()[0] = 0x5A;
    mapping.reset();  // the view alone keeps the object
    // If the view did not hold the object, this would create a new zeroed mapping and the 0x5A
    // written above would be lost.
    auto again = CreateNamedMapping(L"Life", 4096, &kShared);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->AlreadyExisted());
    EXPECT_EQ(again->MapView()->data()[0], 0x5A);

    // Both holders have to go: either the second handle or the first view would keep the name
    // alive.
    again.reset();
    view.reset();
    EXPECT_EQ(OpenNamedMapping(L"Life"), nullptr) << "no holder left: the object is gone";
    auto fresh = CreateNamedMapping(L"Life", 4096, &kShared);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->AlreadyExisted());
    // A zero here proves that the old contents went with the last holder, since 0x5A was in this
    // byte before.
    EXPECT_EQ(fresh->MapView()->data()[0], 0);
}

TEST_F(NamedObjectTest, NamesThatDifferInCaseAloneAreOtherObjects) {
    auto upper = CreateNamedMapping(L"Global\\Case", 4096, &kShared);
    auto event = CreateNamedEvent(L"Global\\CaseEvent", EventReset::kAuto, false, &kShared);
    ASSERT_TRUE(upper && event);
    EXPECT_EQ(OpenNamedMapping(L"Global\\case"), nullptr);
    EXPECT_EQ(OpenNamedEvent(L"Global\\caseevent"), nullptr);
    auto lower = CreateNamedMapping(L"Global\\case", 4096, &kShared);
    ASSERT_NE(lower, nullptr);
    EXPECT_FALSE(lower->AlreadyExisted());
}

TEST_F(NamedObjectTest, EachMachineRootHasObjectsOfItsOwn) {
    auto here = CreateNamedMapping(L"Global\\Rooted", 4096, &kShared);
    auto here_event = CreateNamedEvent(L"Rooted", EventReset::kManual, true, &kShared);
    ASSERT_TRUE(here && here_event);
    {
        kztest::TempMachineRoot other;
        EXPECT_EQ(OpenNamedMapping(L"Global\\Rooted"), nullptr);
        EXPECT_EQ(OpenNamedEvent(L"Rooted"), nullptr);
        auto there = CreateNamedMapping(L"Global\\Rooted", 4096, &kShared);
        ASSERT_NE(there, nullptr);
        EXPECT_FALSE(there->AlreadyExisted());
    }
    EXPECT_NE(OpenNamedMapping(L"Global\\Rooted"), nullptr) << "back under the first root";
    EXPECT_NE(OpenNamedEvent(L"Rooted"), nullptr);
}

KZ_TEST_CHILD(hold_mapping_and_report) {
    // argv[0]: "create" or "open"; prints nothing, reports through the exit code:
    // 10 created, 11 opened, 12 missing.
    std::wstring name = L"Global\\Cross";
    if (std::strcmp(argv[0], "open") == 0) {
        auto mapping = OpenNamedMapping(name);
        if (!mapping)
            return 12;
        // Exit code 13 means the mapping was opened but byte 7 does not hold the parent's 0x42,
        // which separates a missing object from one whose bytes are not shared.
        return mapping->MapView()->data()[7] == 0x42 ? 11 : 13;
    }
    auto mapping = CreateNamedMapping(name, 4096, &kShared);
    if (!mapping)
        return 1;
    return mapping->AlreadyExisted() ? 11 : 10;
}

TEST_F(NamedObjectTest, AnotherProcessOpensWhatThisOneHolds) {
    EXPECT_EQ(kztest::RunChild("hold_mapping_and_report", {"create"}), 10)
        << "the child's object died with it";
    auto mapping = CreateNamedMapping(L"Global\\Cross", 4096, &kShared);
    mapping->MapView()->data()[7] = 0x42;
    EXPECT_EQ(kztest::RunChild("hold_mapping_and_report", {"create"}), 11);
    EXPECT_EQ(kztest::RunChild("hold_mapping_and_report", {"open"}), 11);
    mapping.reset();
    EXPECT_EQ(kztest::RunChild("hold_mapping_and_report", {"open"}), 12);
}

#if !defined(_WIN32)  // named objects are files only on POSIX
TEST_F(NamedObjectTest, NamesBecomeSafeFileNamesWithOwnerAndGroupModes) {
    EXPECT_EQ(platform::NamedObjectFileName(L"Global\\X"), "Global%5CX");
    EXPECT_EQ(platform::NamedObjectFileName(L"../a/b"), "%2E.%2Fa%2Fb");
    std::wstring long_name(300, L'n');
    std::string file = platform::NamedObjectFileName(long_name);
    EXPECT_LE(file.size(), 200u);
    EXPECT_NE(file, platform::NamedObjectFileName(long_name + L"x"));

    auto shared = CreateNamedMapping(L"Global\\X", 4096, &kShared);
    auto own = CreateNamedMapping(L"Private", 4096, nullptr);
    auto run = std::filesystem::path(root_.path()) / "run";
    struct stat info;
    ASSERT_EQ(::stat((run / "Global%5CX.mapping").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat((run / "Private.mapping").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NamedObjectTest, CreationFailsWhenTheRunFolderCannotBeMade) {
    std::filesystem::create_directories(root_.path());
    std::FILE* blocker = std::fopen((root_.path() / "run").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    EXPECT_EQ(CreateNamedMapping(L"X", 4096, &kShared), nullptr);
    EXPECT_EQ(CreateNamedEvent(L"X", EventReset::kAuto, false, &kShared), nullptr);
}
#endif

struct ResetCase {
    EventReset reset;
    // False for auto reset, where the first successful wait uses up the signal; true for manual
    // reset, where it stays until Reset.
    bool second_wait_succeeds;
};

class EventResetTest : public NamedObjectTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(EventResetTest, SetReleasesWaitsByResetMode) {
    auto event = CreateNamedEvent(L"Evt", GetParam().reset, false, &kShared);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(platform::WaitForEvent(*event, 0), platform::kWaitTimeout);
    event->Set();
    event->Set();  // setting a signalled event changes nothing
    EXPECT_EQ(platform::WaitForEvent(*event, 0), 0u);
    // Signals are not counted. After two Sets an auto-reset event still satisfies one wait and
    // this second one times out, while a manual-reset event satisfies both.
    EXPECT_EQ(platform::WaitForEvent(*event, 0),
              GetParam().second_wait_succeeds ? 0u : platform::kWaitTimeout);
    // Clears the manual event, which is still signalled here; the auto event is already clear, and
    // resetting it again must do no harm.
    event->Reset();
    EXPECT_EQ(platform::WaitForEvent(*event, 20), platform::kWaitTimeout);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventResetTest,
                         testing::Values(ResetCase{EventReset::kAuto, false},
                                         ResetCase{EventReset::kManual, true}),
                         [](const testing::TestParamInfo<ResetCase>& info) {
                             return info.param.reset == EventReset::kAuto ? "Auto" : "Manual";
                         });

TEST_F(NamedObjectTest, EventOpenedByNameKeepsItsModeAndState) {
    auto created = CreateNamedEvent(L"Global\\Manual", EventReset::kManual, true, &kShared);
    ASSERT_NE(created, nullptr);
    EXPECT_FALSE(created->AlreadyExisted());
    auto opened = OpenNamedEvent(L"Global\\Manual");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->AlreadyExisted());
    // Asks for auto reset and not signalled, against an existing event that is manual and
    // signalled. The arguments must be ignored: had the mode changed, the first wait below would
    // consume the signal and the second would time out.
    auto again = CreateNamedEvent(L"Global\\Manual", EventReset::kAuto, false, &kShared);
    EXPECT_TRUE(again->AlreadyExisted());
    EXPECT_EQ(platform::WaitForEvent(*opened, 0), 0u);
    EXPECT_EQ(platform::WaitForEvent(*again, 0), 0u) << "still manual, still set";

    created.reset();
    opened.reset();
    again.reset();
    EXPECT_EQ(OpenNamedEvent(L"Global\\Manual"), nullptr);
    // With all three handles closed the event is gone, so this time the requested mode and initial
    // state do apply.
    auto fresh = CreateNamedEvent(L"Global\\Manual", EventReset::kAuto, false, &kShared);
    EXPECT_FALSE(fresh->AlreadyExisted());
    EXPECT_EQ(platform::WaitForEvent(*fresh, 0), platform::kWaitTimeout);
}

TEST_F(NamedObjectTest, UnnamedEventWaitsBesideNamedOnesAndLeavesNoFile) {
    auto named = CreateNamedEvent(L"Named", EventReset::kAuto, false, &kShared);
    auto stop = platform::CreateUnnamedEvent(EventReset::kManual, false);
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(stop->AlreadyExisted());
    std::vector<NamedEvent*> both = {stop.get(), named.get()};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop->Set();
    });
    EXPECT_EQ(platform::WaitForAnyEvent(both, 10000), 0u);
    setter.join();
    EXPECT_EQ(platform::WaitForAnyEvent(both, 0), 0u) << "manual reset: it stays signalled";
    stop->Reset();
    EXPECT_EQ(platform::WaitForAnyEvent(both, 0), platform::kWaitTimeout);
#if !defined(_WIN32)  // named objects are files only on POSIX
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "run"))
        EXPECT_EQ(entry.path().string().find("unnamed"), std::string::npos) << entry.path();
#endif
}

TEST_F(NamedObjectTest, SleepingWaiterWakesOnASetFromAnotherThread) {
    auto waiter_side = CreateNamedEvent(L"Wake", EventReset::kAuto, false, &kShared);
    // Never set, and placed at index 0 in the wait, so that a result of 1 shows the right event
    // was reported.
    auto other = CreateNamedEvent(L"Other", EventReset::kAuto, false, &kShared);
    auto setter_side = OpenNamedEvent(L"Wake");
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setter_side->Set();
    });
    // The limit is far above the 50 ms delay: a lost wake-up shows up as a timeout, not as a slow
    // pass.
    EXPECT_EQ(platform::WaitForAnyEvent({other.get(), waiter_side.get()}, 60000), 1u);
    setter.join();
}

KZ_TEST_CHILD(set_event) {
    auto event = OpenNamedEvent(L"Global\\Ping");
    if (!event)
        return 2;
    return event->Set() ? 0 : 1;
}

TEST_F(NamedObjectTest, EventSetInAnotherProcessWakesThisOne) {
    auto event = CreateNamedEvent(L"Global\\Ping", EventReset::kAuto, false, &kShared);
    // RunChild returns the child's exit code and so blocks until it ends; a thread of its own
    // leaves this one free to wait. The event is created first so the child's open finds it, and a
    // Set that comes before the wait is not lost, because the signal stays until taken.
    std::thread child([] { EXPECT_EQ(kztest::RunChild("set_event"), 0); });
    EXPECT_EQ(platform::WaitForEvent(*event, 60000), 0u);
    child.join();
}

// Four threads wait on their own handles of one event; it is set once. Returns how many of
// them were released within timeoutMs.
int WaitersReleasedByOneSet(const std::wstring& name, EventReset reset, std::uint32_t timeoutMs) {
    auto event = CreateNamedEvent(name, reset, false, &kShared);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // A separate handle per thread makes the waiters meet through the name and not through
            // a shared object in memory.
            auto own = OpenNamedEvent(name);
            if (platform::WaitForEvent(*own, timeoutMs) == 0)
                released.fetch_add(1);
        });
    }
    // Gives the threads time to fall asleep, so the Set has several sleepers to choose from. A
    // late thread does not upset the count: it finds the signal either still there or already
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event->Set();
    for (auto& t : waiters)
        t.join();
    return released.load();
}

TEST_F(NamedObjectTest, AutoResetSignalReleasesExactlyOneOfManyWaiters) {
    // The three waiters left over must run into their timeout, so it sets the length of this test
    // and is kept short. The manual-reset test can use a long one since nobody should reach it.
    EXPECT_EQ(WaitersReleasedByOneSet(L"One", EventReset::kAuto, 1500), 1);
}

TEST_F(NamedObjectTest, ManualResetSignalReleasesEveryWaiter) {
    EXPECT_EQ(WaitersReleasedByOneSet(L"All", EventReset::kManual, 60000), 4);
}

#if !defined(_WIN32)  // a count of waiters kept in the event's file, which Windows does not have
// argv: ready file. Opens the event "Waited", says so, and waits for it without end.
KZ_TEST_CHILD(wait_without_end) {
    auto event = OpenNamedEvent(L"Waited");
    if (!event)
        return 1;
    std::ofstream(argv[0]) << "waiting\n";
    return platform::WaitForEvent(*event, platform::kInfinite) == 0 ? 0 : 2;
}

// The number of waiters that the event's file counts as maybe asleep (the upper half of its
// first word).
std::uint32_t CountedWaiters(const std::filesystem::path& event_file) {
    std::ifstream in(event_file, std::ios::binary);
    std::uint32_t word = 0;
    in.read(reinterpret_cast<char*>(&word), sizeof word);
    // A word of 0x00010000 gives 1. An unreadable file leaves the word at zero and counts as no
    // waiters.
    return word >> 16;
}

TEST_F(NamedObjectTest, AWaiterKilledInItsWaitIsForgottenAtTheNextSet) {
    auto event = CreateNamedEvent(L"Waited", EventReset::kAuto, false, &kShared);
    const auto file = root_ / ("run/" + platform::NamedObjectFileName(L"Waited") + ".event");
    const auto ready = root_ / "ready";
    auto waiter = kztest::ChildProcess::OfSelf("wait_without_end", {ready.string()});
    ASSERT_TRUE(kztest::WaitForLine(
        ready, [](const std::string& line) { return line == "waiting"; },
        std::chrono::seconds(30)));
    for (int i = 0; i < 3000 && CountedWaiters(file) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(CountedWaiters(file), 1u);
    waiter.Signal(SIGKILL);
    waiter.Wait();
    EXPECT_EQ(CountedWaiters(file), 1u) << "the dead waiter is still counted";

    event->Set();
    EXPECT_EQ(CountedWaiters(file), 0u) << "nobody was there to wake: no Set pays for it again";
    EXPECT_EQ(platform::WaitForEvent(*event, 0), 0u) << "the signal itself is kept";
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        event->Set();
    });
    EXPECT_EQ(platform::WaitForEvent(*event, 60000), 0u) << "a live waiter is woken as before";
    setter.join();
}
#endif

// Waits on several events, natively and the way of kernels without a multi-word wait.
class MultiWaitTest : public NamedObjectTest, public testing::WithParamInterface<bool> {
  protected:
    // The hook is called for false as well as true, so a native run does not depend on what an
    // earlier test chose.
    void SetUp() override { platform::ForceMultiEventWaitFallback(GetParam()); }
};

// Whether done turns true within a time that only a lost wake-up would exceed.
bool TurnsTrue(const std::atomic<bool>& done) {
    // About two seconds in all, well below the 10000 ms waits in the test that uses it, so a wait
    // that merely times out is not taken for a wake-up.
    for (int i = 0; i < 200 && !done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done.load();
}

TEST_P(MultiWaitTest, AWakeThatTheWaitDoesNotTakeReachesAnotherWaiterOfItsEvent) {
    // One waiter sleeps on A and B; another starts waiting on B just as B and then A are set.
    // The first may be woken for B and take A, the lower index: B's signal must still release
    // the other waiter, wherever it was in its wait.
    for (int round = 0; round < 40; ++round) {
        // New names in each round keep a leftover signal or waiter of one round out of the next.
        const std::wstring a_name = L"A" + std::to_wstring(round);
        const std::wstring b_name = L"B" + std::to_wstring(round);
        auto a = CreateNamedEvent(a_name, EventReset::kAuto, false, &kShared);
        auto b = CreateNamedEvent(b_name, EventReset::kAuto, false, &kShared);
        // Starts as a value that is neither index, so a result of 0 or 1 can only come from the
        // wait.
        std::atomic<std::uint32_t> both_took{platform::kWaitFailed};
        std::atomic<bool> both_done{false};
        std::atomic<bool> b_only_done{false};
        std::atomic<bool> go{false};
        std::thread both([&] {
            auto own_a = OpenNamedEvent(a_name);
            auto own_b = OpenNamedEvent(b_name);
            both_took = platform::WaitForAnyEvent({own_a.get(), own_b.get()}, 10000);
            both_done = true;
        });
        std::thread b_only([&] {
            auto own_b = OpenNamedEvent(b_name);
            // Spins instead of sleeping, so that the wait on B begins as close as possible to the
            // Set of B.
            while (!go.load()) {
            }
            if (platform::WaitForEvent(*own_b, 10000) == 0)
                b_only_done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        go = true;
        b->Set();
        a->Set();
        ASSERT_TRUE(TurnsTrue(both_done));
        // The first waiter took B, so A's signal must still be there, and B needs a second Set to
        // release the other waiter. If it took A instead, B's one signal is left over and must be
        // enough.
        if (both_took == 1u) {
            EXPECT_EQ(platform::WaitForEvent(*a, 0), 0u) << "A's signal is kept";
            b->Set();
        } else {
            ASSERT_EQ(both_took, 0u);
        }
        // Sampled before the joins, which may last until the waits time out, and asserted after
        // them, so that a failure does not leave the round with running threads.
        const bool released = TurnsTrue(b_only_done);
        both.join();
        b_only.join();
        ASSERT_TRUE(released) << "round " << round << ": B's waiter slept through B's signal";
    }
}

TEST_P(MultiWaitTest, WaitForAnyReturnsTheLowestSignalledIndexOrTimesOut) {
    auto a = CreateNamedEvent(L"A", EventReset::kAuto, false, &kShared);
    auto b = CreateNamedEvent(L"B", EventReset::kAuto, false, &kShared);
    auto c = CreateNamedEvent(L"C", EventReset::kAuto, false, &kShared);
    std::vector<NamedEvent*> all = {a.get(), b.get(), c.get()};
    EXPECT_EQ(platform::WaitForAnyEvent(all, 30), platform::kWaitTimeout);
    c->Set();
    b->Set();
    // C was set first, yet B is returned: the index decides, not the order of the Sets. Each wait
    // takes one signal only, so C is left for the next call and nothing for the one after.
    EXPECT_EQ(platform::WaitForAnyEvent(all, 0), 1u);
    EXPECT_EQ(platform::WaitForAnyEvent(all, 0), 2u);
    EXPECT_EQ(platform::WaitForAnyEvent(all, 0), platform::kWaitTimeout);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c->Set();
    });
    EXPECT_EQ(platform::WaitForAnyEvent(all, 60000), 2u) << "woken from its sleep";
    setter.join();
}

KZ_TEST_CHILD(set_second_event) {
    auto event = OpenNamedEvent(L"Global\\Second");
    // A missing event and a failed Set both give 1; the parent only needs to tell success from
    // failure.
    return event && event->Set() ? 0 : 1;
}

TEST_P(MultiWaitTest, EventSetInAnotherProcessEndsAWaitOnSeveral) {
    auto first = CreateNamedEvent(L"Global\\First", EventReset::kAuto, false, &kShared);
    auto second = CreateNamedEvent(L"Global\\Second", EventReset::kAuto, false, &kShared);
    std::thread child([] { EXPECT_EQ(kztest::RunChild("set_second_event"), 0); });
    EXPECT_EQ(platform::WaitForAnyEvent({first.get(), second.get()}, 60000), 1u);
    child.join();
}

INSTANTIATE_TEST_SUITE_P(Ways, MultiWaitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithoutMultiWordWait" : "Native";
                         });

}  // namespace
