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

# The helpers below use CLI (orvane-cli) and MEASURE (orvane-peer-measures).
# Mean pairwise Dice of white matter, grey matter and ventricles of label volumes.
tissue() { "$CLI" overlap "$@" | awk '{ for (i = 1; i < NF; i++) if ($i == "Dice") printf "%s ", $(i + 1) } END { print "" }'; }
# Mean structure Dice of a pair into STRUCT_MEAN (no subshell, so that every
# code's Dice is added to CODES[STRUCT_METHOD:K] too).
declare -A CODES CODEN
STRUCT_METHOD=""
structs() {
  local out; out=$("$MEASURE" dice-codes 12 "$1" "$2")
  if [ -n "$STRUCT_METHOD" ]; then
    while read -r _ k v; do
      [ "$v" = n/a ] && continue
      CODES[$STRUCT_METHOD:$k]=$(awk -v a="${CODES[$STRUCT_METHOD:$k]:-0}" -v b="$v" 'BEGIN { print a + b }')
      CODEN[$STRUCT_METHOD:$k]=$(( ${CODEN[$STRUCT_METHOD:$k]:-0} + 1 ))
    done < <(echo "$out" | awk '$1 == "code"')
  fi
  STRUCT_MEAN=$(echo "$out" | field mean)
}
# The per-structure table: mean Dice of every code over the rows of each method.
struct_table() {
  echo "Dice per structure (mean over the rows; 1 thalamus, 2 caudate, 3 putamen, 4 pallidum,"
  echo "5 hippocampus, 6 amygdala, 7 lateral ventricle, 8 accumbens, 9 ventral DC, 10 brainstem,"
  echo "11 cerebellum cortex, 12 third ventricle):"
  local line m k
  line=$(printf '%-22s' method); for k in $(seq 1 12); do line+=$(printf ' %5s' "$k"); done; echo "$line"
  for m in "$@"; do
    line=$(printf '%-22s' "$m")
    for k in $(seq 1 12); do
      line+=$(awk -v s="${CODES[$m:$k]:-0}" -v n="${CODEN[$m:$k]:-0}" 'BEGIN { if (n) printf " %5.3f", s / n; else printf " %5s", "n/a" }')
    done
    echo "$line"
  done
}
# Runs a command with its wall seconds and peak memory (MB) into FILE.
timed() { local f=$1; shift; /usr/bin/time -f "%e %M" -o "$f.tmp" "$@" && awk '{ printf "%.1f %.0f\n", $1, $2 / 1024 }' "$f.tmp" > "$f" && rm -f "$f.tmp"; }
