// The star and its wanderers: two task functions run under the task switcher, and the
// random numbers and steps they walk by.
#pragma once

#include "saver/saver_state.h"

namespace zk {

struct Cell {
    int col = 0;
    int row = 0;
    friend bool operator==(Cell, Cell) = default;
};

// 0 to 32767 from the run-time's generator: state × 22695477 + 1, modulo 2^32.
int saver_random(SaverState& state);

// The cell one step from `from` in direction 0 up, 1 down, 2 left, 3 right; a step against
// the edge of rows 1 to screen_rows − 1 and columns 1 to screen_cols stays where it is.
Cell step(Cell from, int direction, int screen_cols, int screen_rows);

// The star's first cell: row 13, column 40, or the nearest cell of a smaller area.
Cell star_start(int screen_cols, int screen_rows);

// The glyph of a wanderer of this age, as a CP932 byte: "･" to 127, "+" to 255, "*" then.
char wanderer_glyph(int age);

// The nearest cell of the area (rows 1 to screen_rows − 1, columns 1 to screen_cols): the
// cell itself unless the area has shrunk under it.
Cell inside_area(Cell cell, int screen_cols, int screen_rows);

// The state that star_task and wanderer_task run on, which the switcher calls without
// arguments: the one of the innermost live scope. Scopes nest; the previous state comes
// back at the end of a scope.
class SaverStateScope {
  public:
    explicit SaverStateScope(SaverState& state);
    ~SaverStateScope();
    SaverStateScope(const SaverStateScope&) = delete;
    SaverStateScope& operator=(const SaverStateScope&) = delete;

  private:
    SaverState* previous_;
};

// Both run on the state of the live SaverStateScope; without one they write a message and
// abort.
void star_task();
void wanderer_task();

// After the terminal changed (see SaverMachine::take_screen_change): the area and the
// prompt's row take the new size, the star comes inside and is drawn again, and so is the
// prompt. A wanderer outside the new area comes inside at its next step.
void follow_screen_change(SaverState& state, ScreenSize size);

}  // namespace zk
