#!/bin/sh
# Checks the group-shadow library's interface: its soname, that it needs no
# C++ runtime, that it defines the seven functions under their published
# names and their own aliases (__murrel_NAME) and nothing else, all in one
# version node, and that a program built with the header binds the functions
# it calls to the aliases at that node, never to the published names, which
# the C library has too.
# Usage: check_exports.sh LIBRARY PROGRAM [FUNCTION...]
# (the functions PROGRAM calls; all seven when none is given)
library=$1
program=$2
shift 2
functions="endsgent fgetsgent getsgent getsgnam putsgent setsgent sgetsgent"
called=${*:-$functions}
node=MURREL_GSHADOW_1.0
status=0

fail() {
  echo "FAILED: $*" >&2
  status=1
}

readelf -d "$library" | grep -q "(SONAME).*\[libmurrel-gshadow\.so\.1\]" ||
  fail "soname is not libmurrel-gshadow.so.1"
if readelf -d "$library" | grep "(NEEDED)" | grep -q "libstdc++"; then
  fail "the library needs the C++ runtime"
fi

# Dynamic symbols the library defines, without the version node itself.
defined=$(nm -D --defined-only "$library" | awk '$2 != "A" { print $3 }' |
  sort | tr '\n' ' ')
expected=$(for f in $functions; do
  echo "$f@@$node"
  echo "__murrel_$f@@$node"
done | sort | tr '\n' ' ')
[ "$defined" = "$expected" ] ||
  fail "library defines '$defined', expected '$expected'"

references=$(objdump -T "$program")
readelf -d "$program" | grep "(NEEDED)" | grep -q "libmurrel-gshadow\.so\.1" ||
  fail "$program does not need libmurrel-gshadow.so.1"
for f in $called; do
  echo "$references" | grep -E "[[:space:]]__murrel_$f\$" | grep -q "($node)" ||
    fail "$f of $program is not bound to __murrel_$f at $node"
done
for f in $functions; do
  if echo "$references" | grep -qE "[[:space:]]$f\$"; then
    fail "$program refers to $f by its published name"
  fi
done
exit $status
