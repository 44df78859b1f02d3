#!/usr/bin/env bash
# Runs bad-input, fault and interruption cases against every command of a
# build and prints one line a case: the exit status, the first line of the
# message, whether the inputs kept their checksums, and what was left under
# final names in the output folder. Nothing outside a temporary folder is
# written; device cases use a device node made in that folder, never /dev.
#
#   bash scripts/safety-cases.sh [BUILD_BIN]     (default build/bin)
set -uo pipefail
cd "$(dirname "$0")/.."
BIN=$(cd "${1:-build/bin}" && pwd)
CLI="$BIN/orvane-cli"
TOOLS=$(cd "$BIN/../libexec/orvane" && pwd) # the stand-in tools
W=$(mktemp -d /tmp/orvane-cases-XXXXXX)
trap 'rm -rf "$W"' EXIT
export OMP_NUM_THREADS=2

pass=0 fail=0
# run_case NAME EXPECT DIR INPUTS -- command...
# EXPECT: fail (a non-zero exit and nothing changed in DIR), ok (exit 0), or
# safe (either of those; the files INPUTS, colon-separated, keep their
# checksums either way). A crash (exit 128 and above) is always wrong.
sums() { (cd "$1" 2>/dev/null && find . -type f ! -name '*.log' ! -path './.orvane-run-*' -print0 | sort -z | xargs -0 -r md5sum); }
filesums() { local IFS=:; for f in $1; do md5sum "$f" 2>/dev/null || echo "missing $f"; done; }
run_case() {
    local name=$1 expect=$2 dir=$3 inputs=$4; shift 5
    local before after status msg left verdict insum
    before=$(sums "$dir")
    insum=$(filesums "$inputs")
    timeout "${CASE_TIMEOUT:-120}" "$@" >"$W/out.txt" 2>"$W/err.txt" </dev/null
    status=$?
    msg=$( (grep -v '^\s*$' "$W/err.txt"; grep -v '^\s*$' "$W/out.txt") | head -1 | cut -c1-110)
    after=$(sums "$dir")
    left=$(diff <(echo "$before") <(echo "$after") | grep -c '^[<>]')
    verdict=ok
    case "$expect" in
        fail) { [ "$status" -ne 0 ] && [ "$left" -eq 0 ]; } || verdict=WRONG ;;
        ok) [ "$status" -eq 0 ] || verdict=WRONG ;;
        safe) { [ "$status" -eq 0 ] || [ "$left" -eq 0 ]; } || verdict=WRONG ;;
    esac
    [ "$status" -lt 128 ] || verdict=WRONG
    [ "$(filesums "$inputs")" = "$insum" ] || verdict=WRONG
    if [ "$verdict" = ok ]; then pass=$((pass + 1)); else fail=$((fail + 1)); fi
    printf '%-5s %-58s exit %-3s changed %-3s %s\n' "$verdict" "$name" "$status" "$left" "$msg"
}
# An interrupted run: the signal SECONDS after its staging folder appeared in
# DIR (the run is then under way); afterwards nothing in DIR may have changed
# but for a staging folder that a killed run leaves (the next run removes it).
interrupt_case() {
    local name=$1 sig=$2 secs=$3 dir=$4; shift 5
    local before after left verdict=ok
    before=$(sums "$dir")
    "$@" >"$W/out.txt" 2>&1 </dev/null &
    local pid=$!
    for _ in $(seq 600); do
        compgen -G "$dir/.orvane-run-*" >/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    sleep "$secs"
    kill -0 "$pid" 2>/dev/null || verdict=WRONG # finished before the signal: nothing was tested
    kill -"$sig" "$pid" 2>/dev/null
    wait "$pid"
    local status=$?
    after=$(sums "$dir")
    left=$(diff <(echo "$before") <(echo "$after") | grep -c '^[<>]')
    [ "$left" -eq 0 ] || verdict=WRONG
    if [ "$verdict" = ok ]; then pass=$((pass + 1)); else fail=$((fail + 1)); fi
    printf '%-5s %-58s exit %-3s changed %-3s\n' "$verdict" "$name ($sig ${secs}s into the run)" "$status" "$left"
}
# A run after interrupted ones writes the same files as a clean run (every
# file of the clean run, compared; a killed run's staging folder is gone).
same_as_clean() {
    local name=$1 dir=$2 clean=$3; shift 3
    "$@" >/dev/null 2>&1 </dev/null
    local d=0 n=0 f
    while IFS= read -r -d '' f; do
        n=$((n + 1))
        cmp -s "$clean/$f" "$dir/$f" || d=$((d + 1))
    done < <(cd "$clean" && find . -type f ! -name '*.log' ! -name '*run.json' -print0)
    compgen -G "$dir/.orvane-run-*" >/dev/null && d=$((d + 1))
    if [ "$d" -eq 0 ]; then pass=$((pass + 1)); v=ok; else fail=$((fail + 1)); v=WRONG; fi
    printf '%-5s %-58s %s of %s files differ from a clean run\n' "$v" "$name rerun after the interruptions" "$d" "$n"
}

