#!/bin/bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) and runs each for a bounded
# time, starting from its seed inputs in <folder>/fuzz_corpus/<target>/.
#   tools/fuzz.sh [seconds per target, default 20] [target ...]
# New inputs that reach new code go to build/fuzz/corpus/<target>/ (the seeds in the
# repository stay as they are); an input that breaks a property or crashes is kept in
# build/fuzz/findings/ and the script fails. Without clang and its fuzzer runtime nothing
# is run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
if ! command -v clang++ >/dev/null ||
  ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "fuzz: clang++ with libFuzzer not found (Debian: clang libclang-rt-dev); not fuzzing"
  exit 0
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in */*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZK_FUZZ=ON -DZK_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"

mkdir -p build/fuzz/findings
failed=()
for target in "${targets[@]}"; do
  seeds=$(dirname */"$target".cpp)/fuzz_corpus/$target
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "=== $target: $seconds s"
  if ! build/fuzz/bin/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/findings/"$target"- \
    "$corpus" "$seeds" >build/fuzz/"$target".log 2>&1; then
    tail -n 40 build/fuzz/"$target".log
    failed+=("$target")
  else
    grep -E '^(Done|stat::number_of_executed_units)' build/fuzz/"$target".log || true
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: broken by an input: ${failed[*]} (inputs in build/fuzz/findings/)" >&2
  exit 1
fi
