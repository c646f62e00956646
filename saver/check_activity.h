// The activity check that every figure makes once per cycle: the mouse, the keyboard and
// the password prompt.
#pragma once

#include "saver/saver_state.h"

namespace zk {

// Returns true when the saver is to stop (live_count is then 0); the calling task ends at
// once.
bool check_activity(SaverState& state);

}  // namespace zk
