/*
 * Zeroes both secret buffers in full with explicit_bzero, which the compiler cannot optimise away.
 */
#include "saver/saver_state.h"

#include <string.h>

namespace zk {

void wipe_secrets(SaverState& state) {
    explicit_bzero(state.password.data(), state.password.size());
    explicit_bzero(state.input_buffer.data(), state.input_buffer.size());
    state.input_length = 0;
}

}  // namespace zk
