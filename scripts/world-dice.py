#!/usr/bin/python3
"""Mean pairwise Dice of label maps measured in world coordinates.

Every file is resampled through its own voxel-to-world matrix (sform, else
qform) onto one grid, the grid of the first file (or of --grid FILE), with
nearest-neighbour sampling; then, for white matter (250), grey matter (150)
and ventricles (50), Dice 2|A and B| / (|A| + |B|) is averaged over all
pairs (a tissue absent from both maps of a pair counts as 1, as
`orvane-cli overlap` counts it). Labels in another numbering are taken to
tissue codes with --table FILE (lines "LABEL CODE" or "FIRST-LAST CODE", as
`orvane-cli prepare --show-table freesurfer` prints them).

    python3 scripts/world-dice.py [--grid FILE] [--table FILE] MAP.nii.gz ...

Needs Python 3 with numpy and nibabel (Debian: python3-nibabel).
"""
import argparse
import itertools
import sys

import nibabel as nib
import numpy as np

TISSUES = (("WM", 250), ("GM", 150), ("VN", 50))


def read_table(path):
    ranges = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            label, code = line.split()
            lo, _, hi = label.partition("-") if not label.startswith("-") else (label, "", "")
            ranges.append((int(lo), int(hi or lo), int(code)))
    return ranges


def to_codes(values, ranges):
    out = np.zeros(values.shape, np.uint8)
    for lo, hi, code in ranges:
        out[(values >= lo) & (values <= hi)] = code
    return out


def resample(img, shape, grid_affine):
    """img's values at the voxel centres of the grid, nearest neighbour, 0 outside."""
    data = np.asarray(img.dataobj)
    to_vox = np.linalg.inv(img.affine) @ grid_affine
    ijk = np.indices(shape).reshape(3, -1)
    pts = to_vox[:3, :3] @ ijk + to_vox[:3, 3:4]
    idx = np.floor(pts + 0.5).astype(np.int64)
    inside = np.all((idx >= 0) & (idx < np.array(data.shape[:3])[:, None]), axis=0)
    out = np.zeros(ijk.shape[1], data.dtype)
    out[inside] = data[idx[0, inside], idx[1, inside], idx[2, inside]]
    return out.reshape(shape)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grid", help="the grid to resample onto (default: the first map's)")
    ap.add_argument("--table", help="label table to tissue codes")
    ap.add_argument("maps", nargs="+")
    a = ap.parse_args()
    if len(a.maps) < 2:
        sys.exit("at least two maps")
    grid = nib.load(a.grid or a.maps[0])
    shape, affine = grid.shape[:3], grid.affine
    ranges = read_table(a.table) if a.table else None
    maps = []
    for path in a.maps:
        v = resample(nib.load(path), shape, affine)
        maps.append(to_codes(v, ranges) if ranges else np.rint(v).astype(np.int64))
    means = []
    for name, code in TISSUES:
        dice = []
        for x, y in itertools.combinations(maps, 2):
            ax, ay = x == code, y == code
            s = int(ax.sum()) + int(ay.sum())
            dice.append(1.0 if s == 0 else 2.0 * int((ax & ay).sum()) / s)
        means.append(np.mean(dice))
    print("world-space mean pairwise Dice over %d maps: WM %.4f  GM %.4f  VN %.4f" % ((len(maps),) + tuple(means)))


if __name__ == "__main__":
    main()
