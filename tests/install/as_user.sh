# shellcheck shell=bash
# as_user COMMAND...: runs COMMAND as the ordinary user nobody when the tests
# run as root, and as the caller otherwise. The environment stays, so HOME
# should name a directory that user may write.
as_user() {
  if ((EUID == 0)); then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  else
    "$@"
  fi
}

# Makes DIR, owned by the user as_user runs as.
user_directory() {
  mkdir -p "$1"
  if ((EUID == 0)); then
    chown 65534:65534 "$1"
  fi
}
