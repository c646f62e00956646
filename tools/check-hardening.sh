#!/bin/bash
# Checks that each program given was built with the hardening of Debian's build flags: a
# position-independent executable, full RELRO with BIND_NOW, the stack protector and
# FORTIFY (its checked functions in use).
#   tools/check-hardening.sh PROGRAM...
set -euo pipefail
failed=0
for program in "$@"; do
  missing=()
  header=$(readelf -h "$program")
  dynamic=$(readelf -d "$program")
  segments=$(readelf -lW "$program")
  symbols=$(readelf --dyn-syms -W "$program")
  [[ $header == *"DYN ("* && $dynamic == *"FLAGS_1"*"PIE"* ]] || missing+=(PIE)
  [[ $segments == *GNU_RELRO* ]] || missing+=(RELRO)
  [[ $dynamic =~ \(FLAGS\)[^$'\n']*BIND_NOW || $dynamic =~ \(FLAGS_1\)[^$'\n']*NOW ]] || missing+=(BIND_NOW)
  [[ $symbols == *__stack_chk_fail* ]] || missing+=("stack protector")
  [[ $symbols =~ __[a-z0-9_]+_chk ]] || missing+=(FORTIFY)
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "hardening: $program lacks: ${missing[*]}" >&2
    failed=1
  fi
done
exit $failed
