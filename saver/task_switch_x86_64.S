// The stack switch of the task switcher for x86-64 (System V). A switched-out stack holds,
// from its saved position upward: MXCSR and the x87 control word (8 bytes), r15, r14, r13,
// r12, rbx, rbp and the return address into the code that switched it out.
//
// The switch continues the other stack with a jump, not a return: the processor predicts a
// return from the calls it has seen, which name the code that called this switch, never the
// other stack's; a return was mispredicted at every switch, more than half the cost of a
// yield and resume.
#if defined(__x86_64__) && !defined(ZK_TASK_SWITCH_UCONTEXT)

    .text

// The switched-out frame, built on the current stack: the callee-saved registers and the
// two control words below them. Its position goes to *%rdi, for whoever continues it.
// Written once, as both entries below must leave the same frame for zk_task_switch.
.macro switch_out_frame
    pushq   %rbp                // the callee-saved registers, on this stack
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    subq    $8, %rsp            // room for the two control words
    stmxcsr (%rsp)              // SSE rounding mode and exception masks
    fnstcw  4(%rsp)             // x87 precision and rounding control
    movq    %rsp, (%rdi)        // this stack's position
.endm

// void zk_task_switch(uintptr_t* save, uintptr_t to)
    .globl  zk_task_switch
    .type   zk_task_switch, @function
    .p2align 4
zk_task_switch:
    endbr64                     // a valid target of an indirect branch under CET
    switch_out_frame
    movq    %rsi, %rsp          // the other stack, as it was switched out
    ldmxcsr (%rsp)              // its SSE control word
    fldcw   4(%rsp)             // its x87 control word
    addq    $8, %rsp            // drop the control words
    popq    %r15                // its callee-saved registers
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    popq    %rcx                // the return address into the code that switched it out
    notrack jmp *%rcx           // there: a return address is no indirect-branch target
    .size   zk_task_switch, .-zk_task_switch

// void zk_task_start(uintptr_t* save, uintptr_t top, void (*entry)(void (*)()), void (*fn)())
// Switches out like zk_task_switch, then calls entry(fn) at the top of a fresh stack.
    .globl  zk_task_start
    .type   zk_task_start, @function
    .p2align 4
zk_task_start:
    endbr64                     // a valid target of an indirect branch under CET
    switch_out_frame            // zk_task_switch continues this stack later
    movq    %rsi, %rsp          // the new task's stack, page-aligned, so 16-byte aligned
    xorl    %ebp, %ebp          // ends the frame-pointer chain for backtraces
    movq    %rcx, %rdi          // the task function, as entry's argument
    callq   *%rdx               // entry never returns: it ends in task_exit
    ud2                         // traps if it ever did
    .size   zk_task_start, .-zk_task_start

#endif

// The switch needs no executable stack.
    .section .note.GNU-stack, "", %progbits

#if defined(__x86_64__) && !defined(ZK_TASK_SWITCH_UCONTEXT)
// Both functions begin with endbr64 and the jump back is notrack (as the compiler's own jump
// tables are), so this file is fit for indirect branch tracking. It does not claim
// shadow-stack support: the code that was switched to returns on another task's stack,
// which a shadow stack forbids.
    .section .note.gnu.property, "a"
    .p2align 3
    .long   4                   // name size
    .long   16                  // descriptor size
    .long   5                   // NT_GNU_PROPERTY_TYPE_0
    .asciz  "GNU"
    .long   0xc0000002          // GNU_PROPERTY_X86_FEATURE_1_AND
    .long   4                   // its data size
    .long   1                   // GNU_PROPERTY_X86_FEATURE_1_IBT
    .p2align 3
#endif
