#!/bin/bash
# The built command and library carry the hardening a distribution asks
# for: PIE, stack protector, checked C library functions, read-only
# relocations and immediate binding. The control-flow item is left out:
# the C library's start files of Debian 12 lack its marks.
# Usage: hardening_test.sh [--nofortify] COMMAND LIBRARY
# (--nofortify when the build does not optimise, so nothing is checked)
# Exits 77 (skipped) when hardening-check (package devscripts) is missing.
options=(--nocfprotection)
if [[ $1 == --nofortify ]]; then
  echo "the build does not optimise: no checked functions are expected"
  options+=(--nofortify)
  shift
fi
[[ -n $1 ]] || shift # an empty word where the option was left out
command=$1 library=$2
if ! command -v hardening-check >/dev/null; then
  echo "skipped: hardening-check is not installed (package devscripts)" >&2
  exit 77
fi
hardening-check "${options[@]}" "$command" "$library"
