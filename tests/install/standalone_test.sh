#!/bin/bash
# Builds a copy of the sources as a distribution's package build does, as an
# ordinary user: the tests switched off with the standard BUILD_TESTING on a
# machine view without GoogleTest, no build type given, installed below
# /usr. prefix_install_test.sh and packages_test.sh install and package the
# tree. It lies in a new temporary directory, which the ordinary user can
# reach wherever the build tree is; WORK_FILE names it for those tests.
# Usage: standalone_test.sh SOURCE_DIR WORK_FILE CMAKE GENERATOR CC CXX
#        standalone_test.sh --remove WORK_FILE
set -euo pipefail
source "$(dirname "$0")/as_user.sh"

remove_work() {
  if [[ -f $1 ]]; then
    rm -rf -- "$(<"$1")"
    rm -f -- "$1"
  fi
}
if [[ $1 == --remove ]]; then
  remove_work "$2"
  exit 0
fi
source_dir=$1 work_file=$2 cmake=$3 generator=$4 cc=$5 cxx=$6
remove_work "$work_file"
work=$(mktemp -d "${TMPDIR:-/tmp}/murrel-standalone.XXXXXX")
chmod 755 "$work"
echo "$work" >"$work_file"

fail() {
  echo "standalone_test: $*" >&2
  exit 1
}

# A copy of the sources, which the ordinary user may not be able to read
# where they are.
mkdir "$work/src"
tar -C "$source_dir" --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . |
  tar -C "$work/src" -xf -
if ((EUID == 0)); then
  chown -R 65534:65534 "$work"
fi
export HOME=$work

as_user "$cmake" -S "$work/src" -B "$work/build" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DMURREL_ZSH_COMPLETION_DIR=share/zsh/vendor-completions >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring without the tests fails"; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$work/build/CMakeCache.txt" ||
  fail "no build type given does not mean RelWithDebInfo"
as_user "$cmake" --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -n 50 "$work/build.log" >&2; fail "building without the tests fails"; }
[[ ! -e $work/build/tests ]] || fail "the tests were configured"
