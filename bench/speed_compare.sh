#!/bin/bash
# Speed of the groupwise engines, measured as ratios in one run.
#
#   bench/speed_compare.sh [options] SUBJECT.hdr SUBJECT.hdr ...
#
#   --old CLI        orvane-cli of the build to compare with (for example a build
#                    of the commit before a speed change); without it only the
#                    new default and the quick mode are timed
#   --new CLI        orvane-cli under test (default: build/bin/orvane-cli)
#   --same CLI       orvane-cli of a build whose outputs the new one must repeat
#                    byte for byte (for example the branch point of a change that
#                    keeps the results); timed beside old and new, and its
#                    outputs compared with the new ones
#   --no-quick       leave out the quick mode
#   --method M       segment or intensity (default segment)
#   --iterations N   iterations per level (default 20)
#   --rounds R       rounds; each round runs old, new and quick once, in turn,
#                    so that load on the machine falls on all of them (default 1)
#   --growth LIST    comma-separated group sizes (e.g. 4,8,16): the first n
#                    subjects of the list are timed for each n (new default and
#                    quick mode, and old when given) and the growth exponent b
#                    of time ~ n^b is fitted by least squares on log-log
#   --work DIR       keep every run's outputs in DIR (default: a temporary
#                    directory, removed at the end)
#
# Prints, per run, the wall time (s), the processor time (user + system, s;
# steadier than the wall time when other work shares the machine) and the peak
# memory (MB) from /usr/bin/time, the medians over the rounds, the ratios
# old/new and old/quick of both times (median of the per-round ratios), whether the old and new outputs are byte-identical (cmp of
# every field and warped volume), and the mean pairwise Dice per tissue of the
# warped label volumes of each run (orvane-cli overlap; segment method).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
OLD="" SAME="" QUICK=1 NEW="$here/build/bin/orvane-cli" METHOD=segment ITER=20 ROUNDS=1 GROWTH="" WORK=""
subjects=()
while [ $# -gt 0 ]; do
    case "$1" in
    --old) OLD=$(readlink -f "$2"); shift 2 ;;
    --new) NEW=$(readlink -f "$2"); shift 2 ;;
    --same) SAME=$(readlink -f "$2"); shift 2 ;;
    --no-quick) QUICK=0; shift ;;
    --method) METHOD=$2; shift 2 ;;
    --iterations) ITER=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --growth) GROWTH=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    -h|--help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) subjects+=("$(readlink -f "$1")"); shift ;;
    esac
