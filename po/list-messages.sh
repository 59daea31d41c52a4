#!/bin/sh
# Writes the message ids of the template POT to OUTPUT as C string literals,
# each entry followed by a comma (the header entry left out): the table of
# the messages the command translates before it changes its root.
# Usage: list-messages.sh POT OUTPUT
set -eu
pot=$1
output=$2

awk '
  /^msgid "/ { id = substr($0, 7); in_id = 1; next }
  in_id && /^"/ { id = id "\n    " $0; next }
  in_id { if (id != "\"\"") print id ","; in_id = 0 }
' "$pot" >"$output.tmp"
mv "$output.tmp" "$output"
