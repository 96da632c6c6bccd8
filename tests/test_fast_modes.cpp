// The K-means, LVQ and repulsion objectives on the fast engine: one pass of each (batch and
// search) against the exact engine's (root outputs, cost, gradient), the same bits on any
// number of threads, and whole runs of the trainer (the first cost-log lines against the
// exact engine's; one and three threads byte for byte).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "kmean.h"
#include "network.h"
#include "objective.h"
#include "repulsion.h"
#include "testutil.h"
#include "train.h"

using namespace velktest;

namespace {

std::string Golden(const std::string &name) { return std::string(VELK_GOLDEN_DIR) + "/" + name; }

// The mode selectors of "-kmean K -lvq M", "-u" (unsup 1) or "-U P" (unsup 2, accuracy P).
struct Mode {
  const char *name;
  int kmean, lvq, unsup, accuracy;
};

const Mode kModes[] = {
    {"-kmean 2", 2, 0, 0, 1},         {"-kmean 3 -lvq 1", 3, 1, 0, 1}, {"-kmean 2 -lvq 2", 2, 2, 0, 1},
    {"-kmean 3 -lvq 3", 3, 3, 0, 1},  {"-kmean 2 -lvq 5", 2, 5, 0, 1}, {"-u", 0, 0, 1, 1},
    {"-u -lvq 2", 0, 2, 1, 1},        {"-U 5", 0, 0, 2, 5},            {"-lvq 1", 0, 1, 0, 1},
};

// One pass's results: the cost, the gradient and the outputs of the level-0 nodes.
struct PassResult {
  float cost = 0;
  std::vector<float> G, roots;
  int pairs = 0;
};

double RelNormDiff(const std::vector<float> &a, const std::vector<float> &b) {
  double d = 0, n = 0;
  for (size_t i = 0; i < a.size(); i++) {
    d += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
    n += (double)b[i] * b[i];
  }
  return n > 0 ? std::sqrt(d / n) : std::sqrt(d);
}

// The golden mixed set linked in a mode, clustered when the mode clusters, in a temporary
// working directory (the clustering writes its report there).
class FastModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
  }
  void TearDown() override {
    Release();
    EXPECT_EQ(chdir(cwd), 0);
  }
  void Start(const Mode &m) {
    _VELK_Kmean = m.kmean;
    _VELK_Train_lvq = m.lvq;
    _VELK_Unsup = m.unsup;
    _TRAIN_Accuracy = m.accuracy;
    o = &SettleObjective();
    net = LoadNet(Golden("mixed.net").c_str());
    graphs = LoadGraphs(Golden("mixed.gph").c_str());
    ASSERT_NE(net, nullptr);
    ASSERT_NE(graphs, nullptr);
    ASSERT_EQ(DOAGNetLink(graphs, net), 1) << DOAGNetLinkError();
    VELKSetup(net);
    if (o->clusters != kNoClusters) {
      clusters = ObtainClusters(net, graphs);
      ASSERT_NE(clusters, nullptr);
    }
    if (o->start != nullptr) {
      ASSERT_TRUE(o->start(graphs));
    }
  }
  void Release() {
    SetFastEngines(nullptr, nullptr);
    if (clusters != nullptr) _KMEAN_DeleteClusters(clusters, _VELK_Kmean);
    if (net != nullptr && graphs != nullptr) DOAGNetUnLink(graphs, net);
    DeleteGraphs(graphs);
    DeleteNetwork(net);
    clusters = nullptr;
    graphs = nullptr;
    net = nullptr;
    RepulsionFastRelease();
    _VELK_Kmean = _VELK_Train_lvq = _VELK_Unsup = 0;
    _TRAIN_Accuracy = 1;
  }
  // One pass (the batch loop's or the search's) from a cleared gradient; on the fast
  // engine when one is given.
  PassResult Run(bool search, FastEngine *fast) {
    SetFastEngines(fast, nullptr);
    PassResult r;
    memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
    const int accuracy = _TRAIN_Accuracy;
    EXPECT_TRUE((search ? o->search : o->batch)(*o, graphs, &r.cost));
    r.pairs = _TRAIN_Accuracy;
    _TRAIN_Accuracy = accuracy;
    r.G.assign(net->G, net->G + net->nParameters);
    bool failed = false;
    const float *out = FastLevelZeroOutputs(graphs, &failed);
    EXPECT_FALSE(failed);
    for (doag *g = graphs; g != nullptr; g = g->next) {
      if (out == nullptr) RunForward(g);
      for (int p = 0; p < g->nNodes; p++) {
        const NODE *n = g->order[p];
        if (n->level != 0) continue;
        EXPECT_EQ(FastLevelZeroRow(g, n), out);  // each node's row, found by its node
        for (int j = 0; j < net->nOutputs; j++)
          r.roots.push_back(out != nullptr ? *out++ : n->X[net->OutMap[j]]);
      }
    }
    SetFastEngines(nullptr, nullptr);
    return r;
  }

  TempDir dir;
  char cwd[4096];
  QuietMsg quiet;
  const Objective *o = nullptr;
  NETWORK *net = nullptr;
  doag *graphs = nullptr;
  CLUSTER *clusters = nullptr;
};

