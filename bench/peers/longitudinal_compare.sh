#!/usr/bin/env bash
# Peer comparison of the longitudinal registration: orvane-cli longitudinal
# (one sequence at a time, one row per configuration) against an elastix
# B-spline registration of every time point to its baseline, on sequences
# built from real label brains with known smooth deformations
# (made as orvane-cli sample makes them, with a seed: time point 1 the brain,
# later time points the brain shrunk by 2 % per time point and with enlarging
# ventricles, optionally repositioned slightly, each with its true field). For every time point after
# the first: the error of the recovered baseline-to-time-point map against
# the known one (mean and 95th percentile over the baseline's tissue, voxels),
# the known displacement itself, tissue Dice and the mean Dice of the 12
# subcortical structures of the time point carried back onto the baseline
# (nearest neighbour), the folded share; per sequence the wall time and peak
# memory of the registration.
#
# Run from anywhere; see --help. Installs Debian's elastix package when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/peers"

usage() {
  cat <<'EOF'
Usage: bash bench/peers/longitudinal_compare.sh [options]

  --data DIR          folder of label volumes NAME_seg.hdr/.img with NAME_struct
                      beside them (default: ../shared/data/real-labels-128 beside
                      the repository's main checkout)
  --brains LIST       subject numbers (name order, from 1) of the sequences'
                      baselines (default "1 2 3")
  --seed S            seed of the known deformations (default 1)
  --reposition        also move the head a little at every time point (up to 2 degrees
                      and 2 mm, as orvane-cli sample does); default: none
  --work DIR          work folder, kept afterwards (default: longitudinal-work here)
  --build DIR         ORVANE build folder (default: build in the repository)
  --orvane LABEL=OPTS an ORVANE configuration: LABEL names its rows, OPTS are options
                      of `orvane-cli longitudinal` (repeatable; default "default=" and
                      "refined=--preset refined --no-temporal")
  --elastix-params F  elastix parameter file (default bench/peers/elastix_bspline_small.txt:
                      three resolutions, 8 mm grid, the optimiser's step held to 0.5 mm;
                      without that limit, elastix_bspline.txt or elastix_bspline_pair.txt,
                      some of these small motions diverge)
  --no-elastix        leave elastix out
  --reuse             keep results already in the work folder (same options)

Three time points a sequence. Set OMP_NUM_THREADS to choose the threads.
EOF
}

# shellcheck source=peer_common.sh
. "$ROOT/bench/peers/peer_common.sh"
DATA=$(peer_data real-labels-128)
BRAINS="1 2 3"
SEED=1
MOVE=0
WORK="$PWD/longitudinal-work"
BUILD="$ROOT/build"
ELASTIX=1
EL_PARAMS="$HERE/elastix_bspline_small.txt"
REUSE=0
CONFIGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --data) DATA=$2; shift 2 ;;
    --brains) BRAINS=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --reposition) MOVE=1; shift ;;
    --work) WORK=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --orvane) CONFIGS+=("$2"); shift 2 ;;
    --elastix-params) EL_PARAMS=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --no-elastix) ELASTIX=0; shift ;;
    --reuse) REUSE=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "longitudinal_compare: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done
