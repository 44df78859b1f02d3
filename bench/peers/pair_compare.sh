#!/usr/bin/env bash
# Peer comparison of the pairwise registration: orvane-cli pairwise (one row
# per configuration) against an elastix B-spline registration, on pairs of
# real label volumes, affinely aligned first with the workbench's linear
# pre-registration (flirt). For every pair and method: Dice of white matter,
# grey matter and ventricles, the mean Dice of the 12 subcortical structures
# (NAME_struct, carried through the affine step and the field with nearest
# neighbour; they drive nothing), the share of folded template tissue voxels,
# wall time and peak memory. Then the means over the pairs.
#
# Run from anywhere; see --help. Installs Debian's elastix package when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/peers"

usage() {
  cat <<'EOF'
Usage: bash bench/peers/pair_compare.sh [options]

  --data DIR          folder of label volumes NAME_seg.hdr/.img with NAME_struct
                      beside them (default: ../shared/data/real-labels-128 beside
                      the repository's main checkout)
  --pairs LIST        the pairs, "S:T S:T ..." by subject number (brainSS onto
                      brainTT, counted in name order from 1; default
                      "2:1 3:1 4:1 5:1 7:6 8:6 9:6 10:6")
  --work DIR          work folder, kept afterwards (default: pairs-work in the current folder)
  --build DIR         ORVANE build folder (default: build in the repository)
  --orvane LABEL=OPTS an ORVANE configuration: LABEL names its rows, OPTS are options
                      of `orvane-cli pairwise` (repeatable; default "default=" and
                      "refined=--preset refined")
  --no-elastix        leave elastix out
  --reuse             keep results already in the work folder (same options)

Every template's subjects are aligned once to it, affinely, with the workbench's
linear pre-registration (orvane-cli groupwise --linear --iterations 0); both
methods start from these aligned volumes. Set OMP_NUM_THREADS to choose the
threads (the runs are timed with it).
EOF
}

# shellcheck source=peer_common.sh
. "$ROOT/bench/peers/peer_common.sh"
DATA=$(peer_data real-labels-128)
PAIRS="2:1 3:1 4:1 5:1 7:6 8:6 9:6 10:6"
WORK="$PWD/pairs-work"
BUILD="$ROOT/build"
ELASTIX=1
REUSE=0
CONFIGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --data) DATA=$2; shift 2 ;;
    --pairs) PAIRS=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --orvane) CONFIGS+=("$2"); shift 2 ;;
    --no-elastix) ELASTIX=0; shift ;;
    --reuse) REUSE=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "pair_compare: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done