S="$W/sample"
"$CLI" sample --out "$S" --subjects 4 --size 48 48 32 --sequences 2 --timepoints 2 >/dev/null
ls "$S" >"$W/sample-files.txt"
T1="$S/subject01_seg.hdr" T2="$S/subject02_seg.hdr"

echo "== inputs overwritten"
d="$W/p1"; mkdir -p "$d"; cp "$S"/subject0[12]_seg.* "$d"
run_case "pairwise --warped names the subject" fail "$d" "$d/subject01_seg.hdr:$d/subject01_seg.img:$d/subject02_seg.hdr:$d/subject02_seg.img" -- "$CLI" pairwise "$d/subject01_seg.hdr" "$d/subject02_seg.hdr" --out "$d/f" --warped "$d/subject02_seg.hdr"
run_case "pairwise --out names the template image" fail "$d" "$d/subject01_seg.hdr:$d/subject01_seg.img:$d/subject02_seg.hdr:$d/subject02_seg.img" -- "$CLI" pairwise "$d/subject01_seg.hdr" "$d/subject02_seg.hdr" --out "$d/subject01_seg.img"
cp "$d/subject01_seg.hdr" "$d/DeformationField-0.hdr"; cp "$d/subject01_seg.img" "$d/DeformationField-0.img"
run_case "pairwise template named like a diagnostic file" safe "$d" "$d/DeformationField-0.hdr:$d/DeformationField-0.img:$d/subject02_seg.hdr:$d/subject02_seg.img" -- "$CLI" pairwise "$d/DeformationField-0.hdr" "$d/subject02_seg.hdr" --out "$d/f"
d="$W/w1"; mkdir -p "$d"; cp "$S"/subject01_seg.* "$d"; cp "$S"/subject01_seg.hdr "$d/x.hdr"; cp "$S"/subject01_seg.img "$d/x.img"
python3 - "$d/zero.field" 48 48 32 <<'EOF'
import sys; n=int(sys.argv[2])*int(sys.argv[3])*int(sys.argv[4]); open(sys.argv[1],'wb').write(bytes(12*n))
EOF
run_case "warp --out is the input" fail "$d" "$d/x.hdr:$d/x.img" -- "$CLI" warp --image "$d/x.hdr" --field "$d/zero.field" --out "$d/x.hdr"
run_case "warp --out is the input (d/./x.hdr)" fail "$d" "$d/x.hdr:$d/x.img" -- "$CLI" warp --image "$d/x.hdr" --field "$d/zero.field" --out "$d/./x.hdr"
d="$W/l1"; mkdir -p "$d"
SEQ1=("$S"/seq1_tp1_seg.hdr "$S"/seq1_tp2_seg.hdr); SEQ2=("$S"/seq2_tp1_seg.hdr "$S"/seq2_tp2_seg.hdr)
cp "$S/seq1_tp2_seg.hdr" "$d/na12_deform.hdr"; cp "$S/seq1_tp2_seg.img" "$d/na12_deform.img"
run_case "longitudinal time point named like an output" fail "$d" "$d/na12_deform.hdr:$d/na12_deform.img" -- "$CLI" longitudinal --out "$d" --pairwise-iterations 1 1 --iterations 1 --sequence "$S/seq1_tp1_seg.hdr" "$d/na12_deform.hdr"

# A finished groupwise run for the report and export cases.
GP="$W/g-pristine" G="$W/g"; "$CLI" groupwise --out "$GP" --iterations 2 "$S"/subject0[1-4]_seg.hdr >/dev/null 2>&1
fresh_g() { rm -rf "$G"; cp -a "$GP" "$G"; }
fresh_g; run_case "report --out names a warped image" fail "$G" "" -- "$CLI" report "$G" --out "$G/na01_warped.img"
fresh_g; run_case "report --out names run.json" fail "$G" "" -- "$CLI" report "$G" --out "$G/run.json"

