#!/bin/bash
# Checks the sources' layout with clang-format, builds everything twice with warnings as
# errors and runs every test in both builds: with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug), and as shipped (Release), where the few tests that the
# sanitizers cannot run (an address-space limit) run too; the Release build's programs must
# carry the hardening of Debian's build flags. Then makes the Debian packages with Debian's
# tools and checks them (their files, hardening, manual pages, lintian), and runs each fuzz
# target for ZK_FUZZ_SECONDS (20) when clang is there.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
echo "=== layout (clang-format)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
for build in sanitized release; do
  if [[ $build == sanitized ]]; then
    options=(-DZK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  else
    options=(-DZK_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release)
  fi
  echo "=== $build build"
  cmake -S . -B "build/test-$build" -G Ninja -DZK_WERROR=ON "${options[@]}" >/dev/null
  cmake --build "build/test-$build" -j "$jobs"
  ctest --test-dir "build/test-$build" --output-on-failure -j "$jobs" --timeout 300
done
echo "=== hardening of the Release build"
bash tools/check-hardening.sh build/test-release/bin/{ZKSETUP,ZKCUSTOM,saver}
echo "=== Debian package"
bash tools/package.sh build/package
bash tools/fuzz.sh "${ZK_FUZZ_SECONDS:-20}"
