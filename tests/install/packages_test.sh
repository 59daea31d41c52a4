#!/bin/bash
# Packages the tree that standalone_test.sh built, as an ordinary user: the
# three Debian packages, with computed dependencies, a symbols file that
# matches the library and no maintainer scripts beside its ldconfig
# trigger, that lintian finds no error or warning in; and the three RPMs
# when rpmbuild is installed (package rpm).
# Usage: packages_test.sh WORK_FILE SOURCE_DIR VERSION
# Exits 77 (skipped) when lintian is not installed.
set -euo pipefail
source "$(dirname "$0")/as_user.sh"
work=$(<"$1") source_dir=$2 version=$3
build=$work/build
export HOME=$work

fail() {
  echo "packages_test: $*" >&2
  exit 1
}

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed: the packages were not checked" >&2
  exit 77
fi
cd "$build"
rm -f ./*.deb ./*.rpm
as_user cpack -G DEB >"$work/cpack-deb.log" 2>&1 ||
  { cat "$work/cpack-deb.log" >&2; fail "cpack -G DEB fails"; }

arch=$(dpkg --print-architecture)
library=libmurrel-gshadow1
packages=(murrel "$library" libmurrel-gshadow-dev)
for package in "${packages[@]}"; do
  deb=${package}_${version}_$arch.deb
  [[ -f $deb ]] || fail "no $deb"
  echo "== $deb"
  dpkg-deb --field "$deb" Package Version Section Depends
  dpkg-deb --contents "$deb" | awk '{ print $1, $6, $7, $8 }'
done
diff <(printf '%s\n' "${packages[@]/%/_${version}_$arch.deb}" | sort) <(ls ./*.deb | sed 's|^\./||' | sort) >&2 ||
  fail "cpack made other packages than expected"

# Dependencies: the command's computed from its libraries, the development
# package's on exactly this library.
depends() { dpkg-deb --field "$1_${version}_$arch.deb" Depends; }
[[ $(depends murrel) == *libc6*libcrypt1* ]] || fail "murrel lacks its computed dependencies"
[[ $(depends libmurrel-gshadow-dev) == "$library (= $version)" ]] ||
  fail "libmurrel-gshadow-dev does not depend on $library (= $version)"

# The symbols file lists exactly what the library exports.
control=$work/control
rm -rf "$control"
dpkg-deb --control "${library}_${version}_$arch.deb" "$control"
grep -qx "libmurrel-gshadow 1 $library (>= $version)" "$control/shlibs" ||
  fail "the shlibs file of $library is wrong"
(cd "$work" && dpkg-gensymbols -p"$library" -v"$version" -e"$(readlink -f "$build/lib/libmurrel-gshadow.so.1")" \
  -I"$control/symbols" -O/dev/null -c4) ||
  fail "the symbols file differs from the library's exports"

# The trigger has dpkg run ldconfig; the library needs no script of its own.
[[ -f $control/triggers ]] || fail "$library has no ldconfig trigger"
for script in preinst postinst prerm postrm; do
  [[ ! -e $control/$script ]] || fail "$library has a $script script"
done

echo "== lintian"
as_user lintian --fail-on error,warning --display-info --pedantic ./*.deb ||
  fail "lintian reports errors or warnings"

if ! command -v rpmbuild >/dev/null; then
  echo "rpmbuild is not installed (package rpm): the RPMs were not built"
  exit 0
fi
as_user cpack -G RPM >"$work/cpack-rpm.log" 2>&1 ||
  { cat "$work/cpack-rpm.log" >&2; fail "cpack -G RPM fails"; }
for package in murrel murrel-libs murrel-devel; do
  rpm=$(ls "$package-$version"-*.rpm 2>/dev/null) || fail "no RPM of $package"
  echo "== $rpm"
  rpm -qp --queryformat '%{NAME} %{VERSION}-%{RELEASE} License: %{LICENSE}\n' "$rpm"
  rpm -qpl "$rpm"
done
# Each list is taken whole before it is searched: grep -q may exit before
# rpm has written all, which pipefail counts as a failure.
requires=$(rpm -qpR murrel-devel-"$version"-*.rpm)
grep -q "^murrel-libs(.*) = $version-" <<<"$requires" ||
  fail "murrel-devel does not require this murrel-libs"
licences=$(rpm -qpL murrel-libs-"$version"-*.rpm)
grep -q 'LICENSE$' <<<"$licences" ||
  fail "murrel-libs carries no licence"
