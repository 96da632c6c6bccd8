// The training set's cache of "-cache": the engine made from a cache is the engine built
// from the text, to the bit; damaged, truncated and foreign caches are refused without a
// crash (the suite runs these under the sanitizers); VELKTrain reads a current cache, and
// writes a missing, stale or damaged one anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "fast_pass.h"
#include "fast_cache.h"
#include "network.h"
#include "testutil.h"

using namespace velktest;

namespace {

std::string Golden(const std::string &name) { return std::string(VELK_GOLDEN_DIR) + "/" + name; }

// A golden set with its graphs four times over: several chunks of the engine.
std::string FourTimes(const std::string &name) {
  std::string data = ReadFile(Golden(name + ".gph"));
  size_t body = data.find("\ngraph ") + 1;
  return data.substr(0, body) + data.substr(body) + data.substr(body) + data.substr(body) + data.substr(body);
}

// A set read through the sink and linked, its engine built, and its cache written.
struct Built {
  TempDir dir;
  std::string graphs, cache;
  NETWORK *net = nullptr;
  doag *hollow = nullptr;
  RootFindings roots;
  int children = 0;
  FileDigest digest;
  Pass pass;

  // The golden set's graphs four times over, or the given text, with the golden network.
  Built(const std::string &name, int threads, const std::string &text = "")
      : graphs(dir / "set.gph"), cache(dir / "set.cache") {
    WriteFile(graphs, text.empty() ? FourTimes(name) : text);
    net = LoadNet(Golden(name + ".net").c_str());
    FastGraphSink sink(net);
    hollow = LoadGraphs(graphs.c_str(), threads, &sink);
    roots = sink.Roots();
    children = sink.ChildrenInUse();
    if (net == nullptr || hollow == nullptr || DOAGNetLink(hollow, net, &roots) != 1) return;
    FastEngine *e = NewFastEngine(net, &sink, threads);
    if (e == nullptr || !DigestFile(graphs.c_str(), threads, &digest) ||
        !WriteTrainingCache(cache.c_str(), digest, hollow, roots, children, e))
      return;
    pass = BatchOf(net, e);
  }
  ~Built() {
    if (hollow != nullptr && net != nullptr) DOAGNetUnLink(hollow, net);
    DeleteGraphs(hollow);
    DeleteNetwork(net);
  }
  bool Ok() const { return !pass.G.empty(); }
  CacheState Read(int threads, CachedTrainingSet *out) {
    return ReadTrainingCache(cache.c_str(), digest, net, threads, out);
  }
};

// Every field of the hollow records and the shared tables.
std::string Describe(const doag *list) {
  std::ostringstream o;
  auto table = [&](int n, const unsigned char *sym, float *const *code, int dim) {
    o << (sym != nullptr) << " " << n;
    for (int k = 0; sym != nullptr && k < n; k++) {
      o << " " << (int)sym[k];
      for (int d = 0; d < dim; d++) o << " " << code[k][d];
    }
    o << "\n";
  };
  table(list->nLSymbols, list->LSymbols, list->LCode, list->LDim);
  table(list->nTSymbols, list->TSymbols, list->TCode, list->TDim);
  for (const doag *g = list; g != nullptr; g = g->next) {
    EXPECT_TRUE(IsHollow(g));
    EXPECT_EQ(g->LSymbols, list->LSymbols);
    EXPECT_EQ(g->TCode, list->TCode);
    o << g->name << " " << g->nNodes << " " << g->MaxLevel << " " << g->FanOut << " " << g->LDim << " " << g->TDim
      << " " << g->nSupervised << "\n";
  }
  return o.str();
}

// Written and read back, on several threads or one: the same hollow records, tables, root
// findings and children in use, and an engine whose cost and gradient are those of the
// engine built from the text, bit for bit.
TEST(FastCache, TheEngineFromTheCacheIsTheBuiltEngineToTheBit) {
  QuietMsg quiet;
  for (const char *name : {"symbolic", "mixed", "regress"})
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
      Built b(name, threads);
      ASSERT_TRUE(b.Ok());
      for (int readers : {1, 2, 8}) {
        CachedTrainingSet c;
        ASSERT_EQ(b.Read(readers, &c), CacheState::kRead);
        EXPECT_EQ(Describe(c.graphs), Describe(b.hollow));
        EXPECT_EQ(c.childrenInUse, b.children);
        EXPECT_EQ(c.roots.misplaced, b.roots.misplaced);
        EXPECT_EQ(c.roots.defaulted, b.roots.defaulted);
        EXPECT_EQ(c.roots.extraUnlabeled, b.roots.extraUnlabeled);
        EXPECT_EQ(c.roots.firstMisplaced, b.roots.firstMisplaced);
        ExpectSameBits(BatchOf(b.net, NewFastEngine(b.net, c.set, threads)), b.pass);
        ReleaseCachedTrainingSet(&c);
      }
    }
}

