#!/bin/bash
# Checks the programs with hardening-check (devscripts): PIE, stack protector, FORTIFY, RELRO,
# BIND_NOW, stack-clash and control-flow protection. Beside it, what it cannot see:
# - A program is marked for control-flow protection only when every part linked into it is.
#   Where the C library's start files carry no such marking (Debian 12), no program can be,
#   and that line of hardening-check is left out.
# - hardening-check finds stack-clash protection only in a function with a large frame, and
#   says "unknown" otherwise. With --debug, the compiler switches that the debug information
#   in DIR (an unpacked dbgsym package) records must hold -fstack-clash-protection and
#   -fcf-protection for every C and C++ unit.
#   tools/check-hardening.sh [--debug DIR] PROGRAM...
set -euo pipefail
debug=
if [[ ${1:-} == --debug ]]; then
  debug=$2
  shift 2
fi
options=()
start_files=$("${CXX:-c++}" -print-file-name=Scrt1.o)
if ! readelf -n "$start_files" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
  echo "hardening: $start_files carries no control-flow protection marking, so no program" \
    "linked here can: not checked"
  options+=(--nocfprotection)
fi
hardening-check "${options[@]}" "$@"

[[ -n $debug ]] || exit 0
mapfile -d '' debug_files < <(find "$debug" -name '*.debug' -type f -print0)
if [[ ${#debug_files[@]} -eq 0 ]]; then
  echo "hardening: no debug information in $debug" >&2
  exit 1
fi
# The producers of the compile units, as the (compressed) string tables hold them.
units=$(for file in "${debug_files[@]}"; do readelf -z -p .debug_str "$file" 2>/dev/null; done |
  grep -o 'GNU C[^ ]* [0-9.]* .*' | sort -u || true)
if [[ -z $units ]]; then
  echo "hardening: the debug information in $debug names no compiler switches" >&2
  exit 1
fi
unprotected=$(awk '!/ -fstack-clash-protection/ || !/ -fcf-protection/' <<<"$units")
if [[ -n $unprotected ]]; then
  echo "hardening: units built without stack-clash or control-flow protection:" >&2
  echo "$unprotected" >&2
  exit 1
fi
echo "hardening: every unit built with stack-clash and control-flow protection"
