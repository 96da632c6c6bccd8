# Sourced by the scripts: install_missing PACKAGE... installs the missing Debian packages
# with apt-get, without recommended extras. When that cannot be done (not root, no
# network, no apt-get) the calling script stops with one line that names the packages.
install_missing() {
  [ $# -gt 0 ] || return 0
  local who=${0##*/} log
  log=$(mktemp)
  if command -v apt-get >/dev/null 2>&1 &&
     { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"; } >"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  local why
  why=$(tail -n 1 "$log")
  rm -f "$log"
  echo "$who: cannot install the missing packages $* (${why:-apt-get not found}); install them with 'apt-get install --no-install-recommends $*' as root, then run $who again" >&2
  exit 1
}