// The file's digest: its size and a hash of every byte, whatever the thread count.
TEST(FastCache, TheDigestOfAFileDependsOnItsBytesAloneNotOnTheThreads) {
  TempDir dir;
  std::string text(3u << 20 | 12345, 'x');  // several blocks and a partial one
  for (size_t i = 0; i < text.size(); i += 997) text[i] = (char)('a' + i % 26);
  WriteFile(dir / "f", text);
  FileDigest one, many;
  ASSERT_TRUE(DigestFile((dir / "f").c_str(), 1, &one));
  ASSERT_TRUE(DigestFile((dir / "f").c_str(), 7, &many));
  EXPECT_EQ(one, many);
  EXPECT_EQ(one.size, text.size());
  text[2u << 20] ^= 1;
  WriteFile(dir / "f", text);
  ASSERT_TRUE(DigestFile((dir / "f").c_str(), 3, &many));
  EXPECT_FALSE(one == many);
  EXPECT_FALSE(DigestFile((dir / "missing").c_str(), 1, &many));
  EXPECT_FALSE(DigestFile(dir.path.c_str(), 1, &many));  // not a regular file
}

// Bytes of a cache's header; its description follows.
const size_t header = 72;

// The hollow records of a cache, made on several threads (each a run of records from
// chunks of its own): the list one thread makes, record for record and field for field,
// for a single record, fewer records than threads, and runs of uneven length.
TEST(FastCache, HollowRecordsMadeOnSeveralThreadsAreTheRecordsOfOne) {
  auto fill = [](size_t i, doag *g, void *) {
    const int k = (int)i;
    g->nNodes = k + 1;
    g->MaxLevel = k % 7;
    g->FanOut = k % 5;
    g->nSupervised = k % 3;
    g->LDim = k % 11;
    g->TDim = k % 13;
    g->nLSymbols = k % 17;
    g->nTSymbols = k % 19;
  };
  auto describe = [](const doag *g) {
    char fields[160];
    snprintf(fields, sizeof fields, " %d %d %d %d %d %d %d %d %d %d%d%d%d%d%d%d%d", g->nNodes, g->MaxLevel, g->FanOut,
             g->nSupervised, g->LDim, g->TDim, g->nLSymbols, g->nTSymbols, g->XDim, g->node == nullptr,
             g->order == nullptr, g->root == nullptr, g->gG == nullptr, g->LSymbols == nullptr, g->LCode == nullptr,
             g->TSymbols == nullptr, g->TCode == nullptr);
    return g->name + std::string(fields);
  };
  for (size_t n : {1, 5, 9000, 33001}) {
    std::vector<std::string> names(n), want(n);
    std::vector<const char *> at(n);
    for (size_t i = 0; i < n; i++) {
      names[i] = "g" + std::to_string(i) + std::string(i % 40, 'x');  // names of several lengths
      at[i] = names[i].c_str();
      doag g{};
      g.name = (char *)at[i];
      fill(i, &g, nullptr);
      want[i] = describe(&g);
    }
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << n << " records, " << threads << " threads");
      doag *list = NewHollowDOAGs(n, at.data(), fill, nullptr, threads);
      ASSERT_NE(list, nullptr);
      size_t i = 0;
      for (const doag *g = list; g != nullptr && i < n; g = g->next, i++) {
        EXPECT_NE(g->name, at[i]);  // a copy of its own
        if (describe(g) != want[i]) {
          EXPECT_EQ(describe(g), want[i]) << "record " << i;
          break;
        }
      }
      EXPECT_EQ(i, n);
      EXPECT_EQ(CountGraphs(list), (int)n);
      DeleteGraphs(list);
    }
  }
}