echo "== failures reported as success"
d="$W/p2"; mkdir -p "$d"
for opt in "-R 1e30" "-c -1e30" "-R -1" "-t 5" "-R nan" "-c inf"; do
    run_case "pairwise $opt" fail "$d" "" -- "$CLI" pairwise $opt "$T1" "$T2" --out "$d/f"
done
z="$W/zero"; mkdir -p "$z"; cp "$T2" "$z/empty.hdr"; head -c $((48 * 48 * 32)) /dev/zero >"$z/empty.img"
run_case "pairwise all-zero subject" fail "$d" "" -- "$CLI" pairwise "$T1" "$z/empty.hdr" --out "$d/f"
d="$W/l2"; mkdir -p "$d"
run_case "longitudinal all-zero time point" fail "$d" "" -- "$CLI" longitudinal --out "$d" --pairwise-iterations 1 1 --sequence "$S/seq1_tp1_seg.hdr" "$z/empty.hdr"
d="$W/r1"; mkdir -p "$d"
fresh_g; run_case "report --labels with fewer headers than subjects" fail "$G" "" -- "$CLI" report "$G" --out "$d/r.html" --labels "$S/subject01_seg.hdr" "$S/subject02_seg.hdr"
mknod "$W/full" c 1 7
fresh_g; run_case "report --out a full device (node made here)" fail "$G" "" -- "$CLI" report "$G" --out "$W/full"
[ -c "$W/full" ] && echo "      the device node is still a device" || { echo "WRONG the device node was replaced"; fail=$((fail + 1)); }
mkfifo "$W/fifo"
fresh_g; run_case "report --out a FIFO" fail "$G" "" -- "$CLI" report "$G" --out "$W/fifo"
[ -p "$W/fifo" ] && echo "      the FIFO is still a FIFO" || { echo "WRONG the FIFO was replaced"; fail=$((fail + 1)); }

# Group mean with a demons stand-in that writes NaN fields, fails or hangs.
F="$W/faketools"; mkdir -p "$F"
cat >"$F/DemonsRegistration" <<EOF
#!/usr/bin/env bash
# Runs the real stand-in, then spoils its field as \$ORVANE_FAKE says.
"$TOOLS/DemonsRegistration" "\$@" || exit \$?
out=""; prev=""
for a in "\$@"; do [ "\$prev" = "-o" ] && out="\$a"; prev="\$a"; done
case "\${ORVANE_FAKE:-}" in
  nan)  raw="\${out%.mhd}.raw"; [ -f "\$raw" ] && python3 -c "import sys,struct,os;n=os.path.getsize(sys.argv[1])//4;open(sys.argv[1],'wb').write(struct.pack('<f',float('nan'))*n)" "\$raw";;
  short) raw="\${out%.mhd}.raw"; [ -f "\$raw" ] && truncate -s 100 "\$raw";;
  exit1) exit 1;;
  hang) sleep 1000;;
esac
EOF
chmod +x "$F/DemonsRegistration"
GS=("$S"/subject0[1-3]_t1.hdr)
m="$W/gm"; "$CLI" groupmean --out "$m" --rounds 1 --demons-iterations 2 1 1 "${GS[@]}" >/dev/null 2>&1
for fake in nan short exit1; do
    run_case "groupmean, demons tool: $fake" fail "$m" "" -- env ORVANE_FAKE=$fake PATH="$F:$PATH" "$CLI" groupmean --out "$m" --rounds 2 --demons-iterations 2 1 1 "${GS[@]}"
done
run_case "groupmean, hanging demons, --tool-timeout 5" fail "$m" "" -- env ORVANE_FAKE=hang PATH="$F:$PATH" "$CLI" groupmean --out "$m" --rounds 1 --tool-timeout 5 "${GS[@]}"

echo "== stand-ins on bad fields"
b="$W/bad"; mkdir -p "$b"
(cd "$m" && ls) >/dev/null
mhd=$(ls "$m"/na01_deform.mhd 2>/dev/null)
if [ -n "$mhd" ]; then
    cp "$m"/na01_deform.* "$b"; raw=$(ls "$b"/na01_deform.raw "$b"/na01_deform.*raw 2>/dev/null | head -1)
    cp "$b/na01_deform.mhd" "$b/short.mhd"; sed -i "s/na01_deform\./short./" "$b/short.mhd"; head -c 1000 "$raw" >"$b/short.${raw##*.}"
    cp "$b/na01_deform.mhd" "$b/nan.mhd"; sed -i "s/na01_deform\./nan./" "$b/nan.mhd"
    python3 -c "import sys,struct,os;n=os.path.getsize(sys.argv[1])//4;open(sys.argv[2],'wb').write(struct.pack('<f',float('nan'))*n)" "$raw" "$b/nan.${raw##*.}"
    for f in short nan; do
        run_case "MhaToRaw on a $f field" fail "$b" "" -- "$TOOLS/MhaToRaw" "$b/$f.mhd" "$b/out_$f" 
        run_case "FieldComposer with a $f field" fail "$b" "" -- "$TOOLS/FieldComposer" "$b/$f.mhd" "$b/na01_deform.mhd" "$b/comp_$f.mhd"
        run_case "DemonsRegistration -b $f field" fail "$b" "" -- "$TOOLS/DemonsRegistration" -f "${GS[0]%.hdr}.img" -m "${GS[1]%.hdr}.img" -b "$b/$f.mhd" -o "$b/d_$f.mhd"
    done
