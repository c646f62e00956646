#!/bin/bash
# Builds the programs, lays out a scratch folder demo/ with them, the example standard files
# and an older settings file of a user (examples/user/ZK.DEF), runs ZKSETUP there, which
# merges into that file and copies the two missing ones, and shows the files. On a terminal it then opens
# ZKCUSTOM on one of them: `tools/demo.sh` edits demo/ZK.PRF, `tools/demo.sh M` demo/ZK.MNU,
# `tools/demo.sh D` demo/ZK.DEF.
# It needs only what the programs' build needs (a compiler, cmake, ninja, libncurses-dev, libpam0g-dev);
# run as root it installs what is missing of these, and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-P}
tools/install-deps.sh g++ cmake ninja-build libncurses-dev libpam0g-dev
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
rm -rf demo && mkdir demo
cp build/release/bin/ZKSETUP build/release/bin/ZKCUSTOM examples/*.STD examples/user/ZK.DEF demo/
# The files are Shift-JIS with CR LF; shown here in UTF-8, as the programs show them.
show() { iconv -f CP932 -t UTF-8 "$1" | tr -d '\r'; }
echo "=== demo/ZK.DEF before ZKSETUP"
show demo/ZK.DEF
echo "=== ZKSETUP"
(cd demo && ./ZKSETUP)
for f in demo/ZK.DEF demo/ZK.PRF demo/ZK.MNU; do
  echo "=== $f"
  show "$f"
done
if [[ -t 0 && -t 1 ]]; then
  echo
  read -r -p "Press Enter to open ZKCUSTOM $kind on the files above (Escape leaves it) " _
  status=0
  demo/ZKCUSTOM "$kind" || status=$?
  echo "ZKCUSTOM ended with status $status"
else
  echo "(not on a terminal: ZKCUSTOM is not opened; run tools/demo.sh on a terminal to try it)"
fi