// Whatever is wrong with a cache, it does not match (a file that is no cache at all is
// foreign), and nothing is left allocated.
TEST(FastCache, DamagedTruncatedAndForeignCachesAreRefused) {
  QuietMsg quiet;
  Built b("symbolic", 2);
  ASSERT_TRUE(b.Ok());
  const std::string good = ReadFile(b.cache);
  struct Case {
    const char *what;
    std::function<void(std::string &)> change;
    CacheState state;
  };
  auto flip = [](size_t at) { return [at](std::string &s) { s[at] ^= 0x40; }; };
  auto cut = [](size_t n) { return [n](std::string &s) { s.resize(n); }; };
  const Case cases[] = {
      {"empty", cut(0), CacheState::kMismatch},
      {"half the mark", cut(4), CacheState::kMismatch},
      {"inside the header", cut(40), CacheState::kMismatch},
      {"after the header", cut(header), CacheState::kMismatch},
      {"inside the description", cut(header + 1000), CacheState::kMismatch},
      {"inside the rows", cut(good.size() - 1000), CacheState::kMismatch},
      {"one byte short", cut(good.size() - 1), CacheState::kMismatch},
      {"one byte more", [](std::string &s) { s += '\0'; }, CacheState::kMismatch},
      {"another mark", flip(0), CacheState::kForeign},
      {"a text file", [](std::string &s) { s = "graph g (1,1)\n"; }, CacheState::kForeign},
      {"a newer version", flip(8), CacheState::kMismatch},
      {"another byte order", flip(12), CacheState::kMismatch},
      {"another value size", flip(16), CacheState::kMismatch},
      {"another label width", flip(24), CacheState::kMismatch},
      {"another chunk size", flip(36), CacheState::kMismatch},
      {"another graph file size", flip(40), CacheState::kMismatch},
      {"another graph file hash", flip(48), CacheState::kMismatch},
      {"a description beyond the file", flip(63), CacheState::kMismatch},
      {"a flipped count", flip(header + 8), CacheState::kMismatch},
      {"a flipped name", flip(header + 200), CacheState::kMismatch},
      {"a flipped label row", flip(good.size() - 4000), CacheState::kMismatch},
      {"a flipped child row", flip(good.size() - 3), CacheState::kMismatch},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.change(bytes);
    WriteFile(b.cache, bytes);
    CachedTrainingSet got;
    EXPECT_EQ(b.Read(2, &got), c.state);
    EXPECT_EQ(got.graphs, nullptr);
    EXPECT_EQ(got.set, nullptr);
  }
  WriteFile(b.cache, good);
  CachedTrainingSet got;
  FileDigest other = b.digest;
  other.hash ^= 1;
  EXPECT_EQ(ReadTrainingCache(b.cache.c_str(), other, b.net, 1, &got), CacheState::kMismatch);
  EXPECT_EQ(ReadTrainingCache((b.dir / "none").c_str(), b.digest, b.net, 1, &got), CacheState::kMissing);
  EXPECT_EQ(b.Read(1, &got), CacheState::kRead);
  ReleaseCachedTrainingSet(&got);
}

