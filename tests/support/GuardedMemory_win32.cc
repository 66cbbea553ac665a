/*
 * Commits two pages in one VirtualAlloc block, sets the second to PAGE_NOACCESS and copies the
 * text right up against it.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "support/GuardedMemory.h"

namespace kztest {
namespace {

std::size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

}  // namespace

GuardedText::GuardedText(std::string_view text) : page_(PageSize()) {
    if (text.size() > page_)
        throw std::invalid_argument("a guarded text is at most one page");
    void* base = VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr)
        throw std::runtime_error("VirtualAlloc failed");
    base_ = static_cast<char*>(base);
    // VirtualProtect fails without a place to store the old protection, even though nothing here
    // reads it.
    DWORD previous = 0;
    if (!VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &previous)) {
        VirtualFree(base_, 0, MEM_RELEASE);
        throw std::runtime_error("VirtualProtect failed");
    }
    text_ = base_ + page_ - text.size();
    std::memcpy(text_, text.data(), text.size());
}

GuardedText::~GuardedText() {
    // MEM_RELEASE demands size 0 and gives back the whole block, so base_ must be the address
    // VirtualAlloc returned.
    VirtualFree(base_, 0, MEM_RELEASE);
}

}  // namespace kztest
