// Throughput of the forward pass, the forward+backward pass and batch training epochs on a
// synthetic data set: random trees of 10-40 nodes, fan-out 3, label size 8, and a network of
// 31 units and 1001 weights. Prints the median of several runs (at most 3 for training,
// whose epochs include any rejected-and-retried passes).
//
//   velk_bench [graphs] [repeats]      (defaults: 10000 graphs, 5 repeats)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "network.h"
#if __has_include("train.h")
#include "train.h"
#define VELK_BENCH_TRAIN 1
#endif

namespace {

// 20 hidden units read the label and the 10 state units of each of the 3 children; the 10
// state units read the hidden units of the same node; one output reads the state units.
std::string MakeNetwork() {
  const int nHidden = 20, nState = 10, nLabel = 8, nCh = 3;
  std::vector<std::string> units;
  int entries = 0;
  srand48(1);
  auto w = [] { return std::to_string(drand48() - 0.5); };
  for (int u = 0; u < nHidden; u++) {
    std::string s = "0 1 " + std::to_string(nCh * nState) + " " + std::to_string(nLabel) + "\n";
    s += w() + " 0 -2\n";
    for (int c = 1; c <= nCh; c++)
      for (int k = 0; k < nState; k++) s += w() + " " + std::to_string(nHidden + k) + " " + std::to_string(c) + "\n";
    for (int l = 0; l < nLabel; l++) s += w() + " " + std::to_string(l) + " -1\n";
    entries += 1 + nCh * nState + nLabel;
    units.push_back(s);
  }
  for (int u = 0; u < nState; u++) {
    std::string s = "0 1 " + std::to_string(nHidden) + " 0\n" + w() + " 0 -2\n";
    for (int k = 0; k < nHidden; k++) s += w() + " " + std::to_string(k) + " 0\n";
    entries += 1 + nHidden;
    units.push_back(s);
  }
  std::string s = "0 1 " + std::to_string(nState) + " 0\n" + w() + " 0 -2\n";
  for (int k = 0; k < nState; k++) s += w() + " " + std::to_string(nHidden + k) + " 0\n";
  entries += 1 + nState;
  units.push_back(s);
  std::string text = std::to_string(units.size()) + " " + std::to_string(entries) + "\n0\n0\n";
  for (const auto &u : units) text += u;
  text += "1\n" + std::to_string(units.size() - 1) + "\n";
  return text;
}

// Random trees in the real-valued format, the target at the root only.
std::string MakeGraphs(int nGraphs, int *totalNodes) {
  std::string text = "Dimension 8\nOutputs 1\n";
  char buf[64];
  *totalNodes = 0;
  srand48(2);
  for (int g = 0; g < nGraphs; g++) {
    int n = 10 + (int)(drand48() * 31);
    *totalNodes += n;
    // node i>0 hangs below a random earlier node that still has a free slot
    std::vector<std::vector<int>> kids(n);
    for (int i = 1; i < n; i++) {
      int p;
      do p = (int)(drand48() * i); while (kids[p].size() >= 3);
      kids[p].push_back(i);
    }
    text += "graph g" + std::to_string(g) + " (" + std::to_string(n) + ",3)\n";
    for (int i = 0; i < n; i++) {
      text += std::to_string(i);
      if (i == 0) {
        snprintf(buf, sizeof buf, " %.3f", drand48() - 0.5);
        text += buf;
      } else {
        text += " *";
      }
      for (int l = 0; l < 8; l++) {
        snprintf(buf, sizeof buf, " %.3f", drand48());
        text += buf;
      }
      for (int k = 0; k < 3; k++) text += k < (int)kids[i].size() ? " " + std::to_string(kids[i][k]) : std::string(" -");
      text += "\n";
    }
  }
  return text;
}

// The loader lists the unit types on standard output; keep them out of the report.
NETWORK *QuietLoadNet(const char *path) {
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  NETWORK *net = LoadNet(path);
  fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  return net;
}

// Counts the "Epoch" announcements written to the message stream.
int CountPasses(FILE *log) {
  rewind(log);
  int n = 0;
  char word[16];
  while (fscanf(log, "%15s", word) == 1)
    if (strcmp(word, "Epoch") == 0) n++;
  return n;
}

template <class F>
double MedianSeconds(int repeats, F f) {
  std::vector<double> t;
  for (int r = 0; r < repeats; r++) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int nGraphs = argc > 1 ? atoi(argv[1]) : 10000;
  int repeats = argc > 2 ? atoi(argv[2]) : 5;
  if (nGraphs < 1 || repeats < 1) {
    fprintf(stderr, "usage: %s [graphs] [repeats]\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/velkbench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  msg = fopen("/dev/null", "w");

  int totalNodes = 0;
  FILE *f = fopen("bench.net", "w");
  fputs(MakeNetwork().c_str(), f);
  fclose(f);
  f = fopen("bench.gph", "w");
  fputs(MakeGraphs(nGraphs, &totalNodes).c_str(), f);
  fclose(f);

  NETWORK *net = QuietLoadNet("bench.net");
  doag *graphs = LoadGraphs("bench.gph");
  if (net == nullptr || graphs == nullptr || !DOAGNetLink(graphs, net)) {
    fprintf(stderr, "set-up failed: %s %s\n", LoadNetError, _DOAG_ErrorMsg);
    return 1;
  }
  VELKSetup(net);
  double visits = (double)totalNodes * net->nParameters;
  printf("\ndata: %d graphs, %d nodes; network: %d units, %d weights; median of %d runs\n",
         nGraphs, totalNodes, net->nNeurons, net->nParameters, repeats);

  double tf = MedianSeconds(repeats, [&] {
    for (doag *g = graphs; g; g = g->next) RunForward(g);
  });
  printf("forward          : %8.3f s  %12.0f nodes/s  %14.0f weight-visits/s\n", tf, totalNodes / tf, visits / tf);
  double tb = MedianSeconds(repeats, [&] {
    for (doag *g = graphs; g; g = g->next) {
      RunForward(g);
      RunBackward(g);
    }
  });
  printf("forward+backward : %8.3f s  %12.0f nodes/s  %14.0f weight-visits/s\n", tb, totalNodes / tb, visits / tb);

#ifdef VELK_BENCH_TRAIN
  // Whole batch epochs: passes, gradient preparation, acceptance test, log line and step.
  const int epochs = 3;
  const int trainRepeats = repeats < 3 ? repeats : 3;
  const char *names[] = {"plain", "momentum", "rprop", "quickprop"};
  for (int rule = 0; rule < 4; rule++) {
    DOAGNetUnLink(graphs, net);
    DeleteNetwork(net);
    _VELK_Train_Method = rule;
    net = QuietLoadNet("bench.net");
    DOAGNetLink(graphs, net);
    int accepted = 0, passes = 0;
    double te = MedianSeconds(trainRepeats, [&] {
      // The loop announces every pass (epoch 0, accepted epochs and retries) on msg.
      FILE *log = tmpfile();
      msg = log;
      _TRAIN_EpochNo = 0;
      _TRAIN_LrnRate = 0.1f;
      _TRAIN_MaxEpochs = epochs;
      _TRAIN_MinCost = 0;
      _TRAIN_SaveRate = 1000000;
      BatchTrainLoop(net, graphs, nullptr);
      accepted = _TRAIN_EpochNo + 1;
      passes = CountPasses(log);
      fclose(log);
      msg = fopen("/dev/null", "w");
    });
    printf("batch training %-9s: %8.3f s, %2d passes (%d accepted epochs)  %6.3f passes/s\n",
           names[rule], te, passes, accepted, passes / te);
  }
#endif
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("peak resident memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  DOAGNetUnLink(graphs, net);
  DeleteNetwork(net);
  DeleteGraphs(graphs);
  if (system(("rm -rf " + std::string(dir)).c_str()) != 0) return 1;
  return 0;
}
