// Epochs per second of the unsupervised costs: the full repulsion ("-u", all pairs) and the
// fast repulsion ("-U 1", "-U 10", the nearest pairs of the sweep), on the exact engine and
// on the fast engine (one thread), on sets of small random trees (2-8 nodes, fan-out 2,
// label size 4) and a network of 11 tanh units with 2 outputs and 95 weights; then the same
// on 1,000 and 10,000 trees of the benchmark set of velk_bench_kmean ("-u" on 1,000 only).
// An epoch is what the batch loop does per pass: clear the gradient, the objective's pass
// (the forward pass of every graph, the cost and its gradient), the gradient preparation
// and a plain step.
//
//   velk_bench_repulsion [max graphs for -u] [max graphs for -U]   (defaults 10000, 100000)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "network.h"
#include "objective.h"
#include "repulsion.h"
#include "train.h"

namespace {

// 6 hidden units read the label and the 3 state units of both children; the 3 state units
// read the hidden units; the 2 outputs read the state units.
std::string SmallNetwork() {
  const int nHidden = 6, nState = 3, nLabel = 4, nCh = 2, nOut = 2;
  std::string text;
  int entries = 0;
  srand48(3);
  auto w = [] { return std::to_string(drand48() - 0.5); };
  for (int u = 0; u < nHidden; u++) {
    text += "0 1 " + std::to_string(nCh * nState) + " " + std::to_string(nLabel) + "\n" + w() + " 0 -2\n";
    for (int c = 1; c <= nCh; c++)
      for (int k = 0; k < nState; k++) text += w() + " " + std::to_string(nHidden + k) + " " + std::to_string(c) + "\n";
    for (int l = 0; l < nLabel; l++) text += w() + " " + std::to_string(l) + " -1\n";
    entries += 1 + nCh * nState + nLabel;
  }
  for (int u = 0; u < nState + nOut; u++) {
    int from = u < nState ? 0 : nHidden, n = u < nState ? nHidden : nState;
    text += "0 1 " + std::to_string(n) + " 0\n" + w() + " 0 -2\n";
    for (int k = 0; k < n; k++) text += w() + " " + std::to_string(from + k) + " 0\n";
    entries += 1 + n;
  }
  const int units = nHidden + nState + nOut;
  return std::to_string(units) + " " + std::to_string(entries) + "\n0\n0\n" + text + "2\n" +
         std::to_string(units - 2) + "\n" + std::to_string(units - 1) + "\n";
}

std::string SmallGraphs(int nGraphs) {
  std::string text = "Dimension 4\nOutputs 2\n";
  char buf[32];
  srand48(4);
  for (int g = 0; g < nGraphs; g++) {
    int n = 2 + (int)(drand48() * 7);
    std::vector<std::vector<int>> kids((size_t)n);
    for (int i = 1; i < n; i++) {
      int p;
      do p = (int)(drand48() * i); while (kids[(size_t)p].size() >= 2);
      kids[(size_t)p].push_back(i);
    }
    text += "graph g" + std::to_string(g) + " (" + std::to_string(n) + ",2)\n";
    for (int i = 0; i < n; i++) {
      text += std::to_string(i) + (i == 0 ? " 0 0" : " *");
      for (int l = 0; l < 4; l++) {
        snprintf(buf, sizeof buf, " %.3f", drand48());
        text += buf;
      }
      for (int k = 0; k < 2; k++) text += k < (int)kids[(size_t)i].size() ? " " + std::to_string(kids[(size_t)i][(size_t)k]) : std::string(" -");
      text += "\n";
    }
  }
  return text;
}

bool Write(const char *path, const std::string &text) {
  FILE *f = fopen(path, "w");
  if (f == nullptr) return false;
  bool ok = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && ok;
}

// Epochs per second of one mode on n graphs: at least two epochs and at least a second.
double EpochsPerSecond(NETWORK *net, doag *graphs, int accuracy) {
  _TRAIN_Accuracy = accuracy;
  const Objective &o = CurrentObjective();
  int epochs = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (epochs < 2 || elapsed < 1.0) {
    memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
    float cost = 0;
    if (!o.batch(o, graphs, &cost)) return 0;
    PrepareGradient(net, 0);
    UpdateWeights(1e-3f, net);
    epochs++;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return epochs / elapsed;
}


// One table: per set size, the epochs per second of each mode on both engines. Sizes above
// maxFull skip "-u", above maxFast the other modes.
bool Table(const std::string &network, const std::vector<int> &sizes, int maxFull, int maxFast,
           std::string (*graphs)(int)) {
  if (!Write("bench.net", network)) return false;
  printf("%8s %30s %30s %30s\n", "graphs", "-u", "-U 1", "-U 10");
  for (int n : sizes) {
    if (n > maxFull && n > maxFast) break;
    if (!Write("bench.gph", graphs(n))) return false;
    double rate[3][2] = {};
    for (int mode = 0; mode < 3; mode++) {
      if (mode == 0 && n > maxFull) continue;
      if (mode > 0 && n > maxFast) continue;
      _VELK_Unsup = mode == 0 ? 1 : 2;
      for (int e = 0; e < 2; e++) {
        fflush(stdout);
        int saved = dup(1), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);  // the loader lists the unit types on standard output
        NETWORK *net = LoadNet("bench.net", stdout);
        fflush(stdout);
        dup2(saved, 1);
        close(null);
        close(saved);
        doag *set = LoadGraphs("bench.gph");
        if (net == nullptr || set == nullptr || !DOAGNetLink(set, net)) {
          fprintf(stderr, "set-up failed: %s %s\n", LoadNetError, _DOAG_ErrorMsg);
          return false;
        }
        VELKSetup(net);
        FastEngine *engine = e == 1 ? NewFastEngine(net, set, 1) : nullptr;
        SetFastEngines(engine, nullptr);
        rate[mode][e] = EpochsPerSecond(net, set, mode == 2 ? 10 : 1);
        SetFastEngines(nullptr, nullptr);
        DeleteFastEngine(engine);
        RepulsionFastRelease();
        DOAGNetUnLink(set, net);
        DeleteNetwork(net);
        DeleteGraphs(set);
      }
    }
    printf("%8d", n);
    for (const double *r : rate)
      r[0] > 0 ? printf("  %9.3f %9.3f %7.1fx", r[0], r[1], r[1] / r[0]) : printf(" %30s", "-");
    printf("\n");
  }
  return true;
}

std::string BenchmarkGraphs(int n) {
  int nodes = 0;
  return MakeGraphs(n, &nodes, 2);
}

}  // namespace

int main(int argc, char **argv) {
  const int maxFull = argc > 1 ? atoi(argv[1]) : 10000, maxFast = argc > 2 ? atoi(argv[2]) : 100000;
  char dir[] = "/tmp/velkbench-rep.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  msg = fopen("/dev/null", "w");
  printf("\nunsupervised epochs per second (forward passes, cost, step): exact engine, fast engine on one\n"
         "thread, and their ratio; small trees, 11 units:\n");
  if (!Table(SmallNetwork(), {1000, 10000, 100000}, maxFull, maxFast, SmallGraphs)) return 1;
  printf("\nthe benchmark set of velk_bench_kmean (trees of 10-40 nodes, 32 units, 2 outputs):\n");
  if (!Table(MakeNetwork(2), {1000, 10000}, std::min(maxFull, 1000), maxFast, BenchmarkGraphs)) return 1;
  if (system(("rm -rf " + std::string(dir)).c_str()) != 0) return 1;
  return 0;
}
