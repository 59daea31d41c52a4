#!/bin/bash
# Including the C library's <gshadow.h> and <murrel/gshadow.h> in one file
# fails with one error that names the conflict: the library header's own
# message when the C library's comes first, and the C library header's guard
# (which the library header poisons) when it comes second.
# Usage: header_conflict.sh C_COMPILER INCLUDE_DIR
set -uo pipefail
cc=$1 include_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# compile FIRST SECOND EXPECTED: the errors must be exactly one, matching.
compile() {
  printf '#include <%s>\n#include <%s>\nint main(void) { return 0; }\n' \
    "$1" "$2" >"$work/both.c"
  if "$cc" -I"$include_dir" -c -o "$work/both.o" "$work/both.c" \
    2>"$work/errors"; then
    echo "FAILED: <$1> and <$2> compile together" >&2
    status=1
    return
  fi
  local errors
  errors=$(grep -cE ": (fatal )?error:" "$work/errors")
  if [[ $errors != 1 ]] || ! grep -q "$3" "$work/errors"; then
    echo "FAILED: <$1> then <$2> should give one error naming '$3':" >&2
    cat "$work/errors" >&2
    status=1
  fi
}

compile gshadow.h murrel/gshadow.h "cannot be used together"
compile murrel/gshadow.h gshadow.h "poisoned \"_GSHADOW_H\""
exit $status
