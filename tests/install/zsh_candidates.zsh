#!/usr/bin/zsh -f
# Prints, for each LINE typed after a prompt of an interactive zsh whose
# function path starts with COMPLETION_DIR, one line: the candidates that
# completion offers at the end of the line, with their path prefixes,
# sorted and separated by blanks.
# Usage: zsh_candidates.zsh COMPLETION_DIR LINE...
zmodload zsh/zpty || exit 1
dir=$1
shift
out=$(mktemp -d) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -rf -- $out' EXIT

# Runs COMMAND in the shell and waits until it has finished.
run() {
  zpty -w shell "$1; : >$out/ready"
  local i
  for i in {1..200}; do
    [[ -e $out/ready ]] && { rm -f -- $out/ready; return 0 }
    sleep 0.05
  done
  print -u2 "zsh_candidates: no answer to: $1"
  exit 1
}

zpty shell zsh -f -i || exit 1
# No listing, so that no question waits for an answer; compadd records the
# words that match, with the prefixes shown before them, in $CASE.
run "PS1= PS2=; unsetopt autolist listbeep beep; fpath=(${(q)dir} \$fpath)"
run 'autoload -Uz compinit && compinit -u -D'
run 'compadd() {
  local end=${@[(i)(-|--)]}
  if [[ " ${@[1,end-1]} " == *" -"[a-zA-Z]#[OAD]* ]]; then
    builtin compadd "$@"
    return
  fi
  local -a hits P p
  zparseopts -E -a ignored P:=P p:=p
  builtin compadd -O hits "$@"
  local hit
  for hit in $hits; do print -r -- "${P[2]}${p[2]}$hit" >>$CASE; done
  builtin compadd "$@"
}'

integer n=0
for line in "$@"; do
  (( n++ ))
  run "CASE=$out/$n; : >\$CASE"
  zpty -w -n shell "$line"$'\t'
  # End and clear the line, whatever the completion inserted.
  zpty -w -n shell $'\C-e\C-u'
  run :
  print -r -- ${(ou)${(f)"$(<$out/$n)"}}
done
