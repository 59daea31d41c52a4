#!/bin/sh
# Writes the Debian changelog of the packages, made from NEWS.md: an entry
# for each release heading "## VERSION (YYYY-MM-DD)", with the heading's
# list items as its items, signed by MAINTAINER on that date.
# Usage: debian-changelog.sh NEWS MAINTAINER
set -eu
LC_ALL=C awk -v maintainer="$2" '
function end_entry() {
  if (version != "") printf "\n -- %s  %s\n", maintainer, stamp
}
/^## [0-9][0-9.]* \([0-9]+-[0-9]+-[0-9]+\)$/ {
  end_entry()
  if (version != "") print ""
  version = $2
  command = "date -u -R -d " substr($3, 2, 10)
  if ((command | getline stamp) <= 0) exit 1
  close(command)
  printf "murrel (%s) unstable; urgency=medium\n\n", version
  next
}
version != "" && /^- / { print "  * " substr($0, 3); item = 1; next }
item && /^  / { print "    " substr($0, 3); next }
{ item = 0 }
END { end_entry() }
' "$1"
