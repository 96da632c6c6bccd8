// The processes of a run over MPI: start and end, agreement, the shares of the graph files
// and the sums of the training loop passed from share to share.
#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "doag.h"
#include "fast.h"
#include "fast_cache.h"
#include "processes.h"
#include "support.h"
#include "train.h"

namespace {

int Rank = 0, Count = 1;
bool Started = false;
FILE *OwnErrors = nullptr;
unsigned long long Sent = 0;

// MPI is finalised at every exit. A process that exits while its partners still wait for it
// in a collective would wait in the finalisation for ever: after a few seconds it ends
// without it, and the launcher ends the others.
void EndProcesses(void) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!Started || finalized) return;
  fflush(stdout);
  fflush(stderr);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(1);
  }).detach();
  MPI_Finalize();
}

// The sums of the batch passed from share to share in file order: process p receives the
// running sum from p-1, adds its chunks and sends it to p+1; the last one's sum is the
// total, which it broadcasts.
class ChainSum : public FastShareSum {
 public:
  void Receive(double *sum, size_t n) override {
    if (Rank == 0)
      std::fill(sum, sum + n, 0.0);
    else
      MPI_Recv(sum, (int)n, MPI_DOUBLE, Rank - 1, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  void Pass(double *sum, size_t n) override {
    if (Rank + 1 < Count) {
      MPI_Send(sum, (int)n, MPI_DOUBLE, Rank + 1, 1, MPI_COMM_WORLD);
      Sent += n * sizeof(double);
    }
    MPI_Bcast(sum, (int)n, MPI_DOUBLE, Count - 1, MPI_COMM_WORLD);
    if (Rank == Count - 1) Sent += n * sizeof(double) * (unsigned long long)(Count - 1);
  }
};

// What the loops combine. The validation lists run from the file's end to its start, so
// their float sums pass from the last process to the first.
class Shares : public TrainShares {
 public:
  bool Writes() override { return Rank == 0; }
  long Sum(long local) override {
    long all = 0;
    MPI_Allreduce(&local, &all, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
    Sent += sizeof local;
    return all;
  }
  float Max(float local) override {
    float all = 0;
    MPI_Allreduce(&local, &all, 1, MPI_FLOAT, MPI_MAX, MPI_COMM_WORLD);
    Sent += sizeof local;
    return all;
  }
  bool Any(bool local) override {
    int l = local ? 1 : 0, all = 0;
    MPI_Allreduce(&l, &all, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    Sent += sizeof l;
    return all != 0;
  }
  float Before() override {
    float sum = 0;
    if (Rank + 1 < Count) MPI_Recv(&sum, 1, MPI_FLOAT, Rank + 1, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return sum;
  }
  float After(float running) override {
    if (Rank > 0) {
      MPI_Send(&running, 1, MPI_FLOAT, Rank - 1, 2, MPI_COMM_WORLD);
      Sent += sizeof running;
    }
    MPI_Bcast(&running, 1, MPI_FLOAT, 0, MPI_COMM_WORLD);
    return running;
  }
};

ChainSum TheChain;
Shares TheShares;

}  // namespace

void SilenceOtherProcesses(void) {
  if (!LaunchedByMpi() || LaunchedRank() == 0) return;
  int fd = dup(fileno(stderr));
  if (fd >= 0) OwnErrors = fdopen(fd, "w");
  if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) {
  }
}

FILE *ProcessErrors(void) { return OwnErrors != nullptr ? OwnErrors : stderr; }

bool StartProcesses(int *argc, char ***argv) {
  if (!LaunchedAmongOthers()) return true;  // on its own
  int provided = 0;
  if (MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    fprintf(ProcessErrors(), "Error: MPI does not start.\n");
    return false;
  }
  Started = true;
  atexit(EndProcesses);
  MPI_Comm_rank(MPI_COMM_WORLD, &Rank);
  MPI_Comm_size(MPI_COMM_WORLD, &Count);
  return true;
}

int ProcessRank(void) { return Rank; }
int ProcessCount(void) { return Count; }

bool AllProcesses(bool ok) {
  if (Count == 1) return ok;
  int l = ok ? 1 : 0, all = 0;
  MPI_Allreduce(&l, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all != 0;
}

bool SameFileEverywhere(const char *what, const std::string &path, int threads) {
  if (Count == 1) return true;
  FileDigest d;
  unsigned long long mine[2] = {0, 0};
  if (DigestFile(path.c_str(), threads, &d)) {
    mine[0] = d.size;
    mine[1] = d.hash;
  }
  std::vector<unsigned long long> all((size_t)Count * 2);
  MPI_Allgather(mine, 2, MPI_UNSIGNED_LONG_LONG, all.data(), 2, MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
  std::string differ;
  for (int p = 1; p < Count; p++)
    if (all[(size_t)p * 2] != all[0] || all[(size_t)p * 2 + 1] != all[1])
      differ += (differ.empty() ? "" : ", ") + std::to_string(p);
  if (differ.empty()) return true;
  fprintf(stderr, "Error: process%s %s of %d %s another %s %s than process 0 (size or content hash differs); "
          "every process must read the same files.\n", differ.find(',') != std::string::npos ? "es" : "",
          differ.c_str(), Count, differ.find(',') != std::string::npos ? "see" : "sees", what, path.c_str());
  return false;
}

// The first unit of each share: units of these node counts (chunks or graphs) split into
// Count contiguous runs of about equal nodes, each of at least one unit.
static std::vector<size_t> Split(const std::vector<long> &units) {
  long total = 0;
  for (long u : units) total += u;
  std::vector<size_t> first((size_t)Count + 1, units.size());
  first[0] = 0;
  long before = 0;
  size_t u = 0;
  for (int p = 1; p < Count; p++) {
    const long goal = (long)((double)total * p / Count);
    while (u < units.size() && before + units[u] / 2 < goal) before += units[u++];
    size_t f = std::max(u, first[(size_t)p - 1] + 1);
    f = std::min(f, units.size() - (size_t)(Count - p));
    while (u < f) before += units[u++];
    while (u > f) before -= units[--u];
    first[(size_t)p] = f;
  }
  return first;
}

bool ShareOutGraphFile(const std::string &path, bool chunked, GraphShare *share) {
  // Every process scans its slice of the graph blocks.
  const long start = GraphBlocksStart(path.c_str());
  struct stat st;
  bool ok = start >= 0 && stat(path.c_str(), &st) == 0;
  if (start < 0) fprintf(ProcessErrors(), "%s\n", _DOAG_ErrorMsg);
  std::vector<GraphSpan> mine;
  if (ok) {
    const unsigned long long from = (unsigned long long)start, size = (unsigned long long)st.st_size;
    const unsigned long long span = size > from ? size - from : 0;
    const unsigned long long lo = from + span * (unsigned long long)Rank / (unsigned long long)Count;
    const unsigned long long hi = Rank + 1 == Count ? size : from + span * (unsigned long long)(Rank + 1) / (unsigned long long)Count;
    if (!ScanGraphLines(path.c_str(), lo, hi, &mine)) {
      fprintf(ProcessErrors(), "Error: process %d cannot scan the graph file %s (%s).\n", Rank, path.c_str(),
              strerror(errno));
      ok = false;
    }
  }
  if (!AllProcesses(ok)) return false;
  // Every process gets every graph line.
  std::vector<int> counts((size_t)Count), displs((size_t)Count);
  int n = (int)(mine.size() * sizeof(GraphSpan));
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  long bytes = 0;
  for (int p = 0; p < Count; p++) {
    displs[(size_t)p] = (int)bytes;
    bytes += counts[(size_t)p];
  }
  std::vector<GraphSpan> spans((size_t)bytes / sizeof(GraphSpan));
  MPI_Allgatherv(mine.data(), n, MPI_BYTE, spans.data(), counts.data(), displs.data(), MPI_BYTE, MPI_COMM_WORLD);
  std::vector<int> nodes(spans.size());
  for (size_t g = 0; g < spans.size(); g++) nodes[g] = spans[g].nodes;

  // The units to share out: chunks of whole graphs, or graphs.
  std::vector<size_t> unitStart;
  if (chunked) {
    unitStart = FastChunkStarts(nodes);
  } else {
    unitStart.resize(spans.size());
    for (size_t g = 0; g < spans.size(); g++) unitStart[g] = g;
  }
  std::vector<long> units(unitStart.size());
  for (size_t u = 0; u < unitStart.size(); u++) {
    const size_t end = u + 1 < unitStart.size() ? unitStart[u + 1] : spans.size();
    for (size_t g = unitStart[u]; g < end; g++) units[u] += nodes[g];
  }
  if (units.size() < (size_t)Count) {
    fprintf(stderr, "Error: %s has %zu %s%s, too few to share out among %d processes (each needs one).\n",
            path.c_str(), units.size(), chunked ? "chunk" : "graph", units.size() == 1 ? "" : "s", Count);
    if (chunked) fprintf(stderr, "       A chunk holds whole graphs of the fast engine's chunk size in nodes.\n");
    return false;
  }
  const std::vector<size_t> first = Split(units);
  const size_t g0 = unitStart[first[(size_t)Rank]];
  const size_t g1 = first[(size_t)Rank + 1] < unitStart.size() ? unitStart[first[(size_t)Rank + 1]] : spans.size();
  share->from = Rank == 0 ? (unsigned long long)start : spans[g0].at;
  share->to = g1 < spans.size() ? spans[g1].at : SIZE_MAX;
  share->graphs = (long)(g1 - g0);
  share->nodes = 0;
  for (size_t g = g0; g < g1; g++) share->nodes += nodes[g];
  share->allGraphs = (long)spans.size();
  share->allNodes = 0;
  for (int c : nodes) share->allNodes += c;
  return true;
}

bool ShareAsScanned(const GraphShare &share, long graphs, long nodes, const std::string &path) {
  if (graphs == share.graphs && nodes == share.nodes) return true;
  fprintf(ProcessErrors(), "Error: process %d read %ld graphs of %ld nodes from its share of %s, where the "
          "scan of the graph lines found %ld of %ld nodes.\n", Rank, graphs, nodes, path.c_str(), share.graphs,
          share.nodes);
  return false;
}

void ShareTraining(FastEngine *training) {
  if (Count == 1) return;
  if (training != nullptr) SetFastShareSum(training, &TheChain);
  SetTrainShares(&TheShares);
}

void ReportTraffic(long passes) {
  if (Count == 1) return;
  unsigned long long all = 0, most = 0;
  MPI_Reduce(&Sent, &all, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(&Sent, &most, 1, MPI_UNSIGNED_LONG_LONG, MPI_MAX, 0, MPI_COMM_WORLD);
  if (Rank == 0 && passes > 0)
    fprintf(msg, "Sent among the %d processes: %llu bytes a pass, %llu at most by one process (%ld passes)\n", Count,
            all / (unsigned long long)passes, most / (unsigned long long)passes, passes);
}
