#!/bin/bash
# Runs every benchmark in a Release build: the ZKSETUP merge against cp and awk, the
# customizer's file loading and selector output, the terminal layer's conversions and the
# line editor's output, the bytes of a text screen's redraw, the task switch against
# swapcontext, and the saver's cost with a full table of wanderers. Prints figures; nothing
# here can fail on a slow machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/bench-all -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BENCHMARKS=ON >/dev/null
cmake --build build/bench-all -j "$(nproc)" >/dev/null
echo "=== ZKSETUP merge"
tools/bench-setup.sh
echo "=== settings loading and selector output"
build/bench-all/bin/settings_bench
echo "=== character set conversion, key decoding and the line editor's output"
build/bench-all/bin/terminal_bench
echo "=== ZKCUSTOM's text screens: a redraw"
build/bench-all/bin/customizer_bench
echo "=== task switch and saver"
build/bench-all/bin/saver_bench
