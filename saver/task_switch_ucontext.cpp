// The stack switch on targets without one of their own: the stack position stored is the
// address of the context saved on that stack.
#include "saver/stack_switch.h"

#ifdef ZK_TASK_SWITCH_FALLBACK

#include <ucontext.h>

namespace {

TaskEntry starting_entry = nullptr;
zk::TaskFunction starting_function = nullptr;

void start_fresh_context() {
    starting_entry(starting_function);
}

}  // namespace

extern "C" void zk_task_switch(std::uintptr_t* save, std::uintptr_t to) {
    ucontext_t here;
    *save = reinterpret_cast<std::uintptr_t>(&here);
    swapcontext(&here, reinterpret_cast<ucontext_t*>(to));
}

extern "C" void zk_task_start(std::uintptr_t* save, std::uintptr_t top, TaskEntry entry,
                              zk::TaskFunction fn) {
    ucontext_t here;
    ucontext_t fresh;
    getcontext(&fresh);
    fresh.uc_stack.ss_sp = reinterpret_cast<void*>(top - zk::task_table().slot_size);
    fresh.uc_stack.ss_size = zk::task_table().slot_size;
    fresh.uc_link = nullptr;
    starting_entry = entry;
    starting_function = fn;
    makecontext(&fresh, start_fresh_context, 0);
    *save = reinterpret_cast<std::uintptr_t>(&here);
    swapcontext(&here, &fresh);
}

#endif
