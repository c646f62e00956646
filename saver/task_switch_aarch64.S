// The stack switch of the task switcher for AArch64 (AAPCS64). A switched-out stack holds a
// 176-byte frame at its saved position: x19-x30 (x30 being the return address into the code
// that switched it out), d8-d15 and FPCR.
//
// The switch continues the other stack with a branch to x30, not a return: the processor
// predicts a return from the calls it has seen, which name the code that called this switch,
// never the other stack's. Where the build enables branch target identification, the code
// there has no landing pad for a branch, and the switch returns (a return needs none).
#if defined(__aarch64__) && !defined(ZK_TASK_SWITCH_UCONTEXT)

    .text

// The switched-out frame, built on the current stack: the callee-saved registers and FPCR.
// Its position goes to *x0, for whoever continues it. Written once, as both entries below
// must leave the same frame for zk_task_switch.
.macro switch_out_frame
    sub     sp, sp, #176        // the frame, keeping sp 16-byte aligned
    stp     x19, x20, [sp, #0]  // the callee-saved general registers
    stp     x21, x22, [sp, #16]
    stp     x23, x24, [sp, #32]
    stp     x25, x26, [sp, #48]
    stp     x27, x28, [sp, #64]
    stp     x29, x30, [sp, #80] // frame pointer and return address
    stp     d8, d9, [sp, #96]   // the callee-saved halves of v8-v15
    stp     d10, d11, [sp, #112]
    stp     d12, d13, [sp, #128]
    stp     d14, d15, [sp, #144]
    mrs     x9, fpcr            // rounding mode and trap enables
    str     x9, [sp, #160]
    mov     x9, sp              // sp cannot be stored directly
    str     x9, [x0]            // this stack's position
.endm

// void zk_task_switch(uintptr_t* save, uintptr_t to)
    .globl  zk_task_switch
    .type   zk_task_switch, %function
    .p2align 4
zk_task_switch:
    hint    #34                 // bti c: a valid target of an indirect call under BTI
    switch_out_frame
    mov     sp, x1              // the other stack, as it was switched out
    ldr     x9, [sp, #160]      // its FPCR
    msr     fpcr, x9
    ldp     d8, d9, [sp, #96]   // its callee-saved registers
    ldp     d10, d11, [sp, #112]
    ldp     d12, d13, [sp, #128]
    ldp     d14, d15, [sp, #144]
    ldp     x19, x20, [sp, #0]
    ldp     x21, x22, [sp, #16]
    ldp     x23, x24, [sp, #32]
    ldp     x25, x26, [sp, #48]
    ldp     x27, x28, [sp, #64]
    ldp     x29, x30, [sp, #80]
    add     sp, sp, #176        // drop the frame
#if defined(__ARM_FEATURE_BTI_DEFAULT)
    ret                         // to x30: into the code that switched it out
#else
    br      x30                 // there, predicted as a branch, not as a return
#endif
    .size   zk_task_switch, .-zk_task_switch

// void zk_task_start(uintptr_t* save, uintptr_t top, void (*entry)(void (*)()), void (*fn)())
// Switches out like zk_task_switch, then calls entry(fn) at the top of a fresh stack.
    .globl  zk_task_start
    .type   zk_task_start, %function
    .p2align 4
zk_task_start:
    hint    #34                 // bti c
    switch_out_frame            // zk_task_switch continues this stack later
    mov     sp, x1              // the new task's stack, page-aligned, so 16-byte aligned
    mov     x29, #0             // ends the frame-pointer chain for backtraces
    mov     x30, #0             // and the return-address chain
    mov     x0, x3              // the task function, as entry's argument
    blr     x2                  // entry never returns: it ends in task_exit
    brk     #1                  // traps if it ever did
    .size   zk_task_start, .-zk_task_start

#endif

// The switch needs no executable stack.
    .section .note.GNU-stack, "", %progbits

#if defined(__aarch64__) && !defined(ZK_TASK_SWITCH_UCONTEXT) && defined(__ARM_FEATURE_BTI_DEFAULT)
// Both functions begin with a BTI landing pad, and the switch returns. Return addresses are
// not signed here: the callers sign and check their own, on their own stacks, which a switch
// leaves intact.
    .section .note.gnu.property, "a"
    .p2align 3
    .long   4                   // name size
    .long   16                  // descriptor size
    .long   5                   // NT_GNU_PROPERTY_TYPE_0
    .asciz  "GNU"
    .long   0xc0000000          // GNU_PROPERTY_AARCH64_FEATURE_1_AND
    .long   4                   // its data size
    .long   1                   // GNU_PROPERTY_AARCH64_FEATURE_1_BTI
    .p2align 3
#endif
