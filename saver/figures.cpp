#include "saver/figures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "saver/check_activity.h"
#include "saver/task_switch.h"
#include "terminal/escape_sequences.h"
#include "terminal/write_all.h"

namespace zk {

namespace {

SaverState* scoped_state = nullptr;

SaverState& task_state() {
    if (scoped_state == nullptr) {
        write_all(STDERR_FILENO, "a figure's task ran without a SaverStateScope\n");
        std::abort();
    }
    return *scoped_state;
}

constexpr int star_colour = 7;  // white
constexpr int random_range = 32768;

void draw(SaverState& state, Cell cell, int colour, char glyph) {
    state.machine->write_screen(cursor_to(cell.col, cell.row) + attribute(30 + colour) + glyph +
                                std::string(black_screen_attributes));
}

bool in_area(const SaverState& state, Cell cell) {
    return inside_area(cell, state.screen_cols, state.screen_rows) == cell;
}

// A cell that a shrunk area left outside is no longer on the screen: writing there would
// land on the terminal's last row or column.
void erase(SaverState& state, Cell cell) {
    if (!in_area(state, cell)) {
        return;
    }
    state.machine->write_screen(cursor_to(cell.col, cell.row) + ' ');
}

Cell star_cell(const SaverState& state) {
    return {state.star_col, state.star_row};
}

int random_below(SaverState& state, int range) {
    // Scales a draw down to 0 to range − 1: with range 5, 10982 gives 54910 / 32768 = 1 and the
    // highest draw, 32767, gives 4.
    return static_cast<int>(static_cast<std::uint32_t>(saver_random(state)) * range / random_range);
}

}  // namespace

SaverStateScope::SaverStateScope(SaverState& state)
    : previous_(std::exchange(scoped_state, &state)) {}

SaverStateScope::~SaverStateScope() {
    scoped_state = previous_;
}

int saver_random(SaverState& state) {
    state.random_state = state.random_state * 22695477u + 1u;
    // Bits 16 to 30 are used, as the low bits of such a generator repeat after short cycles. From
    // state 1 the new state is 22695478, which gives 346.
    return static_cast<int>((state.random_state >> 16) & 0x7fffu);
}

Cell step(Cell from, int direction, int screen_cols, int screen_rows) {
    Cell to = from;
    switch (direction) {
        case 0:
            if (from.row > 1) {
                --to.row;
            }
            break;
        case 1:
            if (from.row < screen_rows - 1) {
                ++to.row;
            }
            break;
        case 2:
            if (from.col > 1) {
                --to.col;
            }
            break;
        case 3:
            if (from.col < screen_cols) {
                ++to.col;
            }
            break;
    }
    return to;
}

Cell inside_area(Cell cell, int screen_cols, int screen_rows) {
    // The inner max keeps the upper bound at 1 or more, since std::clamp is undefined when it lies
    // below the lower one, as it would with screen_rows 1.
    return {std::clamp(cell.col, 1, std::max(screen_cols, 1)),
            std::clamp(cell.row, 1, std::max(screen_rows - 1, 1))};
}

Cell star_start(int screen_cols, int screen_rows) {
    return {std::clamp(screen_cols, 1, 40), std::clamp(screen_rows - 1, 1, 13)};
}

char wanderer_glyph(int age) {
    // The first glyph is the half-width middle dot "･", the single CP932 byte A5h.
    static constexpr char glyphs[] = {'\xa5', '+', '*'};
    return glyphs[std::min(age / 128, 2)];
}

void star_task() {
    SaverState& state = task_state();
    Cell start = star_start(state.screen_cols, state.screen_rows);
    state.star_col = start.col;
    state.star_row = start.row;
    draw(state, start, star_colour, '*');
    task_yield();
    while (state.live_count != 0) {
        if (check_activity(state)) {
            break;
        }
        int direction = random_below(state, 4);
        int steps = random_below(state, 5);
        if (steps < 4 && state.live_count < live_limit) {
            ++state.live_count;
            task_spawn(wanderer_task);
        }
        // A burst of no steps has no yield in the loop below, so without this one the star would
        // keep its turn.
        if (steps == 0) {
            task_yield();
        }
        for (int i = 0; i < steps; ++i) {
            Cell from = star_cell(state);
            Cell to = step(from, direction, state.screen_cols, state.screen_rows);
            if (to != from) {
                erase(state, from);
                state.star_col = to.col;
                state.star_row = to.row;
                draw(state, to, star_colour, '*');
            }
            task_yield();
        }
    }
    task_exit();
}

void wanderer_task() {
    SaverState& state = task_state();
    int age = 0;
    // Taken and advanced before the first yield, so wanderers started one after another get
    // successive colours, with 1 after 7.
    int colour = state.next_colour;
    if (++state.next_colour > 7) {
        state.next_colour = 1;
    }
    Cell cell = star_cell(state);
    task_yield();
    while (state.live_count != 0 && age < wanderer_lifetime) {
        if (check_activity(state)) {
            task_exit();
        }
        task_yield();
        int direction = random_below(state, 4);
        int steps = random_below(state, 5) + 1;
        // Added before the steps, so a whole burst has the glyph of its final age: from 126 a
        // burst of 4 is drawn as '+', for 130.
        age += steps;
        for (int i = 0; i < steps; ++i) {
            Cell from = inside_area(cell, state.screen_cols, state.screen_rows);
            Cell to = step(from, direction, state.screen_cols, state.screen_rows);
            // Compared with cell, not from: after the area has shrunk, a step blocked at the edge
            // must still bring the wanderer inside.
            if (to != cell) {
                if (cell != star_cell(state)) {
                    erase(state, cell);
                }
                cell = to;
                if (cell != star_cell(state)) {
                    draw(state, cell, colour, wanderer_glyph(age));
                }
            }
            task_yield();
        }
    }
    // After a stop the count is already 0, and taking one off would make it negative.
    if (state.live_count != 0) {
        erase(state, cell);
        --state.live_count;
    }
    task_exit();
}

void follow_screen_change(SaverState& state, ScreenSize size) {
    state.screen_cols = size.cols;
    state.screen_rows = size.rows;
    Cell star = inside_area(star_cell(state), size.cols, size.rows);
    state.star_col = star.col;
    state.star_row = star.row;
    // Drawn even if its cell is unchanged, as the screen may have been cleared.
    draw(state, star, star_colour, '*');
    show_prompt_again(state);
}

}  // namespace zk
