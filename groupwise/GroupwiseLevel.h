// Phases of the level procedure (GroupwiseLevel.cpp) that stand on their own:
// they take plain rows and the process group, so that each can be run and
// checked, over one process or several, without the rest of a level.
#pragma once

#include "ProcessGroup.h"
#include "mvcd.h"

#include <vector>

// Removes the group's mean displacement from every subject-to-common row at
// every brain point: row i (i in `mine`, this process's subjects) of S
// subjects, n brain points each. The mean is the sum over the subjects in
// subject order, in single precision, divided by S; over several processes
// the running sum passes through them in rank order, each adding its own
// subjects, so that every process removes the very mean one process would.
// `sum` is scratch room (resized to n). Exchanges with the other processes.
void RemoveGroupMean(ProcessGroup &group, Fvector3d *const *s2c, const SubjectShare &mine, int S, int n,
                     std::vector<Fvector3d> &sum);
