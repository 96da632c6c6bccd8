// The processes of a run started by mpirun or srun: the trainer's side of data-parallel
// batch training. Every process reads the network and the graph files' headers, keeps its
// share of the graphs (a contiguous run of whole chunks of the training set's chunk layout,
// and a contiguous run of validation graphs, balanced by node count), builds the fast
// engine on it and runs the same loop; the batch sums pass from share to share in file
// order, so the run gives the bits of one process. Process 0 alone prints and writes files.
// Built with MPI (processes_mpi.cpp) or without (processes_none.cpp: one process).
#ifndef VELK_PROCESSES_H
#define VELK_PROCESSES_H

#include <cstdio>
#include <string>

struct FastEngine;

// From the launcher's environment, before MPI starts: whether this process was started by
// mpirun or srun, perhaps among others (one process of mpirun -np 1 is on its own), and
// its rank there (0 otherwise). (processes.cpp)
bool LaunchedByMpi(void);
bool LaunchedAmongOthers(void);
int LaunchedRank(void);
// For every process but the first: standard output and error go to the null device, so
// that the run prints what one process prints. ProcessErrors() is the process's own error
// stream, kept for the failures only it sees.
void SilenceOtherProcesses(void);
FILE *ProcessErrors(void);

// Starts MPI when the process was launched by mpirun or srun among others. False, with
// the reason on standard error, when it cannot be (a build without MPI started as one of
// several processes, or MPI failing to start). Then, and in every later exit, the processes
// end together: MPI is finalised at exit, and a process whose partners have gone (one that
// exits alone) ends within seconds.
bool StartProcesses(int *argc, char ***argv);
// This process and the number of processes (0 and 1 for a run on its own).
int ProcessRank(void);
int ProcessCount(void);
// Whether ok holds in every process; every process gets the same answer.
bool AllProcesses(bool ok);

// Whether every process reads the same file (its size and content hash): false on every
// process when one differs, with a line from process 0 naming the processes and the file.
// what: "network file", "graph file", ...
bool SameFileEverywhere(const char *what, const std::string &path, int threads);

// This process's share of a graph file: the byte range of its graph blocks and what the
// scan found in it, and the whole file's figures.
struct GraphShare {
  unsigned long long from = 0, to = 0;
  long graphs = 0, nodes = 0;
  long allGraphs = 0, allNodes = 0;
};
// Shares out a graph file by a scan of its graph lines (each process scans a slice of the
// file and all see all lines): chunked, the shares are runs of whole chunks of the fast
// engine's layout (FastChunkStarts), else runs of whole graphs; each share has at least
// one. False on every process when a share cannot be found, with the reason from process 0
// (or from the process that could not scan).
bool ShareOutGraphFile(const std::string &path, bool chunked, GraphShare *share);
// Whether the graphs read (CountGraphs, their nodes) are the share's; the reason when not.
bool ShareAsScanned(const GraphShare &share, long graphs, long nodes, const std::string &path);

// Makes the training loops and the training engine work on the shares: the engine's batch
// sums pass from share to share, and the loops combine their counts, measures and stops.
// null: nothing to share (one process).
void ShareTraining(FastEngine *training);

// Once the loop has ended on every process: the bytes the processes sent in the training
// loop a pass (their sums, counts and stop requests), on the message stream of process 0.
void ReportTraffic(long passes);

#endif
