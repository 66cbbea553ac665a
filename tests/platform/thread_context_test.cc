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

// What the probe loads into each register, the carry flag included. The probe itself travels in
// rdi on x86-64, and on the stack on 32-bit x86, where r8 to r15 do not exist and stay zero.
struct Loaded {
    const char* name;
    std::uint64_t platform::RegisterSnapshot::*field;
    std::uint64_t value;
};

#if defined(__x86_64__)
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
    stc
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

using R = platform::RegisterSnapshot;
const Loaded kLoaded[] = {
    {"rax", &R::rax, 0x1001}, {"rbx", &R::rbx, 0x1002}, {"rcx", &R::rcx, 0x1003},
    {"rdx", &R::rdx, 0x1004}, {"rsi", &R::rsi, 0x1005}, {"rbp", &R::rbp, 0x1007},
    {"r8", &R::r8, 0x1008},   {"r9", &R::r9, 0x1009},   {"r10", &R::r10, 0x100A},
    {"r11", &R::r11, 0x100B}, {"r12", &R::r12, 0x100C}, {"r13", &R::r13, 0x100D},
    {"r14", &R::r14, 0x100E}, {"r15", &R::r15, 0x100F}};
#elif defined(__i386__)
// The same for 32-bit x86 (cdecl: the probe is the argument; the capture's argument is pushed).
asm(R"(
    .text
    .globl _KzLoadRegistersAndCapture
_KzLoadRegistersAndCapture:
    pushl %ebx
    pushl %ebp
    pushl %esi
    pushl %edi
    pushl 20(%esp)
    movl $0x1001, %eax
    movl $0x1002, %ebx
    movl $0x1003, %ecx
    movl $0x1004, %edx
    movl $0x1005, %esi
    movl $0x1006, %edi
    movl $0x1007, %ebp
    stc
    call __ZN8platform22CaptureCallerRegistersERNS_16RegisterSnapshotE
KzCaptureReturn:
    movl %eax, %ebx
    movl %esp, %ecx
    movl (%esp), %edx
    movl %ebx, 168(%edx)
    movl %ecx, 160(%edx)
    movl $KzCaptureReturn, 152(%edx)
    addl $4, %esp
    popl %edi
    popl %esi
    popl %ebp
    popl %ebx
    ret
)");

using R = platform::RegisterSnapshot;
const Loaded kLoaded[] = {
    {"eax", &R::rax, 0x1001}, {"ebx", &R::rbx, 0x1002}, {"ecx", &R::rcx, 0x1003},
    {"edx", &R::rdx, 0x1004}, {"esi", &R::rsi, 0x1005}, {"edi", &R::rdi, 0x1006},
    {"ebp", &R::rbp, 0x1007}, {"r8", &R::r8, 0},        {"r9", &R::r9, 0},
    {"r10", &R::r10, 0},      {"r11", &R::r11, 0},      {"r12", &R::r12, 0},
    {"r13", &R::r13, 0},      {"r14", &R::r14, 0},      {"r15", &R::r15, 0}};
#endif

TEST(ThreadContextTest, CapturesEveryRegisterOfTheCallerAtTheReturn) {
    Probe probe = {};
    KzLoadRegistersAndCapture(&probe);
    const platform::RegisterSnapshot& r = probe.snapshot;
    for (const Loaded& reg : kLoaded)
        EXPECT_EQ(r.*reg.field, reg.value) << reg.name;
#if defined(__x86_64__)
    EXPECT_EQ(r.rdi, reinterpret_cast<std::uintptr_t>(&probe));
#endif
    EXPECT_EQ(r.rip, probe.returnAddress);
    EXPECT_EQ(r.rsp, probe.stackAtReturn);
    EXPECT_EQ(probe.raxAfterCall, 0x1001u) << "the capture leaves rax as it found it";
    EXPECT_NE(r.eflags & 0x2, 0u) << "bit 1 of the flags is always set";
    EXPECT_NE(r.eflags & 0x1, 0u) << "the carry flag that the caller set";
    EXPECT_NE(r.cs, 0u);
    EXPECT_NE(r.ss, 0u);
}

}  // namespace
