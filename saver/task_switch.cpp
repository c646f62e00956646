#include "saver/task_switch.h"

#include "saver/stack_switch.h"
#include "terminal/write_all.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define ZK_TASK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_TASK_ASAN 1
#endif
#endif
#ifdef ZK_TASK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace zk {
namespace {

constexpr std::string_view overflow_message = "Stack Overflow!, Stoped.\n";

// The saver's program stack, which held its task regions.
constexpr std::size_t program_stack_bytes = 65504;

struct StackBlock {
    void* base = nullptr;
    std::size_t bytes = 0;
};

// What the guard-page fault handler reads, and nothing else does there. The range is set
// before the handler is installed; lock-free atomics are safe to read in a handler.
struct GuardState {
    // The parts of the block that are not slots are PROT_NONE, so a fault there is a task
    // that ran off its region.
    std::atomic<std::uintptr_t> low{0};
    std::atomic<std::uintptr_t> high{0};
    std::atomic<void (*)()> restore{nullptr};  // set_task_overflow_restore
    // The actions found when the handler was installed, for faults that are not ours.
    struct sigaction previous_segv {};
    struct sigaction previous_bus {};
};

// Everything the switcher keeps between calls; task_init lays out the table and the block
// afresh.
struct SwitcherState {
    TaskTable table;
    TaskPassHook pass_hook;
    StackBlock stack_block;
    bool inside_task = false;
    // Sanitizer bookkeeping of the stack switches; the scheduler's stack is learnt on the
    // first arrival in a task.
    const void* scheduler_stack_bottom = nullptr;
    std::size_t scheduler_stack_size = 0;
    GuardState guard;
};

SwitcherState switcher;

void fiber_leaving(void** fake_stack, const void* bottom, std::size_t size) {
#ifdef ZK_TASK_ASAN
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}

void fiber_arrived(void* fake_stack, const void** old_bottom, std::size_t* old_size) {
#ifdef ZK_TASK_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#else
    (void)fake_stack, (void)old_bottom, (void)old_size;
#endif
}

void forget_old_frames(std::uintptr_t bottom, std::size_t size) {
#ifdef ZK_TASK_ASAN
    // A task that ended left its frames' redzones poisoned; the next task gets clean memory.
    __asan_unpoison_memory_region(reinterpret_cast<void*>(bottom), size);
#else
    (void)bottom, (void)size;
#endif
}

std::uintptr_t region_bottom(const TaskSlot& slot) {
    return slot.stack_top - switcher.table.slot_size;
}

// Unsigned, as a position below the region is far more likely than one that wrapped.
bool below_region(std::uintptr_t position, const TaskSlot& slot) {
    return position < region_bottom(slot);
}

// ---- guard pages ----

// Steps aside for good: the previous action is put back as the kernel would have left it
// (a handler that asked for SA_RESETHAND finds the default action in place, so its own
// re-raise ends the program), then called. When there is no handler, returning re-executes
// the faulting access under the previous action.
void pass_fault_on(int signal_number, siginfo_t* info, void* context) {
    const struct sigaction previous =
        signal_number == SIGSEGV ? switcher.guard.previous_segv : switcher.guard.previous_bus;
    struct sigaction next = previous;
    if ((previous.sa_flags & SA_RESETHAND) != 0 || previous.sa_handler == SIG_IGN) {
        next = {};
        next.sa_handler = SIG_DFL;
        sigemptyset(&next.sa_mask);
    }
    sigaction(signal_number, &next, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal_number, info, context);
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal_number);
    }
}

void on_fault(int signal_number, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    // si_code > 0: a fault of the process's own, not a signal sent by kill or raise.
    if (info->si_code > 0 && address >= switcher.guard.low.load(std::memory_order_relaxed) &&
        address < switcher.guard.high.load(std::memory_order_relaxed)) {
        if (void (*restore)() = switcher.guard.restore.load(std::memory_order_relaxed)) {
            restore();
        }
        write_all(STDERR_FILENO, overflow_message);
        ::_exit(1);
    }
    pass_fault_on(signal_number, info, context);
}