fi

echo "== unbounded counts"
d="$W/p3"; mkdir -p "$d"
for opt in "-i 100000000,1,1" "-p 0.5,100000000" "-S -A 100000000"; do
    run_case "pairwise $opt" fail "$d" "" -- "$CLI" pairwise $opt "$T1" "$T2" --out "$d/f"
done

echo "== interrupted runs leave the earlier results, and a rerun equals a clean run"
GM_ARGS=(--rounds 10 --demons-iterations 30 30 30 "${GS[@]}")
LONG_ARGS=(--pairwise-iterations 100 60 --iterations 30 --sequence "${SEQ1[@]}" --sequence "${SEQ2[@]}")
PAIR_ARGS=(-i 500,500,500 "$T1" "$T2")
"$CLI" groupmean --out "$W/clean-gm" "${GM_ARGS[@]}" >/dev/null 2>&1
"$CLI" longitudinal --out "$W/clean-long" "${LONG_ARGS[@]}" >/dev/null 2>&1
mkdir -p "$W/clean-pair"; "$CLI" pairwise "${PAIR_ARGS[@]}" --out "$W/clean-pair/f" --warped "$W/clean-pair/w.hdr" >/dev/null 2>&1
m="$W/gm2" l="$W/long2" p="$W/pair2"; mkdir -p "$p"
"$CLI" groupmean --out "$m" --rounds 1 --demons-iterations 2 1 1 "${GS[@]}" >/dev/null 2>&1
"$CLI" longitudinal --out "$l" --pairwise-iterations 2 1 --iterations 2 --sequence "${SEQ1[@]}" --sequence "${SEQ2[@]}" >/dev/null 2>&1
"$CLI" pairwise -i 2,2,2 "$T1" "$T2" --out "$p/f" --warped "$p/w.hdr" >/dev/null 2>&1
for sig in INT TERM KILL; do
    for at in 1 4; do
        interrupt_case "groupmean interrupted" $sig $at "$m" -- "$CLI" groupmean --out "$m" "${GM_ARGS[@]}"
        interrupt_case "longitudinal interrupted" $sig $at "$l" -- "$CLI" longitudinal --out "$l" "${LONG_ARGS[@]}"
        interrupt_case "pairwise interrupted" $sig $at "$p" -- "$CLI" pairwise "${PAIR_ARGS[@]}" --out "$p/f" --warped "$p/w.hdr"
    done
done
same_as_clean groupmean "$m" "$W/clean-gm" "$CLI" groupmean --out "$m" "${GM_ARGS[@]}"
same_as_clean longitudinal "$l" "$W/clean-long" "$CLI" longitudinal --out "$l" "${LONG_ARGS[@]}"
same_as_clean pairwise "$p" "$W/clean-pair" "$CLI" pairwise "${PAIR_ARGS[@]}" --out "$p/f" --warped "$p/w.hdr"

echo "== longitudinal names"
d="$W/l4"; mkdir -p "$d" "$W/s1" "$W/s2"
for s in 1 2; do for t in 1 2; do cp "$S/seq${s}_tp${t}_seg.hdr" "$W/s$s/t$t.hdr"; cp "$S/seq${s}_tp${t}_seg.img" "$W/s$s/t$t.img"; done; done
run_case "time points s1/t1.hdr and s2/t1.hdr" ok "$d" "$W/s1/t1.hdr:$W/s1/t1.img:$W/s2/t1.hdr:$W/s2/t1.img" -- "$CLI" longitudinal --out "$d" --pairwise-iterations 1 1 --iterations 1 --sequence "$W/s1/t1.hdr" "$W/s1/t2.hdr" --sequence "$W/s2/t1.hdr" "$W/s2/t2.hdr"

echo
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
