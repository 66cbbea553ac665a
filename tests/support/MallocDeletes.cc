// The operator delete of a test binary that replaces operator new with one on top of malloc:
// every form frees, so that no block of that operator new reaches the library's or a
// sanitizer's own operator delete.
#include <cstddef>
#include <cstdlib>

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete[](void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