[ ${#CONFIGS[@]} -gt 0 ] || CONFIGS=("default=" "refined=--preset refined --no-temporal")
for c in "${CONFIGS[@]}"; do
  case "$c" in
    *=*) label=${c%%=*}; [[ "$label" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "longitudinal_compare: bad label in '$c'" >&2; exit 1; } ;;
    *) echo "longitudinal_compare: --orvane wants LABEL=OPTIONS, got '$c'" >&2; exit 1 ;;
  esac
done
[[ "$SEED" =~ ^[0-9]+$ ]] || { echo "longitudinal_compare: --seed wants a whole number" >&2; exit 1; }

CLI="$BUILD/bin/orvane-cli"
MEASURE="$BUILD/bin/orvane-peer-measures"
for t in "$CLI" "$MEASURE"; do
  [ -x "$t" ] || { echo "longitudinal_compare: $t is missing: build ORVANE first (cmake --build $BUILD)" >&2; exit 1; }
done
export PATH="$BUILD/bin:$PATH"
peer_install time /usr/bin/time "peak memory of the runs"
[ "$ELASTIX" = 1 ] && peer_install elastix elastix "the peer registrations"

mapfile -t ALL < <(find "$DATA" -maxdepth 1 -name '*_seg.hdr' | sort)
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

# ---- the sequences: brain, and two time points with known deformations ----
SEQ="$WORK/sequences"
BASES=()
for b in $BRAINS; do
  [[ "$b" =~ ^[0-9]+$ && "$b" -ge 1 && "$b" -le ${#ALL[@]} ]] || { echo "longitudinal_compare: no subject $b" >&2; exit 1; }
  BASES+=("${ALL[$((b - 1))]}")
done
key="$SEED $MOVE ${BASES[*]}"
if [ "$REUSE" = 1 ] && [ "$(cat "$SEQ/key.txt" 2>/dev/null)" = "$key" ]; then
  log "sequences: reusing $SEQ"
else
  rm -rf "$SEQ"
  log "building ${#BASES[@]} sequences (seed $SEED)"
  "$MEASURE" sequences "$SEQ" "$SEED" "$MOVE" "${BASES[@]}"
  # The structures of every time point: the baseline's through the true field.
  for i in $(seq 1 ${#BASES[@]}); do
    for tp in 1 2 3; do
      p="$SEQ/seq${i}_tp${tp}"
      "$CLI" warp --image "${BASES[$((i - 1))]%_seg.hdr}_struct.hdr" --field "${p}_true.field" --out "${p}_struct.hdr" --nearest > /dev/null
    done
  done
  echo "$key" > "$SEQ/key.txt"
fi
head -c "$(stat -c %s "$SEQ/seq1_tp1_true.field")" /dev/zero > "$WORK/zero.field"

ROWS=()
declare -A SUM COUNT
METHODS=()
for c in "${CONFIGS[@]}"; do METHODS+=("ORVANE ${c%%=*}"); done
[ "$ELASTIX" = 1 ] && METHODS+=("elastix B-spline")
# Row of one recovered field F (baseline voxel v -> time point position v + F(v)).
measure() {
  local method=$1 i=$2 tp=$3 F=$4 dir=$5 usage=$6
  local base="$SEQ/seq${i}_tp1" p="$SEQ/seq${i}_tp${tp}"
  local e known wm gm vn st fold sec="-" mb="-"
  e=$("$MEASURE" inverse "$F" "${p}_true.field" "${base}_seg.hdr")
  known=$("$MEASURE" magnitude "${p}_true.field" "${p}_seg.hdr" | field mean)
  "$CLI" warp --image "${p}_seg.hdr" --field "$F" --out "$dir/tp${tp}_back.hdr" --nearest > /dev/null
  "$CLI" warp --image "${p}_struct.hdr" --field "$F" --out "$dir/tp${tp}_struct_back.hdr" --nearest > /dev/null
  read -r wm gm vn < <(tissue "${base}_seg.hdr" "$dir/tp${tp}_back.hdr")
  STRUCT_METHOD="$method tp$tp"; structs "${base}_struct.hdr" "$dir/tp${tp}_struct_back.hdr"; st=$STRUCT_MEAN
  fold=$("$MEASURE" fold-field "$F" "${base}_seg.hdr" | field share)
  [ -n "$usage" ] && read -r sec mb < "$usage"
  local vals=("$known" "$(echo "$e" | field mean)" "$(echo "$e" | field p95)" "$wm" "$gm" "$vn" "$st" "$(awk -v f="$fold" 'BEGIN { printf "%.3f", 100 * f }')")
  ROWS+=("$(printf '%-18s seq%-2s tp%-2s %6.3f %6.3f %6.3f %6s %6s %6s %7s %7s%% %7s %6s' "$method" "$i" "$tp" "${vals[@]}" "$sec" "$mb")")
  local k=0
  for v in "${vals[@]}"; do
    SUM[$method:$tp:$k]=$(awk -v a="${SUM[$method:$tp:$k]:-0}" -v b="$v" 'BEGIN { print a + b }'); k=$((k + 1))
  done
  COUNT[$method:$tp]=$(( ${COUNT[$method:$tp]:-0} + 1 ))
  if [ -n "$usage" ]; then
    SUM[$method:t]=$(awk -v a="${SUM[$method:t]:-0}" -v b="$sec" 'BEGIN { print a + b }')
    SUM[$method:m]=$(awk -v a="${SUM[$method:m]:-0}" -v b="$mb" 'BEGIN { print (b > a) ? b : a }')
  fi
}

for i in $(seq 1 ${#BASES[@]}); do
  base="$SEQ/seq${i}_tp1"
  for c in "${CONFIGS[@]}"; do
    label=${c%%=*}; opts=${c#*=}
    out="$WORK/orvane-$label/seq$i"
    if [ "$REUSE" = 1 ] && [ -f "$out/usage.txt" ] && [ "$(cat "$out/options.txt" 2>/dev/null)" = "$opts" ]; then
      log "orvane $label seq$i: reusing $out"
    else
      rm -rf "$out"; mkdir -p "$out"
      log "orvane $label seq$i: orvane-cli longitudinal $opts"
      # shellcheck disable=SC2086  # the options are split on purpose
      timed "$out/usage.txt" "$CLI" longitudinal $opts --out "$out/run" --sequence "$base"_seg.hdr "$SEQ/seq${i}_tp2_seg.hdr" "$SEQ/seq${i}_tp3_seg.hdr" > "$out/run.log" 2>&1 ||
        { echo "longitudinal_compare: orvane-cli longitudinal failed, see $out/run.log" >&2; exit 1; }
      echo "$opts" > "$out/options.txt"
    fi
    for tp in 2 3; do
      u=""; [ "$tp" = 2 ] && u="$out/usage.txt"
      measure "ORVANE $label" "$i" "$tp" "$out/run/seq${i}_tp${tp}_seg_4d_deform.img" "$out" "$u"
    done
  done
  if [ "$ELASTIX" = 1 ]; then
    ekey=$(md5sum < "$EL_PARAMS" | cut -c1-12)
    d="$WORK/elastix/seq$i"
    if [ "$REUSE" = 1 ] && [ -f "$d/usage.txt" ] && [ "$(cat "$d/key.txt" 2>/dev/null)" = "$ekey" ]; then
      log "elastix seq$i: reusing $d"
    else
      rm -rf "$d"; mkdir -p "$d"
      log "elastix seq$i: time points 2 and 3 to the baseline"
      "$MEASURE" mhd "${base}_seg.hdr" "$d/fixed.mhd"
      : > "$d/seconds.txt"
      for tp in 2 3; do
        mkdir -p "$d/tp$tp/def"
        "$MEASURE" mhd "$SEQ/seq${i}_tp${tp}_seg.hdr" "$d/tp$tp/moving.mhd"
        timed "$d/tp$tp/usage.txt" elastix -f "$d/fixed.mhd" -m "$d/tp$tp/moving.mhd" -p "$EL_PARAMS" -out "$d/tp$tp" > "$d/tp$tp/stdout.log" 2>&1 ||
          { echo "longitudinal_compare: elastix failed, see $d/tp$tp/elastix.log" >&2; exit 1; }
        transformix -tp "$d/tp$tp/TransformParameters.0.txt" -def all -out "$d/tp$tp/def" > "$d/tp$tp/def/stdout.log" 2>&1
        "$MEASURE" elastix-field "$d/tp$tp/def/deformationField.mhd" "$d/tp${tp}_field"
      done
      # Both registrations, one after the other: summed time, larger peak.
      cat "$d/tp2/usage.txt" "$d/tp3/usage.txt" | awk '{ t += $1; if ($2 > m) m = $2 } END { printf "%.1f %.0f\n", t, m }' > "$d/usage.txt"
      echo "$ekey" > "$d/key.txt"
    fi
    for tp in 2 3; do
      u=""; [ "$tp" = 2 ] && u="$d/usage.txt"
      measure "elastix B-spline" "$i" "$tp" "$d/tp${tp}_field" "$d" "$u"
    done
  fi
done

echo "Longitudinal peer comparison: sequences from $DATA subjects $BRAINS, seed $SEED, repositioning $MOVE"
echo "known: mean |true displacement| (voxels) over the time point's tissue; err, p95: mean and"
echo "95th percentile of |F(v) + true(v + F(v))| over the baseline's tissue (F the recovered"
echo "baseline-to-time-point field, true the known time-point-to-baseline one); Dice of the time"
echo "point's labels carried back onto the baseline; struct: mean Dice of the 12 structures; fold:"
echo "share of the baseline's tissue voxels with a non-positive Jacobian determinant of F; time,"
echo "mem: the sequence's registration, wall seconds and peak MB (OMP_NUM_THREADS=${OMP_NUM_THREADS:-unset})."
echo "Inverse consistency: n/a, both methods give one direction. elastix: $(basename "$EL_PARAMS")."

printf '%-18s %-5s %-4s %6s %6s %6s %6s %6s %6s %7s %8s %7s %6s\n' method seq tp known err p95 WM GM V struct fold time mem
for r in "${ROWS[@]}"; do echo "$r"; done
echo "Means over the sequences:"
printf '%-18s %-4s %6s %6s %6s %6s %6s %6s %7s %8s %7s %6s\n' method tp known err p95 WM GM V struct fold time mem
for m in "${METHODS[@]}"; do
  for tp in 2 3; do
    n=${COUNT[$m:$tp]:-0}
    [ "$n" -gt 0 ] || continue
    line=$(printf '%-18s tp%-2s' "$m" "$tp")
    for k in 0 1 2 3 4 5 6; do line+=$(awk -v s="${SUM[$m:$tp:$k]:-0}" -v n="$n" 'BEGIN { printf " %6.3f", s / n }'); done
    line+=$(awk -v s="${SUM[$m:$tp:7]:-0}" -v n="$n" 'BEGIN { printf " %7.3f%%", s / n }')
    if [ "$tp" = 2 ]; then
      line+=$(awk -v s="${SUM[$m:t]:-0}" -v n="$n" -v mb="${SUM[$m:m]:-0}" 'BEGIN { printf " %7.1f %6.0f", s / n, mb }')
    fi
    echo "$line"
  done
done
rows=()
for m in "${METHODS[@]}"; do rows+=("$m tp2" "$m tp3"); done
struct_table "${rows[@]}"
echo "Work folder: $WORK"
