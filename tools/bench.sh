#!/bin/bash
# Runs every benchmark in a Release build: the ZKSETUP merge against a floor program, cp and
# awk, and its report in a UTF-8 locale against the same merge under C; the customizer's file
# loading and saving against the floor; ZKCUSTOM's first screen against mawk, the selector's
# output and a text screen's redraw; the terminal layer's conversions and the line editor's
# output; the task switch against a minimal stack switch (the peer) and swapcontext; and the
# saver's cost with a full table of wanderers. Prints figures; nothing here can fail on a
# slow machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
# ZKCUSTOM's benchmark sets it against mawk; without mawk it says so and skips that.
if ! command -v mawk >/dev/null && [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mawk >/dev/null
fi
cmake -S . -B build/bench-all -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BENCHMARKS=ON >/dev/null
cmake --build build/bench-all -j "$(nproc)" >/dev/null
echo "=== ZKSETUP merge, and its report in C.UTF-8 beside C"
tools/bench-setup.sh
echo "=== settings loading and saving"
build/bench-all/bin/settings_bench
echo "=== ZKCUSTOM: the first screen of 1,000,000 groups, the selector's output, a text screen's redraw"
build/bench-all/bin/customizer_bench
echo "=== character set conversion, key decoding and the line editor's output"
build/bench-all/bin/terminal_bench
echo "=== task switch beside the peer and swapcontext, and the saver"
build/bench-all/bin/saver_bench
