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

#include "bench_data.h"
#include "compute.h"
#include "doag.h"
#include "network.h"
#if __has_include("train.h")
#include "train.h"
#define VELK_BENCH_TRAIN 1
#endif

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

  NETWORK *net = LoadNet("bench.net");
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
    net = LoadNet("bench.net");
    DOAGNetLink(graphs, net);
    int accepted = 0, passes = 0;
    double te = MedianSeconds(trainRepeats, [&] {
      passes = BatchPasses(net, graphs, epochs);
      accepted = _TRAIN_EpochNo + 1;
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
