#!/bin/bash
# An ordinary user installs the tree that standalone_test.sh built into a
# prefix of their own, given only at install time, and builds the manual
# page's example against the installed pkg-config file.
# Usage: prefix_install_test.sh WORK_FILE CMAKE CC
set -euo pipefail
source "$(dirname "$0")/as_user.sh"
work=$(<"$1") cmake=$2 cc=$3
export HOME=$work

fail() {
  echo "prefix_install_test: $*" >&2
  exit 1
}

prefix=$work/prefix
rm -rf "$prefix" "$work/example"
user_directory "$work/example"
as_user "$cmake" --install "$work/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the unprivileged install into $prefix fails"; }
pc=$(find "$prefix" -name murrel-gshadow.pc)
[[ -n $pc ]] || fail "no murrel-gshadow.pc below $prefix"
[[ -f $prefix/share/locale/de/LC_MESSAGES/lantern.mo ]] ||
  fail "the catalogue is not below $prefix/share/locale"

# The example of murrel-gshadow(3), as its source stands in the page.
page=$prefix/share/man/man3/murrel-gshadow.3
example=$work/example/list.c
sed -n '/^\.SH EXAMPLES/,/^\.SH/p' "$page" | awk '/^\.EE/ { exit } go { print } /^\.EX/ { go = 1 }' |
  sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' >"$example"
grep -q 'getsgent' "$example" || fail "no example found in $page"
export PKG_CONFIG_PATH=${pc%/*}
flags=$(pkg-config --cflags --libs murrel-gshadow) ||
  fail "pkg-config does not read the installed murrel-gshadow.pc"
[[ $(realpath "$(pkg-config --variable=prefix murrel-gshadow)") == "$prefix" ]] ||
  fail "the pkg-config file does not name $prefix as its prefix"
# shellcheck disable=SC2086 # the flags are lists of words
as_user "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/example/list" "$example" $flags ||
  fail "the manual page's example does not build against the installed library"
# Its library is the installed one (its loader's list, without running it).
# The list is taken whole before it is searched: grep -q at the end of a
# pipe may exit before the loader has written, which pipefail counts as a
# failure.
objects=$(LD_LIBRARY_PATH=$(pkg-config --variable=libdir murrel-gshadow) \
  LD_TRACE_LOADED_OBJECTS=1 "$work/example/list")
grep -q "libmurrel-gshadow\.so\.1 => $prefix/" <<<"$objects" ||
  fail "the example does not load the installed library"

usage=$(LC_ALL=C as_user "$prefix/sbin/murrel" -h) || fail "the installed murrel -h fails"
[[ $usage == "Usage: murrel [options]"* ]] || fail "the installed murrel prints no usage"
