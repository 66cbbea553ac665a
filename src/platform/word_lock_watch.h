// The takers' side of lock words whose holders are gone, the same on every system (word_lock.h):
// what this process saw of the words it found busy. A word is looked at only once it stayed busy
// for a moment, then at intervals, and is taken over once the same verdict of no running holder
// stood for kStaleWordLockMs. Each side of the layer judges the holders in its own form.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/word_lock.h"

namespace platform {

// Verdict: what a look found of the holders that run no more, compared with ==. Identity: which
// object the view at the word's address maps, compared with ==, so that what was seen of a word
// is forgotten when another mapping's view reuses its address.
template <typename Verdict, typename Identity>
class StaleWordWatch {
  public:
    using Clock = std::chrono::steady_clock;
    // A word busy for less than this is only contended; its holders are not looked at before.
    static constexpr std::chrono::milliseconds kExamineAfter{10};
    static constexpr std::chrono::milliseconds kExamineEvery{10};
    static constexpr std::chrono::milliseconds kStale{kStaleWordLockMs};

    // After an attempt that found the word held: true when take succeeded. identify() gives the
    // word's Identity; judge() gives the verdict, or none when a running holder is there;
    // take(verdict) takes the word over from the holders of that verdict.
    template <typename Identify, typename Judge, typename Take>
    bool OnBusy(std::uint32_t* word, Identify identify, Judge judge, Take take) {
        std::lock_guard<std::mutex> guard(lock_);
        const Clock::time_point now = Clock::now();
        auto found = std::find_if(suspicions_.begin(), suspicions_.end(),
                                  [word](const Suspicion& s) { return s.word == word; });
        if (found == suspicions_.end()) {
            suspicions_.push_back({word, identify(), now, now - kExamineEvery, std::nullopt, now});
            entries_.store(suspicions_.size());
            return false;
        }
        Suspicion& suspicion = *found;
        if (now - suspicion.firstBusy < kExamineAfter || now - suspicion.lastLook < kExamineEvery)
            return false;
        suspicion.lastLook = now;
        if (Identity identity = identify(); !(identity == suspicion.identity)) {
            // What was seen there belonged to another mapping.
            suspicion = {word, std::move(identity), now, now, std::nullopt, now};
            return false;
        }
        std::optional<Verdict> verdict = judge();
        if (!verdict) {
            suspicion.verdict.reset();  // a running holder: it will let go
            return false;
        }
        if (!suspicion.verdict || !(*suspicion.verdict == *verdict)) {
            suspicion.verdict = std::move(verdict);
            suspicion.verdictSince = now;
            return false;
        }
        if (now - suspicion.verdictSince < kStale || !take(*suspicion.verdict))
            return false;
        suspicions_.erase(found);
        entries_.store(suspicions_.size());
        return true;
    }

    // After a successful attempt: what was seen of the word no longer holds.
    void Forget(std::uint32_t* word) {
        if (entries_.load() == 0)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        std::erase_if(suspicions_, [word](const Suspicion& s) { return s.word == word; });
        entries_.store(suspicions_.size());
    }

  private:
    struct Suspicion {
        std::uint32_t* word;
        Identity identity;
        Clock::time_point firstBusy;
        Clock::time_point lastLook;
        std::optional<Verdict> verdict;
        Clock::time_point verdictSince;
    };

    std::mutex lock_;
    std::vector<Suspicion> suspicions_;
    std::atomic<std::size_t> entries_{0};
};

}  // namespace platform
