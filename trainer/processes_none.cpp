// The processes of a run in a build without MPI: always one process. Started by mpirun or
// srun among others, it refuses to train, since every process would train on the whole
// set and write the same files.
#include "processes.h"

void SilenceOtherProcesses(void) {}
FILE *ProcessErrors(void) { return stderr; }

bool StartProcesses(int *, char ***) {
  if (!LaunchedAmongOthers()) return true;
  fprintf(stderr, "Error: this VELKTrain was built without MPI, and cannot train as one of several processes.\n");
  return false;
}

int ProcessRank(void) { return 0; }
int ProcessCount(void) { return 1; }
bool AllProcesses(bool ok) { return ok; }
bool SameFileEverywhere(const char *, const std::string &, int) { return true; }
bool ShareOutGraphFile(const std::string &, bool, GraphShare *) { return false; }
bool ShareAsScanned(const GraphShare &, long, long, const std::string &) { return true; }
void ShareTraining(FastEngine *) {}
void ReportTraffic(long) {}
