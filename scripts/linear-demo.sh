#!/usr/bin/env bash
# What linear pre-registration buys: a sample group whose heads lie at clearly
# different positions in the scanner is registered twice with the segment-based
# method, once as it is and once after aligning every subject affinely to the
# first with flirt (`groupwise --linear`). Prints the mean pairwise Dice overlap
# of the tissue labels before, after the affine alignment alone, and after each
# groupwise run.
#
#   bash scripts/linear-demo.sh [--subjects N] [--iterations N] [--poses DEG MM]
#                               [--half-size] [--seed S]
#
# Defaults: 8 subjects of 80 x 80 x 40 voxels, heads rotated by 10-25 degrees
# about each axis and shifted by 6-15 mm along each, 20 iterations a level.
set -euo pipefail
cd "$(dirname "$0")/.."

SUBJECTS=8
ITERATIONS=20
POSE_DEG=25
POSE_MM=15
SEED=1
SIZE_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --subjects) SUBJECTS="$2"; shift 2 ;;
    --iterations) ITERATIONS="$2"; shift 2 ;;
    --poses) POSE_DEG="$2"; POSE_MM="$3"; shift 3 ;;
    --half-size) SIZE_ARGS=(--half-size); shift ;;
    --seed) SEED="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
done

bash scripts/setup.sh
BIN="$(pwd)/${ORVANE_BUILD_DIR:-build}/bin"
CLI="$BIN/orvane-cli"
SAMPLE="$(pwd)/sample-poses"
RESULTS="$(pwd)/results-linear"

echo
echo "== Sample group: $SUBJECTS phantoms, heads rotated up to $POSE_DEG degrees and shifted up to $POSE_MM mm =="
rm -rf "$SAMPLE" "$RESULTS"
"$CLI" sample --out "$SAMPLE" --subjects "$SUBJECTS" --seed "$SEED" --poses "$POSE_DEG" "$POSE_MM" \
  "${SIZE_ARGS[@]}" | tail -1
mapfile -t SEG < "$SAMPLE/subjects_seg.txt"

echo
echo "== Groupwise registration as the subjects lie =="
start=$(date +%s)
"$CLI" groupwise --iterations "$ITERATIONS" --out "$RESULTS/groupwise" "${SEG[@]}"
plain_time=$(( $(date +%s) - start ))

echo
echo "== Linear pre-registration with flirt, then groupwise registration =="
start=$(date +%s)
"$CLI" groupwise --linear --iterations "$ITERATIONS" --out "$RESULTS/linear-groupwise" "${SEG[@]}"
linear_time=$(( $(date +%s) - start ))

PLAIN=(); LINEAR=(); ALIGNED=()
for i in "${!SEG[@]}"; do
  n=$(printf "%02d" $((i + 1)))
  PLAIN+=("$RESULTS/groupwise/na${n}_warped.hdr")
  LINEAR+=("$RESULTS/linear-groupwise/na${n}_warped.hdr")
done
mapfile -t ALIGNED < <(ls "$RESULTS"/linear-groupwise/linear/*_linear.hdr)

echo
echo "================ What linear pre-registration achieved ================"
echo "Mean pairwise Dice overlap of the $SUBJECTS subjects' tissue labels"
echo
echo "Before registration:"
"$CLI" overlap "${SEG[@]}"
echo
echo "After the affine alignment to subject 1 alone:"
"$CLI" overlap "${ALIGNED[@]}"
echo
echo "After groupwise registration without pre-registration ($plain_time s):"
"$CLI" overlap "${PLAIN[@]}"
echo
echo "After linear pre-registration and groupwise registration ($linear_time s):"
"$CLI" overlap "${LINEAR[@]}"
echo
echo "Results: $RESULTS/groupwise and $RESULTS/linear-groupwise (aligned images in linear/)"
