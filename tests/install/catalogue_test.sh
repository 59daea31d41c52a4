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

untranslated=(
  '%s: cannot execute %s: %s\n'
  '%s: waitpid (status: %d): %s\n'
  '%s: %s: %s\n'
  '%s: existing lock file %s without a PID\n'
  "%s: existing lock file %s with an invalid PID '%s'\\n"
  '%s: lock %s already used by PID %lu\n'
  '%s: cannot get lock %s: %s\n'
  '%s: %s: lock file already used\n'
  '%s: Permission denied.\n'
  'realpath in lrename()'
  'failed to unlock %s'
  'failure while writing changes to %s'
  "unknown configuration item \`%s'"
  'could not allocate space for config info'
  'cannot open login definitions %s [%s]'
  'cannot read login definitions %s [%s]'
)
for message in "${untranslated[@]}"; do
  if grep -qxF "msgid \"$message\"" "$pot"; then
    echo "po/lantern.pot holds the untranslated message \"$message\"" >&2
    status=1
  fi
done
exit $status
