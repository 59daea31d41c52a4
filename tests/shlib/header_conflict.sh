#!/bin/bash
# Including the C library's <gshadow.h> and <murrel/gshadow.h> in one file
# fails, and the first error names the conflict, in C and C++, with the
# given compiler and with clang-14 when it is installed:
# - the C library's header first: the library header's own message, the
#   only error;
# - the library header first: the struct defined twice, pointing at the
#   library header's definition, whose line says to include only one. The
#   C library's function declarations then clash with the struct they no
#   longer share: GCC's C compiler reports each of them, no other compiler
#   anything more.
# Usage: header_conflict.sh C_COMPILER INCLUDE_DIR
# Exits 77 (skipped), after the checks with C_COMPILER, when clang-14 is
# not installed.
set -uo pipefail
cc=$1 include_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fail() {
  echo "FAILED: $1:" >&2
  cat "$work/errors" >&2
  status=1
}

# compile COMPILER LANGUAGE FIRST SECOND: false when the file compiles; the
# diagnostics go to $work/errors.
compile() {
  printf '#include <%s>\n#include <%s>\nint main(void) { return 0; }\n' \
    "$3" "$4" >"$work/both.c"
  ! "$1" -x "$2" -I"$include_dir" -c -o "$work/both.o" "$work/both.c" \
    2>"$work/errors"
}

errors() { grep -E ": (fatal )?error:" "$work/errors"; }

check() {
  local compiler=$1 language=$2 what="$1 -x $2"
  if ! compile "$compiler" "$language" gshadow.h murrel/gshadow.h; then
    fail "$what: <gshadow.h> then <murrel/gshadow.h> compile together"
  elif [[ $(errors | wc -l) != 1 ]] ||
    ! errors | grep -q "cannot be used together"; then
    fail "$what: <gshadow.h> then <murrel/gshadow.h>"
  fi

  if ! compile "$compiler" "$language" murrel/gshadow.h gshadow.h; then
    fail "$what: <murrel/gshadow.h> then <gshadow.h> compile together"
    return
  fi
  # Only GCC's C compiler goes on to the function declarations.
  local others=0
  if [[ $language == c ]] && ! "$compiler" -dM -E -x c /dev/null |
    grep -q __clang__; then
    others=$(errors | tail -n +2 | grep -c "conflicting types for")
  fi
  if [[ $(errors | head -n 1) != *"redefinition of "*sgrp* ]] ||
    ! grep -A 2 "murrel/gshadow.h:.*note:" "$work/errors" |
    grep -q "include only one" ||
    [[ $(errors | wc -l) != $((1 + others)) ]]; then
    fail "$what: <murrel/gshadow.h> then <gshadow.h>"
  fi
}

compilers=("$cc")
if ! command -v clang-14 >/dev/null; then
  echo "skipped: the headers with clang: clang-14 is not installed (package clang-14)" >&2
  ((status == 0)) && status=77
elif [[ $(command -v clang-14) != "$cc" ]]; then
  compilers+=(clang-14)
fi
for compiler in "${compilers[@]}"; do
  check "$compiler" c
  check "$compiler" c++
done
exit $status
