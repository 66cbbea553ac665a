/*
 * Checks on x86-64 that the register capture records its caller's registers as they stand when the
 * call returns. An assembly routine loads known values, calls the capture and stores its own
 * observations in the same Probe, and the test compares the two. Assembly is needed because a
 * compiler may use registers as it likes around a call written in C++. The routine reaches the
 * fields by fixed offsets, so the struct and those numbers have to change together.
 */
#include "platform/thread_context.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// What the probe below records besides the snapshot: where the capture returned to, the stack
// pointer there, and rax after the call.
struct Probe {
    // Must stay first: the routine hands the probe's address in rdi straight to the capture as the
    // snapshot's.
    platform::RegisterSnapshot snapshot;
    std::uint64_t returnAddress;
    std::uint64_t stackAtReturn;
    std::uint64_t raxAfterCall;
};
// These are the offsets the assembly stores to; a snapshot that grows stops the build here instead
// of letting the stores hit the wrong field.
static_assert(offsetof(Probe, returnAddress) == 152);
static_assert(offsetof(Probe, stackAtReturn) == 160);
static_assert(offsetof(Probe, raxAfterCall) == 168);

// The C linkage gives the plain name that the assembly defines as its label. The routine pushes
// the six registers it must preserve, then takes 8 more bytes, which hold the probe's address over
// the call, since rdi need not survive it. They also align the stack to 16 bytes there: 8 for the
// return address, 48 for the pushes and 8 make 64.
extern "C" void KzLoadRegistersAndCapture(Probe* probe);

// Loads a distinct value into every general register but rdi (the probe) and rsp, captures, and
// records what the capture should have seen as instruction and stack pointer.
asm(R"(
    .text
    .globl KzLoadRegistersAndCapture
    .hidden KzLoadRegistersAndCapture
    .type KzLoadRegistersAndCapture, @function
KzLoadRegistersAndCapture:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    movq %rdi, (%rsp)
    movq $0x1001, %rax
    movq $0x1002, %rbx
    movq $0x1003, %rcx
    movq $0x1004, %rdx
    movq $0x1005, %rsi
    movq $0x1007, %rbp
    movq $0x1008, %r8
    movq $0x1009, %r9
    movq $0x100A, %r10
    movq $0x100B, %r11
    movq $0x100C, %r12
    movq $0x100D, %r13
    movq $0x100E, %r14
    movq $0x100F, %r15
    call _ZN8platform22CaptureCallerRegistersERNS_16RegisterSnapshotE
KzCaptureReturn:
    movq %rax, %r11
    movq %rsp, %r10
    movq (%rsp), %rdi
    movq %r11, 168(%rdi)
    movq %r10, 160(%rdi)
    leaq KzCaptureReturn(%rip), %rax
    movq %rax, 152(%rdi)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size KzLoadRegistersAndCapture, .-KzLoadRegistersAndCapture
)");

TEST(ThreadContextTest, CapturesEveryRegisterOfTheCallerAtTheReturn) {
    Probe probe = {};
    KzLoadRegistersAndCapture(&probe);
    const platform::RegisterSnapshot& r = probe.snapshot;
    // Distinct values reveal two fields that are swapped. The number 0x1006 is skipped because rdi
    // carries the probe's address and is checked separately.
    const struct {
        const char* name;
        std::uint64_t value, loaded;
    } registers[] = {{"rax", r.rax, 0x1001}, {"rbx", r.rbx, 0x1002}, {"rcx", r.rcx, 0x1003},
                     {"rdx", r.rdx, 0x1004}, {"rsi", r.rsi, 0x1005}, {"rbp", r.rbp, 0x1007},
                     {"r8", r.r8, 0x1008},   {"r9", r.r9, 0x1009},   {"r10", r.r10, 0x100A},
                     {"r11", r.r11, 0x100B}, {"r12", r.r12, 0x100C}, {"r13", r.r13, 0x100D},
                     {"r14", r.r14, 0x100E}, {"r15", r.r15, 0x100F}};
    for (const auto& reg : registers)
        EXPECT_EQ(reg.value, reg.loaded) << reg.name;
    EXPECT_EQ(r.rdi, reinterpret_cast<std::uintptr_t>(&probe));
    EXPECT_EQ(r.rip, probe.returnAddress);
    // Taken after the return, so the return address is already off the stack in the expected
    // value.
    EXPECT_EQ(r.rsp, probe.stackAtReturn);
    EXPECT_EQ(probe.raxAfterCall, 0x1001u) << "the capture leaves rax as it found it";
    EXPECT_NE(r.eflags & 0x2, 0u) << "bit 1 of the flags is always set";
    // The system chooses the selectors, so the test asks just that they were filled in.
    EXPECT_NE(r.cs, 0u);
    EXPECT_NE(r.ss, 0u);
}

}  // namespace
