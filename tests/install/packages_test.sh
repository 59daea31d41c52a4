#!/bin/bash
# Makes both kinds of packages from the sources standalone_test.sh copied,
# as an ordinary user and as the README says (the workflows "deb" and
# "rpm"), and checks their layouts: the three Debian packages, with
# computed dependencies, Multi-Arch, Homepage and Source fields, a symbols
# file that matches the library and no maintainer scripts beside its
# ldconfig trigger, that lintian finds no error or warning in; the three
# RPMs in the RPM distributions' directories, compressed manual pages, one
# source package, not relocatable, that rpmlint passes. Both development
# packages' pkg-config file names only the library for their system prefix.
# Usage: packages_test.sh WORK_FILE VERSION
# Exits 77 (skipped), after every check it could make, when a tool is
# missing; each such check is named with the package that has the tool.
set -euo pipefail
source "$(dirname "$0")/as_user.sh"
work=$(<"$1") version=$2
sources=$work/src
packages=$sources/build/packages
contents=$work/contents
export HOME=$work
skipped=()

fail() {
  echo "packages_test: $*" >&2
  exit 1
}

# has TOOL PACKAGE WHAT: whether TOOL is installed; if not, WHAT is noted
# as skipped.
has() {
  command -v "$1" >/dev/null && return 0
  skipped+=("$3: $1 is not installed (package $2)")
  return 1
}

# The files and links of a package, one path a line, sorted: compared with
# the expected ones.
compare_layout() {
  local package=$1 expected=$2 actual=$3
  # shellcheck disable=SC2086 # a list of words
  diff <(printf '%s\n' $expected | sort) <(sort <<<"$actual") >&2 ||
    fail "the files of $package differ from the expected ones (< expected, > packaged)"
}

# pkg_config_flags DIR SYSTEM_LIBDIR: the flags of the pkg-config file in DIR
# for a machine whose libraries are in SYSTEM_LIBDIR, separated by blanks.
pkg_config_flags() {
  local flags
  flags=$(PKG_CONFIG_LIBDIR=$1 PKG_CONFIG_SYSTEM_LIBRARY_PATH=$2 \
    PKG_CONFIG_SYSTEM_INCLUDE_PATH=/usr/include pkg-config --cflags --libs murrel-gshadow)
  # shellcheck disable=SC2086 # split into words, without pkg-config's blanks
  echo $flags
}

run_workflow() {
  (cd "$sources" && as_user cmake --workflow --preset "$1") >"$work/workflow-$1.log" 2>&1 ||
    { tail -n 50 "$work/workflow-$1.log" >&2; fail "the $1 workflow fails"; }
}

