# Shared by the peer comparison scripts of this folder (sourced, not run):
# where the evaluation data lie, Debian packages installed when missing, and
# the small helpers every script uses.

# peer_data DIR_NAME: ../shared/data/DIR_NAME beside the repository ROOT (for a
# worktree: beside its main checkout).
peer_data() {
  local data="$ROOT/../shared/data/$1" common
  if [ ! -d "$data" ] && common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null); then
    data="$(dirname "$common")/../shared/data/$1"
  fi
  echo "$data"
}

# peer_install PACKAGE FILE WHY: installs Debian's PACKAGE when FILE (a command
# or a path) is missing.
peer_install() {
  command -v "$2" >/dev/null 2>&1 && return 0
  echo "Installing Debian's $1 package ($3)" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$1" >&2 ||
    { $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$1" >&2; }
}

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
# Value of "key value" lines printed by orvane-peer-measures.
field() { awk -v k="$1" '$1 == k { print $2 }'; }