done
[ ${#subjects[@]} -ge 2 ] || { echo "give at least two subject headers (--help)" >&2; exit 2; }
[ -x "$NEW" ] || { echo "no orvane-cli at $NEW" >&2; exit 2; }
[ -z "$OLD" ] || [ -x "$OLD" ] || { echo "no orvane-cli at $OLD" >&2; exit 2; }
[ -z "$SAME" ] || [ -x "$SAME" ] || { echo "no orvane-cli at $SAME" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

if [ -z "$WORK" ]; then
    WORK=$(mktemp -d)
    trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"

# run NAME CLI N [--quick]: one run on the first N subjects; prints "wall peakMB cpu".
run() {
    local name=$1 cli=$2 n=$3; shift 3
    local out="$WORK/$name"
    rm -rf "$out"; mkdir -p "$out"
    /usr/bin/time -f "%e %M %U %S" -o "$out/time.txt" \
        "$cli" groupwise --method "$METHOD" --iterations "$ITER" --out "$out" "$@" "${subjects[@]:0:$n}" \
        > "$out/progress.txt" 2>&1
    tail -n 1 "$out/time.txt" | awk '{printf "%s %.0f %.2f\n", $1, $2 / 1024, $3 + $4}'
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

identical() {
    local a=$1 b=$2 n=0 bad=0
    for f in $(cd "$a" && ls na*_deform.* na*_warped.img 2>/dev/null); do
        n=$((n + 1))
        cmp -s "$a/$f" "$b/$f" || bad=$((bad + 1))
    done
    if [ "$bad" -eq 0 ] && [ "$n" -gt 0 ]; then echo "identical ($n files)"; else echo "DIFFERENT ($bad of $n files)"; fi
}

dice() {
    local dir=$1
    if [ "$METHOD" = segment ]; then
        "$NEW" overlap "$dir"/na*_warped.hdr | tr '\n' ' '
    else
        echo "n/a (grey values)"
    fi
}

S=${#subjects[@]}
echo "groupwise $METHOD, $S subjects, $ITER iterations per level, $ROUNDS round(s), $(nproc) processors"
echo "new: $NEW"
[ -n "$OLD" ] && echo "old: $OLD"
[ -n "$SAME" ] && echo "same: $SAME"
echo

declare -a tOld tNew tQuick rOld rQuick cOld cNew cQuick rcOld rcQuick rSame rcSame
for r in $(seq 1 "$ROUNDS"); do
    line="round $r:"
    if [ -n "$OLD" ]; then
        read -r w m c < <(run old "$OLD" "$S"); tOld+=("$w"); cOld+=("$c"); line="$line old ${w}s (cpu ${c}s) ${m}MB,"
    fi
    if [ -n "$SAME" ]; then
        read -r w m c < <(run same "$SAME" "$S"); line="$line same ${w}s (cpu ${c}s) ${m}MB,"
        sw=$w sc=$c
    fi
    read -r w m c < <(run new "$NEW" "$S"); tNew+=("$w"); cNew+=("$c"); line="$line new ${w}s (cpu ${c}s) ${m}MB,"
    if [ -n "$SAME" ]; then
        rSame+=("$(awk -v a="$sw" -v b="$w" 'BEGIN {printf "%.2f", a / b}')")
        rcSame+=("$(awk -v a="$sc" -v b="$c" 'BEGIN {printf "%.2f", a / b}')")
    fi
    if [ "$QUICK" = 1 ]; then
        read -r w m c < <(run quick "$NEW" "$S" --quick); tQuick+=("$w"); cQuick+=("$c"); line="$line quick ${w}s (cpu ${c}s) ${m}MB"
    fi
    if [ -n "$OLD" ]; then
        rOld+=("$(awk -v a="${tOld[-1]}" -v b="${tNew[-1]}" 'BEGIN {printf "%.2f", a / b}')")
        [ "$QUICK" = 1 ] && rQuick+=("$(awk -v a="${tOld[-1]}" -v b="${tQuick[-1]}" 'BEGIN {printf "%.2f", a / b}')")
        rcOld+=("$(awk -v a="${cOld[-1]}" -v b="${cNew[-1]}" 'BEGIN {printf "%.2f", a / b}')")
        [ "$QUICK" = 1 ] && rcQuick+=("$(awk -v a="${cOld[-1]}" -v b="${cQuick[-1]}" 'BEGIN {printf "%.2f", a / b}')")
    fi
    echo "$line"
done
echo
echo "median wall time (s): new $(printf '%s\n' "${tNew[@]}" | median)" \
    "$([ "$QUICK" = 1 ] && echo ", quick $(printf '%s\n' "${tQuick[@]}" | median)")" \
    "$([ -n "$OLD" ] && echo ", old $(printf '%s\n' "${tOld[@]}" | median)")"
if [ -n "$OLD" ]; then
    echo "ratio old/new (median of rounds): $(printf '%s\n' "${rOld[@]}" | median)"
    [ "$QUICK" = 1 ] && echo "ratio old/quick (median of rounds): $(printf '%s\n' "${rQuick[@]}" | median)"
    echo "processor-time ratio old/new: $(printf '%s\n' "${rcOld[@]}" | median)" \
        "$([ "$QUICK" = 1 ] && echo ", old/quick: $(printf '%s\n' "${rcQuick[@]}" | median)")"
    echo "old vs new outputs: $(identical "$WORK/old" "$WORK/new")"
fi
if [ -n "$SAME" ]; then
    echo "ratio same/new: wall $(printf '%s\n' "${rSame[@]}" | median), processor time $(printf '%s\n' "${rcSame[@]}" | median)"
    echo "same vs new outputs: $(identical "$WORK/same" "$WORK/new")"
fi
echo "Dice new:   $(dice "$WORK/new")"
[ "$QUICK" = 1 ] && echo "Dice quick: $(dice "$WORK/quick")"

if [ -n "$GROWTH" ]; then
    echo
    echo "growth with the group size (first n subjects)"
    IFS=, read -r -a sizes <<< "$GROWTH"
    pts_new="" pts_quick="" pts_old=""
    for n in "${sizes[@]}"; do
        [ "$n" -le "$S" ] || { echo "only $S subjects given, cannot time $n" >&2; exit 2; }
        line="n=$n:"
        if [ -n "$OLD" ]; then
            read -r w m c < <(run "old$n" "$OLD" "$n"); pts_old="$pts_old $n $c"; line="$line old ${w}s (cpu ${c}s),"
        fi
        read -r w m c < <(run "new$n" "$NEW" "$n"); pts_new="$pts_new $n $c"; line="$line new ${w}s (cpu ${c}s) ${m}MB,"
        read -r w m c < <(run "quick$n" "$NEW" "$n" --quick); pts_quick="$pts_quick $n $c"; line="$line quick ${w}s (cpu ${c}s) ${m}MB"
        echo "$line"
    done
    fit() { # least-squares slope of log(t) on log(n)
        echo "$1" | awk '{for (i = 1; i < NF; i += 2) {x = log($i); y = log($(i + 1)); n++; sx += x; sy += y; sxx += x * x; sxy += x * y}}
            END {printf "%.2f", (n * sxy - sx * sy) / (n * sxx - sx * sx)}'
    }
    echo "growth exponent of the processor time: new $(fit "$pts_new"), quick $(fit "$pts_quick")$([ -n "$OLD" ] && echo ", old $(fit "$pts_old")")"
fi
