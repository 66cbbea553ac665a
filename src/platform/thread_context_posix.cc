#include "platform/thread_context.h"

#if !defined(__x86_64__)
#error "the register capture is written for x86-64"
#endif

namespace platform {

// Naked: no prologue may touch a register or the stack before they are recorded. The argument
// arrives in rdi; rax is used as scratch once its own value is stored, and restored at the end.
__attribute__((naked)) void CaptureCallerRegisters(RegisterSnapshot& /*out*/) {
    asm(R"(
        movq %rax, 0(%rdi)
        movq %rbx, 8(%rdi)
        movq %rcx, 16(%rdi)
        movq %rdx, 24(%rdi)
        movq %rsi, 32(%rdi)
        movq %rdi, 40(%rdi)
        movq %rbp, 48(%rdi)
        leaq 8(%rsp), %rax
        movq %rax, 56(%rdi)
        movq %r8, 64(%rdi)
        movq %r9, 72(%rdi)
        movq %r10, 80(%rdi)
        movq %r11, 88(%rdi)
        movq %r12, 96(%rdi)
        movq %r13, 104(%rdi)
        movq %r14, 112(%rdi)
        movq %r15, 120(%rdi)
        movq (%rsp), %rax
        movq %rax, 128(%rdi)
        pushfq
        popq %rax
        movl %eax, 136(%rdi)
        movw %cs, 140(%rdi)
        movw %ds, 142(%rdi)
        movw %es, 144(%rdi)
        movw %fs, 146(%rdi)
        movw %gs, 148(%rdi)
        movw %ss, 150(%rdi)
        movq 0(%rdi), %rax
        ret
    )");
}

}  // namespace platform
