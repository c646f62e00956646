// The saver's cooperative tasks: ordinary functions, each on a private stack carved from one
// reserved block, that give up the processor only at their own calls to task_yield,
// task_spawn and task_exit. One scheduler, one thread; its table is its own (task_table
// shows it) and task_init lays it out afresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zk {

using TaskFunction = void (*)();

// Stack positions are addresses on this host.
struct TaskSlot {
    std::uintptr_t saved_position = 0;  // where the task's stack stood when it last switched out
    std::uintptr_t stack_top = 0;       // upper end of the region; the region is the slot_size
                                        // bytes below it
};

inline constexpr std::size_t task_slot_limit = 120;

// The saver's sizes (512-byte slots and reserve) are scaled by this factor: 64 KiB a slot
// leaves room for formatted output on this host.
inline constexpr std::size_t task_stack_scale = 128;

// The switcher's table. Entries 0 to task_count-1 of task_slots are the live tasks in the
// order they are resumed; entries from task_count to task_capacity-1 are free regions whose
// stack_top is handed to the next task.
struct TaskTable {
    std::array<TaskSlot, task_slot_limit> task_slots{};
    int task_count = 0;                     // live tasks
    int task_current = 0;                   // the running task; also the scheduler's loop index
    unsigned task_capacity = 0;             // usable entries, at most task_slot_limit
    std::size_t slot_size = 0;              // bytes of stack per task
    std::uintptr_t scheduler_position = 0;  // the scheduler's stack position while a task runs
    TaskFunction pending_spawn = nullptr;   // a task asked for by task_spawn; null when none
    bool stack_overflow = false;            // a task's stack was found below its region
};

// The table as it stands; only the switcher changes it.
const TaskTable& task_table();

// Called by task_run once after every pass of the scheduler, before the next pass starts at
// entry 0, and once after the last pass (task_count is 0 then). cut_short: a task was started
// in the pass, which ended it there. The saver flushes a pass's output there and waits until
// the next pass is due. Empty (the default): no call.
using TaskPassHook = std::function<void(bool cut_short)>;
void set_task_pass_hook(TaskPassHook hook);

// Called from the guard-page fault handler before the overflow message is written; it must
// be async-signal-safe. Null (the default): no call. The saver gives the terminal layer's
// restore_terminal_now.
void set_task_overflow_restore(void (*restore)());

// Lays out the slots: clears the table and the flags, reserves the block of stacks and
// installs the guard-page handler. reserve and size are the saver's byte counts (it passes
// 512 and 512), scaled by task_stack_scale; the block holds the saver's 65 504-byte program
// stack scaled the same way plus one guard page per slot, which gives 120 slots.
void task_init(std::uint16_t reserve, std::uint16_t size);

// The same layout with host byte counts (each rounded up to whole pages) and a block of
// block_bytes: with less room task_capacity is the room divided by a slot and its guard page.
void task_init_bytes(std::size_t reserve_bytes, std::size_t slot_bytes, std::size_t block_bytes);

// Starts fn as the first task and runs the scheduler; returns when no task is left, after a
// stack overflow was noticed, or at once when there is room for no slot.
void task_run(TaskFunction fn);

// Inside a task: switches out; returns at this task's next turn. Outside a task (in the pass
// hook, say) it does nothing; so does task_spawn.
void task_yield();

// Inside a task: asks for a new task running fn and switches out. When it returns the new
// task has run up to its first switch-out, unless the table was full (then nothing starts).
void task_spawn(TaskFunction fn);

// Inside a task: ends it. A task function that returns ends the same way. Called outside a
// task it writes a message and aborts.
[[noreturn]] void task_exit();

// After task_run: gives the block of stacks back to the system, with whatever the tasks left
// on them (the keys that the lock's checks had in hand). task_capacity becomes 0; task_init
// lays the slots out again.
void task_release();

// After task_run, with the screen restored: writes "Stack Overflow!, Stoped.\n" on standard
// error when stack_overflow is set, else nothing.
void task_report_overflow();

}  // namespace zk