// The rows of a cache are read into the engine's own memory: writing over the file,
// cutting it, opening it with O_TRUNC or removing it while an engine made from it trains
// changes nothing in the engine's cost and gradient.
TEST(FastCache, ACacheWrittenOverOrCutWhileInUseChangesNothingInTheRun) {
  QuietMsg quiet;
  Built b("mixed", 2);
  ASSERT_TRUE(b.Ok());
  const std::string good = ReadFile(b.cache);
  std::string inverted = good;
  for (size_t i = header; i < inverted.size(); i++) inverted[i] = (char)~inverted[i];
  const char *path = b.cache.c_str();
  struct Case {
    const char *what;
    std::function<bool()> change;
  };
  const Case cases[] = {
      {"opened to write and cut", [&] {
         int fd = open(path, O_WRONLY | O_TRUNC);
         return fd >= 0 && write(fd, "junk", 4) == 4 && close(fd) == 0;
       }},
      {"cut by name", [&] { return truncate(path, 100) == 0; }},
      {"written over in place", [&] {
         int fd = open(path, O_RDWR);
         return fd >= 0 && pwrite(fd, inverted.data(), inverted.size(), 0) == (ssize_t)inverted.size() &&
                close(fd) == 0;
       }},
      {"removed", [&] { return unlink(path) == 0; }},
  };
  for (const Case &c : cases)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
      WriteFile(b.cache, good);
      CachedTrainingSet got;
      ASSERT_EQ(b.Read(threads, &got), CacheState::kRead);
      FastEngine *e = NewFastEngine(b.net, got.set, threads);
      ReleaseCachedTrainingSet(&got);
      ASSERT_NE(e, nullptr);
      FastBatch(e);  // training, before and after the change
      ASSERT_TRUE(c.change());
      ExpectSameBits(BatchOf(b.net, e), b.pass);
    }
}

