// Lock words in a named mapping whose holder dies, is stopped, or holds on while it runs; held the
// marked way or the bare way (compare-exchange 0 to 1, store 0) of processes that know no more.
#include "platform/word_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#if defined(_WIN32)
#include <windows.h>
// After <windows.h>:
#include <tlhelp32.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "support/ChildProcess.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"

namespace {

using namespace std::chrono_literals;

const platform::ObjectSecurity kShared{platform::kSharedObjectSecurity};
// A multiple of 4, as atomic access to a 32-bit word needs.
constexpr std::size_t kWordOffset = 0x4C;

std::uint32_t* WordIn(platform::MappedView& view) {
    return reinterpret_cast<std::uint32_t*>(view.data() + kWordOffset);
}

// argv: "marked" or "bare", ready file. Takes the word of the mapping "Words" that way, says so in
// the ready file, holds it until the event "Release" is set and releases it the same way.
// 0 when done, 2 when the word was not free, 3 when no release came.
KZ_TEST_CHILD(hold_word) {
    auto mapping = platform::OpenNamedMapping(L"Words");
    auto release = platform::OpenNamedEvent(L"Release");
    // Status 1 means that the objects could not be opened: the parent has to create both before it
    // starts this child.
    if (!mapping || !release)
        return 1;
    auto view = mapping->MapView();
    std::uint32_t* word = WordIn(*view);
    const bool marked = std::strcmp(argv[0], "marked") == 0;
    // The exchange gives back the value it found, so 0 means that the word was free and is now 1.
    const bool taken = marked ? platform::TryLockWord(word)
                              : platform::AtomicCompareExchange<std::uint32_t>(word, 1, 0) == 0;
    if (!taken)
        return 2;
    // Written after the word is taken, so a parent that sees the line knows it is held. The
    // temporary stream closes at the end of the statement, which flushes the line before the wait
    // begins.
    std::ofstream(argv[1]) << "held\n";
    // The limit of 60 seconds lets the child end by itself when its parent fails before setting
    // the event.
    if (platform::WaitForEvent(*release, 60000) != 0)
        return 3;
    if (marked) {
        platform::UnlockWord(word);
    } else {
        // Stores 0 whatever the word holds by now; a bare holder does not ask whether the word is
        // still its own.
        platform::AtomicExchange<std::uint32_t>(word, 0);
    }
    return 0;
}

bool Kill(kztest::ChildProcess& holder) {
    return holder.Kill() && holder.Wait() == kztest::kKilledExitCode;
}

// A holder stopped and resumed as its system does it.
#if defined(_WIN32)
// Suspends or resumes every thread of the process.
bool ForEachThread(kztest::ChildProcess& process, bool suspend) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int done = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != static_cast<DWORD>(process.pid()))
            continue;
        HANDLE thread =
            ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        // Reading its registers waits until the suspension has taken hold.
        if (suspend ? ::SuspendThread(thread) != DWORD(-1) && ::GetThreadContext(thread, &context)
                    : ::ResumeThread(thread) != DWORD(-1)) {
            ++done;
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return done > 0;
}

bool Stop(kztest::ChildProcess& holder) {
    return ForEachThread(holder, true);
}
bool Resume(kztest::ChildProcess& holder) {
    return ForEachThread(holder, false);
}
#else
bool Stop(kztest::ChildProcess& holder) {
    return holder.Signal(SIGSTOP) && holder.WaitUntilStopped();
}
bool Resume(kztest::ChildProcess& holder) {
    return holder.Signal(SIGCONT);
}
#endif

// Owns the mapping and the event that hold_word opens by name, and a pointer to the word in its
// own view. Members are destroyed in reverse order, so the view goes before the mapping; word_ is
// valid only as long as view_ is.
class WordLockTest : public testing::Test {
  protected:
    void SetUp() override {
        mapping_ = platform::CreateNamedMapping(L"Words", 4096, &kShared);
        // Starts unset, so a holder stays in its wait until a test calls Set.
        release_ =
            platform::CreateNamedEvent(L"Release", platform::EventReset::kAuto, false, &kShared);
        ASSERT_TRUE(mapping_ && release_);
        view_ = mapping_->MapView();
        word_ = WordIn(*view_);
    }
    kztest::ChildProcess StartHolder(const char* way) {
        auto holder = kztest::ChildProcess::OfSelf("hold_word", {way, ready_.string()});
        // Waits for the child's report, so on success the word is already held when this returns.
        // It uses EXPECT because the ASSERT macros need a function that returns void.
        EXPECT_TRUE(kztest::WaitForLine(
            ready_, [](const std::string& line) { return line == "held"; }, 30s));
        return holder;
    }
    // Attempts as a spinning taker makes them, until one succeeds or the time is up.
    bool TakeWithin(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (platform::TryLockWord(word_))
                return true;
            platform::SleepMs(1);
        }
        return false;
    }

    kztest::TempMachineRoot root_;
    std::filesystem::path ready_ = root_.path() / "ready";
    std::unique_ptr<platform::NamedMapping> mapping_;
    std::unique_ptr<platform::NamedEvent> release_;
    std::unique_ptr<platform::MappedView> view_;
    std::uint32_t* word_ = nullptr;
};