// Each objective's passes on the fast engine: the root outputs within 1e-5 of the exact
// engine's, the cost within 1e-5 (1e-4 for all pairs) and the gradient within 1e-4; one and three threads
// leave the same bits, and a second pass with the same parameters the same again.
TEST_F(FastModes, EachPassAgreesWithTheExactEngineOnAnyThreads) {
  for (const Mode &m : kModes)
    for (bool search : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (search ? " (search)" : ""));
      Release();
      Start(m);
      if (HasFatalFailure()) return;
      const PassResult exact = Run(search, nullptr);
      FastEngine *one = NewFastEngine(net, graphs, 1), *three = NewFastEngine(net, graphs, 3);
      ASSERT_NE(one, nullptr);
      ASSERT_NE(three, nullptr);
      const PassResult fast = Run(search, one), fast3 = Run(search, three), again = Run(search, three);
      DeleteFastEngine(one);
      DeleteFastEngine(three);
      ASSERT_EQ(fast.roots.size(), exact.roots.size());
      size_t far = 0;
      for (size_t k = 0; k < exact.roots.size(); k++)
        far += std::fabs(fast.roots[k] - exact.roots[k]) > 1e-5 * std::fabs(exact.roots[k]) + 1e-6;
      EXPECT_EQ(far, 0u);
      // The exact repulsion of all pairs sums its cost in float, once per output: about
      // 1e-5 off on these 7,140 pairs of which some lie close.
      EXPECT_NEAR(fast.cost, exact.cost, (m.unsup == 1 ? 1e-4 : 1e-5) * std::fabs(exact.cost));
      EXPECT_LT(RelNormDiff(fast.G, exact.G), 1e-4);
      EXPECT_EQ(fast.pairs, exact.pairs);
      if (m.lvq != 5) {
        EXPECT_GT(exact.cost, 0);
      }
      for (const PassResult *p : {&fast3, &again}) {
        EXPECT_EQ(memcmp(&p->cost, &fast.cost, sizeof fast.cost), 0);
        EXPECT_EQ(memcmp(p->G.data(), fast.G.data(), fast.G.size() * sizeof(float)), 0);
      }
    }
}

// The chosen nodes of an engine: outputs and a backward pass from given errors are those of
// the graphs' own passes; a node that is not the engine's is refused.
TEST_F(FastModes, ErrorsGivenAtChosenNodes) {
  Start(kModes[0]);
  if (HasFatalFailure()) return;
  FastEngine *fast = NewFastEngine(net, graphs, 2);
  ASSERT_NE(fast, nullptr);
  // The root of the second graph and a node below it.
  doag *g = graphs->next;
  const int root = (int)(g->root - g->node), below = root == 0 ? 1 : 0;
  const doag *chosen[] = {g, g};
  const int nodes[] = {root, below};
  ASSERT_TRUE(FastChooseNodes(fast, chosen, nodes, 2));
  FastForward(fast);
  const int nOut = net->nOutputs;
  std::vector<float> out((size_t)(2 * nOut));
  FastChosenOutputs(fast, out.data());
  RunForward(g);
  std::vector<float> errors((size_t)(2 * nOut));
  for (int j = 0; j < nOut; j++) {
    EXPECT_NEAR(out[(size_t)j], g->root->X[net->OutMap[j]], 1e-5);
    EXPECT_NEAR(out[(size_t)(nOut + j)], g->node[below].X[net->OutMap[j]], 1e-5);
    errors[(size_t)j] = 0.5f - (float)j;
    errors[(size_t)(nOut + j)] = 0.25f * (float)(j + 1);
  }
  // The exact engine's propagation of the same errors.
  for (int i = 0; i < g->nNodes; i++) memset(g->node[i].Y, 0, sizeof(float) * (size_t)net->nNeurons);
  for (int j = 0; j < nOut; j++) {
    g->root->Y[net->OutMap[j]] = errors[(size_t)j];
    g->node[below].Y[net->OutMap[j]] += errors[(size_t)(nOut + j)];
  }
  memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
  PropagateBackward(g);
  const std::vector<float> exact(net->G, net->G + net->nParameters);
  memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
  FastBackwardFrom(fast, errors.data());
  EXPECT_LT(RelNormDiff(std::vector<float>(net->G, net->G + net->nParameters), exact), 1e-4);
  const doag *stranger[] = {g};
  const int beyond[] = {g->nNodes};
  EXPECT_FALSE(FastChooseNodes(fast, stranger, beyond, 1));
  DeleteFastEngine(fast);
}