# The Debian packages: files, fields, dependencies, symbols, trigger,
# pkg-config flags, lintian.
check_debs() {
  run_workflow deb
  cd "$packages"
  arch=$(dpkg --print-architecture)
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  library=libmurrel-gshadow1
  lib=usr/lib/$multiarch
  declare -A deb_files=(
    [murrel]="usr/sbin/murrel usr/share/man/man8/murrel.8.gz
              usr/share/locale/de/LC_MESSAGES/lantern.mo
              usr/share/bash-completion/completions/murrel
              usr/share/zsh/vendor-completions/_murrel"
    [$library]="$lib/libmurrel-gshadow.so.1 $lib/libmurrel-gshadow.so.$version"
    [libmurrel-gshadow-dev]="usr/include/murrel/gshadow.h $lib/libmurrel-gshadow.so
                             $lib/pkgconfig/murrel-gshadow.pc
                             usr/share/man/man3/murrel-gshadow.3.gz"
  )
  declare -A deb_multiarch=([murrel]=foreign [$library]=same [libmurrel-gshadow-dev]=same)
  for package in "${!deb_files[@]}"; do
    deb=${package}_${version}_$arch.deb
    [[ -f $deb ]] || fail "no $deb"
    echo "== $deb"
    dpkg-deb --field "$deb" Package Version Section Multi-Arch Homepage Source Depends
    compare_layout "$package" "${deb_files[$package]} usr/share/doc/$package/copyright
                               usr/share/doc/$package/changelog.gz" \
      "$(dpkg-deb --contents "$deb" | awk '/^[-l]/ { sub(/^\.\//, "", $6); print $6 }')"
    [[ $(dpkg-deb --field "$deb" Multi-Arch) == "${deb_multiarch[$package]}" ]] ||
      fail "$package is not Multi-Arch: ${deb_multiarch[$package]}"
    [[ $(dpkg-deb --field "$deb" Source) == murrel ]] || fail "$package names no source package"
    [[ $(dpkg-deb --field "$deb" Homepage) == https://* ]] || fail "$package names no homepage"
  done
  names=("${!deb_files[@]}")
  diff <(printf '%s\n' "${names[@]/%/_${version}_$arch.deb}" | sort) <(ls ./*.deb | sed 's|^\./||' | sort) >&2 ||
    fail "cpack made other Debian packages than expected"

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
  (cd "$work" && dpkg-gensymbols -p"$library" -v"$version" -e"$(readlink -f "$sources/build/deb/lib/libmurrel-gshadow.so.1")" \
    -I"$control/symbols" -O/dev/null -c4) ||
    fail "the symbols file differs from the library's exports"

  # The trigger has dpkg run ldconfig; the library needs no script of its own.
  [[ -f $control/triggers ]] || fail "$library has no ldconfig trigger"
  for script in preinst postinst prerm postrm; do
    [[ ! -e $control/$script ]] || fail "$library has a $script script"
  done

  rm -rf "$contents"
  dpkg-deb --extract "libmurrel-gshadow-dev_${version}_$arch.deb" "$contents"
  [[ $(pkg_config_flags "$contents/$lib/pkgconfig" "/usr/lib/$multiarch") == "-lmurrel-gshadow" ]] ||
    fail "the Debian pkg-config file gives more than -lmurrel-gshadow"

  if has lintian lintian "lintian on the Debian packages"; then
    echo "== lintian"
    as_user lintian --fail-on error,warning --display-info --pedantic ./*.deb ||
      fail "lintian reports errors or warnings"
  fi
}

# The RPMs: files, source package, relocation, dependencies, licence,
# languages, pkg-config flags, rpmlint.
check_rpms() {
  run_workflow rpm
  cd "$packages"
  declare -A rpm_files=(
    [murrel]="/usr/sbin/murrel /usr/share/man/man8/murrel.8.gz
              /usr/share/locale/de/LC_MESSAGES/lantern.mo
              /usr/share/bash-completion/completions/murrel
              /usr/share/zsh/site-functions/_murrel /usr/share/doc/murrel/NEWS.md"
    [murrel-libs]="/usr/lib64/libmurrel-gshadow.so.1 /usr/lib64/libmurrel-gshadow.so.$version"
    [murrel-devel]="/usr/include/murrel/gshadow.h /usr/lib64/libmurrel-gshadow.so
                    /usr/lib64/pkgconfig/murrel-gshadow.pc
                    /usr/share/man/man3/murrel-gshadow.3.gz"
  )
  for package in "${!rpm_files[@]}"; do
    rpm=$(ls "$package-$version"-*.rpm 2>/dev/null) || fail "no RPM of $package"
    echo "== $rpm"
    rpm -qp --queryformat '%{NAME} %{VERSION}-%{RELEASE} License: %{LICENSE} Source: %{SOURCERPM}\n' "$rpm"
    # Files and links only; the build-id links are rpmbuild's own.
    compare_layout "$package" "${rpm_files[$package]} /usr/share/licenses/$package/LICENSE" \
      "$(rpm -qp --queryformat '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" |
        awk '/^[-l]/ && $2 !~ /^\/usr\/lib\/\.build-id\// { print $2 }')"
    [[ $(rpm -qp --queryformat '%{SOURCERPM}' "$rpm") == "murrel-$version-1.src.rpm" ]] ||
      fail "$package does not name the source package murrel"
    [[ $(rpm -qp --queryformat '%{PREFIXES}' "$rpm") == "(none)" ]] ||
      fail "$package is relocatable"
  done
  # Each list is taken whole before it is searched: grep -q may exit before
  # rpm has written all, which pipefail counts as a failure.
  requires=$(rpm -qpR murrel-devel-"$version"-*.rpm)
  grep -q "^murrel-libs(.*) = $version-" <<<"$requires" ||
    fail "murrel-devel does not require this murrel-libs"
  licences=$(rpm -qpL murrel-libs-"$version"-*.rpm)
  grep -q 'LICENSE$' <<<"$licences" || fail "murrel-libs carries no licence"
  languages=$(rpm -qp --queryformat '[%{FILENAMES} %{FILELANGS}\n]' murrel-"$version"-*.rpm)
  grep -q 'lantern.mo de$' <<<"$languages" || fail "the catalogue is not marked as German"

  rm -rf "$contents"
  mkdir "$contents"
  rpm2archive - <murrel-devel-"$version"-*.rpm | tar -C "$contents" -xzf -
  [[ $(pkg_config_flags "$contents/usr/lib64/pkgconfig" /usr/lib64) == "-lmurrel-gshadow" ]] ||
    fail "the RPM's pkg-config file gives more than -lmurrel-gshadow"

  if has rpmlint rpmlint "rpmlint on the RPMs"; then
    echo "== rpmlint"
    report=$(as_user rpmlint -c "$sources/packaging/rpmlint.toml" ./*.rpm) || true
    echo "$report"
    grep -q ' 0 errors, 0 warnings' <<<"$report" || fail "rpmlint reports errors or warnings"
  fi
}

rm -rf "$packages"
# CPack's dependency list of a Debian package needs dpkg-shlibdeps and file.
debian_tools=1
has dpkg-shlibdeps dpkg-dev "the Debian packages" || debian_tools=0
has file file "the Debian packages" || debian_tools=0
if ((debian_tools)); then
  check_debs
fi
if has rpmbuild rpm "the RPMs"; then
  check_rpms
fi

if ((${#skipped[@]} > 0)); then
  printf 'skipped: %s\n' "${skipped[@]}" >&2
  exit 77
fi
