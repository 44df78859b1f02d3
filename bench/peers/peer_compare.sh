#!/usr/bin/env bash
# Peer comparison: ORVANE's segment-based groupwise registration against a plain
# loop of elastix B-spline registrations to the running group mean, on the same
# real label volumes, affinely aligned first with the workbench's linear
# pre-registration (flirt). Prints one table: mean pairwise Dice of white matter,
# grey matter and ventricles (orvane-cli overlap), the share of folded voxels
# (non-positive Jacobian determinant inside each subject's warped tissue), the
# inverse consistency of ORVANE's field pairs, and the wall time.
#
# Run from anywhere; see --help. Installs Debian's elastix package when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/peers"

usage() {
  cat <<'EOF'
Usage: bash bench/peers/peer_compare.sh [options]

  --data DIR          folder of label volumes NAME_seg.hdr/.img
                      (default: ../shared/data/real-labels-128 beside the repository's
                      main checkout)
  --first K           first subject of the group, counted from 1 in name order (default 1)
  --subjects N        number of subjects (default 8)
  --pick LIST         the subjects by number in name order instead, e.g. 1,3,5,7,9,11,13,15
  --work DIR          work folder, kept afterwards (default: peers-work in the current folder)
  --build DIR         ORVANE build folder (default: build in the repository)
  --orvane LABEL=OPTS an ORVANE configuration: LABEL names its table row, OPTS are
                      options of `orvane-cli groupwise` (repeatable; default one row
                      "default" with no options). Example: --orvane "preset=--preset real"
  --rounds N          rounds of the elastix loop (default 3)
  --elastix-iterations N  optimiser iterations per elastix resolution (default 300)
  --no-elastix        leave the elastix loop out
  --reuse             keep results already in the work folder (same labels) instead of rerunning

The subjects are aligned once, affinely, to the first of them with the workbench's
linear pre-registration (orvane-cli groupwise --linear, no deformable iterations);
both methods start from these aligned volumes.
EOF
}

# shellcheck source=peer_common.sh
. "$ROOT/bench/peers/peer_common.sh"
DATA=$(peer_data real-labels-128)
FIRST=1
COUNT=8
WORK="$PWD/peers-work"
BUILD="$ROOT/build"
ROUNDS=3
EL_ITER=300
ELASTIX=1
REUSE=0
PICK=""
CONFIGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --data) DATA=$2; shift 2 ;;
    --first) FIRST=$2; shift 2 ;;
    --subjects) COUNT=$2; shift 2 ;;
    --pick) PICK=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --orvane) CONFIGS+=("$2"); shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --elastix-iterations) EL_ITER=$2; shift 2 ;;
    --no-elastix) ELASTIX=0; shift ;;
    --reuse) REUSE=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "peer_compare: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done
