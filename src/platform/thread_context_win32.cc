// The capture on 32-bit Windows: the system's RtlCaptureContext records the registers, from a
// stub that has changed none of them but the stack pointer (with instructions that leave the
// flags alone), and the caller's stack pointer, frame pointer and return address come from the
// stub's own frame, whichever of them the system's capture took for its own caller.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/thread_context.h"

#if !defined(__i386__)
#error "the register capture is written for 32-bit x86"
#endif

// The stub addresses these fields of the system's record directly.
static_assert(sizeof(CONTEXT) == 0x2cc);
static_assert(offsetof(CONTEXT, Edx) == 0xa8);
static_assert(offsetof(CONTEXT, Ecx) == 0xac);
static_assert(offsetof(CONTEXT, Eax) == 0xb0);
static_assert(offsetof(CONTEXT, EFlags) == 0xc0);

// frame: the stub's frame, which holds the caller's frame pointer, the return address and the
// argument.
extern "C" __attribute__((used)) void KzFillRegisterSnapshot(const CONTEXT* context,
                                                             const std::uint32_t* frame) {
    platform::RegisterSnapshot& out = *reinterpret_cast<platform::RegisterSnapshot*>(frame[2]);
    out = {};
    out.rax = context->Eax;
    out.rbx = context->Ebx;
    out.rcx = context->Ecx;
    out.rdx = context->Edx;
    out.rsi = context->Esi;
    out.rdi = context->Edi;
    out.rbp = frame[0];
    out.rsp = reinterpret_cast<std::uintptr_t>(frame + 2);
    out.rip = frame[1];
    out.eflags = context->EFlags;
    out.cs = static_cast<std::uint16_t>(context->SegCs);
    out.ds = static_cast<std::uint16_t>(context->SegDs);
    out.es = static_cast<std::uint16_t>(context->SegEs);
    out.fs = static_cast<std::uint16_t>(context->SegFs);
    out.gs = static_cast<std::uint16_t>(context->SegGs);
    out.ss = static_cast<std::uint16_t>(context->SegSs);
}

namespace platform {

// Naked: no prologue may touch a register before the capture. The record lies on the stack;
// the registers that the calls may change (eax, ecx, edx, the flags) are put back from it.
__attribute__((naked)) void CaptureCallerRegisters(RegisterSnapshot& /*out*/) {
    asm(R"(
        pushl %ebp
        movl %esp, %ebp
        leal -0x2cc(%esp), %esp
        pushl %esp
        call _RtlCaptureContext@4
        pushl %ebp
        leal 4(%esp), %eax
        pushl %eax
        call _KzFillRegisterSnapshot
        addl $8, %esp
        pushl 0xc0(%esp)
        popfl
        movl 0xb0(%esp), %eax
        movl 0xac(%esp), %ecx
        movl 0xa8(%esp), %edx
        movl %ebp, %esp
        popl %ebp
        ret
    )");
}

}  // namespace platform
