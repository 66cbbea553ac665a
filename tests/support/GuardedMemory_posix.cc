/*
 * Maps two adjacent pages, closes the second to all access and copies the text so that it ends at
 * the border between them.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/GuardedMemory.h"

namespace kztest {

GuardedText::GuardedText(std::string_view text)
    : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    if (text.size() > page_)
        throw std::invalid_argument("a guarded text is at most one page");
    void* base =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(base);
    // A constructor that throws gets no destructor call, so the mapping is undone here.
    if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) {
        ::munmap(base_, 2 * page_);
        throw std::runtime_error("mprotect failed");
    }
    // With 4096-byte pages, 5 bytes start at offset 4091; an empty text starts on the closed page.
    text_ = base_ + page_ - text.size();
    std::memcpy(text_, text.data(), text.size());
}

GuardedText::~GuardedText() {
    ::munmap(base_, 2 * page_);
}

}  // namespace kztest
