#!/bin/bash
# Builds the group-shadow library and its client in a build of their own
# with the flags distributions build with (-O2 -flto=auto, -Wl,--as-needed),
# runs the client and checks the interface; then links the client by hand
# through pkg-config with the C library placed first, which must still bind
# it to this library, and without the library, which must fail.
# Usage: flags_build.sh CMAKE SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
cmake=$1 source_dir=$2 cc=$3 cxx=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
flags="-O2 -flto=auto"
link_flags=-Wl,--as-needed
check_exports=$source_dir/tests/shlib/check_exports.sh
client_source=$source_dir/tests/c/gshadow_client.c

fail() {
  echo "flags_build: $*" >&2
  exit 1
}

"$cmake" -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$link_flags" \
  -DMURREL_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring failed"; }
"$cmake" --build "$build" --target murrel_gshadow gshadow_client \
  >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "building failed"; }
library=$build/lib/libmurrel-gshadow.so.1

"$build/tests/gshadow_client" || fail "the client built with the flags fails"
sh "$check_exports" "$library" "$build/tests/gshadow_client" ||
  fail "the interface of the build with the flags is wrong"

# As another project links it: the C library first, as-needed, through the
# build tree's pkg-config file.
pkg_flags=$(PKG_CONFIG_PATH=$build/lib pkg-config --cflags --libs murrel-gshadow) ||
  fail "pkg-config does not find the build tree's murrel-gshadow"
# shellcheck disable=SC2086 # the flags are lists of words
"$cc" $flags -o "$work/client" "$client_source" $link_flags -lc $pkg_flags ||
  fail "the client does not link with -lc first"
LD_LIBRARY_PATH=$build/lib "$work/client" ||
  fail "the client linked with -lc first fails"
sh "$check_exports" "$library" "$work/client" ||
  fail "the client linked with -lc first is not bound to the library"

# shellcheck disable=SC2086
if "$cc" $flags -I"$source_dir/include" -o "$work/unlinked" "$client_source" \
  $link_flags -lc 2>"$work/unlinked.log"; then
  fail "the client links without the library"
fi
grep -q "__murrel_" "$work/unlinked.log" ||
  fail "linking without the library does not name the missing functions"