[ ${#CONFIGS[@]} -gt 0 ] || CONFIGS=("default=")
for c in "${CONFIGS[@]}"; do
  case "$c" in
    *=*) label=${c%%=*}; [[ "$label" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "peer_compare: bad label in '$c'" >&2; exit 1; } ;;
    *) echo "peer_compare: --orvane wants LABEL=OPTIONS, got '$c'" >&2; exit 1 ;;
  esac
done

CLI="$BUILD/bin/orvane-cli"
MEASURE="$BUILD/bin/orvane-peer-measures"
for t in "$CLI" "$MEASURE" "$BUILD/libexec/orvane/flirt"; do
  [ -x "$t" ] || { echo "peer_compare: $t is missing: build ORVANE first (cmake --build $BUILD)" >&2; exit 1; }
done
export PATH="$BUILD/bin:$PATH"

peer_install time /usr/bin/time "peak memory of the runs"
[ "$ELASTIX" = 1 ] && peer_install elastix elastix "the peer registrations"

mapfile -t ALL < <(find "$DATA" -maxdepth 1 -name '*_seg.hdr' | sort)
if [ -n "$PICK" ]; then
  SUBJECTS=()
  IFS=, read -r -a picked <<< "$PICK"
  for k in "${picked[@]}"; do
    [[ "$k" =~ ^[0-9]+$ ]] && [ "$k" -ge 1 ] && [ "$k" -le ${#ALL[@]} ] ||
      { echo "peer_compare: --pick: no subject $k among the ${#ALL[@]} label volumes of $DATA" >&2; exit 1; }
    SUBJECTS+=("${ALL[$((k - 1))]}")
  done
  COUNT=${#SUBJECTS[@]}
else
  [ ${#ALL[@]} -ge $((FIRST + COUNT - 1)) ] ||
    { echo "peer_compare: $DATA holds ${#ALL[@]} label volumes, fewer than subjects $FIRST..$((FIRST + COUNT - 1))" >&2; exit 1; }
  SUBJECTS=("${ALL[@]:$((FIRST - 1)):$COUNT}")
fi
[ "$COUNT" -ge 2 ] || { echo "peer_compare: needs at least 2 subjects" >&2; exit 1; }
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }
dice() { "$CLI" overlap "$@" | awk '{ for (i = 1; i < NF; i++) if ($i == "Dice") printf "%s ", $(i + 1) } END { print "" }'; }

# ---- affine pre-registration, shared by both methods ----
AFF="$WORK/affine"
STEMS=$(for s in "${SUBJECTS[@]}"; do basename "$s" .hdr; done | tr '\n' ' ')
if [ "$REUSE" = 1 ] && [ -f "$AFF/subjects.txt" ] && [ "$(cat "$AFF/stems.txt" 2>/dev/null)" = "$STEMS" ]; then
  log "affine: reusing $AFF"
else
  rm -rf "$AFF"
  log "affine pre-registration of ${#SUBJECTS[@]} subjects (flirt stand-in)"
  t0=$(now)
  "$CLI" groupwise --linear --iterations 0 --out "$AFF" "${SUBJECTS[@]}" > "$AFF.log" 2>&1
  t1=$(now)
  elapsed "$t0" "$t1" > "$AFF/seconds.txt"
  find "$AFF/linear" -name '*_linear.hdr' | sort > "$AFF/subjects.txt"
  echo "$STEMS" > "$AFF/stems.txt"
fi
mapfile -t ALIGNED < "$AFF/subjects.txt"
[ ${#ALIGNED[@]} -eq ${#SUBJECTS[@]} ] || { echo "peer_compare: the affine step gave ${#ALIGNED[@]} volumes" >&2; exit 1; }

ROWS=()
row() { ROWS+=("$(printf '%-22s %6s %6s %6s %8s %9s %7s %8s %8s' "$@")"); }
PHASES=()

# ---- subcortical structures (NAME_struct beside NAME_seg), which drive nothing ----
# They are carried through the affine step with the pre-registration's own
# matrices, and through each method's result with nearest-neighbour sampling;
# their mean pairwise Dice per code says whether a gain is anatomy.
STRUCT_CODES=12
STRUCT=1
for s in "${SUBJECTS[@]}"; do [ -f "${s%_seg.hdr}_struct.hdr" ] || STRUCT=0; done
# This run's own table: several runs may share a work folder.
STRUCT_TABLE=$(mktemp "$WORK/structures.XXXXXX")
trap 'rm -f "$STRUCT_TABLE"' EXIT
STRUCT_NAMES="thalamus caudate putamen pallidum hippocampus amygdala lat.vent accumbens ventralDC brainstem cerebellum 3rd.vent"
# Prints the mean of orvane-peer-measures dice-codes and adds a row to the
# per-structure table (a file: this runs in a command substitution).
structures() {
  local label=$1; shift
  local out
  out=$("$MEASURE" dice-codes "$STRUCT_CODES" "$@")
  { printf '%-22s' "$label"
    echo "$out" | awk '$1 == "code" { printf " %6s", ($3 == "n/a" ? "n/a" : substr($3, 1, 5)) } $1 == "mean" { printf " %6s\n", substr($2, 1, 5) }'
  } >> "$STRUCT_TABLE"
  echo "$out" | field mean | cut -c1-5
}
SA="n/a"
if [ "$STRUCT" = 1 ]; then
  mkdir -p "$AFF/struct"
  SLIN=()
  for i in $(seq 1 ${#SUBJECTS[@]}); do
    o="$AFF/struct/$(printf 's%02d' "$i")_struct_linear.hdr"
    "$MEASURE" linear-labels "$AFF/LinearMat-$i" "${SUBJECTS[$((i - 1))]%_seg.hdr}_struct.hdr" "${ALIGNED[0]}" "$o"
    SLIN+=("$o")
  done
  SA=$(structures "affine only" "${SLIN[@]}")
fi

read -r wm gm vn < <(dice "${ALIGNED[@]}")
row "affine only" "$wm" "$gm" "$vn" "$SA" "-" "-" "$(cat "$AFF/seconds.txt")" "-"

# ---- ORVANE ----
for c in "${CONFIGS[@]}"; do
  label=${c%%=*}
  opts=${c#*=}
  out="$WORK/orvane-$label"
  if [ "$REUSE" = 1 ] && [ -f "$out/seconds.txt" ] && [ "$(cat "$out/options.txt" 2>/dev/null)" = "$opts" ]; then
    log "orvane $label: reusing $out"
  else
    rm -rf "$out"
    mkdir -p "$out"
    log "orvane $label: orvane-cli groupwise $opts (${#ALIGNED[@]} subjects)"
    t0=$(now)
    # shellcheck disable=SC2086  # the options are split on purpose
    /usr/bin/time -f "%M" -o "$out/peak_kb.txt" "$CLI" groupwise $opts --timings --out "$out" "${ALIGNED[@]}" > "$out/run.log" 2>&1
    t1=$(now)
    echo "$opts" > "$out/options.txt"
    elapsed "$t0" "$t1" > "$out/seconds.txt"
  fi
  read -r wm gm vn < <(dice "$out"/na*_warped.hdr)
  folded=0; voxels=0; ice_sum=0
  for i in $(seq 1 ${#ALIGNED[@]}); do
    n=$(printf 'na%02d' "$i")
    m=$("$MEASURE" fold-field "$out/${n}_deform.Common2Subj" "$out/${n}_warped.hdr")
    folded=$((folded + $(echo "$m" | field folded)))
    voxels=$((voxels + $(echo "$m" | field voxels)))
    e=$("$MEASURE" inverse "$out/${n}_deform.Subj2Common" "$out/${n}_deform.Common2Subj" "${ALIGNED[$((i - 1))]}" | field mean)
    ice_sum=$(awk -v a="$ice_sum" -v b="$e" 'BEGIN { print a + b }')
  done
  fold=$(awk -v f="$folded" -v v="$voxels" 'BEGIN { printf "%.3f%%", v ? 100 * f / v : 0 }')
  ice=$(awk -v s="$ice_sum" -v n="${#ALIGNED[@]}" 'BEGIN { printf "%.3f", s / n }')
  SO="n/a"
  if [ "$STRUCT" = 1 ]; then
    mkdir -p "$out/struct"
    warped=()
    for i in $(seq 1 ${#ALIGNED[@]}); do
      n=$(printf 'na%02d' "$i")
      "$CLI" warp --image "${SLIN[$((i - 1))]}" --field "$out/${n}_deform.Common2Subj" --out "$out/struct/${n}_struct.hdr" --nearest
      warped+=("$out/struct/${n}_struct.hdr")
    done
    SO=$(structures "ORVANE $label" "${warped[@]}")
  fi
  peak=$(awk '{ printf "%.0f", $1 / 1024 }' "$out/peak_kb.txt" 2>/dev/null || echo "n/a")
  row "ORVANE $label" "$wm" "$gm" "$vn" "$SO" "$fold" "$ice" "$(cat "$out/seconds.txt")" "$peak"
  PHASES+=("ORVANE $label:")
  while IFS= read -r line; do PHASES+=("$line"); done < <(tr '\r' '\n' < "$out/run.log" | grep -E '^  (level [0-9]|refinement)[^(]*: [0-9.]+ s' || true)
done

# ---- elastix loop ----
if [ "$ELASTIX" = 1 ]; then
  EL="$WORK/elastix"
  key="$ROUNDS rounds, $EL_ITER iterations, $(md5sum < "$HERE/elastix_bspline.txt" | cut -c1-12)"
  if [ "$REUSE" = 1 ] && [ -f "$EL/seconds.txt" ] && [ "$(cat "$EL/key.txt" 2>/dev/null)" = "$key" ]; then
    log "elastix: reusing $EL"
  else
    rm -rf "$EL"
    mkdir -p "$EL"
    sed "s/^(MaximumNumberOfIterations .*)/(MaximumNumberOfIterations $EL_ITER)/" "$HERE/elastix_bspline.txt" > "$EL/bspline.txt"
    t0=$(now)
    inputs=()
    for i in $(seq 1 ${#ALIGNED[@]}); do
      "$MEASURE" mhd "${ALIGNED[$((i - 1))]}" "$EL/s$i.mhd"
      inputs+=("$EL/s$i.mhd")
    done
    "$MEASURE" mean "$EL/mean0.mhd" "${inputs[@]}"
    for r in $(seq 1 "$ROUNDS"); do
      results=()
      for i in $(seq 1 ${#ALIGNED[@]}); do
        d="$EL/round$r/s$i"
        mkdir -p "$d"
        log "elastix round $r/$ROUNDS, subject $i/${#ALIGNED[@]}"
        elastix -f "$EL/mean$((r - 1)).mhd" -m "$EL/s$i.mhd" -p "$EL/bspline.txt" -out "$d" > "$d/stdout.log" 2>&1 ||
          { echo "peer_compare: elastix failed, see $d/elastix.log" >&2; exit 1; }
        results+=("$d/result.0.mhd")
      done
      "$MEASURE" mean "$EL/mean$r.mhd" "${results[@]}"
    done
    # Labels through the last round's transforms, nearest neighbour, with the Jacobian.
    for i in $(seq 1 ${#ALIGNED[@]}); do
      d="$EL/final/s$i"
      mkdir -p "$d"
      sed -e 's/^(FinalBSplineInterpolationOrder .*)/(FinalBSplineInterpolationOrder 0)/' \
          -e 's/^(ResultImagePixelType .*)/(ResultImagePixelType "unsigned char")/' \
          "$EL/round$ROUNDS/s$i/TransformParameters.0.txt" > "$d/nearest.txt"
      transformix -in "$EL/s$i.mhd" -tp "$d/nearest.txt" -jac all -out "$d" > "$d/stdout.log" 2>&1 ||
        { echo "peer_compare: transformix failed, see $d/transformix.log" >&2; exit 1; }
      "$MEASURE" analyze "$d/result.mhd" "${ALIGNED[$((i - 1))]}" "$EL/final/$(printf 'na%02d' "$i")_warped.hdr"
    done
    t1=$(now)
    elapsed "$t0" "$t1" > "$EL/seconds.txt"
    echo "$key" > "$EL/key.txt"
  fi
  read -r wm gm vn < <(dice "$EL"/final/na*_warped.hdr)
  folded=0; voxels=0
  for i in $(seq 1 ${#ALIGNED[@]}); do
    m=$("$MEASURE" fold-det "$EL/final/s$i/spatialJacobian.mhd" "$EL/final/$(printf 'na%02d' "$i")_warped.hdr")
    folded=$((folded + $(echo "$m" | field folded)))
    voxels=$((voxels + $(echo "$m" | field voxels)))
  done
  fold=$(awk -v f="$folded" -v v="$voxels" 'BEGIN { printf "%.3f%%", v ? 100 * f / v : 0 }')
  SE="n/a"
  if [ "$STRUCT" = 1 ]; then
    warped=()
    for i in $(seq 1 ${#ALIGNED[@]}); do
      d="$EL/final/s$i"
      n=$(printf 'na%02d' "$i")
      mkdir -p "$d/struct"
      "$MEASURE" mhd "${SLIN[$((i - 1))]}" "$d/struct/in.mhd"
      transformix -in "$d/struct/in.mhd" -tp "$d/nearest.txt" -out "$d/struct" > "$d/struct/stdout.log" 2>&1 ||
        { echo "peer_compare: transformix failed, see $d/struct/transformix.log" >&2; exit 1; }
      "$MEASURE" analyze "$d/struct/result.mhd" "${SLIN[$((i - 1))]}" "$EL/final/${n}_struct.hdr"
      warped+=("$EL/final/${n}_struct.hdr")
    done
    SE=$(structures "elastix loop" "${warped[@]}")
  fi
  row "elastix loop, ${ROUNDS} rounds" "$wm" "$gm" "$vn" "$SE" "$fold" "n/a" "$(cat "$EL/seconds.txt")" "n/a"
fi

# ---- the table ----
first=$(basename "${SUBJECTS[0]}" _seg.hdr)
last=$(basename "${SUBJECTS[${#SUBJECTS[@]} - 1]}" _seg.hdr)
echo "Peer comparison on $first..$last (${#SUBJECTS[@]} subjects) of $DATA"
echo "Mean pairwise Dice (orvane-cli overlap); fold: share of warped tissue voxels with a"
echo "non-positive Jacobian determinant; ICE: mean |s2c + c2s(x + s2c)| in voxels over"
echo "subject tissue; time: wall seconds on this machine, peak: the run's largest resident memory (the affine row: the shared"
if [ "$STRUCT" = 1 ]; then
  echo "pre-registration, not counted in the others). subcort: mean Dice of the $STRUCT_CODES"
  echo "subcortical structures of NAME_struct, carried through the results (they drive nothing)."
else
  echo "pre-registration, not counted in the others). Subcortical structures: n/a, the"
  echo "volumes hold tissue classes only."
fi
printf '%-22s %6s %6s %6s %8s %9s %7s %8s %8s\n' "method" "WM" "GM" "V" "subcort" "fold" "ICE" "time(s)" "peak(MB)"
for r in "${ROWS[@]}"; do echo "$r"; done
if [ "$STRUCT" = 1 ]; then
  echo
  echo "Mean pairwise Dice per structure:"
  printf '%-22s' "method"; for n in $STRUCT_NAMES; do printf ' %6s' "${n:0:6}"; done; printf ' %6s\n' "mean"
  cat "$STRUCT_TABLE"
fi
if [ ${#PHASES[@]} -gt 0 ]; then
  echo
  echo "Wall time per level and phase (orvane-cli groupwise --timings):"
  for r in "${PHASES[@]}"; do echo "$r"; done
fi
echo "Work folder: $WORK"
