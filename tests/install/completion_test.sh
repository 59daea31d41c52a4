#!/bin/bash
# The bash and zsh completions offer the options, less those ruled out by
# the options before, the method names after -c and absolute directories
# only after -R (attached, too), and know every long option of the usage
# text. Each case is typed as a command line and completed at its end; a
# case for one shell only is marked "bash:" or "zsh:".
# Usage: completion_test.sh BASH_COMPLETION_FILE ZSH_COMPLETION_DIR MURREL
# Exits 77 (skipped) after the bash cases when zsh is not installed.
# shellcheck source=/dev/null
source "$1" || exit 1
zsh_dir=$2
murrel=$3
here=$(cd "$(dirname "$0")" && pwd)
status=0

dirs=$(mktemp -d)
trap 'rm -rf "$dirs"' EXIT
mkdir "$dirs/image" "$dirs/images"
touch "$dirs/image.tar"
# Relative names would match here.
cd "$dirs" || exit 1

cases=(
  '--crypt-method' 'murrel --cr'
  $'SHA256\nSHA512' 'murrel -c S'
  'NONE' 'murrel --crypt-method N'
  'BCRYPT' 'murrel -c B'
  'YESCRYPT' 'murrel --crypt-method=Y'
  'MD5' 'murrel --crypt-method=M'
  '--sha-rounds' 'murrel -e --s'
  "$dirs/image"$'\n'"$dirs/images" "murrel -R $dirs/im"
  "$dirs/images" "murrel --root=$dirs/images"
  '' 'murrel -R im'
  '' 'murrel -s 5'
  "bash:-R$dirs/image/ -R$dirs/images/" "murrel -R$dirs/im"
  "zsh:$dirs/image $dirs/images" "murrel -R$dirs/im"
  '' 'murrel -Rim'
  # -c, -e and -m exclude each other; -R and -s are given once; -h and -V
  # end the line.
  '--help --root --sha-rounds --version -R -V -h -s' 'murrel -e -'
  '--help --root --sha-rounds --version -R -V -h -s' 'murrel -c SHA512 -'
  '--help --root --sha-rounds --version -R -V -h -s' 'murrel -cSHA512 -'
  '--help --root --sha-rounds --version -R -V -h -s' 'murrel --crypt-method=MD5 -'
  '--crypt-method --encrypted --help --md5 --sha-rounds --version -V -c -e -h -m -s' "murrel -R$dirs -"
  '--crypt-method --encrypted --help --md5 --root --version -R -V -c -e -h -m' 'murrel -s 5 -'
  '' 'murrel -h -'
  '' 'murrel -V -'
  # The one operand: the input file.
  'bash:image image.tar images' 'murrel -e im'
)

# The words bash hands to a completion for LINE: "=" is a word of its own.
bash_words() {
  local line=$1 word
  words=()
  for word in $line; do
    if [[ $word == --*=* ]]; then
      words+=("${word%%=*}" = "${word#*=}")
    else
      words+=("$word")
    fi
  done
  [[ $line != *' ' ]] || words+=('')
}

# The candidates sorted, on one line separated by blanks.
bash_candidates() {
  local words
  bash_words "$1"
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _murrel 2>/dev/null
  one_line "${COMPREPLY[@]}"
}

one_line() {
  printf '%s\n' "$@" | sed '/^$/d' | sort -u | paste -sd ' '
}

compare() {
  local shell=$1 line=$2 expected actual=$4
  expected=$(one_line $3)
  if [[ $actual != "$expected" ]]; then
    printf '%s completing "%s": expected [%s], got [%s]\n' \
      "$shell" "$line" "$expected" "$actual" >&2
    status=1
  fi
}

# Every long option of the usage text is offered after "--", and an empty
# root directory starts at "/" with absolute names only.
check_lists() {
  local shell=$1 options=$2 roots=$3 option
  for option in $(LC_ALL=C "$murrel" -h | grep -o -- '--[a-z0-9-]*'); do
    [[ " $options " == *" $option "* ]] ||
      { echo "$shell completion does not offer $option" >&2; status=1; }
  done
  if [[ " $roots " != *" /tmp "* || " $roots" == *" "[^/]* ]]; then
    printf '%s completing "murrel -R ": expected absolute directories, got [%s]\n' \
      "$shell" "$roots" >&2
    status=1
  fi
}

for ((i = 0; i < ${#cases[@]}; i += 2)); do
  expected=${cases[i]} line=${cases[i + 1]}
  [[ $expected == zsh:* ]] ||
    compare bash "$line" "${expected#bash:}" "$(bash_candidates "$line")"
done
check_lists bash "$(bash_candidates 'murrel --')" "$(bash_candidates 'murrel -R ')"

if ! command -v zsh >/dev/null; then
  echo "skipped: the zsh completion: zsh is not installed (package zsh)" >&2
  ((status == 0)) && exit 77
  exit $status
fi
lines=()
for ((i = 1; i < ${#cases[@]}; i += 2)); do
  lines+=("${cases[i]}")
done
lines+=('murrel --' 'murrel -R ')
mapfile -t answers < <(zsh -f "$here/zsh_candidates.zsh" "$zsh_dir" "${lines[@]}")
((${#answers[@]} == ${#lines[@]})) ||
  { echo "zsh gave ${#answers[@]} answers for ${#lines[@]} lines" >&2; exit 1; }
for ((i = 0; i < ${#cases[@]} / 2; i++)); do
  expected=${cases[2 * i]}
  [[ $expected == bash:* ]] ||
    compare zsh "${lines[i]}" "${expected#zsh:}" "${answers[i]}"
done
check_lists zsh "${answers[-2]}" "${answers[-1]}"
exit $status
