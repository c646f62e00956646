#!/bin/bash
# Makes the Debian source and binary packages with Debian's own tools (dpkg-buildpackage,
# debhelper), which run the tests on the way (DEB_BUILD_OPTIONS=nocheck leaves them out), and
# checks them: zk-tools_<version>_<arch>.deb holds exactly the three programs, their manual
# pages, their bash completions, README and the guides, the example standard files, the
# changelog, the copyright file and the lintian overrides; zk-tools-dbgsym holds the programs' debug symbols. The
# programs must be hardened, the manual pages lint-clean and dated from the changelog, and
# lintian must find no error and no warning in the source package or the binary ones.
#   tools/package.sh [folder, default build/package]
# The build runs in a copy of the sources in the folder (dpkg-buildpackage leaves the
# packages beside the sources it builds); the .dsc, the source tarball and the .deb files land
# in the folder. Install with:
#   sudo apt install ./build/package/zk-tools_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
sources=$out/zk-tools
rm -rf "$sources" "$out"/zk-tools_* "$out"/zk-tools-dbgsym_*
tools/sources.sh copy "$sources"
echo "package: dpkg-buildpackage in $sources (log: $out/build.log)"
if ! (cd "$sources" && dpkg-buildpackage -us -uc -j"$(nproc)") >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  exit 1
fi
version=$(cd "$sources" && dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
source=$out/zk-tools_$version.dsc
package=$out/zk-tools_${version}_$arch.deb
dbgsym=$out/zk-tools-dbgsym_${version}_$arch.deb
for made in "$source" "$package" "$dbgsym"; do
  [[ -f $made ]] || { echo "package: $made was not made" >&2; exit 1; }
done

expected=$(
  cat <<'LIST'
./etc/pam.d/saver
./usr/bin/ZKCUSTOM
./usr/bin/ZKSETUP
./usr/bin/saver
./usr/share/bash-completion/completions/ZKCUSTOM
./usr/share/bash-completion/completions/ZKSETUP
./usr/share/bash-completion/completions/saver
./usr/share/doc/zk-tools/README.md.gz
./usr/share/doc/zk-tools/ZKCUSTOM.md.gz
./usr/share/doc/zk-tools/ZKSETUP.md.gz
./usr/share/doc/zk-tools/changelog.gz
./usr/share/doc/zk-tools/copyright
./usr/share/doc/zk-tools/examples/ZK_DEF.STD
./usr/share/doc/zk-tools/examples/ZK_MNU.STD
./usr/share/doc/zk-tools/examples/ZK_PRF.STD
./usr/share/doc/zk-tools/saver.md.gz
./usr/share/doc/zk-tools/settings.md.gz
./usr/share/lintian/overrides/zk-tools
./usr/share/man/man1/ZKCUSTOM.1.gz
./usr/share/man/man1/ZKSETUP.1.gz
./usr/share/man/man1/saver.1.gz
LIST
)
# The files of a package, without its folders.
files_of() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | LC_ALL=C sort; }
found=$(files_of "$package")
if [[ $found != "$expected" ]]; then
  echo "package: $package holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$found") >&2 || true
  exit 1
fi
debug_files=$(files_of "$dbgsym" | grep -c '^./usr/lib/debug/.build-id/.*\.debug$' || true)
if [[ $debug_files -ne 3 ]]; then
  echo "package: $dbgsym holds $debug_files debug files, not 3 (one per program)" >&2
  exit 1
fi
depends=$(dpkg-deb --field "$package" Depends)
if [[ $depends != *libc6* || $depends != *libtinfo6* ]]; then
  echo "package: $package lacks library dependencies (Depends: $depends)" >&2
  exit 1
fi

unpacked=$out/unpacked
rm -rf "$unpacked" "$unpacked-dbgsym"
dpkg-deb -x "$package" "$unpacked"
dpkg-deb -x "$dbgsym" "$unpacked-dbgsym"
bash "$root/tools/check-hardening.sh" --debug "$unpacked-dbgsym" "$unpacked"/usr/bin/*
reported=$("$unpacked/usr/bin/ZKSETUP" --version)
if [[ $reported != "ZKSETUP $version" ]]; then
  echo "package: ZKSETUP --version says \"$reported\", the changelog $version" >&2
  exit 1
fi
# The manual pages: no warning of mandoc's, and the date of the changelog's entry.
release_date=$(date -u -d "$(cd "$sources" && dpkg-parsechangelog -S Date)" +%F)
for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
  mandoc -T lint -W warning "$page"
  dated=$(zcat "$page" | awk '$1 == ".TH" { print $4; exit }')
  if [[ $dated != "$release_date" ]]; then
    echo "package: $(basename "$page") is dated \"$dated\", the changelog $release_date" >&2
    exit 1
  fi
done
lintian --fail-on error,warning "$source" "$package" "$dbgsym" \
  2> >(grep -v 'running with root privileges' >&2)
echo "package: $source"
echo "package: $package ($version, Depends: $depends)"
echo "package: $dbgsym"
