#!/usr/bin/env bash
# Sets everything up, generates the bundled sample group and registers it:
# segment-based groupwise registration of the label volumes, then
# intensity-based groupwise registration of the grey-value volumes. Prints the
# mean pairwise Dice overlap per tissue before and after, and the run times.
#
#   bash scripts/demo.sh [--subjects N] [--half-size|--full-size] [--iterations N]
#                        [--intensity-subjects N] [--intensity-iterations N]
#
# The intensity-based method compares far more candidate matches than the
# segment-based one, so the demo runs it on the first 4 subjects with 5
# iterations per level (both adjustable) to stay within a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

SUBJECTS=8
SIZE_ARGS=()
ITER_ARGS=()
INT_SUBJECTS=4
INT_ITERATIONS=5
while [ $# -gt 0 ]; do
  case "$1" in
    --subjects) SUBJECTS="$2"; shift 2 ;;
    --full-size) SIZE_ARGS=(--full-size); shift ;;
    --half-size) SIZE_ARGS=(--half-size); shift ;;
    --intensity-subjects) INT_SUBJECTS="$2"; shift 2 ;;
    --intensity-iterations) INT_ITERATIONS="$2"; shift 2 ;;
    --iterations) ITER_ARGS=(--iterations "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
done

bash scripts/setup.sh
BIN="$(pwd)/${ORVANE_BUILD_DIR:-build}/bin"
CLI="$BIN/orvane-cli"
SAMPLE="$(pwd)/sample"
RESULTS="$(pwd)/results"

echo
echo "== Sample group: $SUBJECTS brain-like phantoms =="
rm -rf "$SAMPLE" "$RESULTS"
"$CLI" sample --out "$SAMPLE" --subjects "$SUBJECTS" "${SIZE_ARGS[@]}" | tail -1
mapfile -t SEG < "$SAMPLE/subjects_seg.txt"
mapfile -t T1 < "$SAMPLE/subjects_t1.txt"
[ "$INT_SUBJECTS" -le "${#T1[@]}" ] || INT_SUBJECTS=${#T1[@]}
T1=("${T1[@]:0:$INT_SUBJECTS}")
SEG_INT=("${SEG[@]:0:$INT_SUBJECTS}")

echo
echo "== Segment-based groupwise registration of the label volumes =="
start=$(date +%s)
"$CLI" groupwise --method segment "${ITER_ARGS[@]}" --out "$RESULTS/segment" "${SEG[@]}"
seg_time=$(( $(date +%s) - start ))

echo
echo "== Intensity-based groupwise registration of the grey-value volumes of subjects 1-$INT_SUBJECTS =="
start=$(date +%s)
"$CLI" groupwise --method intensity --iterations "$INT_ITERATIONS" --out "$RESULTS/intensity" "${T1[@]}"
int_time=$(( $(date +%s) - start ))
# Carry each subject's labels into the common space through its intensity-based field.
CARRIED=()
for i in "${!SEG_INT[@]}"; do
  n=$(printf "%02d" $((i + 1)))
  "$CLI" warp --image "${SEG_INT[$i]}" --field "$RESULTS/intensity/na${n}_deform.Common2Subj" \
              --out "$RESULTS/intensity/na${n}_labels_warped.hdr" > /dev/null
  CARRIED+=("$RESULTS/intensity/na${n}_labels_warped.hdr")
done

WARPED=()
for i in "${!SEG[@]}"; do WARPED+=("$RESULTS/segment/na$(printf "%02d" $((i + 1)))_warped.hdr"); done

echo
echo "================ What the registration achieved ================"
echo "Mean pairwise Dice overlap of the $SUBJECTS subjects' tissue labels"
echo
echo "Before registration:"
"$CLI" overlap "${SEG[@]}"
echo
echo "After segment-based groupwise registration ($seg_time s):"
"$CLI" overlap "${WARPED[@]}"
echo
echo "Subjects 1-$INT_SUBJECTS before registration:"
"$CLI" overlap "${SEG_INT[@]}"
echo
echo "After intensity-based groupwise registration of their grey values ($int_time s, $INT_ITERATIONS iterations a level;"
echo "labels carried through its fields):"
"$CLI" overlap "${CARRIED[@]}"
echo
echo "Results: $RESULTS/segment and $RESULTS/intensity"
echo "  naNN_deform.Subj2Common / naNN_deform.Common2Subj  dense fields (3 floats a voxel)"
echo "  naNN_warped.hdr/.img                                  subjects warped into the common space"
