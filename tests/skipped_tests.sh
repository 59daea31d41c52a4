#!/bin/bash
# Names every test that the last run through a test preset skipped, with
# its reason: the message of GoogleTest's GTEST_SKIP, or the lines "skipped:
# ..." of a script test (exit status 77). The reasons name the package that
# would let the test run, where one would.
# Usage: skipped_tests.sh JUNIT_FILE (CTest's results, written by the preset)
set -euo pipefail
results=$1

if [[ ! -f $results ]]; then
  echo "skipped tests: no results in $results; run the tests through a test preset first"
  exit 0
fi

LC_ALL=C awk '
function decode(text) {
  gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
  return text
}
# A GoogleTest skip: the lines after "FILE:LINE: Skipped", up to a blank
# one or the next "[ ... ]" line of GoogleTest.
function note(line) {
  if (in_reason && (line == "" || line ~ /^\[/)) { in_reason = 0 }
  if (in_reason || line ~ /^skipped: /) {
    sub(/^skipped: /, "", line)
    reason = reason (reason == "" ? "" : "; ") line
  }
  if (line ~ /: Skipped$/) { in_reason = 1 }
}
/<testcase / {
  match($0, /name="[^"]*"/)
  name = decode(substr($0, RSTART + 6, RLENGTH - 7))
  skipped = 0; reason = ""; in_reason = 0; in_output = 0
}
/<skipped / { skipped = 1 }
/<system-out>/ { in_output = 1; sub(/.*<system-out>/, "") }
in_output {
  line = $0
  if (sub(/<\/system-out>.*/, "", line)) { in_output = 0 }
  note(decode(line))
}
/<\/testcase>/ && skipped {
  count++
  printf "  %s: %s\n", name, (reason == "" ? "(no reason given)" : reason)
}
BEGIN { print "Skipped tests, and why:" }
END { if (!count) print "  none" }
' "$results"