struct StaleCase {
    const char* name;
    const char* way;
    bool stopped;  // killed otherwise
};

// Found by gtest through the argument's type, so a failure names the case instead of dumping the
// struct's bytes.
void PrintTo(const StaleCase& stale, std::ostream* out) {
    *out << stale.name;
}

class StaleHolderTest : public WordLockTest, public testing::WithParamInterface<StaleCase> {};

TEST_P(StaleHolderTest, IsTakenOverWithinAboutASecond) {
    auto holder = StartHolder(GetParam().way);
    ASSERT_TRUE(GetParam().stopped ? Stop(holder) : Kill(holder));
    EXPECT_FALSE(platform::TryLockWord(word_));

    ASSERT_TRUE(TakeWithin(10s)) << "the word stays wedged";
    EXPECT_EQ(*word_, 1u) << "held by the taker now";
    platform::UnlockWord(word_);
    EXPECT_EQ(*word_, 0u);
    EXPECT_TRUE(platform::TryLockWord(word_)) << "free again at once";
    platform::UnlockWord(word_);
}

INSTANTIATE_TEST_SUITE_P(Holders, StaleHolderTest,
                         testing::Values(StaleCase{"MarkedKilled", "marked", false},
                                         StaleCase{"MarkedStopped", "marked", true},
                                         StaleCase{"BareKilled", "bare", false},
                                         StaleCase{"BareStopped", "bare", true}),
                         [](const testing::TestParamInfo<StaleCase>& info) {
                             return info.param.name;
                         });

TEST_F(WordLockTest, ARunningHolderIsNeverOvertakenHoweverLongItHolds) {
    auto holder = StartHolder("marked");
    // Attempts go on for four times the stale limit, so a takeover decided by elapsed time alone
    // would succeed here and fail the test.
    EXPECT_FALSE(TakeWithin(std::chrono::milliseconds(4 * platform::kStaleWordLockMs)));
    release_->Set();
    EXPECT_TRUE(TakeWithin(10s));
    // Status 0 shows that the holder got its event and released the word, so the taker got it by
    // release and not by takeover.
    EXPECT_EQ(holder.Wait(), 0);
    platform::UnlockWord(word_);
}

TEST_F(WordLockTest, AStoppedHolderResumedAfterTheTakeoverLeavesTheWordToItsNewHolder) {
    auto holder = StartHolder("marked");
    ASSERT_TRUE(Stop(holder));
    ASSERT_TRUE(TakeWithin(10s));

    release_->Set();
    ASSERT_TRUE(Resume(holder));
    EXPECT_EQ(holder.Wait(), 0) << "it released in its own eyes";
    EXPECT_EQ(*word_, 1u) << "but the word stayed with the taker";
    EXPECT_FALSE(platform::TryLockWord(word_));
    platform::UnlockWord(word_);
    EXPECT_EQ(*word_, 0u);
}

class SameProcessTest : public WordLockTest, public testing::WithParamInterface<bool> {};

TEST_P(SameProcessTest, AWordHeldByAnotherThreadOfThisProcessIsNeverOvertaken) {
    std::uint32_t local_word = 0;
    // True tests the word in the named mapping, false a plain local variable; the rule must hold
    // for both.
    std::uint32_t* word = GetParam() ? word_ : &local_word;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        ASSERT_TRUE(platform::TryLockWord(word));
        held = true;
        while (!release.load())
            platform::SleepMs(1);
        platform::UnlockWord(word);
    });
    while (!held.load())
        platform::SleepMs(1);
    // Three times the stale limit, long enough for a takeover that looked at time alone to happen.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(3 * platform::kStaleWordLockMs);
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < until) {
        taken = platform::TryLockWord(word);
        platform::SleepMs(1);
    }
    // Releasing and joining come before the checks: the thread uses locals of this function by
    // reference, and the word is 0 again only after its unlock.
    release = true;
    holder.join();
    EXPECT_FALSE(taken);
    EXPECT_EQ(*word, 0u);
}

INSTANTIATE_TEST_SUITE_P(Words, SameProcessTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             // Replaces the bare index in the test's name, so a failure tells
                             // which kind of memory it concerns.
                             return info.param ? "InANamedMapping" : "InProcessMemory";
                         });

}  // namespace
