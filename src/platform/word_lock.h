// Lock words: aligned 32-bit words, 0 free and 1 held, that the threads of one process or the
// processes sharing a named mapping take by compare-exchanging 0 to 1 and release by storing 0.
// A process that does no more than that excludes and is excluded exactly as before.
//
// A word that lies in a view of a named mapping is also recovered from its holder's death or
// freeze: while a thread holds it through TryLockWord, the system keeps a mark of that thread
// which dies with its process. A taker that keeps finding the word held with no running thread
// marked as its holder (the holder died, was stopped, or never marked it) for kStaleWordLockMs
// takes the lock over: the word stays 1 and the taker now holds it. A stopped holder that is
// resumed later finishes the few steps it was in and, when the word has a running holder by
// then, finds that at its release, which leaves the word alone.
//
// The marks are the system's own on POSIX (locks that die with their process). On Windows a mark
// is a record of the holder's thread that takers check against the system's threads: one that
// ended, or whose id another process's thread has taken, is no running holder, nor is one that
// the system counts as suspended (where it tells: 8.1 and later; before, a suspended holder
// counts as running and is never taken over).
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kStaleWordLockMs = 500;

// One attempt; never waits. A takeover costs a few system calls.
bool TryLockWord(std::uint32_t* word);
// Releases a word that this thread took with TryLockWord.
void UnlockWord(std::uint32_t* word);

}  // namespace platform
