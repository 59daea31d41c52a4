#!/bin/sh
# Checks the group-shadow library's interface: its soname, that it needs no
# C++ runtime, that it defines the seven functions and nothing else, and that
# a program linked with it binds them to the library's version node rather
# than to the C library's functions of the same names.
# Usage: check_exports.sh LIBRARY PROGRAM
library=$1
program=$2
functions="endsgent fgetsgent getsgent getsgnam putsgent setsgent sgetsgent"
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
expected=""
for f in $functions; do
  expected="$expected$f@@$node "
done
[ "$defined" = "$expected" ] ||
  fail "library defines '$defined', expected '$expected'"

for f in $functions; do
  objdump -T "$program" | grep -E "[[:space:]]$f\$" | grep -q "$node" ||
    fail "$f of $program is not bound to $node"
done
exit $status