// The handler runs on a stack of its own: the faulting task's stack has no room left.
void ensure_signal_stack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;  // one is there already (the sanitizer's, or an earlier one of ours)
    }
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    const std::size_t bytes = std::max<std::size_t>(64 * 1024, minimum > 0 ? minimum * 4 : 0);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    stack_t fresh{};
    fresh.ss_sp = memory;
    fresh.ss_size = bytes;
    if (sigaltstack(&fresh, nullptr) != 0) {
        munmap(memory, bytes);  // kept for the program's life otherwise
    }
}

void install_fault_handler(int signal_number, struct sigaction& previous) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == on_fault) {
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, &previous);
}

void install_guard_handler() {
    ensure_signal_stack();
    install_fault_handler(SIGSEGV, switcher.guard.previous_segv);
    install_fault_handler(SIGBUS, switcher.guard.previous_bus);
}

// ---- the block of stacks ----

std::size_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

std::size_t round_down(std::size_t bytes, std::size_t unit) {
    return bytes / unit * unit;
}

void release_stack_block() {
    switcher.guard.low.store(0);
    switcher.guard.high.store(0);
    if (switcher.stack_block.base != nullptr) {
        munmap(switcher.stack_block.base, switcher.stack_block.bytes);
    }
    switcher.stack_block = {};
}

void reset_scheduler() {
    switcher.table = {};
    switcher.inside_task = false;
}

// ---- switching ----

[[noreturn]] void task_entry(TaskFunction fn) noexcept {
    fiber_arrived(nullptr, &switcher.scheduler_stack_bottom, &switcher.scheduler_stack_size);
    fn();
    task_exit();
}

// Scheduler side: runs the task at task_current until it switches out or ends.
void resume_current() {
    TaskTable& table = switcher.table;
    const TaskSlot& slot = table.task_slots[table.task_current];
    void* fake_stack = nullptr;
    fiber_leaving(&fake_stack, reinterpret_cast<const void*>(region_bottom(slot)), table.slot_size);
    switcher.inside_task = true;
    zk_task_switch(&table.scheduler_position, slot.saved_position);
    switcher.inside_task = false;
    fiber_arrived(fake_stack, nullptr, nullptr);
}

// Scheduler side: appends a task and runs it up to its first switch-out. False when the
// table was full.
bool start_task(TaskFunction fn) {
    TaskTable& table = switcher.table;
    if (table.task_count >= static_cast<int>(table.task_capacity)) {
        return false;
    }
    table.task_current = table.task_count;
    table.task_count += 1;
    TaskSlot& slot = table.task_slots[table.task_current];
    slot.saved_position = slot.stack_top;
    forget_old_frames(region_bottom(slot), table.slot_size);
    void* fake_stack = nullptr;
    fiber_leaving(&fake_stack, reinterpret_cast<const void*>(region_bottom(slot)), table.slot_size);
    switcher.inside_task = true;
    zk_task_start(&table.scheduler_position, slot.stack_top, task_entry, fn);
    switcher.inside_task = false;
    fiber_arrived(fake_stack, nullptr, nullptr);
    return true;
}

// What follows a task's turn: the task it asked for, then the overflow test. True when a
// task was started.
bool end_turn() {
    TaskTable& table = switcher.table;
    bool started = false;
    // A task started here that asks for another at its own first switch-out gets it started
    // too, so that its task_spawn keeps its promise.
    while (table.pending_spawn != nullptr) {
        const TaskFunction requested = table.pending_spawn;
        table.pending_spawn = nullptr;
        started = start_task(requested) || started;
        if (table.stack_overflow) {
            table.pending_spawn = nullptr;
        }
    }
    if (table.stack_overflow) {
        table.task_count = 0;
    }
    return started;
}

// Task side: task_yield and task_spawn.
void switch_out(bool spawning, TaskFunction fn) {
    if (!switcher.inside_task) {
        return;
    }
    TaskTable& table = switcher.table;
    TaskSlot& slot = table.task_slots[table.task_current];
    if (below_region(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), slot)) {
        table.stack_overflow = true;
    }
    if (spawning) {
        table.pending_spawn = fn;
    }
    void* fake_stack = nullptr;
    fiber_leaving(&fake_stack, switcher.scheduler_stack_bottom, switcher.scheduler_stack_size);
    zk_task_switch(&slot.saved_position, table.scheduler_position);
    // The slot may have moved down meanwhile; it is not touched again here.
    fiber_arrived(fake_stack, &switcher.scheduler_stack_bottom, &switcher.scheduler_stack_size);
}

}  // namespace

