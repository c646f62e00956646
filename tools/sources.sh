#!/bin/bash
# The project's files, without the build folders: in a git checkout, the files that git knows
# (committed or not, less what .gitignore leaves out); elsewhere (an unpacked source package,
# a copy) every file but those of the folders that .gitignore names.
#   tools/sources.sh list       # their paths from the top folder, each ended by a NUL
#   tools/sources.sh copy DIR   # copied into DIR, which is made if missing
set -euo pipefail
cd "$(dirname "$0")/.."

list() {
  if command -v git >/dev/null && [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$PWD" ]]; then
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done
  else
    find . \( -name .git -o -path './build*' -o -path ./demo -o -path './obj-*' \
      -o -name compile_commands.json \) -prune -o \( -type f -o -type l \) -printf '%P\0'
  fi
}

case ${1:-} in
  list) list ;;
  copy)
    [[ $# -eq 2 ]] || { echo "usage: $0 copy DIR" >&2; exit 2; }
    mkdir -p "$2"
    list | tar --null -T - -cf - | tar -C "$2" -xf -
    ;;
  *)
    echo "usage: $0 list | copy DIR" >&2
    exit 2
    ;;
esac
