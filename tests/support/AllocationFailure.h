// Allocation failure on demand: a test binary that compiles AllocationFailure.cc and
// MallocDeletes.cc replaces the global operator new, and every module of the process allocates
// through it. Only the thread that arms a failure sees it.
#pragma once

#include <cstddef>
#include <functional>

namespace kztest {

// The count-th allocation of the calling thread from now on throws std::bad_alloc (1: the
// next one), and the later ones succeed again; 0 disarms.
void FailAllocation(std::size_t count);
// Whether the armed failure has been thrown since the last FailAllocation.
bool AllocationFailed();

// Runs call with its first allocation failing, then its second, and so on, until call makes
// fewer allocations than the one armed, or most have failed; call(count) checks its own result.
// Returns the failures injected.
std::size_t FailEachAllocationOf(const std::function<void(std::size_t count)>& call,
                                 std::size_t most);

}  // namespace kztest
