// The processes of a run started by an MPI launcher (mpirun, srun), as a
// ProcessGroup over MPI_COMM_WORLD.
#pragma once

#include "ProcessGroup.h"

// True when this process was started by an MPI launcher as one of several
// (or one) processes of a job: the launchers' environment says so.
bool StartedByMpiLauncher();

// The group of this process's job: initialises MPI on first use and ends it
// when the program ends (MPI_Finalize; MPI_Abort once the run was abandoned,
// so that no other process waits for this one). Call only when
// StartedByMpiLauncher().
ProcessGroup &MpiWorld();
