#include "support/AllocationFailure.h"

#include <cstdlib>
#include <new>

namespace {

// Of the executable itself, so reading them allocates nothing.
thread_local std::size_t t_allocationsToFailure = 0;
thread_local bool t_failed = false;

}  // namespace

namespace kztest {

void FailAllocation(std::size_t count) {
    t_allocationsToFailure = count;
    t_failed = false;
}

bool AllocationFailed() {
    return t_failed;
}

std::size_t FailEachAllocationOf(const std::function<void(std::size_t count)>& call,
                                 std::size_t most) {
    std::size_t count = 1;
    for (; count <= most; ++count) {
        FailAllocation(count);
        call(count);
        const bool failed = AllocationFailed();
        FailAllocation(0);
        if (!failed)
            break;
    }
    return count - 1;
}

}  // namespace kztest

void* operator new(std::size_t size) {
    if (t_allocationsToFailure != 0 && --t_allocationsToFailure == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

// With MallocDeletes.cc beside it.
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