// The engine's part of the description, checked value by value even where its hashes hold
// (the description and rows written here by hand, their hashes made to fit): counts,
// level bounds, target rows and child rows out of their bounds are refused.
TEST(FastCache, ArraysOutOfTheirBoundsAreRefusedEvenWithFittingHashes) {
  QuietMsg quiet;
  TempDir dir;
  NETWORK *net = LoadNet(Golden("regress.net").c_str());
  ASSERT_NE(net, nullptr);
  const FastLayout l = FastCostLayout(net);
  ASSERT_GT(l.slots, 0);
  // One chunk of 3 node rows: heights 0, 0, 1; node 3 has children 1 and 2; a target at 3.
  struct Arrays {
    int32_t rows = 4, nLevels = 2, nSup = 1;
    std::vector<int32_t> levels = {1, 3, 4}, sup = {3};
    std::vector<float> target, lab;
    std::vector<int32_t> child;
    int64_t nodes = 3;
    uint64_t chunks = 1;
    int32_t width = 4;  // bytes of a stored child number
    explicit Arrays(const FastLayout &l)
        : target((size_t)l.targetWidth, 0.5f), lab((size_t)3 * (size_t)l.labelWidth, 0.25f),
          child((size_t)3 * (size_t)l.slots, 0) {
      child[(size_t)2 * (size_t)l.slots] = 1;
      child[(size_t)2 * (size_t)l.slots + 1] = 2;
    }
  };
  struct Case {
    const char *what;
    std::function<void(Arrays &)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as written", [](Arrays &) {}, true},
      {"no rows", [](Arrays &a) { a.rows = 0; }, false},
      {"another node count", [](Arrays &a) { a.nodes = 4; }, false},
      {"no levels", [](Arrays &a) { a.nLevels = 0; }, false},
      {"more targets than nodes", [](Arrays &a) { a.nSup = 4; }, false},
      {"a negative target count", [](Arrays &a) { a.nSup = -1; }, false},
      {"levels from row 0", [](Arrays &a) { a.levels[0] = 0; }, false},
      {"levels going down", [](Arrays &a) { a.levels[1] = 0; }, false},
      {"levels beyond the chunk", [](Arrays &a) { a.levels[2] = 5; }, false},
      {"a target at the initial state", [](Arrays &a) { a.sup[0] = 0; }, false},
      {"a target beyond the chunk", [](Arrays &a) { a.sup[0] = 4; }, false},
      {"a child beyond the chunk", [&](Arrays &a) { a.child[(size_t)2 * (size_t)l.slots] = 4; }, false},
      {"a negative child", [](Arrays &a) { a.child.back() = -1; }, false},
      {"a child in the level above", [](Arrays &a) { a.child[0] = 3; }, false},
      {"a child in its own level", [](Arrays &a) { a.child[1] = 2; }, false},
      {"a child of itself", [&](Arrays &a) { a.child[(size_t)2 * (size_t)l.slots] = 3; }, false},
      {"no chunks", [](Arrays &a) { a.nodes = 0; a.chunks = 0; }, false},
      {"child numbers of 3 bytes", [](Arrays &a) { a.width = 3; }, false},
  };
  for (int32_t width : {4, 2})
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", child numbers of " << width << " bytes");
    Arrays a(l);
    a.width = width;
    c.change(a);
    std::string children;
    for (int32_t ch : a.child) children.append((const char *)&ch, a.width == 2 ? 2 : 4);  // little-endian
    const size_t labBytes = a.lab.size() * sizeof(float);
    uint64_t hash = CacheHash(a.lab.data(), labBytes, 0);
    hash = CacheHash(children.data(), children.size(), hash);
    CacheWriter w;
    w.Put(a.nodes);
    w.Put(a.chunks);
    w.Put(a.width);
    w.Put(a.rows);
    w.Put(a.nLevels);
    w.Put(a.nSup);
    w.Put(hash);
    w.Bytes(a.levels.data(), a.levels.size() * sizeof(int32_t));
    w.Bytes(a.sup.data(), a.sup.size() * sizeof(int32_t));
    w.Bytes(a.target.data(), a.target.size() * sizeof(float));
    std::string rows((const char *)a.lab.data(), labBytes);
    rows += children;
    // Rows after a head of their own, in place of the header and description.
    const std::string head(1024, 'h');
    WriteFile(dir / "rows", head + rows);
    int fd = open((dir / "rows").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    CacheReader r(w.Data().data(), w.Data().size());
    FastCachedSet *set = FastCacheReadSet(&r, l, fd, head.size(), head.size() + rows.size(), 2);
    close(fd);
    EXPECT_EQ(set != nullptr, c.ok);
    if (set != nullptr) {
      EXPECT_EQ(FastCachedNodes(set), 3);
    }
    DeleteFastCachedSet(set);
  }
  DeleteNetwork(net);
}

