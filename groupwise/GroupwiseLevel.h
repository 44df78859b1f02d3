// Phases of the level procedure (GroupwiseLevel.cpp) that stand on their own:
// they take plain arrays and the process group, so each can be run and
// checked without the rest of a level.
#pragma once

#include "ProcessGroup.h"
#include "mvcd.h"

#include <vector>

// The level volume of one subject: every s-th voxel of the full volume,
// level[z][x][y] = full[z*s][x*s][y*s] for the level's Xl x Yl x Zl voxels.
void DownsampleToLevel(unsigned char ***full, int s, unsigned char ***level, int Xl, int Yl, int Zl);

// Removes the group's mean displacement from every subject-to-common row at
// every brain point: row i (i in `mine`, this process's subjects) of S
// subjects, n brain points each. The mean is the sum over the subjects in
// subject order, in single precision, divided by S; over several processes
// the running sum passes through them in rank order, each adding its own
// subjects, so that every process removes the very mean one process would.
// `sum` is scratch room (resized to n). Exchanges with the other processes.
void RemoveGroupMean(ProcessGroup &group, Fvector3d *const *s2c, const SubjectShare &mine, int S, int n,
                     std::vector<Fvector3d> &sum);
