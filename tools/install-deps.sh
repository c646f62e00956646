#!/bin/bash
# Installs the Debian packages that building, testing and packaging need, when some are
# missing. Runs apt-get only as root; otherwise names what is missing and fails. clang and
# its runtime are for the fuzz targets: installed as root, and only named otherwise
# (fuzzing is then skipped).
#   tools/install-deps.sh [PACKAGE...]   # with names: those packages alone (demo.sh, screenshots.sh)
set -euo pipefail
# The build: a compiler, cmake, ninja, and libtinfo (libncurses-dev) for terminfo. The
# tests: GoogleTest, GoogleMock, Google Benchmark, libvterm (pkg-config finds it), and
# clang-format for the layout of the sources; tmux for the test of the saver as tmux's lock.
# The saver's --login checks the password through PAM (libpam0g-dev). The package:
# dpkg-dev, build-essential and debhelper make it, bash-completion places its completions,
# lintian, mandoc and hardening-check (devscripts) check it and its manual pages.
packages=(cmake g++ ninja-build libncurses-dev libpam0g-dev pkg-config libgtest-dev
  libgmock-dev libbenchmark-dev libvterm-dev clang-format tmux dpkg-dev build-essential
  debhelper bash-completion lintian mandoc devscripts)
fuzzing=(clang libclang-rt-dev)
if [[ $# -gt 0 ]]; then
  packages=("$@")
  fuzzing=()
fi
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_fuzzing=()
for p in "${fuzzing[@]}"; do
  installed "$p" || missing_fuzzing+=("$p")
done
if [[ $(id -u) -ne 0 ]]; then
  if [[ ${#missing_fuzzing[@]} -gt 0 ]]; then
    echo "install-deps: for fuzzing, install: ${missing_fuzzing[*]}" >&2
  fi
  [[ ${#missing[@]} -eq 0 ]] && exit 0
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
missing+=("${missing_fuzzing[@]}")
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
