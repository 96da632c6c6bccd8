// Throughput and memory of the fast engine ("-fast") on a graph file, for several thread
// counts: the time to load and link the set, the engine's build time and bytes per node,
// and nodes per second of the forward pass alone, of one batch pass (forward, backward,
// gradient) and of whole training epochs of the batch loop (pass, gradient preparation and
// step; rejected passes count as passes), each the median of several runs. Training runs
// ten times as many epochs as the passes, so that its final save weighs little; its files go
// to a temporary directory.
//
// --streamed measures instead what a "VELKTrain -fast" run holds and how long it takes to
// start: per thread count, in a process of its own, the set read into the engine's sink
// (the list hollow), linked, and the engine built; the seconds of the reading and of the
// build; the peak resident bytes per node over both (VmHWM of the process, less its VmRSS
// before the reading) and the resident bytes per node after the build and after the
// training epochs (VmRSS, less the same); beside them the seconds of one training epoch on
// that engine.
//
// --cache measures the start of a "VELKTrain -fast -cache" run: per thread count, in a
// process of its own, a first start that reads the text and writes the cache (its seconds),
// then r starts from the cache, each timed from the start to an engine ready to train: the
// graph file's hash, the cache read and checked, the linking and the engine made from the
// arrays (medians); beside them the seconds of one training epoch.
//
//   velk_bench_fast [--threads 1,2,4,8] [--epochs e] [--repeats r] [--portable]
//                   [--streamed | --cache] netfile graphfile
//
// The benchmark set comes from bench/velk_bench_rnn --write or from the yardsticks'
// make_synthetic.py; the network from VELKNetGen (see the README).
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "fast.h"
#include "fast_cache.h"
#include "network.h"
#include "train.h"

namespace {

struct Options {
  std::vector<int> threads{1};
  int epochs = 20, repeats = 5, chunkNodes = 0;
  bool portable = false, streamed = false, cached = false;
  const char *net = nullptr, *graphs = nullptr;
};

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident bytes of the process now.
double Resident() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return (double)resident * 4096.0;
}

// A figure of /proc/self/status in bytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
double StatusBytes(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kb = 0;
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, key, n) == 0 && line[n] == ':') kb = atof(line + n + 1);
  fclose(f);
  return kb * 1024.0;
}

bool ParseArgs(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--epochs" || a == "--repeats") && i + 1 < argc) {
      int v = atoi(argv[++i]);
      if (v <= 0) return false;
      (a == "--epochs" ? o->epochs : o->repeats) = v;
    } else if (a == "--threads" && i + 1 < argc) {
      o->threads.clear();
      for (char *s = argv[++i]; *s != '\0';) {
        char *end;
        long t = strtol(s, &end, 10);
        if (end == s || t < 1 || t > kFastMaxThreads) return false;
        o->threads.push_back((int)t);
        s = *end == ',' ? end + 1 : end;
      }
    } else if (a == "--chunk-nodes" && i + 1 < argc) {
      o->chunkNodes = atoi(argv[++i]);
      if (o->chunkNodes < 1) return false;
    } else if (a == "--portable") {
      o->portable = true;
    } else if (a == "--streamed") {
      o->streamed = true;
    } else if (a == "--cache") {
      o->cached = true;
    } else if (a[0] != '-' && o->net == nullptr) {
      o->net = argv[i];
    } else if (a[0] != '-' && o->graphs == nullptr) {
      o->graphs = argv[i];
    } else {
      return false;
    }
  }
  return o->graphs != nullptr && !o->threads.empty();
}

