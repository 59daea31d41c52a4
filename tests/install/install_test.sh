#!/bin/bash
# Installs the build into a temporary DESTDIR, as a distribution package
# build does, and checks the tree: exactly the files a package should ship,
# each in its install component, a C program that builds against the
# installed header and pkg-config file and runs with the installed library,
# and an installed command that runs.
# Usage: install_test.sh CMAKE BUILD_DIR CC CFLAGS VERSION SBINDIR LIBDIR
#          INCLUDEDIR MANDIR LOCALEDIR DOCDIR BASH_COMPLETIONS ZSH_COMPLETIONS
# (the directories absolute, as installed without DESTDIR)
set -euo pipefail
cmake=$1 build_dir=$2 cc=$3 cflags=$4 version=$5
sbindir=$6 libdir=$7 includedir=$8 mandir=$9 localedir=${10} docdir=${11}
bash_completions=${12} zsh_completions=${13}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

fail() {
  echo "install_test: $*" >&2
  exit 1
}

# The files of each component, and nothing else (no static libraries, test
# programs or build leftovers); nothing is left without a component.
declare -A expected=(
  [runtime]="$sbindir/murrel $mandir/man8/murrel.8
             $localedir/de/LC_MESSAGES/lantern.mo
             $bash_completions/murrel $zsh_completions/_murrel
             $docdir/LICENSE $docdir/NEWS.md"
  [library]="$libdir/libmurrel-gshadow.so.1 $libdir/libmurrel-gshadow.so.$version"
  [development]="$includedir/murrel/gshadow.h $libdir/libmurrel-gshadow.so
                 $libdir/pkgconfig/murrel-gshadow.pc $mandir/man3/murrel-gshadow.3"
  [Unspecified]=""
)

# Installs into DESTDIR (the whole build, or one component) and compares
# the files and links there with the expected ones.
install_and_compare() {
  local destdir=$1 files=$2
  shift 2
  DESTDIR=$destdir "$cmake" --install "$build_dir" "$@" >/dev/null
  # shellcheck disable=SC2086 # a list of words
  diff <(printf '%s\n' $files | sed '/^$/d' | sort) \
    <(cd "$destdir" 2>/dev/null && find . -type f -o -type l | sed 's/^\.//' | sort) >&2 ||
    fail "installed files ${*:-of the whole build} differ from the expected ones (< expected, > installed)"
}

all=""
for component in "${!expected[@]}"; do
  install_and_compare "$work/$component" "${expected[$component]}" --component "$component"
  all+=" ${expected[$component]}"
done
install_and_compare "$root" "$all"
library=$root$libdir/libmurrel-gshadow.so.$version

# The development link and the soname link lead to one library whose soname
# is the versioned name the link carries.
for link in libmurrel-gshadow.so libmurrel-gshadow.so.1; do
  [[ -L $root$libdir/$link && $(readlink -f "$root$libdir/$link") == "$library" ]] ||
    fail "$link is not a link to the library"
done
# Taken whole before it is searched, as grep -q may exit before readelf
# has written all (a failure under pipefail).
dynamic=$(readelf -d "$library")
grep -q 'Library soname: \[libmurrel-gshadow\.so\.1\]' <<<"$dynamic" ||
  fail "the library's soname is not libmurrel-gshadow.so.1"

# A program of another project, built only from what was installed.
cat >"$work/reader.c" <<'PROGRAM'
#include <murrel/gshadow.h>
#include <stdio.h>
#include <string.h>

/* Copies a group-shadow file through the library, then parses one line. */
int main(int argc, char **argv) {
  if (argc != 2) {
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (in == NULL) {
    return 2;
  }
  struct sgrp *sg;
  while ((sg = fgetsgent(in)) != NULL) {
    if (putsgent(sg, stdout) != 0) {
      return 1;
    }
  }
  fclose(in);
  sg = sgetsgent("staff:!:ann:ann,bob");
  if (sg == NULL || strcmp(sg->sg_mem[1], "bob") != 0 || sg->sg_mem[2] != NULL) {
    return 1;
  }
  return 0;
}
PROGRAM
# The pkg-config file names the install's prefix, which lies below DESTDIR
# here as below a system root.
export PKG_CONFIG_LIBDIR=$root$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
flags=$(pkg-config --cflags --libs murrel-gshadow) ||
  fail "pkg-config does not find the installed murrel-gshadow.pc"
# Built as distributions build, and with the C library linked first: the
# program must still call the installed library's functions.
# shellcheck disable=SC2086 # the flags are lists of words
"$cc" $cflags -O2 -flto=auto -std=c11 -Wall -Wextra -Werror -o "$work/reader" \
  "$work/reader.c" -Wl,--as-needed -lc $flags ||
  fail "a C program does not build against the installed header and library"
sh "$(dirname "$0")/../shlib/check_exports.sh" "$library" "$work/reader" \
  fgetsgent putsgent sgetsgent ||
  fail "the C program is not bound to the installed library"

printf 'staff:!:ann:ann,bob\nwheel:$6$salt$hash::root,ann\nempty:::\n' >"$work/gshadow"
LD_LIBRARY_PATH=$root$libdir "$work/reader" "$work/gshadow" >"$work/copy" ||
  fail "the C program fails with the installed library"
cmp -s "$work/gshadow" "$work/copy" ||
  fail "the installed library does not read back what it writes"

usage=$(LC_ALL=C "$root$sbindir/murrel" -h) || fail "the installed murrel -h fails"
[[ $usage == "Usage: murrel [options]"* ]] || fail "the installed murrel prints no usage"
