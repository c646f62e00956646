#!/bin/bash
# Installs the Debian packages that building, testing and packaging need, when some are
# missing. Runs apt-get only as root; otherwise names what is missing and fails. clang and
# its runtime are for the fuzz targets: installed as root, and only named otherwise
# (fuzzing is then skipped).
#   tools/install-deps.sh [PACKAGE...]   # with names: those packages alone (demo.sh, screenshots.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
# The build and its tests are the package's Build-Depends (debian/control: a compiler, cmake,
# libtinfo, GoogleTest, GoogleMock, libvterm and pkg-config), installed by apt-get build-dep,
# so that the package's build is tried with what it names. Beyond them: ninja, Google
# Benchmark for the benchmarks, clang-format for the layout of the sources, tmux for the test
# of the saver as tmux's lock; the saver's --login checks the password through PAM
# (libpam0g-dev). The package: dpkg-dev and build-essential make it, bash-completion places
# its completions, lintian, mandoc and hardening-check (devscripts) check it and its manual
# pages.
packages=(dpkg-dev build-essential ninja-build libpam0g-dev libbenchmark-dev clang-format tmux
  bash-completion lintian mandoc devscripts)
fuzzing=(clang libclang-rt-dev)
build_depends=yes
if [[ $# -gt 0 ]]; then
  packages=("$@")
  fuzzing=()
  build_depends=
fi
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
# Whether the package's Build-Depends are all there (dpkg-checkbuilddeps names what is not).
build_depends_met() {
  [[ -z $build_depends ]] || { installed dpkg-dev && dpkg-checkbuilddeps 2>/dev/null; }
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
  failed=
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "install-deps: missing Debian packages: ${missing[*]}" >&2
    echo "install-deps: run as root, or: sudo apt-get install ${missing[*]}" >&2
    failed=yes
  fi
  if ! build_depends_met; then
    installed dpkg-dev && dpkg-checkbuilddeps || true
    echo "install-deps: run as root, or: sudo apt-get build-dep ./" >&2
    failed=yes
  fi
  [[ -z $failed ]]
  exit
fi
missing+=("${missing_fuzzing[@]}")
if [[ ${#missing[@]} -eq 0 ]] && build_depends_met; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! build_depends_met; then
  echo "install-deps: installing the package's build dependencies"
  apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
fi
