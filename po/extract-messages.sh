#!/bin/sh
# Writes the message template of the translatable diagnostics (those marked
# with _() in the sources) to OUTPUT. Sorted and without line numbers, so the
# file changes only when the messages do.
# Usage: extract-messages.sh SOURCE_DIR OUTPUT VERSION
set -eu
source_dir=$1
output=$2
version=$3

cd "$source_dir"
LC_ALL=C exec xgettext \
  --language=C++ --from-code=UTF-8 --keyword=_ \
  --sort-output --add-location=file \
  --package-name=murrel --package-version="$version" \
  --copyright-holder="the murrel authors" \
  --output="$output" \
  lib/*.cpp src/*.cpp
