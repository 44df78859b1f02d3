#!/usr/bin/env bash
# Runs every pipeline with the same inputs and settings through two builds and
# compares their results file by file (cmp): for checking that a change kept
# the outputs. Logs, run records and reports (times, paths) are left out, and
# so are the fixed-name diagnostic dumps that parallel registrations overwrite
# in whatever order they finish.
#
#   bash scripts/compare-outputs.sh OLD_BIN NEW_BIN [LABELS.hdr x4 T1.hdr x4]
#
# ONLY=PATTERN runs only the runs whose name matches (a shell pattern).
#
# Without volumes: a small sample group made by NEW_BIN. With 4 label volumes
# and 4 grey-value volumes (for example the real brains of a data folder):
# groupwise segment on the labels, intensity and group mean on the grey
# values, pairwise of the second label volume onto the first, and longitudinal
# on sequences grown from the first two label volumes.
set -uo pipefail
OLD=$(cd "$1" && pwd) NEW=$(cd "$2" && pwd)
shift 2
W=$(mktemp -d /tmp/orvane-compare-XXXXXX)
trap 'rm -rf "$W"' EXIT
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
ITER=${ITER:-5}

if [ $# -ge 8 ]; then
    LABELS=("$1" "$2" "$3" "$4") GREY=("$5" "$6" "$7" "$8")
    "$NEW/orvane-cli" sample --out "$W/seq" --timepoints 2 "${LABELS[0]}" "${LABELS[1]}" >/dev/null
else
    "$NEW/orvane-cli" sample --out "$W/s" --subjects 4 --size 48 48 32 >/dev/null
    "$NEW/orvane-cli" sample --out "$W/seq" --subjects 0 --size 48 48 32 --sequences 2 --timepoints 2 >/dev/null
    LABELS=("$W"/s/subject0[1-4]_seg.hdr) GREY=("$W"/s/subject0[1-4]_t1.hdr)
fi
SEQS=()
for list in "$W"/seq/*seg.txt; do
    [ -f "$list" ] || continue
    mapfile -t tps <"$list"
    SEQS+=(--sequence)
    for t in "${tps[@]}"; do SEQS+=("$W/seq/$(basename "$t")"); done
done
[ ${#SEQS[@]} -gt 0 ] || for s in 1 2; do SEQS+=(--sequence "$W"/seq/seq${s}_tp*_seg.hdr); done

same=0 differ=0
compare() { # name
    local name=$1 a="$W/old/$1" b="$W/new/$1" n=0 d=0
    while IFS= read -r -d '' f; do
        rel=${f#"$a"/}
        case "$rel" in
            *.log | *run.json | report.* | */report.* | .orvane-run-*) continue ;;
            DeformationField-* | Res.img.sample* | objectforce.txt | objforce_kestra.txt | Obj_Driving_Point.img | MdlImg_FocuedEdges* | diagnostics/Canny.img | diagnostics/canny2D.img) continue ;;
        esac
        n=$((n + 1))
        if ! cmp -s "$f" "$b/$rel"; then d=$((d + 1)); echo "  differs: $name/$rel"; fi
    done < <(find "$a" -type f -print0)
    local missing
    missing=$(diff <(cd "$a" && find . -type f | sort) <(cd "$b" && find . -type f | sort) | grep -c '^[<>] ./[^.]' )
    printf '%-34s %3d files compared, %d differ, %d only on one side\n' "$name" "$n" "$d" "$missing"
    if [ "$d" -eq 0 ]; then same=$((same + 1)); else differ=$((differ + 1)); fi
}
both() { # name command... (DIR stands for the output folder)
    local name=$1; shift
    case "$name" in ${ONLY:-*}) ;; *) return ;; esac
    for side in old new; do
        local bin=$OLD; [ $side = new ] && bin=$NEW
        local out="$W/$side/$name" args=()
        mkdir -p "$out"
        for a in "$@"; do args+=("${a//DIR/$out}"); done
        (cd "$out" && "$bin/orvane-cli" "${args[@]}") >"$W/$side-$name.txt" 2>&1 || echo "  $side $name exited $?"
    done
    compare "$name"
}

both groupwise-segment groupwise --out DIR --iterations "$ITER" "${LABELS[@]}"
both groupwise-intensity groupwise --out DIR --method intensity --iterations "$ITER" "${GREY[@]}"
both groupwise-refined groupwise --out DIR --preset refined --iterations "$ITER" "${LABELS[@]}"
both pairwise pairwise "${LABELS[0]}" "${LABELS[1]}" --out DIR/field --warped DIR/warped.hdr
both pairwise-longitudinal-options pairwise -N -B "${LABELS[0]}" "${LABELS[1]}" --out DIR/field
both longitudinal longitudinal --out DIR --iterations "$ITER" --pairwise-iterations 10 10 "${SEQS[@]}"
both groupmean-fuzzy groupmean --out DIR --rounds 2 "${GREY[@]}"
both groupmean-sharp-tree groupmean --out DIR --sharp --mst --rounds 2 "${GREY[@]}"
echo "$same runs identical, $differ differ"
[ "$differ" -eq 0 ]