const TaskTable& task_table() {
    return switcher.table;
}

void set_task_pass_hook(TaskPassHook hook) {
    switcher.pass_hook = std::move(hook);
}

void set_task_overflow_restore(void (*restore)()) {
    switcher.guard.restore.store(restore);
}

void task_init_bytes(std::size_t reserve_bytes, std::size_t slot_bytes, std::size_t block_bytes) {
    TaskTable& table = switcher.table;
    release_stack_block();
    reset_scheduler();
    const std::size_t page = page_size();
    const std::size_t reserve = round_up(reserve_bytes, page);
    const std::size_t slot = round_up(slot_bytes, page);
    const std::size_t block = round_down(block_bytes, page);
    if (slot == 0 || block <= reserve) {
        return;
    }
    table.slot_size = slot;
    const std::size_t slot_stride = slot + page;  // a slot and the guard page below it
    const std::size_t room = (block - reserve) / slot_stride;
    const std::size_t capacity = std::min(room, task_slot_limit);
    if (capacity == 0) {
        return;
    }

    void* base = mmap(nullptr, block, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        const int error = errno;
        write_all(STDERR_FILENO, "saver: cannot reserve the task stacks: ");
        write_all(STDERR_FILENO, std::strerror(error));
        write_all(STDERR_FILENO, "\n");
        return;
    }
    switcher.stack_block = {base, block};
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(base) + block;
    const std::uintptr_t slots_top = top - reserve;
    unsigned usable = 0;
    for (std::size_t i = 0; i < capacity; ++i) {
        const std::uintptr_t stack_top = slots_top - i * slot_stride;
        if (mprotect(reinterpret_cast<void*>(stack_top - slot), slot, PROT_READ | PROT_WRITE) !=
            0) {
            break;
        }
        table.task_slots[i].stack_top = stack_top;
        ++usable;
    }
    table.task_capacity = usable;
    switcher.guard.low.store(reinterpret_cast<std::uintptr_t>(base));
    switcher.guard.high.store(top);
    install_guard_handler();
}

void task_init(std::uint16_t reserve, std::uint16_t size) {
    task_init_bytes(std::size_t{reserve} * task_stack_scale, std::size_t{size} * task_stack_scale,
                    program_stack_bytes * task_stack_scale + task_slot_limit * page_size());
}

void task_run(TaskFunction fn) {
    TaskTable& table = switcher.table;
    start_task(fn);
    end_turn();
    while (table.task_count != 0) {
        bool cut_short = false;
        for (table.task_current = 0; table.task_current < table.task_count; ++table.task_current) {
            resume_current();
            cut_short = end_turn() || cut_short;
        }
        if (switcher.pass_hook) {
            switcher.pass_hook(cut_short);
        }
    }
}

void task_yield() {
    switch_out(false, nullptr);
}

void task_spawn(TaskFunction fn) {
    switch_out(true, fn);
}

void task_exit() {
    if (!switcher.inside_task) {
        write_all(STDERR_FILENO, "task_exit called outside a task\n");
        std::abort();
    }
    TaskTable& table = switcher.table;
    const TaskSlot ended = table.task_slots[table.task_current];
    if (below_region(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), ended)) {
        table.stack_overflow = true;
    } else {
        table.task_count -= 1;
        std::copy(table.task_slots.begin() + table.task_current + 1,
                  table.task_slots.begin() + table.task_count + 1,
                  table.task_slots.begin() + table.task_current);
        table.task_slots[table.task_count] = ended;
        table.task_current -= 1;
    }
    // This stack is never continued: its sanitizer fake stack goes with it.
    fiber_leaving(nullptr, switcher.scheduler_stack_bottom, switcher.scheduler_stack_size);
    std::uintptr_t abandoned = 0;
    zk_task_switch(&abandoned, table.scheduler_position);
    std::abort();
}

void task_release() {
    release_stack_block();
    switcher.table.task_capacity = 0;
}

void task_report_overflow() {
    if (switcher.table.stack_overflow) {
        write_all(STDERR_FILENO, overflow_message);
    }
}

}  // namespace zk