// Whole batch-training epochs on the engine: the passes they took and the seconds per pass.
double TrainPass(NETWORK *net, doag *graphs, FastEngine *engine, int epochs, const std::vector<float> &start) {
  std::copy(start.begin(), start.end(), net->parameter);
  SetFastEngines(engine, nullptr);
  _VELK_Train_Method = 0;
  _TRAIN_EpochNo = 0;
  _TRAIN_LrnRate = 0.1f;
  _TRAIN_MaxEpochs = epochs;
  _TRAIN_MinCost = 0;
  _TRAIN_SaveRate = 1 << 30;
  _TRAIN_LogTrain = 0;
  FILE *quiet = fopen("/dev/null", "w"), *was = msg;
  if (quiet == nullptr) return 0;
  msg = quiet;
  auto a = std::chrono::steady_clock::now();
  BatchTrainLoop(net, graphs, nullptr);
  double s = Seconds(a);
  const long passes = _TRAIN_Passes;
  fclose(quiet);
  msg = was;
  SetFastEngines(nullptr, nullptr);
  return passes > 0 ? s / passes : 0;
}

// One streamed start of a training run on `threads` threads, in this process (a child of
// its own, so that its peak is its own); prints one line. Returns the exit status.
int StreamedRun(NETWORK *net, const Options &o, int threads) {
  const double base = StatusBytes("VmRSS");
  auto a = std::chrono::steady_clock::now();
  FastGraphSink sink(net);
  doag *graphs = LoadGraphs(o.graphs, threads, &sink);
  const double loadSeconds = Seconds(a);
  const double sinkBytes = (double)sink.Bytes();
  const RootFindings roots = sink.Roots();
  FILE *null = fopen("/dev/null", "w");
  msg = null != nullptr ? null : stderr;  // the linking names the output type
  if (graphs == nullptr || !DOAGNetLink(graphs, net, &roots)) {
    fprintf(stderr, "cannot load or link %s: %s\n", o.graphs, _DOAG_ErrorMsg);
    return 1;
  }
  msg = stderr;
  a = std::chrono::steady_clock::now();
  FastEngine *engine = NewFastEngine(net, &sink, threads, o.portable);
  const double buildSeconds = Seconds(a);
  const double peak = StatusBytes("VmHWM") - base, steady = StatusBytes("VmRSS") - base;
  if (engine == nullptr) {
    fprintf(stderr, "the fast engine does not take this network or set\n");
    return 1;
  }
  const double nodes = (double)FastNodes(engine);
  VELKSetup(net);
  const std::vector<float> start(net->parameter, net->parameter + net->nParameters);
  std::vector<double> train;
  for (int r = 0; r < o.repeats; r++) train.push_back(TrainPass(net, graphs, engine, 10 * o.epochs, start));
  const double training = StatusBytes("VmRSS") - base;
  printf("threads %3d  read %.3f s + build %.3f s = %.3f s (epoch %.3f s)  sink %3.0f, peak %3.0f, "
         "after build %3.0f, training %3.0f bytes/node\n",
         threads, loadSeconds, buildSeconds, loadSeconds + buildSeconds, Median(train), sinkBytes / nodes,
         peak / nodes, steady / nodes, training / nodes);
  DeleteFastEngine(engine);
  DOAGNetUnLink(graphs, net);
  DeleteGraphs(graphs);
  if (null != nullptr) fclose(null);
  return 0;
}

