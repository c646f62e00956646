#!/bin/bash
# Builds the programs, lays out a scratch folder demo/ with them and the example standard
# files, runs ZKSETUP there and shows the files it made.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
rm -rf demo && mkdir demo
cp build/release/bin/ZKSETUP examples/*.STD demo/
(cd demo && ./ZKSETUP)
for f in demo/ZK.DEF demo/ZK.PRF demo/ZK.MNU; do
  echo "=== $f"
  iconv -f CP932 -t UTF-8 "$f" | tr -d '\r'
done