[ ${#CONFIGS[@]} -gt 0 ] || CONFIGS=("default=" "refined=--preset refined")
for c in "${CONFIGS[@]}"; do
  case "$c" in
    *=*) label=${c%%=*}; [[ "$label" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "pair_compare: bad label in '$c'" >&2; exit 1; } ;;
    *) echo "pair_compare: --orvane wants LABEL=OPTIONS, got '$c'" >&2; exit 1 ;;
  esac
done

CLI="$BUILD/bin/orvane-cli"
MEASURE="$BUILD/bin/orvane-peer-measures"
for t in "$CLI" "$MEASURE" "$BUILD/libexec/orvane/flirt"; do
  [ -x "$t" ] || { echo "pair_compare: $t is missing: build ORVANE first (cmake --build $BUILD)" >&2; exit 1; }
done
export PATH="$BUILD/bin:$PATH"
peer_install time /usr/bin/time "peak memory of the runs"

[ "$ELASTIX" = 1 ] && peer_install elastix elastix "the peer registrations"

mapfile -t ALL < <(find "$DATA" -maxdepth 1 -name '*_seg.hdr' | sort)
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
struct_of() { echo "${1%_seg.hdr}_struct.hdr"; }

# ---- affine pre-registration: every template's subjects at once ----
declare -A TEMPLATE_SUBJECTS
for p in $PAIRS; do
  s=${p%%:*}; t=${p##*:}
  [[ "$s" =~ ^[0-9]+$ && "$t" =~ ^[0-9]+$ && "$s" -ge 1 && "$t" -ge 1 && "$s" -le ${#ALL[@]} && "$t" -le ${#ALL[@]} && "$s" != "$t" ]] ||
    { echo "pair_compare: bad pair '$p' (subjects 1..${#ALL[@]})" >&2; exit 1; }
  TEMPLATE_SUBJECTS[$t]="${TEMPLATE_SUBJECTS[$t]:-} $s"
done
declare -A ALIGNED ALIGNED_STRUCT
for t in "${!TEMPLATE_SUBJECTS[@]}"; do
  subs=(${TEMPLATE_SUBJECTS[$t]})
  aff="$WORK/affine-$t"
  key="$t ${subs[*]}"
  if [ "$REUSE" = 1 ] && [ "$(cat "$aff/key.txt" 2>/dev/null)" = "$key" ]; then
    log "affine onto subject $t: reusing $aff"
  else
    rm -rf "$aff"
    log "affine pre-registration of subjects ${subs[*]} onto $t (flirt stand-in)"
    inputs=("${ALL[$((t - 1))]}")
    for s in "${subs[@]}"; do inputs+=("${ALL[$((s - 1))]}"); done
    "$CLI" groupwise --linear --iterations 0 --out "$aff" "${inputs[@]}" > "$aff.log" 2>&1
    # The structures through the same affine maps (LinearMat-N: the N-th input).
    ref=$(find "$aff/linear" -name '01_*_linear.hdr')
    for i in $(seq 1 ${#inputs[@]}); do
      n=$(printf '%02d' "$i")
      "$MEASURE" linear-labels "$aff/LinearMat-$i" "$(struct_of "${inputs[$((i - 1))]}")" "$ref" "$aff/linear/${n}_struct_linear.hdr"
    done
    echo "$key" > "$aff/key.txt"
  fi
  inputs=("$t" "${subs[@]}")
  for i in $(seq 1 ${#inputs[@]}); do
    n=$(printf '%02d' "$i")
    ALIGNED[$t:${inputs[$((i - 1))]}]=$(find "$aff/linear" -name "${n}_*_seg_linear.hdr")
    ALIGNED_STRUCT[$t:${inputs[$((i - 1))]}]="$aff/linear/${n}_struct_linear.hdr"
  done
done

ROWS=()
declare -A SUM COUNT
row() {
  local method=$1 pair=$2; shift 2
  ROWS+=("$(printf '%-16s %-9s %6s %6s %6s %7s %8s %7s %7s' "$method" "$pair" "$@")")
  local k=0
  for v in "$@"; do
    if [[ "$v" =~ ^[0-9.]+%?$ ]]; then
      SUM[$method:$k]=$(awk -v a="${SUM[$method:$k]:-0}" -v b="${v%\%}" 'BEGIN { print a + b }')
    fi
    k=$((k + 1))
  done
  COUNT[$method]=$(( ${COUNT[$method]:-0} + 1 ))
}
METHODS=("affine")
for c in "${CONFIGS[@]}"; do METHODS+=("ORVANE ${c%%=*}"); done
[ "$ELASTIX" = 1 ] && METHODS+=("elastix B-spline")

for p in $PAIRS; do
  s=${p%%:*}; t=${p##*:}
  T=${ALIGNED[$t:$t]}; S=${ALIGNED[$t:$s]}
  TS=${ALIGNED_STRUCT[$t:$t]}; SS=${ALIGNED_STRUCT[$t:$s]}
  name=$(printf '%02d->%02d' "$s" "$t")
  read -r wm gm vn < <(tissue "$T" "$S")
  STRUCT_METHOD="affine"; structs "$TS" "$SS"
  row "affine" "$name" "$wm" "$gm" "$vn" "$STRUCT_MEAN" "-" "-" "-"

  for c in "${CONFIGS[@]}"; do
    label=${c%%=*}; opts=${c#*=}
    out="$WORK/orvane-$label/$s-$t"
    if [ "$REUSE" = 1 ] && [ -f "$out/usage.txt" ] && [ "$(cat "$out/options.txt" 2>/dev/null)" = "$opts" ]; then
      log "orvane $label $name: reusing $out"
    else
      rm -rf "$out"; mkdir -p "$out"
      log "orvane $label $name: orvane-cli pairwise $opts"
      # shellcheck disable=SC2086  # the options are split on purpose
      timed "$out/usage.txt" "$CLI" pairwise $opts "$T" "$S" --out "$out/field" --warped "$out/warped.hdr" > "$out/run.log" 2>&1 ||
        { echo "pair_compare: orvane-cli pairwise failed, see $out/run.log" >&2; exit 1; }
      "$CLI" warp --image "$SS" --field "$out/field" --out "$out/struct.hdr" --nearest > /dev/null
      echo "$opts" > "$out/options.txt"
    fi
    read -r wm gm vn < <(tissue "$T" "$out/warped.hdr")
    fold=$("$MEASURE" fold-field "$out/field" "$T" | field share)
    read -r sec mb < "$out/usage.txt"
    STRUCT_METHOD="ORVANE $label"; structs "$TS" "$out/struct.hdr"
    row "ORVANE $label" "$name" "$wm" "$gm" "$vn" "$STRUCT_MEAN" \
        "$(awk -v f="$fold" 'BEGIN { printf "%.3f%%", 100 * f }')" "$sec" "$mb"
  done

  if [ "$ELASTIX" = 1 ]; then
    d="$WORK/elastix/$s-$t"
    key=$(md5sum < "$HERE/elastix_bspline_pair.txt" | cut -c1-12)
    if [ "$REUSE" = 1 ] && [ -f "$d/usage.txt" ] && [ "$(cat "$d/key.txt" 2>/dev/null)" = "$key" ]; then
      log "elastix $name: reusing $d"
    else
      rm -rf "$d"; mkdir -p "$d/labels" "$d/struct"
      log "elastix $name"
      "$MEASURE" mhd "$T" "$d/fixed.mhd"
      "$MEASURE" mhd "$S" "$d/moving.mhd"
      "$MEASURE" mhd "$SS" "$d/moving_struct.mhd"
      timed "$d/usage.txt" elastix -f "$d/fixed.mhd" -m "$d/moving.mhd" -p "$HERE/elastix_bspline_pair.txt" -out "$d" > "$d/stdout.log" 2>&1 ||
        { echo "pair_compare: elastix failed, see $d/elastix.log" >&2; exit 1; }
      sed -e 's/^(FinalBSplineInterpolationOrder .*)/(FinalBSplineInterpolationOrder 0)/' \
          -e 's/^(ResultImagePixelType .*)/(ResultImagePixelType "unsigned char")/' \
          "$d/TransformParameters.0.txt" > "$d/nearest.txt"
      transformix -in "$d/moving.mhd" -tp "$d/nearest.txt" -jac all -out "$d/labels" > "$d/labels/stdout.log" 2>&1
      transformix -in "$d/moving_struct.mhd" -tp "$d/nearest.txt" -out "$d/struct" > "$d/struct/stdout.log" 2>&1
      "$MEASURE" analyze "$d/labels/result.mhd" "$T" "$d/warped.hdr"
      "$MEASURE" analyze "$d/struct/result.mhd" "$T" "$d/struct.hdr"
      echo "$key" > "$d/key.txt"
    fi
    read -r wm gm vn < <(tissue "$T" "$d/warped.hdr")
    fold=$("$MEASURE" fold-det "$d/labels/spatialJacobian.mhd" "$T" | field share)
    read -r sec mb < "$d/usage.txt"
    STRUCT_METHOD="elastix B-spline"; structs "$TS" "$d/struct.hdr"
    row "elastix B-spline" "$name" "$wm" "$gm" "$vn" "$STRUCT_MEAN" \
        "$(awk -v f="$fold" 'BEGIN { printf "%.3f%%", 100 * f }')" "$sec" "$mb"
  fi
done

echo "Pairwise peer comparison on $DATA, pairs subject->template: $PAIRS"
echo "Dice per pair (orvane-cli overlap); struct: mean Dice of the 12 subcortical structures"
echo "carried with nearest neighbour; fold: share of template tissue voxels with a non-positive"
echo "Jacobian determinant; time: wall seconds, mem: peak resident MB of the registration"
echo "(OMP_NUM_THREADS=${OMP_NUM_THREADS:-unset}); inverse consistency: n/a, both methods give one direction."
printf '%-16s %-9s %6s %6s %6s %7s %8s %7s %7s\n' "method" "pair" "WM" "GM" "V" "struct" "fold" "time" "mem"
for r in "${ROWS[@]}"; do echo "$r"; done
echo "Means over the pairs:"
printf '%-26s %6s %6s %6s %7s %8s %7s %7s\n' "method" "WM" "GM" "V" "struct" "fold" "time" "mem"
for m in "${METHODS[@]}"; do
  n=${COUNT[$m]:-0}
  [ "$n" -gt 0 ] || continue
  line=$(printf '%-26s' "$m")
  for k in 0 1 2 3; do line+=$(awk -v s="${SUM[$m:$k]:-0}" -v n="$n" 'BEGIN { printf " %6.3f", s / n }'); done
  if [ "$m" = affine ]; then
    line+=$(printf ' %8s %7s %7s' - - -)
  else
    line+=$(awk -v s="${SUM[$m:4]:-0}" -v n="$n" 'BEGIN { printf " %7.3f%%", s / n }')
    for k in 5 6; do line+=$(awk -v s="${SUM[$m:$k]:-0}" -v n="$n" 'BEGIN { printf " %7.1f", s / n }'); done
  fi
  echo "$line"
done
struct_table "${METHODS[@]}"
echo "Work folder: $WORK"
