#!/usr/bin/env bash
# Growth of a groupwise configuration with the group and with the voxels: the
# first N real label volumes of a folder for every N given, affinely aligned to
# the first of them once (orvane-cli groupwise --linear --iterations 0), each
# group registered with the same options; prints wall time, processor time
# (user + system, steadier than wall time on a shared machine), peak memory
# and the mean pairwise Dice per tissue of every run, and fits the exponent b
# of time ~ N^b (least squares of the logarithms). With --voxels DIR2 the same
# is done for the first N of DIR2 (the same brains on another grid) and the
# exponent in the voxel count is given for every N run on both.
#
#   bash bench/peers/preset_growth.sh --options "--preset fast" --sizes 4,8,15
#   bash bench/peers/preset_growth.sh --options "--preset fast" --sizes 4 \
#       --data ../shared/data/real-labels-128 --voxels ../shared/data/real-labels-256
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=peer_common.sh
. "$ROOT/bench/peers/peer_common.sh"
DATA=$(peer_data real-labels-128)
VOXELS=""
SIZES="4,8,15"
OPTS="--preset fast"
WORK="$PWD/growth-work"
BUILD="$ROOT/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --data) DATA=$2; shift 2 ;;
    --voxels) VOXELS=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --options) OPTS=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "preset_growth: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done
CLI="$BUILD/bin/orvane-cli"
[ -x "$CLI" ] && [ -x "$BUILD/libexec/orvane/flirt" ] || { echo "preset_growth: build ORVANE first ($BUILD)" >&2; exit 1; }
export PATH="$BUILD/bin:$PATH"
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
IFS=, read -r -a NS <<< "$SIZES"
MAX=0
for n in "${NS[@]}"; do [ "$n" -ge 2 ] || { echo "preset_growth: sizes must be 2 or more" >&2; exit 1; }; [ "$n" -gt "$MAX" ] && MAX=$n; done
dice() { "$CLI" overlap "$@" | awk '{ for (i = 1; i < NF; i++) if ($i == "Dice") printf "%s ", $(i + 1) } END { print "" }'; }

ROWS=()
declare -A SECONDS_OF
# Registers the first n aligned subjects of the grid `tag` (folder dir).
measure() {
  local tag=$1 dir=$2
  mapfile -t all < <(find "$dir" -maxdepth 1 -name '*_seg.hdr' | sort)
  [ ${#all[@]} -ge "$MAX" ] || { echo "preset_growth: $dir holds fewer than $MAX label volumes" >&2; exit 1; }
  local aff="$WORK/$tag-affine"
  if [ ! -f "$aff/done" ]; then
    echo "[$(date +%H:%M:%S)] $tag: affine alignment of $MAX subjects" >&2
    rm -rf "$aff"
    "$CLI" groupwise --linear --iterations 0 --out "$aff" "${all[@]:0:$MAX}" > "$aff.log" 2>&1
    touch "$aff/done"
  fi
  mapfile -t aligned < <(find "$aff/linear" -name '*_linear.hdr' | sort)
  for n in "${NS[@]}"; do
    local out="$WORK/$tag-n$n"
    rm -rf "$out"
    mkdir -p "$out"
    echo "[$(date +%H:%M:%S)] $tag: $n subjects, orvane-cli groupwise $OPTS" >&2
    # shellcheck disable=SC2086  # the options are split on purpose
    /usr/bin/time -f "%e %U %S %M" -o "$out/time.txt" "$CLI" groupwise $OPTS --timings --out "$out" \
      "${aligned[@]:0:$n}" > "$out/run.log" 2>&1
    read -r wall user sys peak < "$out/time.txt"
    local cpu
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
    SECONDS_OF[$tag,$n]=$cpu
    read -r wm gm vn < <(dice "$out"/na*_warped.hdr)
    ROWS+=("$(printf '%-6s %4s %9s %9s %9.0f %6s %6s %6s' "$tag" "$n" "$wall" "$cpu" "$((peak / 1024))" "$wm" "$gm" "$vn")")
  done
}
# Least-squares slope of log(time) over log(x) for "x time" lines.
slope() { awk '{ x = log($1); y = log($2); n++; sx += x; sy += y; sxx += x * x; sxy += x * y }
  END { d = n * sxx - sx * sx; if (n < 2 || d == 0) print "n/a"; else printf "%.2f", (n * sxy - sx * sy) / d }'; }

measure grid1 "$DATA"
[ -z "$VOXELS" ] || measure grid2 "$VOXELS"

echo "Growth of orvane-cli groupwise $OPTS (first N subjects of $DATA${VOXELS:+ and $VOXELS})"
echo "wall and processor (user + system) seconds, peak resident memory, mean pairwise Dice WM / GM / V"
printf '%-6s %4s %9s %9s %9s %6s %6s %6s\n' "grid" "N" "wall(s)" "cpu(s)" "peak(MB)" "WM" "GM" "V"
for r in "${ROWS[@]}"; do echo "$r"; done
if [ ${#NS[@]} -ge 2 ]; then
  b=$(for n in "${NS[@]}"; do echo "$n ${SECONDS_OF[grid1,$n]}"; done | slope)
  echo "exponent in the group size (processor time ~ N^b, grid1): b = $b"
fi
if [ -n "$VOXELS" ]; then
  g1=$(find "$DATA" -maxdepth 1 -name '*_seg.hdr' | sort | head -1)
  g2=$(find "$VOXELS" -maxdepth 1 -name '*_seg.hdr' | sort | head -1)
  n1=$(od -An -t d2 -j 40 -N 8 "$g1" | awk '{ print $2 * $3 * $4 }')
  n2=$(od -An -t d2 -j 40 -N 8 "$g2" | awk '{ print $2 * $3 * $4 }')
  for n in "${NS[@]}"; do
    e=$(printf '%s %s\n%s %s\n' "$n1" "${SECONDS_OF[grid1,$n]}" "$n2" "${SECONDS_OF[grid2,$n]}" | slope)
    echo "exponent in the voxel count ($n1 to $n2 voxels, $n subjects): $e"
  done
fi
echo "Work folder: $WORK"
