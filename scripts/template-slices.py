#!/usr/bin/python3
"""Three orthogonal slices through the centre of each given NIfTI volume, one
row per volume, as one PNG picture (for looking at an exported template).

    python3 scripts/template-slices.py OUT.png tpl-orvane_T1w.nii.gz tpl-orvane_label-WM_probseg.nii.gz

Slices are shown in world orientation (the volume is first turned to RAS axes),
axial, coronal and sagittal. Needs numpy, nibabel and matplotlib
(Debian: python3-nibabel python3-matplotlib).
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import nibabel as nib
import numpy as np


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, paths = sys.argv[1], sys.argv[2:]
    fig, axes = plt.subplots(len(paths), 3, figsize=(11, 3.8 * len(paths)), squeeze=False)
    for row, path in zip(axes, paths):
        img = nib.as_closest_canonical(nib.load(path))
        data = np.asarray(img.dataobj, dtype=np.float32)
        data = np.nan_to_num(data)
        zooms = img.header.get_zooms()[:3]
        c = [s // 2 for s in data.shape]
        views = [("axial", data[:, :, c[2]], zooms[1] / zooms[0]),
                 ("coronal", data[:, c[1], :], zooms[2] / zooms[0]),
                 ("sagittal", data[c[0], :, :], zooms[2] / zooms[1])]
        if "probseg" in path:
            vmax = 1.0
        else:
            vmax = np.percentile(data[data > 0], 99.5) if np.any(data > 0) else 1.0
        for ax, (name, sl, aspect) in zip(row, views):
            ax.imshow(sl.T, origin="lower", cmap="gray" if "probseg" not in path else "hot",
                      vmin=0, vmax=vmax, aspect=aspect)
            ax.set_title("%s  %s" % (os.path.basename(path), name), fontsize=8)
            ax.axis("off")
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print("wrote", out)


if __name__ == "__main__":
    main()
