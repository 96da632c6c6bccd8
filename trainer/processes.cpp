// What the launcher's environment tells a process before MPI starts: Open MPI's mpirun
// sets OMPI_COMM_WORLD_*, srun and other launchers PMIX_RANK or PMI_RANK and PMI_SIZE
// (srun: SLURM_STEP_NUM_TASKS too).
#include <cstdlib>

#include "processes.h"

static const char *Env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

bool LaunchedByMpi(void) {
  return Env("OMPI_COMM_WORLD_SIZE") != nullptr || Env("PMIX_RANK") != nullptr || Env("PMI_RANK") != nullptr;
}

// Without a size in the environment (PMIx), MPI tells: a process counts as among others.
bool LaunchedAmongOthers(void) {
  if (!LaunchedByMpi()) return false;
  for (const char *name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "SLURM_STEP_NUM_TASKS"})
    if (const char *v = Env(name)) return atoi(v) > 1;
  return true;
}

int LaunchedRank(void) {
  for (const char *name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"})
    if (const char *v = Env(name)) return atoi(v);
  return 0;
}
