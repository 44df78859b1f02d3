#!/usr/bin/env bash
# Peer comparison of group-mean registration: ORVANE's `orvane-cli groupmean`
# (the demons program registers every subject to the group mean, round after
# round) against a plain loop of elastix B-spline registrations of every
# subject to the running mean, both on the grey values of a real T1 group
# aligned affinely first. The tissue labels (NAME_seg) of every subject are
# carried through its final field or transform with nearest-neighbour
# sampling; they never drive a registration. Prints one table: mean pairwise
# Dice of white matter, grey matter and ventricles, the share of folded
# voxels, wall time and peak memory.
#
# Run from anywhere; see --help. Installs Debian's elastix package when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/peers"

usage() {
  cat <<'USAGE'
Usage: bash bench/peers/groupmean_compare.sh [options]

  --data DIR          folder of grey-value volumes NAME_t1.hdr/.img with their
                      labels NAME_seg.hdr/.img (default: ../shared/data/real-t1-128
                      beside the repository's main checkout)
  --work DIR          work folder, kept afterwards (default: groupmean-peers-work in
                      the current folder)
  --build DIR         ORVANE build folder (default: build in the repository)
  --orvane LABEL=OPTS an ORVANE configuration: LABEL names its table row, OPTS are
                      options of `orvane-cli groupmean` (repeatable; default one row
                      "default" with no options). Example: --orvane "sharp3=--sharp --rounds 3"
  --rounds N          rounds of the elastix loop (default 3)
  --elastix-iterations N  optimiser iterations per elastix resolution (default 300)
  --no-elastix        leave the elastix loop out
  --reuse             keep results already in the work folder (same options) instead of rerunning

The subjects are aligned once, affinely, to the first of them with the flirt
stand-in in the group-mean dialog's form (trilinear); each label volume follows
its grey values through the same matrix (nearest neighbour). Both methods start
from these aligned grey values. Threads: OMP_NUM_THREADS as set (default 2).
USAGE
}

# shellcheck source=peer_common.sh
. "$ROOT/bench/peers/peer_common.sh"
DATA=$(peer_data real-t1-128)
WORK="$PWD/groupmean-peers-work"
BUILD="$ROOT/build"
ROUNDS=3
EL_ITER=300
ELASTIX=1
REUSE=0
CONFIGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --data) DATA=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --orvane) CONFIGS+=("$2"); shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --elastix-iterations) EL_ITER=$2; shift 2 ;;
    --no-elastix) ELASTIX=0; shift ;;
    --reuse) REUSE=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "groupmean_compare: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done
[ ${#CONFIGS[@]} -gt 0 ] || CONFIGS=("default=")
for c in "${CONFIGS[@]}"; do
  case "$c" in
    *=*) label=${c%%=*}; [[ "$label" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "groupmean_compare: bad label in '$c'" >&2; exit 1; } ;;
    *) echo "groupmean_compare: --orvane wants LABEL=OPTIONS, got '$c'" >&2; exit 1 ;;
  esac
done
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}

CLI="$BUILD/bin/orvane-cli"
MEASURE="$BUILD/bin/orvane-peer-measures"
AFFINE="$BUILD/bin/orvane-peer-apply-affine"
for t in "$CLI" "$MEASURE" "$AFFINE" "$BUILD/libexec/orvane/flirt" "$BUILD/libexec/orvane/DemonsRegistration" "$BUILD/libexec/orvane/MhaToRaw"; do
  [ -x "$t" ] || { echo "groupmean_compare: $t is missing: build ORVANE first (cmake --build $BUILD)" >&2; exit 1; }
done
peer_install time /usr/bin/time "peak memory of the runs"
export PATH="$BUILD/bin:$BUILD/libexec/orvane:$PATH"

[ "$ELASTIX" = 1 ] && peer_install elastix elastix "the peer registrations"

