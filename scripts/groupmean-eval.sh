#!/usr/bin/env bash
# Group-mean registration of one group in the four configurations (fuzzy and
# sharp mean, directly and along the spanning tree) with orvane-cli groupmean,
# then the tissue labels carried through the final fields (MhaToRaw, then
# orvane-cli warp --nearest) and their mean pairwise Dice (orvane-cli overlap)
# before and after. Prints every run's progress lines, the sharp mean's
# profile, the overlaps and the run times.
#
#   bash scripts/groupmean-eval.sh [--rounds N] [--configs "fuzzy sharp ..."] OUT SUBJECT.hdr ...
#
# Labels of a subject: NAME_seg.hdr beside NAME_t1.hdr, or the subject itself
# when it is a _seg volume. Configurations: fuzzy, fuzzy-mst, sharp, sharp-mst
# (default all four). Uses the build in ${ORVANE_BUILD_DIR:-build}.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$ROOT/${ORVANE_BUILD_DIR:-build}/bin"
CLI="$BIN/orvane-cli"
STANDINS="$ROOT/${ORVANE_BUILD_DIR:-build}/libexec/orvane" # the stand-in tools

ROUNDS=3
CONFIGS="fuzzy fuzzy-mst sharp sharp-mst"
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --configs) CONFIGS="$2"; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 1 ;;
    *) break ;;
  esac
done
if [ $# -lt 3 ]; then
  echo "usage: $0 [--rounds N] [--configs \"fuzzy sharp ...\"] OUT SUBJECT.hdr SUBJECT.hdr ..." >&2
  exit 1
fi
OUT="$(mkdir -p "$1" && cd "$1" && pwd)"
shift
SUBJECTS=("$@")
LABELS=()
for s in "${SUBJECTS[@]}"; do
  case "$s" in
    *_seg.hdr) LABELS+=("$s") ;;
    *_t1.hdr) LABELS+=("${s%_t1.hdr}_seg.hdr") ;;
    *) echo "no label volume known for $s" >&2; exit 1 ;;
  esac
done

echo "== Labels before registration =="
"$CLI" overlap "${LABELS[@]}"

for config in $CONFIGS; do
  case "$config" in
    fuzzy) args=(--fuzzy) ;;
    fuzzy-mst) args=(--fuzzy --mst) ;;
    sharp) args=(--sharp) ;;
    sharp-mst) args=(--sharp --mst) ;;
    *) echo "unknown configuration $config" >&2; exit 1 ;;
  esac
  dir="$OUT/$config"
  rm -rf "$dir"
  echo
  echo "== $config: orvane-cli groupmean ${args[*]} --rounds $ROUNDS =="
  start=$(date +%s.%N)
  "$CLI" groupmean --out "$dir" "${args[@]}" --rounds "$ROUNDS" "${SUBJECTS[@]}"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "run time %.1f s\n", b - a }'
  if [ -s "$dir/SharpMean_Profile.txt" ]; then
    echo "SharpMean_Profile.txt:"
    grep iteration "$dir/SharpMean_Profile.txt"
  fi
  warped=()
  for i in "${!LABELS[@]}"; do
    n=$(printf '%02d' $((i + 1)))
    "$STANDINS/MhaToRaw" "$dir/na${n}_deform.mhd" "$dir/na${n}.field"
    "$CLI" warp --image "${LABELS[$i]}" --field "$dir/na${n}.field" --out "$dir/seg${n}_warped.hdr" --nearest
    warped+=("$dir/seg${n}_warped.hdr")
  done
  echo "labels after ($config):"
  "$CLI" overlap "${warped[@]}"
done
