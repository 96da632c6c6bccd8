// Fuzzes the training set's cache as a run meets it: an input is a whole cache file, read
// by ReadTrainingCache for a fixed small network and graph file (fuzz_cache takes the
// reader past the header with other layouts). Each input is read twice: as it is, and with
// its stored hashes made to fit (the graph file's digest, the description's hash, every
// chunk's row hash), so that the mutations meet the checks behind the hashes. A cache that
// is accepted must have root counts within its graphs, link to the network, and its
// engine must give the same cost and gradient, to the bit, on one thread and on two.
//
// Build (clang only): as for the other harnesses (tests/fuzz/fuzz_engine.cpp), target
// fuzz_cacherun. The seeds are caches of a few small sets; to write them anew:
//   VELK_FUZZ_CACHE_SEEDS=tests/fuzz/corpus/cacherun build-fuzz/fuzz_cacherun -runs=0
// Run from the checkout:
//   mkdir -p corpus-cacherun && build-fuzz/fuzz_cacherun corpus-cacherun tests/fuzz/corpus/cacherun \
//       -max_len=32768 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_total_time=600
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "fast_cache.h"
#include "fuzz_util.h"
#include "network.h"

namespace {

// Unit 0 (tanh) reads children 1 and 2 and both label components; unit 1, the output
// (logistic), reads unit 0 of its own node and a label component.
const char kNet[] =
    "2 8\n1\n0.1\n0\n"
    "0 1 2 2\n0.2 0 -2\n0.5 0 1\n-0.3 0 2\n0.7 0 -1\n-0.4 1 -1\n"
    "6 1 1 1\n0.1 0 -2\n0.9 0 0\n0.3 0 -1\n"
    "1\n1\n";

// Graphs of 1 to 9 nodes with numbers for labels and targets: with many, several chunks.
std::string NumericSet(int graphs) {
  std::string s = "Dimension 2\nOutputs 1\n";
  char line[128];
  for (int g = 0; g < graphs; g++) {
    const int n = 1 + g % 9;
    snprintf(line, sizeof line, "graph n%d (%d,2)\n", g, n);
    s += line;
    for (int k = 0; k < n; k++) {
      const int c1 = 2 * k + 1, c2 = 2 * k + 2;
      std::string t = k == 0 || (g + k) % 3 == 0 ? std::to_string(0.1 * (k % 7)) : "*";
      snprintf(line, sizeof line, "%d %s %g %g %s %s\n", k, t.c_str(), 0.25 * k, -0.5 + 0.1 * (g % 10),
               c1 < n ? std::to_string(c1).c_str() : "-", c2 < n ? std::to_string(c2).c_str() : "-");
      s += line;
    }
  }
  return s;
}

// Symbols for labels and targets: the cache keeps their tables.
const char kSymbolicSet[] =
    "Symbols 2\nCoding 2\na = [1,0]\nb = [0,1]\nTargets 2\nOutputs 1\np = [1]\nn = [0]\n"
    "graph s0 (3,2)\na p 1 2\nb * - -\na n - -\n"
    "graph s1 (2,2)\nb n 1 -\na * - -\n"
    "graph s2 (1,2)\na p - -\n";

velkfuzz::ScratchFile *netFile, *graphFile, *cacheFile;
FileDigest digest;  // of the graph file the inputs are read for
FastLayout layout;

// Standard error closed around calls that warn there (the linking): each input would
// print the same lines again.
struct QuietStderr {
  int saved;
  QuietStderr() {
    fflush(stderr);
    saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (saved < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0) abort();
    close(null);
  }
  ~QuietStderr() {
    fflush(stderr);
    if (dup2(saved, STDERR_FILENO) < 0) abort();
    close(saved);
  }
};

// The cache the program writes for a graph file (read through the sink, linked, the engine
// built), and the file's digest.
std::string CacheOf(const std::string &graphs, FileDigest *of) {
  NETWORK *net = LoadNet(netFile->Write(kNet), stdout);
  const char *path = graphFile->Write(graphs);
  FastGraphSink sink(net);
  doag *hollow = LoadGraphs(path, 1, &sink);
  RootFindings roots = sink.Roots();
  std::string bytes;
  if (net == nullptr || hollow == nullptr || DOAGNetLink(hollow, net, &roots) != 1) abort();
  FastEngine *e = NewFastEngine(net, &sink, 1);
  if (e == nullptr || !DigestFile(path, 1, of) ||
      !WriteTrainingCache(cacheFile->Path(), *of, hollow, roots, sink.ChildrenInUse(), e))
    abort();
  bytes = velkfuzz::ReadAll(cacheFile->Path());
  DeleteFastEngine(e);
  DOAGNetUnLink(hollow, net);
  DeleteGraphs(hollow);
  DeleteNetwork(net);
  return bytes;
}

// The hashes of a cache made to fit its bytes, as far as its structure can be followed.
constexpr size_t kHeader = 72, kGraphAt = 40, kDescribedAt = 56;

void FitHashes(std::string *cache) {
  std::string &s = *cache;
  if (s.size() < kHeader) return;
  memcpy(&s[kGraphAt], &digest.size, 8);
  memcpy(&s[kGraphAt + 8], &digest.hash, 8);
  uint64_t described;
  memcpy(&described, &s[kDescribedAt], 8);
  if (described > s.size() - kHeader) return;
  // The description starts with the place of the engine's part in it: the node and chunk
  // counts, the bytes of a child number, and per chunk its rows, levels, targets and hash.
  char *d = &s[kHeader];
  uint64_t engine = 0;
  if (described >= 8) memcpy(&engine, d, 8);
  if (engine >= 8 && engine <= described) {
    CacheReader r(d + engine, (size_t)(described - engine));
    int64_t nodes;
    uint64_t chunks;
    int32_t width;
    bool ok = r.Get(&nodes) && r.Get(&chunks) && r.Get(&width) && (width == 2 || width == 4);
    const size_t LD = (size_t)layout.labelWidth, C = (size_t)layout.slots;
    uint64_t at = kHeader + described;  // where the rows start
    for (uint64_t k = 0; ok && k < chunks; k++) {
      int32_t rows;
      ok = r.Get(&rows) && r.Take(8) != nullptr;
      char *hash = (char *)r.Take(8);
      if (!ok || hash == nullptr || rows < 1) break;
      const uint64_t n = (uint64_t)rows - 1, lab = n * LD * sizeof(float), child = n * C * (uint64_t)width;
      if (at > s.size() || lab + child > s.size() - at) break;
      uint64_t h = CacheHash(&s[(size_t)at], (size_t)lab, 0);
      h = CacheHash(&s[(size_t)(at + lab)], (size_t)child, h);
      memcpy(hash, &h, 8);
      at += lab + child;
    }
  }
  const uint64_t h = CacheHash(d, (size_t)described, 0);
  memcpy(&s[kDescribedAt + 8], &h, 8);
}

struct Pass {
  bool made = false;
  float cost = 0;
  std::vector<float> G;
};

Pass BatchOf(NETWORK *net, CachedTrainingSet *c, int threads) {
  Pass p;
  FastEngine *e = NewFastEngine(net, c->set, threads);
  if (e == nullptr) return p;  // out of memory
  memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
  p.made = true;
  p.cost = FastBatch(e);
  p.G.assign(net->G, net->G + net->nParameters);
  DeleteFastEngine(e);
  return p;
}

// Reads the cache; when accepted, links its set as the run does and runs its engine.
void ReadAndRun(const std::string &cache) {
  cacheFile->Write(cache);
  NETWORK *net = LoadNet(netFile->Write(kNet), stdout);
  if (net == nullptr) abort();
  CachedTrainingSet c;
  if (ReadTrainingCache(cacheFile->Path(), digest, net, 1, &c) == CacheState::kRead) {
    PrintGraphInfo(msg, c.graphs);
    WarnUnreadGraphData(msg, net, c.graphs, c.childrenInUse);
    // The linking adds the root counts to totals kept for the life of the process (a run
    // links once): each count must be within the graphs (the extra unlabelled roots within
    // their nodes), and the linking here adds none.
    long graphs = 0, nodes = 0;
    for (const doag *g = c.graphs; g != nullptr; g = g->next, graphs++) nodes += g->nNodes;
    const RootFindings &f = c.roots;
    if (f.misplaced > graphs || f.defaulted > graphs || f.extraUnlabeled > nodes - graphs || f.extraLabeled != 0) {
      fprintf(stderr, "an accepted cache has root counts beyond its graphs\n");
      abort();
    }
    const RootFindings none;
    int linked;
    {
      QuietStderr quiet;
      linked = DOAGNetLink(c.graphs, net, &none);
    }
    if (linked != 1) {
      fprintf(stderr, "an accepted cache does not link to its network\n");
      abort();
    }
    const Pass one = BatchOf(net, &c, 1);
    CachedTrainingSet again;
    if (ReadTrainingCache(cacheFile->Path(), digest, net, 3, &again) != CacheState::kRead) {
      fprintf(stderr, "a cache accepted on one thread is refused on three\n");
      abort();
    }
    const Pass two = BatchOf(net, &again, 2);
    if (one.made && two.made &&
        (memcmp(&one.cost, &two.cost, sizeof one.cost) != 0 ||
         memcmp(one.G.data(), two.G.data(), one.G.size() * sizeof(float)) != 0)) {
      fprintf(stderr, "the engine of an accepted cache depends on the thread count\n");
      abort();
    }
    ReleaseCachedTrainingSet(&again);
    DOAGNetUnLink(c.graphs, net);
  }
  ReleaseCachedTrainingSet(&c);
  DeleteNetwork(net);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  velkfuzz::SilenceStdout();
  msg = velkfuzz::NullStream();
  netFile = new velkfuzz::ScratchFile(".net");
  graphFile = new velkfuzz::ScratchFile(".gph");
  cacheFile = new velkfuzz::ScratchFile(".cache");
  NETWORK *net = LoadNet(netFile->Write(kNet), stdout);
  if (net == nullptr) abort();
  layout = FastCostLayout(net);
  DeleteNetwork(net);
  FileDigest other;
  const std::string seeds[] = {CacheOf(NumericSet(3), &other), CacheOf(kSymbolicSet, &other),
                               CacheOf(NumericSet(220), &digest)};  // the last is the graph file
  // Every cache the program writes is read back (the checks refuse no valid cache).
  net = LoadNet(netFile->Write(kNet), stdout);
  for (std::string seed : seeds) {
    FitHashes(&seed);
    CachedTrainingSet c;
    if (net == nullptr || ReadTrainingCache(cacheFile->Write(seed), digest, net, 1, &c) != CacheState::kRead) abort();
    ReleaseCachedTrainingSet(&c);
  }
  DeleteNetwork(net);
  if (const char *dir = getenv("VELK_FUZZ_CACHE_SEEDS")) {
    const char *names[] = {"small", "symbolic", "chunks"};
    for (int k = 0; k < 3; k++) {
      std::string path = std::string(dir) + "/" + names[k] + ".cache";
      FILE *f = fopen(path.c_str(), "wb");
      if (f == nullptr || fwrite(seeds[k].data(), 1, seeds[k].size(), f) != seeds[k].size() || fclose(f) != 0)
        abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string cache(reinterpret_cast<const char *>(data), size);
  ReadAndRun(cache);
  FitHashes(&cache);
  ReadAndRun(cache);
  return 0;
}
