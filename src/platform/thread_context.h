// The calling thread's registers, for writers of diagnostic dumps. Only the x86 family is
// described: on a 32-bit build the low halves hold the registers and r8 to r15 stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct RegisterSnapshot {
    std::uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip;
    std::uint32_t eflags;
    std::uint16_t cs, ds, es, fs, gs, ss;
};

// The capture writes these offsets directly.
static_assert(offsetof(RegisterSnapshot, rax) == 0);
static_assert(offsetof(RegisterSnapshot, rsp) == 56);
static_assert(offsetof(RegisterSnapshot, r8) == 64);
static_assert(offsetof(RegisterSnapshot, rip) == 128);
static_assert(offsetof(RegisterSnapshot, eflags) == 136);
static_assert(offsetof(RegisterSnapshot, cs) == 140);
static_assert(offsetof(RegisterSnapshot, ss) == 150);
static_assert(sizeof(RegisterSnapshot) == 152);

// Records the caller's registers as they are when this call returns: the general, segment and
// flags registers unchanged, the caller's stack pointer and frame pointer, and the return
// address as the instruction pointer.
void CaptureCallerRegisters(RegisterSnapshot& out);

}  // namespace platform
