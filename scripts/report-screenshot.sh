#!/usr/bin/env bash
# Writes the quality report of a groupwise run and photographs the page in
# headless Chromium (installed from Debian's packages when missing):
#
#   bash scripts/report-screenshot.sh RESULTS_DIR SHOT.png [--labels SUBJECT.hdr ...]
#
# The report lands in RESULTS_DIR/report.html (and report.json); the whole
# page, top to bottom, in SHOT.png. The command also checks that the group's
# Dice figures of the report agree with `orvane-cli overlap` on the same files.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CLI="${ORVANE_CLI:-$ROOT/build/bin/orvane-cli}"
if [ $# -lt 2 ]; then
  echo "usage: $0 RESULTS_DIR SHOT.png [--labels SUBJECT.hdr ...]" >&2
  exit 2
fi
RESULTS="$1"; SHOT="$2"; shift 2

if ! command -v chromium >/dev/null 2>&1; then
  echo "Installing chromium"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends chromium
fi

"$CLI" report "$RESULTS" "$@"
HTML="$(cd "$RESULTS" && pwd)/report.html"

# The group figures against the overlap command: before on the labels given
# (or listed in the run record), after on the warped volumes.
labels=()
if [ "${1:-}" = "--labels" ]; then shift; labels=("$@"); fi
if [ ${#labels[@]} -eq 0 ]; then
  mapfile -t labels < <(python3 -c 'import json,sys; [print(s["header"]) for s in json.load(open(sys.argv[1]))["subjects"]]' "$RESULTS/run.json")
fi
python3 - "$RESULTS/report.json" <("$CLI" overlap "${labels[@]}") <("$CLI" overlap "$RESULTS"/na*_warped.hdr) <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))["group"]
def overlap(path):
    out = {}
    for line in open(path):
        name, rest = line.split("  mean pairwise Dice ")
        out[name.strip().replace(" ", "_")] = float(rest.split()[0])
    return out
before, after = overlap(sys.argv[2]), overlap(sys.argv[3])
bad = 0
for tissue, figures in report.items():
    if tissue == "pairs":
        continue
    b, a = round(figures["mean_pairwise_dice_before"], 3), round(figures["mean_pairwise_dice_after"], 3)
    ok = b == before[tissue] and a == after[tissue]
    bad += not ok
    print(f"{tissue:13s} report {b:.3f} -> {a:.3f}   overlap {before[tissue]:.3f} -> {after[tissue]:.3f}   {'agree' if ok else 'DIFFER'}")
sys.exit(1 if bad else 0)
PY

PROFILE="$(mktemp -d)"
trap 'rm -rf "$PROFILE"' EXIT
CHROME=(chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$PROFILE")
# Height from the number of subjects: the header, tables and one row of pictures each.
SUBJECTS=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["subjects"]))' "$RESULTS/report.json")
HEIGHT=$((1400 + SUBJECTS * 400))
"${CHROME[@]}" --window-size=1500,"$HEIGHT" --screenshot="$SHOT" "file://$HTML" 2>/dev/null
echo "Screenshot: $SHOT (1500 x $HEIGHT)"
