#!/bin/bash
# Checks the sources' layout with clang-format, builds everything twice with warnings as
# errors and runs every test in both builds: with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug), and as shipped (Release), where the few tests that the
# sanitizers cannot run (an address-space limit) run too. The Release build and its tests run
# as a normal user: as root, as the user nobody, in a copy of the sources of its own and with
# a temporary folder of a long name, as no test may need root or a short path. Its programs
# must pass hardening-check. Then makes the Debian packages with Debian's tools, which run the
# tests once more, as root when this runs as root, and checks them (their files, hardening,
# manual pages, lintian), and runs each fuzz target for ZK_FUZZ_SECONDS (20) when clang is
# there.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
echo "=== layout (clang-format)"
tools/sources.sh list | grep -z -E '\.(cpp|h)$' | xargs -0 clang-format --dry-run --Werror

# Configures, builds and tests the sources in a build folder, with these cmake options.
#   build_and_test SOURCES BUILD OPTION...
build_and_test() {
  local sources=$1 build=$2
  shift 2
  cmake -S "$sources" -B "$build" -G Ninja -DZK_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
}

echo "=== sanitized build"
build_and_test . build/test-sanitized -DZK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
release_options=(-DZK_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release)
if [[ $(id -u) -ne 0 ]]; then
  echo "=== release build"
  release=build/test-release
  build_and_test . "$release" "${release_options[@]}"
else
  echo "=== release build, as the user nobody"
  # Where nobody may read and write, whoever owns the checkout.
  own=$(mktemp -d)
  trap 'rm -rf "$own"' EXIT
  temporary=$own/tmp-$(printf 'x%.0s' {1..120})
  mkdir "$temporary"
  tools/sources.sh copy "$own/sources"
  chown -R nobody:nogroup "$own"
  release=$own/build
  export jobs
  export -f build_and_test
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$own" TMPDIR="$temporary" \
    bash -c 'build_and_test "$@"' build_and_test "$own/sources" "$release" "${release_options[@]}"
fi
echo "=== hardening of the Release build"
bash tools/check-hardening.sh "$release"/bin/{ZKSETUP,ZKCUSTOM,saver}
echo "=== Debian package"
bash tools/package.sh build/package
bash tools/fuzz.sh "${ZK_FUZZ_SECONDS:-20}"