// A pass towards targets at chosen nodes is the forward pass, the outputs and the backward
// pass from output minus target (none where the target is null) in one, to the bit, on any
// number of threads and whether or not the engine keeps its errors.
TEST_F(FastModes, APassTowardsTargetsIsTheThreeCallsInOne) {
  Start(kModes[0]);
  if (HasFatalFailure()) return;
  const int nOut = net->nOutputs;
  std::vector<const doag *> chosen;
  std::vector<int> nodes;
  std::vector<std::vector<float>> own;
  std::vector<const float *> targets;
  int k = 0;
  for (doag *g = graphs; g != nullptr; g = g->next, k++) {
    chosen.push_back(g);
    nodes.push_back((int)(g->root - g->node));
    own.emplace_back((size_t)nOut, 0.1f * (float)(k % 7) - 0.3f);
    if (g->nNodes > 1) {  // a node below the root, without a target
      chosen.push_back(g);
      nodes.push_back(g->root == g->node ? 1 : 0);
      own.emplace_back();
    }
  }
  for (const std::vector<float> &t : own) targets.push_back(t.empty() ? nullptr : t.data());
  const size_t n = chosen.size();
  std::vector<float> first, firstRows;
  for (int threads : {1, 3})
    for (bool keep : {true, false}) {
      SCOPED_TRACE(testing::Message() << threads << " threads" << (keep ? "" : ", no errors kept"));
      FastEngine *fast = NewFastEngine(net, graphs, threads);
      ASSERT_NE(fast, nullptr);
      if (!keep) {
        ASSERT_TRUE(FastKeepNoErrors(fast));
      }
      ASSERT_TRUE(FastChooseNodes(fast, chosen.data(), nodes.data(), n));
      std::vector<float> rows(n * (size_t)nOut), errors(rows.size(), 0.0f);
      memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
      FastForward(fast);
      FastChosenOutputs(fast, rows.data());
      for (size_t i = 0; i < n; i++)
        for (int j = 0; j < nOut && targets[i] != nullptr; j++)
          errors[i * (size_t)nOut + (size_t)j] = rows[i * (size_t)nOut + (size_t)j] - targets[i][j];
      FastBackwardFrom(fast, errors.data());
      const std::vector<float> three(net->G, net->G + net->nParameters);
      memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
      std::vector<float> towardsRows(rows.size(), -1.0f);
      FastBatchTowards(fast, targets.data(), towardsRows.data());
      const std::vector<float> one(net->G, net->G + net->nParameters);
      EXPECT_EQ(memcmp(one.data(), three.data(), one.size() * sizeof(float)), 0);
      EXPECT_EQ(memcmp(towardsRows.data(), rows.data(), rows.size() * sizeof(float)), 0);
      // A forward pass gives the engine its states again, for the backward pass.
      memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
      FastForward(fast);
      FastBackwardFrom(fast, errors.data());
      EXPECT_EQ(memcmp(net->G, three.data(), three.size() * sizeof(float)), 0);
      if (first.empty()) {
        first = one;
        firstRows = rows;
      }
      EXPECT_EQ(memcmp(one.data(), first.data(), one.size() * sizeof(float)), 0);
      EXPECT_EQ(memcmp(rows.data(), firstRows.data(), rows.size() * sizeof(float)), 0);
      DeleteFastEngine(fast);
    }
}

// The first graphs of the golden mixed set (the repulsion of all pairs grows with their
// square, and its cost, a sum of 1/h over near pairs, with the rounding of the outputs).
std::string FirstGraphs(int n) {
  std::string all = ReadFile(Golden("mixed.gph"));
  size_t at = 0;
  for (int k = 0; k <= n && at != std::string::npos; k++) at = all.find("\ngraph ", at + 1);
  return at == std::string::npos ? all : all.substr(0, at + 1);
}