mapfile -t GREY < <(find "$DATA" -maxdepth 1 -name '*_t1.hdr' | sort)
[ ${#GREY[@]} -ge 2 ] || { echo "groupmean_compare: $DATA holds fewer than 2 volumes NAME_t1.hdr" >&2; exit 1; }
for g in "${GREY[@]}"; do
  [ -f "${g%_t1.hdr}_seg.hdr" ] || { echo "groupmean_compare: $g has no ${g%_t1.hdr}_seg.hdr beside it" >&2; exit 1; }
done
STRUCT="n/a"  # tissue Dice only: structure maps (NAME_struct) are not carried here
HAVE_STRUCT=1
for g in "${GREY[@]}"; do [ -f "${g%_t1.hdr}_struct.hdr" ] || HAVE_STRUCT=0; done
N=${#GREY[@]}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
dice() { "$CLI" overlap "$@" | awk '{ for (i = 1; i < NF; i++) if ($i == "Dice") printf "%s ", $(i + 1) } END { print "" }'; }
# Runs CMD (a command line) under /usr/bin/time; writes seconds and peak kB to DIR/time.txt.
timed() {
  local dir=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@"
}
pad() { printf 'na%02d' "$1"; }

# ---- affine pre-registration, shared by both methods ----
AFF="$WORK/affine"
STEMS=$(for s in "${GREY[@]}"; do basename "$s" .hdr; done | tr '\n' ' ')
if [ "$REUSE" = 1 ] && [ -f "$AFF/done" ] && [ "$(cat "$AFF/stems.txt" 2>/dev/null)" = "$STEMS" ]; then
  log "affine: reusing $AFF"
else
  rm -rf "$AFF"
  mkdir -p "$AFF"
  log "affine pre-registration of $N subjects to the first (flirt stand-in)"
  start=$(date +%s.%N)
  for i in $(seq 1 "$N"); do
    g=${GREY[$((i - 1))]}
    s=${g%_t1.hdr}_seg.hdr
    n=$(pad "$i")
    if [ "$i" = 1 ]; then
      # The reference stays as it is: identity matrix.
      printf '1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n' > "$AFF/${n}.mat"
    else
      (cd "$AFF" && flirt -ref "${GREY[0]}" -in "$g" -omat "${n}.mat" -bins 256 -cost leastsq \
          -searchrx -20 20 -searchry -20 20 -searchrz -20 20 -dof 12 > "${n}_flirt.log" 2>&1)
    fi
    "$AFFINE" "$AFF/${n}.mat" "$g" "${GREY[0]}" "$AFF/${n}_t1.hdr" --linear
    "$AFFINE" "$AFF/${n}.mat" "$s" "${GREY[0]}" "$AFF/${n}_seg.hdr"
  done
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f\n", b - a }' > "$AFF/seconds.txt"
  echo "$STEMS" > "$AFF/stems.txt"
  touch "$AFF/done"
fi
T1S=(); SEGS=()
for i in $(seq 1 "$N"); do T1S+=("$AFF/$(pad "$i")_t1.hdr"); SEGS+=("$AFF/$(pad "$i")_seg.hdr"); done

ROWS=()
row() { ROWS+=("$(printf '%-26s %6s %6s %6s %8s %8s %8s %9s' "$@")"); }
read -r wm gm vn < <(dice "${SEGS[@]}")
row "affine only" "$wm" "$gm" "$vn" "$STRUCT" "-" "$(cat "$AFF/seconds.txt")" "-"

# ---- ORVANE ----
for c in "${CONFIGS[@]}"; do
  label=${c%%=*}
  opts=${c#*=}
  out="$WORK/orvane-$label"
  if [ "$REUSE" = 1 ] && [ -f "$out/done" ] && [ "$(cat "$out/options.txt" 2>/dev/null)" = "$opts" ]; then
    log "orvane $label: reusing $out"
  else
    rm -rf "$out"
    mkdir -p "$out"
    log "orvane $label: orvane-cli groupmean $opts ($N subjects)"
    # shellcheck disable=SC2086  # the options are split on purpose
    timed "$out" "$CLI" groupmean $opts --out "$out/run" "${T1S[@]}" > "$out/run.log" 2>&1 ||
      { echo "groupmean_compare: orvane-cli groupmean failed, see $out/run.log" >&2; exit 1; }
    # Labels through every subject's final field, nearest neighbour.
    for i in $(seq 1 "$N"); do
      n=$(pad "$i")
      MhaToRaw "$out/run/${n}_deform.mhd" "$out/${n}_field.raw"
      "$CLI" warp --image "${SEGS[$((i - 1))]}" --field "$out/${n}_field.raw" --out "$out/${n}_seg.hdr" --nearest > /dev/null
    done
    echo "$opts" > "$out/options.txt"
    touch "$out/done"
  fi
  wn=(); folded=0; voxels=0
  for i in $(seq 1 "$N"); do
    n=$(pad "$i")
    wn+=("$out/${n}_seg.hdr")
    m=$("$MEASURE" fold-field "$out/${n}_field.raw" "$out/${n}_seg.hdr")
    folded=$((folded + $(echo "$m" | field folded)))
    voxels=$((voxels + $(echo "$m" | field voxels)))
  done
  read -r wm gm vn < <(dice "${wn[@]}")
  fold=$(awk -v f="$folded" -v v="$voxels" 'BEGIN { printf "%.3f%%", v ? 100 * f / v : 0 }')
  read -r secs kb < "$out/time.txt"
  row "ORVANE $label" "$wm" "$gm" "$vn" "$STRUCT" "$fold" "$(printf '%.0f' "$secs")" "$((kb / 1024))"
done

# ---- elastix loop on the grey values ----
if [ "$ELASTIX" = 1 ]; then
  EL="$WORK/elastix"
  key="$ROUNDS rounds, $EL_ITER iterations, $(md5sum < "$HERE/elastix_bspline.txt" | cut -c1-12)"
  if [ "$REUSE" = 1 ] && [ -f "$EL/done" ] && [ "$(cat "$EL/key.txt" 2>/dev/null)" = "$key" ]; then
    log "elastix: reusing $EL"
  else
    rm -rf "$EL"
    mkdir -p "$EL"
    sed "s/^(MaximumNumberOfIterations .*)/(MaximumNumberOfIterations $EL_ITER)/" "$HERE/elastix_bspline.txt" > "$EL/bspline.txt"
    # The whole loop as one timed script, so that its peak memory is measured too.
    cat > "$EL/loop.sh" <<LOOP
set -euo pipefail
for i in \$(seq 1 $N); do
  "$MEASURE" mhd "$AFF/\$(printf 'na%02d' \$i)_t1.hdr" "$EL/s\$i.mhd"
  "$MEASURE" mhd "$AFF/\$(printf 'na%02d' \$i)_seg.hdr" "$EL/l\$i.mhd"
done
"$MEASURE" mean "$EL/mean0.mhd" \$(for i in \$(seq 1 $N); do echo "$EL/s\$i.mhd"; done)
for r in \$(seq 1 $ROUNDS); do
  results=()
  for i in \$(seq 1 $N); do
    d="$EL/round\$r/s\$i"
    mkdir -p "\$d"
    echo "[\$(date +%H:%M:%S)] elastix round \$r/$ROUNDS, subject \$i/$N" >&2
    elastix -f "$EL/mean\$((r - 1)).mhd" -m "$EL/s\$i.mhd" -p "$EL/bspline.txt" -out "\$d" -threads $OMP_NUM_THREADS > "\$d/stdout.log" 2>&1
    results+=("\$d/result.0.mhd")
  done
  "$MEASURE" mean "$EL/mean\$r.mhd" "\${results[@]}"
done
for i in \$(seq 1 $N); do
  d="$EL/final/s\$i"
  mkdir -p "\$d"
  sed -e 's/^(FinalBSplineInterpolationOrder .*)/(FinalBSplineInterpolationOrder 0)/' \\
      -e 's/^(ResultImagePixelType .*)/(ResultImagePixelType "unsigned char")/' \\
      "$EL/round$ROUNDS/s\$i/TransformParameters.0.txt" > "\$d/nearest.txt"
  transformix -in "$EL/l\$i.mhd" -tp "\$d/nearest.txt" -jac all -out "\$d" -threads $OMP_NUM_THREADS > "\$d/stdout.log" 2>&1
  "$MEASURE" analyze "\$d/result.mhd" "$AFF/\$(printf 'na%02d' \$i)_seg.hdr" "$EL/final/\$(printf 'na%02d' \$i)_seg.hdr"
done
LOOP
    log "elastix loop: $ROUNDS rounds of $N B-spline registrations to the mean of the grey values"
    timed "$EL" bash "$EL/loop.sh" 2> "$EL/loop.log" ||
      { echo "groupmean_compare: the elastix loop failed, see $EL/loop.log and $EL/round*/s*/elastix.log" >&2; exit 1; }
    echo "$key" > "$EL/key.txt"
    touch "$EL/done"
  fi
  wn=(); folded=0; voxels=0
  for i in $(seq 1 "$N"); do
    n=$(pad "$i")
    wn+=("$EL/final/${n}_seg.hdr")
    m=$("$MEASURE" fold-det "$EL/final/s$i/spatialJacobian.mhd" "$EL/final/${n}_seg.hdr")
    folded=$((folded + $(echo "$m" | field folded)))
    voxels=$((voxels + $(echo "$m" | field voxels)))
  done
  read -r wm gm vn < <(dice "${wn[@]}")
  fold=$(awk -v f="$folded" -v v="$voxels" 'BEGIN { printf "%.3f%%", v ? 100 * f / v : 0 }')
  read -r secs kb < "$EL/time.txt"
  row "elastix loop, $ROUNDS rounds" "$wm" "$gm" "$vn" "$STRUCT" "$fold" "$(printf '%.0f' "$secs")" "$((kb / 1024))"
fi

# ---- the table ----
echo "Group-mean peer comparison on the $N grey-value volumes of $DATA"
echo "(aligned affinely to $(basename "${GREY[0]}" .hdr) first; the labels NAME_seg follow every"
echo "subject's final field or transform, nearest neighbour)."
echo "Mean pairwise Dice (orvane-cli overlap); fold: share of warped tissue voxels with a"
echo "non-positive Jacobian determinant; time: wall seconds; peak: the largest resident"
echo "memory of the run's processes (MB). Threads: OMP_NUM_THREADS=$OMP_NUM_THREADS."
if [ "$HAVE_STRUCT" = 0 ]; then
  echo "Subcortical structures: n/a, this group has no NAME_struct maps."
fi
printf '%-26s %6s %6s %6s %8s %8s %8s %9s\n' "method" "WM" "GM" "V" "subcort" "fold" "time(s)" "peak(MB)"
for r in "${ROWS[@]}"; do echo "$r"; done
echo "Work folder: $WORK"
