// The stack switch under the task switcher: a few commented instructions per architecture
// (task_switch_x86_64.S, task_switch_aarch64.S), and ucontext on every other target
// (task_switch_ucontext.cpp). ZK_TASK_SWITCH_UCONTEXT picks the fallback on any target.
#pragma once

#include <cstdint>

#include "saver/task_switch.h"

#if !(defined(__x86_64__) || defined(__aarch64__)) || defined(ZK_TASK_SWITCH_UCONTEXT)
#define ZK_TASK_SWITCH_FALLBACK 1
#endif

using TaskEntry = void (*)(zk::TaskFunction);

// Saves what the calling convention keeps across a call on the current stack, stores the
// stack position in *save, and continues the stack at `to`.
extern "C" void zk_task_switch(std::uintptr_t* save, std::uintptr_t to);

// Switches out as zk_task_switch does, then calls entry(fn) at `top`, the upper end of a
// fresh stack; entry never returns.
extern "C" void zk_task_start(std::uintptr_t* save, std::uintptr_t top, TaskEntry entry,
                              zk::TaskFunction fn);
