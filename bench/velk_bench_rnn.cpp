// Throughput of the exact engine on the recursive-network benchmark: 1,000 random trees of
// 10-30 nodes, 4 numeric label components, a target on the root, fan-out 4 (or 2), and the
// network of `VELKNetGen -one -inputs 4 -channels 4 -states 8 -outputs 1`. Reports forward-only
// nodes per second and, for each update rule and for online training, training epochs per
// second and nodes per second (forward, backward and step), start-up excluded.
//
//   velk_bench_rnn [--fanout k] [--graphs n] [--seed s] [--epochs e] [--repeats r]
//                  [--write file.gph] netfile
//
// The set comes from this program's own seeded generator; --write keeps a copy, so that other
// programs can be timed on the same graphs. Empty slots read an initial state of 0.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "compute.h"
#include "doag.h"
#include "network.h"
#include "train.h"

namespace {

struct Options {
  int fanout = 4, graphs = 1000, seed = 1, epochs = 30, repeats = 3;
  const char *write = nullptr, *net = nullptr;
};

// Random trees in the real-valued format: node i > 0 hangs in a free slot of a random
// earlier node; the root's target is a smooth function of the labels below it.
std::string MakeSet(const Options &o, long *totalNodes) {
  srand48(o.seed);
  std::string text = "Dimension 4\nOutputs 1\n";
  char buf[96];
  *totalNodes = 0;
  for (int g = 0; g < o.graphs; g++) {
    int n = 10 + (int)(drand48() * 21);
    *totalNodes += n;
    std::vector<std::vector<int>> kids(n, std::vector<int>(o.fanout, -1));
    std::vector<int> used(n, 0);
    for (int i = 1; i < n; i++) {
      int p;
      do p = (int)(drand48() * i); while (used[p] == o.fanout);
      int slot;
      do slot = (int)(drand48() * o.fanout); while (kids[p][slot] >= 0);
      kids[p][slot] = i;
      used[p]++;
    }
    std::vector<float> label((size_t)n * 4);
    double sum = 0;
    for (int i = 0; i < n * 4; i++) {
      label[i] = (float)(std::lround((drand48() * 2 - 1) * 1e4) / 1e4);
      if (i % 4 == 0) sum += label[i];
    }
    snprintf(buf, sizeof buf, "graph b%d (%d,%d)\n", g, n, o.fanout);
    text += buf;
    for (int i = 0; i < n; i++) {
      if (i == 0)
        snprintf(buf, sizeof buf, "0 %.6f", 0.5 + 0.4 * std::tanh(sum / std::sqrt((double)n)));
      else
        snprintf(buf, sizeof buf, "%d *", i);
      text += buf;
      for (int l = 0; l < 4; l++) {
        snprintf(buf, sizeof buf, " %.4f", label[i * 4 + l]);
        text += buf;
      }
      for (int k = 0; k < o.fanout; k++)
        text += kids[i][k] < 0 ? std::string(" -") : " " + std::to_string(kids[i][k]);
      text += "\n";
    }
  }
  return text;
}

// The network as loaded (the loader's type list kept out of the report), its initial
// state cleared.
NETWORK *LoadNetZeroState(const char *path) {
  NETWORK *net = LoadNet(path);
  if (net != nullptr)
    for (int u = 0; u < net->nNeurons; u++) net->x0[u] = 0;
  return net;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool ParseArgs(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto num = [&](int *v) {
      if (i + 1 >= argc) return false;
      *v = atoi(argv[++i]);
      return *v > 0;
    };
    bool ok = true;
    if (a == "--fanout") ok = num(&o->fanout);
    else if (a == "--graphs") ok = num(&o->graphs);
    else if (a == "--seed") ok = num(&o->seed);
    else if (a == "--epochs") ok = num(&o->epochs);
    else if (a == "--repeats") ok = num(&o->repeats);
    else if (a == "--write" && i + 1 < argc) o->write = argv[++i];
    else if (a[0] != '-' && o->net == nullptr) o->net = argv[i];
    else ok = false;
    if (!ok) return false;
  }
  return o->net != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    fprintf(stderr,
            "usage: %s [--fanout k] [--graphs n] [--seed s] [--epochs e] [--repeats r] "
            "[--write file.gph] netfile\n",
            argv[0]);
    return 2;
  }
  char netPath[4096];
  if (realpath(o.net, netPath) == nullptr) {
    fprintf(stderr, "cannot find %s\n", o.net);
    return 1;
  }
  long totalNodes = 0;
  std::string set = MakeSet(o, &totalNodes);
  if (o.write != nullptr) {
    FILE *f = fopen(o.write, "w");
    if (f == nullptr || fputs(set.c_str(), f) < 0 || fclose(f) != 0) {
      fprintf(stderr, "cannot write %s\n", o.write);
      return 1;
    }
  }
  char dir[] = "/tmp/velkbench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  FILE *f = fopen("bench.gph", "w");
  if (f == nullptr || fputs(set.c_str(), f) < 0 || fclose(f) != 0) return 1;
  msg = fopen("/dev/null", "w");

  NETWORK *net = LoadNetZeroState(netPath);
  doag *graphs = LoadGraphs("bench.gph");
  if (net == nullptr || graphs == nullptr || !DOAGNetLink(graphs, net)) {
    fprintf(stderr, "set-up failed: %s %s\n", LoadNetError, _DOAG_ErrorMsg);
    return 1;
  }
  printf("set: %d trees, %ld nodes, fan-out %d; network: %d units, %d weights; median of %d\n",
         o.graphs, totalNodes, o.fanout, net->nNeurons, net->nParameters, o.repeats);

  VELKSetup(net);
  std::vector<double> t;
  for (int r = 0; r < o.repeats; r++) {
    auto a = std::chrono::steady_clock::now();
    for (int e = 0; e < o.epochs; e++)
      for (doag *g = graphs; g != nullptr; g = g->next) RunForward(g);
    t.push_back(Seconds(a) / o.epochs);
  }
  printf("forward only         : %9.1f passes/s %10.0f nodes/s\n", 1 / Median(t),
         totalNodes / Median(t));

  const char *names[] = {"velk", "momentum", "rprop", "quickprop", "online"};
  for (int rule = 0; rule < 5; rule++) {
    DOAGNetUnLink(graphs, net);
    DeleteNetwork(net);
    _VELK_Train_Method = rule == 4 ? 0 : rule;
    net = LoadNetZeroState(netPath);
    DOAGNetLink(graphs, net);
    t.clear();
    int passes = 0;
    for (int r = 0; r < o.repeats; r++) {
      _TRAIN_EpochNo = 0;
      _TRAIN_LrnRate = rule == 4 ? 0.002f : 0.1f;
      _TRAIN_MaxEpochs = o.epochs;
      _TRAIN_MinCost = 0;
      _TRAIN_SaveRate = 1 << 30;
      auto a = std::chrono::steady_clock::now();
      if (rule == 4)
        OnlineTrainLoop(net, graphs, nullptr);
      else
        BatchTrainLoop(net, graphs, nullptr);
      double s = Seconds(a);
      passes = (int)_TRAIN_Passes;
      t.push_back(s / passes);
    }
    printf("training %-12s: %9.1f epochs/s %10.0f nodes/s  (%d passes)\n", names[rule],
           1 / Median(t), totalNodes / Median(t), passes);
  }
  DOAGNetUnLink(graphs, net);
  DeleteNetwork(net);
  DeleteGraphs(graphs);
  if (system(("rm -rf " + std::string(dir)).c_str()) != 0) return 1;
  return 0;
}
