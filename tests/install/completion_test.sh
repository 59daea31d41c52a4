#!/bin/bash
# The bash completion offers the options, the method names after -c and
# directories after -R, and knows every long option of the usage text.
# Usage: completion_test.sh COMPLETION_FILE MURREL
# shellcheck source=/dev/null
source "$1" || exit 1
murrel=$2
status=0

# Completes the words given (the last is the one under the cursor) and
# prints the candidates one a line, sorted.
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _murrel 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {
  local expected=$1
  shift
  local actual
  actual=$(candidates "$@")
  if [[ $actual != "$expected" ]]; then
    printf 'completing "%s": expected [%s], got [%s]\n' "$*" "$expected" "$actual" >&2
    status=1
  fi
}

dirs=$(mktemp -d)
trap 'rm -rf "$dirs"' EXIT
mkdir "$dirs/image" "$dirs/images"
touch "$dirs/image.tar"

expect '--crypt-method' murrel --cr
expect $'SHA256\nSHA512' murrel -c S
expect 'NONE' murrel --crypt-method N
expect 'BCRYPT' murrel -c B
expect 'YESCRYPT' murrel --crypt-method = Y
expect 'MD5' murrel --crypt-method = M
expect '--sha-rounds' murrel -e --s
expect "$dirs/image"$'\n'"$dirs/images" murrel -R "$dirs/im"
expect "$dirs/images" murrel --root = "$dirs/images"
expect '' murrel -s 5

for option in $(LC_ALL=C "$murrel" -h | grep -o -- '--[a-z0-9-]*'); do
  if ! candidates murrel -- | grep -qx -- "$option"; then
    echo "the completion does not offer $option" >&2
    status=1
  fi
done
exit $status
