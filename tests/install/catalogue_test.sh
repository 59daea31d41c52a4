#!/bin/bash
# The message template matches the messages the sources mark for
# translation, every translation is complete, and the messages that stay
# untranslated by design (process runner, lock files, system log) are not
# in the catalogue.
# Usage: catalogue_test.sh SOURCE_DIR VERSION
source_dir=$1
version=$2
pot=$source_dir/po/lantern.pot
status=0

fresh=$(mktemp)
trap 'rm -f "$fresh"' EXIT
"$source_dir/po/extract-messages.sh" "$source_dir" "$fresh" "$version" || exit 1
without_date() { grep -v '^"POT-Creation-Date: ' "$1"; }
if ! diff -u <(without_date "$pot") <(without_date "$fresh") >&2; then
  echo "po/lantern.pot is out of date: build the target pot, then update-po" >&2
  status=1
fi

# Every message of the template translated, none fuzzy.
while read -r language; do
  if ! msgcmp "$source_dir/po/$language.po" "$pot"; then
    echo "po/$language.po lacks translations of po/lantern.pot" >&2
    status=1
  fi
done <"$source_dir/po/LINGUAS"

# The start of each such message as a template entry would show it.
untranslated=(
  'msgid "%s: cannot execute '
  'msgid "%s: waitpid '
  'msgid "%s: %s: %s\n"'
  'msgid "%s: existing lock file '
  'msgid "%s: lock %s already used by PID'
  'msgid "%s: cannot get lock '
  'msgid "%s: %s: lock file already used'
  'msgid "%s: Permission denied.'
  'msgid "realpath in lrename()'
  'msgid "failed to unlock '
  'msgid "failure while writing changes '
  'msgid "failed to restore '
  'msgid "unknown configuration item '
  'msgid "could not allocate space '
  'msgid "cannot open login definitions '
  'msgid "cannot read login definitions '
)
for message in "${untranslated[@]}"; do
  if grep -qF -- "$message" "$pot"; then
    echo "po/lantern.pot holds a message meant to stay untranslated: $message" >&2
    status=1
  fi
done
exit $status
