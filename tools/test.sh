#!/bin/bash
# Builds everything twice and runs every test in both builds: with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug), and as shipped (Release), where the few tests that the
# sanitizers cannot run (an address-space limit) run too. Then runs each fuzz target for
# ZK_FUZZ_SECONDS (20) when clang is there.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
for build in sanitized release; do
  if [[ $build == sanitized ]]; then
    options=(-DZK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  else
    options=(-DZK_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release)
  fi
  echo "=== $build build"
  cmake -S . -B "build/test-$build" -G Ninja "${options[@]}" >/dev/null
  cmake --build "build/test-$build" -j "$jobs"
  ctest --test-dir "build/test-$build" --output-on-failure -j "$jobs" --timeout 300
done
bash tools/fuzz.sh "${ZK_FUZZ_SECONDS:-20}"
