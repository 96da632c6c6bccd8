// The memory of K-means assisted batch training ("-kmean 4 -lvq 1": the roots re-clustered
// after every accepted step) after 100 and after 2,000 epochs on a small set, which stays
// flat when every replaced cluster array is released; then the speed of the K-means and
// LVQ modes against plain batch training on the benchmark set with two outputs and two
// target values at each root, on the exact engine and on the fast engine (one thread) that
// VELKTrain trains the mode on.
// Every epoch is accepted (a cost bonus of 1e30), so an epoch is one pass. Prints the
// median of several runs.
//
//   velk_bench_kmean [graphs] [repeats] [memory-graphs]   (defaults: 10000, 3, 100)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_data.h"
#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "kmean.h"
#include "network.h"
#include "objective.h"
#include "train.h"

namespace {

struct Result {
  int passes = 0, epochs = 0;
  double seconds = 0;
};

// Batch training from the network file for the given number of epochs, with K-means and
// LVQ mode as given, on the exact engine or on the fast engine on one thread; the loop's
// messages are counted, not shown.
Result Train(const char *graphFile, int kmean, int lvq, int epochs, bool fast = false) {
  _VELK_Kmean = kmean;
  _VELK_Train_lvq = lvq;
  NETWORK *net = LoadNet("bench.net");
  doag *graphs = LoadGraphs(graphFile);
  Result r;
  if (net == nullptr || graphs == nullptr || !DOAGNetLink(graphs, net)) {
    fprintf(stdout, "set-up failed: %s %s\n", LoadNetError, _DOAG_ErrorMsg);
    exit(1);
  }
  // Every epoch accepted, so that each one is one pass and, with -lvq 1, one clustering.
  _TRAIN_CostBonus = 1e30f;
  _TRAIN_MinGradient = 0;
  // The engine VELKTrain trains the mode on: of the linked list for a mode that reads the
  // graph records, cost-only otherwise (the trainer's is built from the reader's sink, in
  // the same layout).
  const bool costOnly = !CurrentObjective().records;
  FastEngine *engine = fast ? NewFastEngine(net, graphs, 1, false, 0, costOnly) : nullptr;
  if (fast && engine == nullptr) {
    fprintf(stdout, "no fast engine\n");
    exit(1);
  }
  SetFastEngines(engine, nullptr);
  r.seconds = MedianSeconds(1, [&] { r.passes = BatchPasses(net, graphs, epochs); });
  r.epochs = _TRAIN_EpochNo;
  SetFastEngines(nullptr, nullptr);
  DeleteFastEngine(engine);
  DOAGNetUnLink(graphs, net);
  DeleteNetwork(net);
  DeleteGraphs(graphs);
  return r;
}

double HeapMiB() { return mallinfo2().uordblks / 1048576.0; }
double PeakMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char **argv) {
  int nGraphs = argc > 1 ? atoi(argv[1]) : 10000;
  int repeats = argc > 2 ? atoi(argv[2]) : 3;
  int memGraphs = argc > 3 ? atoi(argv[3]) : 100;
  if (nGraphs < 1 || repeats < 1 || memGraphs < 1) {
    fprintf(stderr, "usage: %s [graphs] [repeats] [memory-graphs]\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/velkbench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  msg = fopen("/dev/null", "w");
  // "Obtaining clusters" goes to standard error; keep it out of the report.
  if (freopen("/dev/null", "w", stderr) == nullptr) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  int nodes = 0, memNodes = 0;
  FILE *f = fopen("bench.net", "w");
  fputs(MakeNetwork(2).c_str(), f);
  fclose(f);
  f = fopen("memory.gph", "w");
  fputs(MakeGraphs(memGraphs, &memNodes, 2).c_str(), f);
  fclose(f);

  // First, so that the peak resident memory is that of the small set alone.
  printf("\nmemory of -kmean 4 -lvq 1 on %d graphs, %d nodes:\n", memGraphs, memNodes);
  for (int n : {100, 2000}) {
    Result r = Train("memory.gph", 4, 1, n);
    printf("after %4d epochs (%d passes, %.2f s): heap in use %.3f MiB, peak resident %.1f MiB\n", r.epochs,
           r.passes, r.seconds, HeapMiB(), PeakMiB());
  }

  f = fopen("bench.gph", "w");
  fputs(MakeGraphs(nGraphs, &nodes, 2).c_str(), f);
  fclose(f);
  const int epochs = 5;
  printf("\nspeed on %d graphs, %d nodes; network: 32 units, 2 outputs; %d epochs, median of %d runs\n",
         nGraphs, nodes, epochs, repeats);
  struct Mode {
    const char *name;
    int kmean, lvq;
  } modes[] = {{"plain batch      ", 0, 0}, {"-kmean 4 -lvq 1  ", 4, 1}, {"-kmean 4 (mode 0)", 4, 0},
               {"-kmean 4 -lvq 2  ", 4, 2}, {"-kmean 4 -lvq 3  ", 4, 3}};
  printf("%s  %28s  %28s  %s\n", "                 ", "exact engine", "fast engine, 1 thread", "fast/exact");
  double plain = 0;
  for (const Mode &m : modes) {
    double rate[2];
    Result last[2];
    for (int e = 0; e < 2; e++) {
      // The loop alone is timed: loading, linking and the engine's build stay outside.
      std::vector<double> times;
      for (int r = 0; r < repeats; r++) {
        last[e] = Train("bench.gph", m.kmean, m.lvq, epochs, e == 1);
        times.push_back(last[e].seconds);
      }
      std::sort(times.begin(), times.end());
      rate[e] = last[e].passes / times[times.size() / 2];
    }
    if (plain == 0) plain = rate[0];
    printf("%s: %7.3f passes/s (%2d passes)  %7.3f passes/s (%2d passes)  %6.1f   (exact: %.2f x plain)\n", m.name,
           rate[0], last[0].passes, rate[1], last[1].passes, rate[1] / rate[0], rate[0] / plain);
  }

  if (system(("rm -rf " + std::string(dir)).c_str()) != 0) return 1;
  return 0;
}
