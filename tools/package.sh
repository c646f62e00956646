#!/bin/bash
# Builds the Debian package zk-tools_<version>_<arch>.deb and checks that it holds exactly the
# three programs, their manual pages, the example standard files and the copyright file.
#   tools/package.sh [build folder, default build/package]
# A folder that is not configured yet gets a Release build without tests. The package lands
# in the build folder; install it with: sudo apt install ./build/package/zk-tools_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/zk-tools_*.deb
if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
package=$(ls "$build"/zk-tools_*.deb)

expected=$(
  cat <<'LIST'
./usr/bin/ZKCUSTOM
./usr/bin/ZKSETUP
./usr/bin/saver
./usr/share/doc/zk-tools/copyright
./usr/share/doc/zk-tools/examples/ZK_DEF.STD
./usr/share/doc/zk-tools/examples/ZK_MNU.STD
./usr/share/doc/zk-tools/examples/ZK_PRF.STD
./usr/share/man/man1/ZKCUSTOM.1.gz
./usr/share/man/man1/ZKSETUP.1.gz
./usr/share/man/man1/saver.1.gz
LIST
)
# The files of the package, without its folders.
found=$(dpkg-deb --fsys-tarfile "$package" | tar -t | grep -v '/$' | sort)
if [[ $found != "$expected" ]]; then
  echo "package: $package holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$found") >&2 || true
  exit 1
fi
depends=$(dpkg-deb --field "$package" Depends)
if [[ $depends != *libc6* ]]; then
  echo "package: $package names no library dependencies (Depends: $depends)" >&2
  exit 1
fi
echo "package: $package ($(dpkg-deb --field "$package" Version), Depends: $depends)"