// A run with "-cache" on the records says that it neither reads nor writes the cache, and
// trains on the fast engine all the same.
TEST(FastModesTrainer, TheCacheIsLeftAloneOnTheRecords) {
  TempDir dir;
  WriteFile(dir / "net.net", ReadFile(Golden("mixed.net")));
  WriteFile(dir / "data.gph", ReadFile(Golden("mixed.gph")));
  RunResult r = velktest::Run({Prog("VELKTrain"), "-kmean", "2", "-lvq", "2", "-e", "2", "-t", "0", "-quiet",
                               "-fast", "-cache", "set.cache", "net", "data"},
                              "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Cache set.cache is neither read nor written: LVQ 2 trains on the graph records.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("exact engine"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(dir / "set.cache"));
}

// The file named by a run's "Network saved as" line.
std::string SavedAs(const std::string &err) {
  const size_t at = err.find("Network saved as ");
  if (at == std::string::npos) return "";
  return err.substr(at + 17, err.find('\n', at) - at - 17);
}

// Whole runs: the first (up to five) cost-log lines within 1e-4 of the exact engine's, no line
// about the exact engine, and the same log and network on one and on three threads.
TEST(FastModesTrainer, RunsAgreeWithTheExactEngineAndAcrossThreads) {
  struct Case {
    std::vector<std::string> options;
    int graphs;  // 0: the whole set
  } cases[] = {
      {{"-kmean", "2"}, 0},           {{"-kmean", "2", "-lvq", "1"}, 0}, {{"-kmean", "2", "-lvq", "2"}, 0},
      {{"-kmean", "3", "-lvq", "3"}, 0}, {{"-U", "3"}, 0},               {{"-lvq"}, 0},
      {{"-u"}, 10},                   {{"-u", "-lvq", "2"}, 10},
      // validated: by the targets (on the fast engine), by the nearest training roots
      {{"-U", "3", "-v", "0.5:2:../data"}, 0}, {{"-kmean", "2", "-lvq", "2", "-v", "0.5:2:../data"}, 0},
  };
  for (const Case &c : cases) {
    std::string what;
    for (const std::string &o : c.options) what += o + " ";
    SCOPED_TRACE(what);
    TempDir dir;
    WriteFile(dir / "net.net", ReadFile(Golden("mixed.net")));
    WriteFile(dir / "data.gph", c.graphs > 0 ? FirstGraphs(c.graphs) : ReadFile(Golden("mixed.gph")));
    auto train = [&](const std::string &sub, const std::vector<std::string> &extra) {
      std::vector<std::string> args = {Prog("VELKTrain")};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"-e", "8", "-t", "0"});
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {"../net", "../data"});
      EXPECT_EQ(system(("mkdir -p " + Quote(dir / sub)).c_str()), 0);
      return velktest::Run(args, "", dir / sub);
    };
    const std::vector<std::string> onOne = {"-fast", "-threads", "1"}, onThree = {"-fast", "-threads", "3"};
    RunResult exact = train("exact", {}), one = train("one", onOne), three = train("three", onThree);
    ASSERT_EQ(exact.status, 0) << exact.err;
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(three.err.find("exact engine"), std::string::npos) << three.err;
    const std::string log = ReadFile(dir / "three/train.cst");
    std::vector<std::string> f = Lines(log, 5), e = Lines(ReadFile(dir / "exact/train.cst"), 5);
    // LVQ 1 comes close to its centres and stops after four lines.
    ASSERT_EQ(f.size(), e.size());
    ASSERT_GE(f.size(), 4u);
    for (size_t i = 0; i < f.size(); i++) {
      std::vector<std::string> a = Words(f[i]), b = Words(e[i]);
      ASSERT_EQ(a.size(), b.size()) << f[i] << " / " << e[i];
      for (size_t k = 0; k < a.size(); k++) {
        const double u = atof(a[k].c_str()), v = atof(b[k].c_str());
        EXPECT_LE(std::fabs(u - v), 1e-4 * std::fabs(v) + 1e-9) << f[i] << " / " << e[i];
      }
    }
    EXPECT_EQ(log, ReadFile(dir / "one/train.cst"));
    // The network saved where the exact engine's run saved its own.
    const std::string saved = SavedAs(exact.err);
    ASSERT_FALSE(saved.empty()) << exact.err;
    EXPECT_EQ(SavedAs(three.err), saved);
    EXPECT_EQ(ReadFile(dir / ("three/" + saved)), ReadFile(dir / ("one/" + saved)));
    EXPECT_FALSE(ReadFile(dir / ("three/" + saved)).empty());
  }
}

}  // namespace
