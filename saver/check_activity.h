// The activity check that every figure makes once per cycle: the mouse, the keyboard and
// the password prompt.
#pragma once

#include "saver/saver_state.h"

namespace zk {

// Returns true when the saver is to stop (live_count is then 0); the calling task ends at
// once.
bool check_activity(SaverState& state);

// Between two passes: the password check that an Enter asked for (SaverState::
// password_check), and its answer, as Enter with the saver's own password gives it at once.
// True when the saver is to stop.
bool finish_password_check(SaverState& state);

// How long the prompt takes no keys after this many wrong passwords in a row: 1, 2, 4, 8 ...
// seconds, at most 30.
std::chrono::milliseconds guess_pause(int wrong_guesses);

// Writes the prompt again as it stands, when it is shown (after the screen was cleared).
void show_prompt_again(SaverState& state);

}  // namespace zk
