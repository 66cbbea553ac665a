// A program killed at a chosen step of its start: it runs traced, and SIGKILL ends it on the
// entry to its Nth system call that changes a file (creates, writes, flushes, renames or removes
// one, or makes a folder), before that call has done anything.
#pragma once

#include <string>
#include <vector>

namespace kztest {

struct KilledStart {
    // False when the program could not be traced here (the test then skips).
    bool traced = false;
    // The calls that change a file, counted up to the program's first listen() (its start is
    // over then), or up to the one it was killed at.
    int fileChanges = 0;
    // The name of the call it was killed at, "listen" when it got that far.
    std::string killedAt;
};

// Runs program with arguments and kills it on entry to its killAt-th call that changes a file
// (1 for the first), or on entry to its first listen() when it makes fewer.
KilledStart RunKilledAtFileChange(const std::string& program,
                                  const std::vector<std::string>& arguments, int killAt);

}  // namespace kztest