// The starts of a run with "-cache" on `threads` threads, in this process (a child of its
// own); prints one line. Returns the exit status.
int CachedRun(NETWORK *net, const Options &o, int threads) {
  const char *cache = "set.cache";
  FILE *null = fopen("/dev/null", "w");
  msg = null != nullptr ? null : stderr;  // the linking names the output type
  // The first run: the hash, the text into the sink, the linking, the build, the cache.
  auto a = std::chrono::steady_clock::now();
  FileDigest digest;
  FastGraphSink sink(net);
  doag *graphs = DigestFile(o.graphs, threads, &digest) ? LoadGraphs(o.graphs, threads, &sink) : nullptr;
  const RootFindings roots = sink.Roots();
  if (graphs == nullptr || !DOAGNetLink(graphs, net, &roots)) {
    fprintf(stderr, "cannot load or link %s: %s\n", o.graphs, _DOAG_ErrorMsg);
    return 1;
  }
  const int children = sink.ChildrenInUse();
  FastEngine *engine = NewFastEngine(net, &sink, threads, o.portable);
  const double textStart = Seconds(a);
  a = std::chrono::steady_clock::now();
  if (engine == nullptr || !WriteTrainingCache(cache, digest, graphs, roots, children, engine)) {
    fprintf(stderr, "cannot build the engine or write the cache\n");
    return 1;
  }
  const double writing = Seconds(a);
  DeleteFastEngine(engine);
  DOAGNetUnLink(graphs, net);
  DeleteGraphs(graphs);
  // The starts from the cache.
  std::vector<double> hash, read, link, make, total;
  engine = nullptr;
  for (int r = 0; r < o.repeats; r++) {
    DeleteFastEngine(engine);
    if (r > 0) {
      DOAGNetUnLink(graphs, net);
      DeleteGraphs(graphs);
    }
    const auto start = std::chrono::steady_clock::now();
    a = start;
    FileDigest now;
    CachedTrainingSet c;
    if (!DigestFile(o.graphs, threads, &now)) return 1;
    hash.push_back(Seconds(a));
    a = std::chrono::steady_clock::now();
    if (ReadTrainingCache(cache, now, net, threads, &c) != CacheState::kRead) {
      fprintf(stderr, "the cache was not read back\n");
      return 1;
    }
    read.push_back(Seconds(a));
    a = std::chrono::steady_clock::now();
    graphs = c.graphs;
    c.graphs = nullptr;
    if (!DOAGNetLink(graphs, net, &c.roots)) return 1;
    link.push_back(Seconds(a));
    a = std::chrono::steady_clock::now();
    engine = NewFastEngine(net, c.set, threads, o.portable);
    ReleaseCachedTrainingSet(&c);
    if (engine == nullptr) return 1;
    make.push_back(Seconds(a));
    total.push_back(Seconds(start));
  }
  msg = stderr;
  VELKSetup(net);
  const std::vector<float> start(net->parameter, net->parameter + net->nParameters);
  std::vector<double> train;
  for (int r = 0; r < o.repeats; r++) train.push_back(TrainPass(net, graphs, engine, 10 * o.epochs, start));
  printf("threads %3d  text %.3f s, writing %.3f s | from the cache: hash %.4f + read %.4f + link %.4f + "
         "engine %.4f = %.4f s (epoch %.4f s: %.2f epochs)\n",
         threads, textStart, writing, Median(hash), Median(read), Median(link), Median(make), Median(total),
         Median(train), Median(total) / Median(train));
  DeleteFastEngine(engine);
  DOAGNetUnLink(graphs, net);
  DeleteGraphs(graphs);
  remove(cache);
  if (null != nullptr) fclose(null);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    fprintf(stderr,
            "usage: %s [--threads 1,2,4,8] [--epochs e] [--repeats r] [--portable] [--chunk-nodes n] [--streamed | --cache] "
            "netfile graphfile\n",
            argv[0]);
    return 2;
  }
  // The streamed and cached runs work in a directory of their own: the graph file by its
  // full name.
  std::string graphFile = o.graphs;
  if (char *full = realpath(o.graphs, nullptr)) {
    graphFile = full;
    free(full);
  }
  o.graphs = graphFile.c_str();
  msg = stderr;
  FILE *null = fopen("/dev/null", "w");
  FILE *out = stdout;
  stdout = null;  // the network loader lists the unit types
  NETWORK *net = LoadNet(o.net, stdout);
  stdout = out;
  if (net == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", o.net, LoadNetError);
    return 1;
  }
  if (o.streamed || o.cached) {
    char dir[] = "/tmp/velkbench.XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
    if (o.cached)
      printf("training starts from the cache, medians of %d\n", o.repeats);
    else
      printf("streamed training starts, median of %d for the epoch; bytes per node: the sink's, the "
             "peak over reading and build, resident after the build and in training\n", o.repeats);
    fflush(stdout);
    int status = 0;
    for (int threads : o.threads) {
      pid_t child = fork();
      if (child < 0) return 1;
      if (child == 0) {
        int rc = o.cached ? CachedRun(net, o, threads) : StreamedRun(net, o, threads);
        fflush(stdout);
        _exit(rc);
      }
      int ws = 0;
      if (waitpid(child, &ws, 0) != child || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
    }
    remove("TooEpochs.net");
    if (chdir("/") != 0 || rmdir(dir) != 0) status = 1;
    DeleteNetwork(net);
    return status;
  }
  const double before = Resident();
  auto a = std::chrono::steady_clock::now();
  doag *graphs = LoadGraphs(o.graphs);
  if (graphs == nullptr || !DOAGNetLink(graphs, net)) {
    fprintf(stderr, "cannot load or link %s: %s\n", o.graphs, _DOAG_ErrorMsg);
    return 1;
  }
  const double loadSeconds = Seconds(a), graphBytes = Resident() - before;
  GRAPHINFO info;
  GetGraphInfo(graphs, &info);
  long nodes = 0;
  for (doag *g = graphs; g != nullptr; g = g->next) nodes += g->nNodes;
  printf("set: %d graphs, %ld nodes, fan-out %d; network: %d units, %d weights; median of %d\n",
         info.nGraphs, nodes, info.FanOut, net->nNeurons, net->nParameters, o.repeats);
  printf("load and link: %.3f s; graph records: %.0f bytes/node resident\n", loadSeconds,
         graphBytes / (double)nodes);
  char dir[] = "/tmp/velkbench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  VELKSetup(net);
  const std::vector<float> start(net->parameter, net->parameter + net->nParameters);

  // Per thread count the two engines of the programs: VELKSim's, which keeps every output
  // and error for the copies into the graphs, and VELKTrain's, which keeps only what the
  // cost and the gradient need.
  for (int threads : o.threads) {
    a = std::chrono::steady_clock::now();
    FastEngine *full = NewFastEngine(net, graphs, threads, o.portable, o.chunkNodes);
    const double buildFull = Seconds(a);
    a = std::chrono::steady_clock::now();
    FastEngine *cost = NewFastEngine(net, graphs, threads, o.portable, o.chunkNodes, true);
    const double buildCost = Seconds(a);
    if (full == nullptr || cost == nullptr) {
      fprintf(stderr, "the fast engine does not take this network or set\n");
      return 1;
    }
    std::vector<double> fwd, batch, train;
    for (int r = 0; r < o.repeats; r++) {
      a = std::chrono::steady_clock::now();
      for (int k = 0; k < o.epochs; k++) FastForward(full);
      fwd.push_back(Seconds(a) / o.epochs);
      a = std::chrono::steady_clock::now();
      for (int k = 0; k < o.epochs; k++) FastBatch(cost);
      batch.push_back(Seconds(a) / o.epochs);
      train.push_back(TrainPass(net, graphs, cost, 10 * o.epochs, start));
    }
    printf("threads %3d, %s kernels\n", threads, FastKernelName(full));
    printf("  engine   simulator %.3f s %4.0f bytes/node, trainer %.3f s %4.0f bytes/node\n", buildFull,
           (double)FastBytes(full) / (double)nodes, buildCost, (double)FastBytes(cost) / (double)nodes);
    printf("  forward  %9.1f passes/s %11.0f nodes/s\n", 1 / Median(fwd), (double)nodes / Median(fwd));
    printf("  batch    %9.1f passes/s %11.0f nodes/s\n", 1 / Median(batch), (double)nodes / Median(batch));
    printf("  training %9.1f epochs/s %11.0f nodes/s  (one epoch %.3f s)\n", 1 / Median(train),
           (double)nodes / Median(train), Median(train));
    DeleteFastEngine(full);
    DeleteFastEngine(cost);
  }
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) printf("peak resident: %.1f MiB\n", (double)ru.ru_maxrss / 1024.0);
  DOAGNetUnLink(graphs, net);
  DeleteGraphs(graphs);
  DeleteNetwork(net);
  if (remove("TooEpochs.net") != 0 || chdir("/") != 0 || rmdir(dir) != 0) return 1;
  return 0;
}
