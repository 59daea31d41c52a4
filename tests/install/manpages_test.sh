#!/bin/bash
# The manual pages format without a single warning, are plain ASCII (so they
# render alike under every locale), and murrel(8) documents every option the
# command's usage text lists.
# Usage: manpages_test.sh MURREL COMMAND_PAGE [PAGE...]
# Exits 77 (skipped), after the other checks, when groff is not installed.
murrel=$1
command_page=$2
shift
status=0
formatted=1
if ! command -v groff >/dev/null; then
  echo "skipped: formatting the pages: groff is not installed (package groff-base)" >&2
  formatted=0
fi

for page in "$@"; do
  warnings=
  if ((formatted)); then
    warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
  fi
  if [[ -n $warnings ]]; then
    echo "$page: groff warns:" >&2
    echo "$warnings" >&2
    status=1
  fi
  if LC_ALL=C grep -n '[^[:print:][:space:]]' "$page" >&2; then
    echo "$page: characters outside ASCII (use roff escapes)" >&2
    status=1
  fi
done

# Long options as the page writes them: "--root" is "\-\-root".
for option in $(LC_ALL=C "$murrel" -h | grep -o -- '--[a-z0-9-]*'); do
  if ! grep -qF -- "${option//-/\\-}" "$command_page"; then
    echo "$command_page: option $option is not documented" >&2
    status=1
  fi
done
((status == 0 && !formatted)) && exit 77
exit $status
