#!/bin/bash
# Builds the programs, lays out a scratch folder demo/ with them, the example standard files
# and an older settings file of a user (examples/user/ZK.DEF), runs ZKSETUP there, which
# merges into that file and copies the two missing ones, and shows the files. On a terminal it then opens
# ZKCUSTOM on one of them: `tools/demo.sh` edits demo/ZK.PRF, `tools/demo.sh M` demo/ZK.MNU,
# `tools/demo.sh D` demo/ZK.DEF.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-P}
tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
rm -rf demo && mkdir demo
cp build/release/bin/ZKSETUP build/release/bin/ZKCUSTOM examples/*.STD examples/user/ZK.DEF demo/
echo "=== demo/ZK.DEF before ZKSETUP"
iconv -f CP932 -t UTF-8 demo/ZK.DEF | tr -d '\r'
echo "=== ZKSETUP"
# Into a pipe the report keeps the files' Shift-JIS bytes; shown here in UTF-8 like the files.
(cd demo && ./ZKSETUP) | iconv -f CP932 -t UTF-8
for f in demo/ZK.DEF demo/ZK.PRF demo/ZK.MNU; do
  echo "=== $f"
  iconv -f CP932 -t UTF-8 "$f" | tr -d '\r'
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