// A cache is written once its set linked: records that could not link to the network (labels,
// targets or child slots narrower than it reads, a graph with two labelled roots, which
// ends the linking, root counts beyond the graphs, which would carry the linking's sums
// past an int, more children in use than the graphs have slots) are refused even with
// fitting hashes; short records are read.
TEST(FastCache, RecordsThatCouldNotLinkAreRefusedEvenWithFittingHashes) {
  QuietMsg quiet;
  Built b("regress", 1);
  ASSERT_TRUE(b.Ok());
  const std::string good = ReadFile(b.cache);
  // The description: the engine part's place, the label and target widths, the graph
  // count, the records (four fields, a name's length and the name with its NUL), the
  // symbol tables (absent in this set: a byte each), then the root counts.
  const size_t records = header + 24;
  size_t roots = records;
  uint64_t graphs;
  memcpy(&graphs, &good[header + 16], sizeof graphs);
  for (uint64_t k = 0; k < graphs; k++) {
    uint32_t name;
    memcpy(&name, &good[roots + 16], sizeof name);
    roots += 21 + name;
  }
  roots += 2;
  uint32_t warning;  // the first misplaced root's warning, then the children in use
  memcpy(&warning, &good[roots + 16], sizeof warning);
  const size_t children = roots + 20 + warning;
  auto set = [](size_t at, int32_t v) { return [at, v](std::string &s) { memcpy(&s[at], &v, sizeof v); }; };
  struct Case {
    const char *what;
    std::function<void(std::string &)> change;
    CacheState state;
  };
  const Case cases[] = {
      {"as written", [](std::string &) {}, CacheState::kRead},
      {"narrower labels", set(header + 8, 3), CacheState::kMismatch},
      {"narrower targets", set(header + 12, 1), CacheState::kMismatch},
      {"fewer child slots", set(records + 8, 1), CacheState::kMismatch},
      {"two labelled roots", set(roots + 12, 1), CacheState::kMismatch},
      {"more misplaced roots than graphs", set(roots, (int32_t)graphs + 1), CacheState::kMismatch},
      {"more defaulted roots than graphs", set(roots + 4, INT32_MAX), CacheState::kMismatch},
      {"a misplaced root in every graph", set(roots, (int32_t)graphs), CacheState::kRead},
      {"more children in use than slots", set(children, 3), CacheState::kMismatch},
      {"no children in use", set(children, 0), CacheState::kRead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.change(bytes);
    uint64_t described;
    memcpy(&described, &bytes[56], sizeof described);
    const uint64_t hash = CacheHash(&bytes[header], (size_t)described, 0);
    memcpy(&bytes[64], &hash, sizeof hash);
    WriteFile(b.cache, bytes);
    CachedTrainingSet got;
    EXPECT_EQ(b.Read(1, &got), c.state);
    ReleaseCachedTrainingSet(&got);
  }

  std::string text = "Dimension 4\nOutputs 2\n";
  for (int k = 0; k < 100; k++) text += "graph a (1,2)\n0 * 0.1 0.2 0.3 0.4 - -\n";
  // Root counts go graph by graph, except the extra unlabelled roots: node by node, so a
  // graph may have more than one.
  const std::string extraRoots =
      "Dimension 4\nOutputs 2\ngraph a (4,2)\n0 0.5 0.5 0.1 0.2 0.3 0.4 1 -\n1 * 0.1 0.2 0.3 0.4 - -\n"
      "2 * 0.1 0.2 0.3 0.4 - -\n3 * 0.1 0.2 0.3 0.4 - -\n";
  for (const std::string &set : {text, extraRoots}) {
    Built small("regress", 1, set);
    ASSERT_TRUE(small.Ok());
    CachedTrainingSet got;
    EXPECT_EQ(small.Read(1, &got), CacheState::kRead);
    ReleaseCachedTrainingSet(&got);
  }
}

// ---- VELKTrain -cache ----------------------------------------------------------------------

struct Trainer {
  TempDir dir;
  explicit Trainer(const std::string &name) {
    WriteFile(dir / "net.net", ReadFile(Golden(name + ".net")));
    WriteFile(dir / "data.gph", FourTimes(name));
  }
  // VELKTrain in a subdirectory of its own; the cache lies beside the set.
  RunResult In(const std::string &sub, std::vector<std::string> args) {
    std::string d = dir / sub;
    if (system(("mkdir -p " + Quote(d)).c_str()) != 0) return {};
    args.insert(args.begin(), Prog("VELKTrain"));
    args.push_back("../net");
    args.push_back("../data");
    return Run(args, "", d);
  }
  std::string File(const std::string &sub, const std::string &name) { return ReadFile(dir / sub + "/" + name); }
};

// Without the processor time, which differs from run to run.
std::string Steady(const std::string &err) {
  std::istringstream in(err);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.find("CPU time used") == std::string::npos) kept += line + "\n";
  return kept;
}

