#!/usr/bin/env bash
# Builds murrel and runs it on a copy of the bundled demo root, then shows
# what changed. Nothing outside the temporary copy is touched. An ordinary
# user runs the demo inside a user namespace, where the chroot is allowed.
set -euo pipefail
demo=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$demo")

run_in_copy() {
  local binary=$1
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  cp -R "$demo/root/." "$root/"
  chmod 0400 "$root/etc/gshadow"
  echo "== input"
  cat "$demo/input.txt"
  echo "== murrel -R $root"
  "$binary" -R "$root" <"$demo/input.txt"
  echo "exit status 0"
  for file in group gshadow; do
    echo "== changes to /etc/$file"
    diff -u --label "$file (before)" --label "$file (after)" \
      "$demo/root/etc/$file" "$root/etc/$file" || true
  done
  echo "== files in the root's etc"
  ls -A "$root/etc"
}

if [ "${1:-}" = --run ]; then
  run_in_copy "$2"
  exit
fi

# A build of its own without the tests, so that it needs no GoogleTest and
# leaves the default build's settings alone.
build=$top/build/demo
cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target murrel -j "$(nproc)" >/dev/null
binary=$build/src/murrel
if [ "$(id -u)" -eq 0 ]; then
  run_in_copy "$binary"
else
  exec unshare -r "$0" --run "$binary"
fi