// Removes one line, which must be there once.
std::string Without(std::string text, const std::string &line) {
  size_t at = text.find(line + "\n");
  EXPECT_NE(at, std::string::npos) << line << " in\n" << text;
  if (at != std::string::npos) text.erase(at, line.size() + 1);
  EXPECT_EQ(text.find(line + "\n"), std::string::npos) << line;
  return text;
}

// The first run writes the cache, the second reads it: the same output but for the one
// line, the same cost log and network; after the graph file changed, and with a damaged
// cache, the text is read and the cache written anew.
TEST(FastCacheTrainer, ASecondRunReadsTheCacheAndTrainsTheSame) {
  for (const char *name : {"mixed", "symbolic"}) {
    SCOPED_TRACE(name);
    Trainer run(name);
    const std::vector<std::string> args = {"-fast", "-threads", "2", "-cache", "../set.cache", "-e", "6", "-t", "0",
                                           "-v", "0.5:2:../data"};
    RunResult plain = run.In("plain", {"-fast", "-threads", "2", "-e", "6", "-t", "0", "-v", "0.5:2:../data"});
    RunResult first = run.In("first", args);
    RunResult second = run.In("second", args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.out, plain.out);
    EXPECT_EQ(Steady(first.err), Steady(plain.err));
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(Without(Steady(second.err), "Training set read from the cache ../set.cache"), Steady(first.err));
    for (const char *file : {"train.cst", "TooEpochs.net", "CVbest.net"})
      EXPECT_EQ(run.File("second", file), run.File("first", file)) << file;

    // Another graph file: read as text, the cache written anew and read by the next run.
    std::string data = ReadFile(run.dir / "data.gph");
    WriteFile(run.dir / "data.gph", data.substr(0, data.rfind("\ngraph ") + 1));
    RunResult changed = run.In("changed", args);
    RunResult again = run.In("again", args);
    RunResult fresh = run.In("fresh", {"-fast", "-threads", "2", "-e", "6", "-t", "0", "-v", "0.5:2:../data"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(Without(Steady(changed.err), "Cache ../set.cache does not match: it is written anew."),
              Steady(fresh.err));
    EXPECT_EQ(Without(Steady(again.err), "Training set read from the cache ../set.cache"), Steady(fresh.err));
    EXPECT_EQ(run.File("again", "train.cst"), run.File("fresh", "train.cst"));

    // A damaged cache: the same.
    std::string cache = ReadFile(run.dir / "set.cache");
    cache.resize(cache.size() / 2);
    WriteFile(run.dir / "set.cache", cache);
    RunResult damaged = run.In("damaged", args);
    ASSERT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_EQ(Without(Steady(damaged.err), "Cache ../set.cache does not match: it is written anew."),
              Steady(fresh.err));
    EXPECT_EQ(run.File("damaged", "train.cst"), run.File("fresh", "train.cst"));
    RunResult mended = run.In("mended", args);
    EXPECT_NE(mended.err.find("Training set read from the cache"), std::string::npos) << mended.err;
  }
}

// A set whose warnings need its nodes (children beyond the network's channels, a root out
// of place, graphs with several roots) warns the same from the cache.
TEST(FastCacheTrainer, TheCachedSetWarnsAsTheTextDoes) {
  Trainer run("regress");
  WriteFile(run.dir / "data.gph",
            "Dimension 4\nOutputs 2\n\n"
            "graph w0 (3,3)\n0 0.5 0.5 0.1 0.2 0.3 0.4 1 - 2\n1 * 0.1 0.2 0.3 0.4 - - -\n2 * 0.1 0.2 0.3 0.4 - - -\n"
            "graph w1 (3,3)\n1 * 0.1 0.2 0.3 0.4 - - -\n0 0.5 0.5 0.1 0.2 0.3 0.4 1 - -\n2 * 0.1 0.2 0.3 0.4 - - -\n");
  const std::vector<std::string> args = {"-fast", "-cache", "../c", "-e", "2", "-t", "0"};
  RunResult first = run.In("first", args);
  RunResult second = run.In("second", args);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(first.err.find("Inconsistency found in graph 'w1'"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("have up to 3 children, the network reads 2"), std::string::npos) << first.err;
  EXPECT_EQ(Without(Steady(second.err), "Training set read from the cache ../c"), Steady(first.err));
}

// "-cache" without "-fast" is an invalid command line; a run on the exact engine neither
// reads nor writes the cache; a file that is no cache is left alone, and a cache that
// cannot be written fails the run (status 1) after training.
TEST(FastCacheTrainer, OtherRunsAndFilesTheCacheDoesNotTake) {
  Trainer run("regress");
  RunResult noFast = run.In("nofast", {"-cache", "../c", "-e", "2"});
  EXPECT_EQ(noFast.status, 2);
  EXPECT_NE(noFast.err.find("Error: option '-cache' needs '-fast'\n"), std::string::npos) << noFast.err;
  EXPECT_NE(noFast.err.find("-cache <file>"), std::string::npos);

  RunResult online = run.In("online", {"-fast", "-online", "-cache", "../c", "-e", "2", "-r", "0.002", "-quiet"});
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_NE(online.err.find("Cache ../c is neither read nor written: it is for the fast engine.\n"),
            std::string::npos)
      << online.err;
  EXPECT_FALSE(FileExists(run.dir / "c"));

  WriteFile(run.dir / "notes.txt", "my notes\n");
  RunResult foreign = run.In("foreign", {"-fast", "-cache", "../notes.txt", "-e", "2", "-quiet"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.err.find("Error: cannot write the cache ../notes.txt: the file is no cache of this program; "
                             "it is left as it is.\n"),
            std::string::npos)
      << foreign.err;
  EXPECT_EQ(ReadFile(run.dir / "notes.txt"), "my notes\n");
  EXPECT_TRUE(FileExists(run.dir / "foreign/train.cst"));

  // Neither a FIFO nor a directory in the cache's place holds the run up or is replaced; a
  // FIFO as the graph file is read as always, without a cache.
  ASSERT_EQ(mkfifo((run.dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((run.dir / "dir").c_str(), 0700), 0);
  for (const char *cache : {"../fifo", "../dir"}) {
    RunResult odd = run.In(std::string("in-") + (cache + 3), {"-fast", "-cache", cache, "-e", "2", "-quiet"});
    EXPECT_EQ(odd.status, 1);
    EXPECT_NE(odd.err.find(std::string("Error: cannot write the cache ") + cache +
                           ": the file is no cache of this program; it is left as it is.\n"),
              std::string::npos)
        << odd.err;
  }
  struct stat st;
  EXPECT_TRUE(stat((run.dir / "fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));

  ASSERT_EQ(mkfifo((run.dir / "pipe.gph").c_str(), 0600), 0);
  const std::string writer = "(timeout 30 cat " + Quote(run.dir / "data.gph") + " > " + Quote(run.dir / "pipe.gph") + ") &";
  ASSERT_EQ(system(writer.c_str()), 0);
  ASSERT_EQ(system(("mkdir -p " + Quote(run.dir / "pipe")).c_str()), 0);
  RunResult piped = velktest::Run({Prog("VELKTrain"), "-fast", "-cache", "../c", "-e", "2", "-quiet", "../net", "../pipe"}, "",
                        run.dir / "pipe");
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("Error: cannot write the cache ../c: the graph file ../pipe.gph is not a regular file.\n"),
            std::string::npos)
      << piped.err;
  EXPECT_TRUE(FileExists(run.dir / "pipe/TooEpochs.net"));

  RunResult unwritable = run.In("unwritable", {"-fast", "-cache", "../none/c", "-e", "2", "-quiet"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("Error: cannot write the cache ../none/c ("), std::string::npos) << unwritable.err;
  EXPECT_TRUE(FileExists(run.dir / "unwritable/TooEpochs.net"));
}

}  // namespace
