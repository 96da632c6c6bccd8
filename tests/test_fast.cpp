// The fast engine against the exact one: outputs, errors, cost and batch gradient on random
// networks over random DAG sets with shared children and empty slots, for several thread
// counts and both kernels; reruns and thread counts that agree bit for bit; the networks
// it leaves to the exact engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "compute.h"
#include "engine_fixture.h"
#include "fast.h"
#include "fast_pass.h"
#include "fast_plan.h"
#include "neurons.h"
#include "outputs.h"
#include "testutil.h"

using namespace enginefix;

namespace {

using velktest::BatchOf;
using velktest::ExpectSameBits;
using velktest::Pass;

const int kFanOut = 4, kLDim = 3, kOut = 2;

struct Rng {
  std::mt19937 gen;
  explicit Rng(unsigned seed) : gen(seed) {}
  float Real(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
};

// A network of several unit groups: a wide first stage (more units than one vector holds)
// reading labels and the states of every child, a middle stage reading it on channel 0,
// and outputs on top. Types 0, 4 and 6 mixed; some units without bias, some with two, some
// reading one source twice; the outputs name one unit twice. Weights are drawn as the
// generator draws them, uniformly in [-0.5, 0.5).
NETWORK *RandomNet(Rng &r, int nState) {
  const int types[3] = {0, 4, 6};
  std::vector<Unit> units;
  auto unit = [&](int firstSame, int lastSame) {
    Unit u{types[r.Int(0, 2)], {}, {}, {}};
    int nBias = r.Int(0, 5) == 0 ? r.Int(0, 1) * 2 : 1;
    for (int b = 0; b < nBias; b++) u.bias.push_back({r.Real(-0.5f, 0.5f), 0, -2});
    for (int k = 1; k <= kFanOut; k++)
      for (int s = 0; s < nState; s++)
        if (r.Int(0, 3) != 0) u.xin.push_back({r.Real(-0.5f, 0.5f), s, k});
    for (int s = firstSame; s <= lastSame; s++)
      if (r.Int(0, 2) != 0) u.xin.push_back({r.Real(-0.5f, 0.5f), s, 0});
    if (!u.xin.empty() && r.Int(0, 3) == 0) u.xin.push_back(u.xin[r.Int(0, (int)u.xin.size() - 1)]);
    for (int d = 0; d < kLDim; d++)
      if (r.Int(0, 3) != 0) u.lin.push_back({r.Real(-0.5f, 0.5f), d, -1});
    units.push_back(u);
  };
  for (int s = 0; s < nState; s++) unit(0, -1);           // stage 0: children and labels
  for (int s = 0; s < 3; s++) unit(0, nState - 1);        // stage 1: the state units
  unit(0, nState + 2);                                    // the outputs
  unit(nState, nState + 2);
  int n = (int)units.size();
  std::vector<float> x0;
  for (int u = 0; u < n; u++) x0.push_back(r.Real(-0.3f, 0.3f));
  return MakeNet(units, {n - 2, n - 1, n - 2}, x0);
}

// A DAG with one root; later nodes hang under earlier ones, spare slots are empty or point
// at later nodes (shared children). Targets at the root and at some inner nodes.
doag *RandomGraph(Rng &r, const char *name, int n) {
  std::vector<Node> nodes((size_t)n);
  for (Node &nd : nodes) {
    nd.child.assign(kFanOut, -2);
    for (int d = 0; d < kLDim; d++) nd.label.push_back(r.Real(-1.0f, 1.0f));
  }
  for (int j = 1; j < n; j++)
    for (;;) {
      int p = r.Int(std::max(0, j - 6), j - 1), k = r.Int(0, kFanOut - 1);
      if (nodes[p].child[k] == -2) {
        nodes[p].child[k] = j;
        break;
      }
    }
  for (int i = 0; i < n; i++) {
    for (int &c : nodes[i].child)
      if (c == -2) c = (i + 1 < n && r.Int(0, 4) == 0) ? r.Int(i + 1, n - 1) : -1;
    if (i == 0 || r.Int(0, 5) == 0) nodes[i].target = {r.Real(-0.8f, 0.8f), r.Real(0.1f, 0.9f), 0.5f};
  }
  nodes[0].tsym = 'a';
  return MakeGraph(name, kFanOut, kLDim, kOut + 1, nodes);
}

doag *RandomSet(Rng &r, int nGraphs) {
  std::vector<doag *> graphs;
  static char names[64][16];
  for (int i = 0; i < nGraphs; i++) {
    snprintf(names[i % 64], sizeof names[0], "g%d", i);
    graphs.push_back(RandomGraph(r, names[i % 64], r.Int(1, 30)));
  }
  return Chain(graphs);
}

// What the exact engine leaves graph by graph: every node's outputs and errors.
struct Exact {
  std::vector<std::vector<float>> X, Y;
  std::vector<float> G;
  double cost = 0;
};

Exact RunExact(doag *set, NETWORK *net) {
  Exact ex;
  VELKSetup(net);
  memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
  for (doag *g = set; g != nullptr; g = g->next) {
    RunForward(g);
    RunBackward(g);
    ex.cost += _VELK_Cost;
    std::vector<float> x, y;
    for (int i = 0; i < g->nNodes; i++) {
      x.insert(x.end(), g->node[i].X, g->node[i].X + net->nNeurons);
      y.insert(y.end(), g->node[i].Y, g->node[i].Y + net->nNeurons);
    }
    ex.X.push_back(x);
    ex.Y.push_back(y);
  }
  ex.G.assign(net->G, net->G + net->nParameters);
  return ex;
}

bool Near(float fast, float exact, double rel, double abs) {
  return std::fabs((double)fast - exact) <= rel * std::fabs((double)exact) + abs;
}

double RelNormDiff(const std::vector<float> &a, const std::vector<float> &b) {
  double d = 0, n = 0;
  for (size_t i = 0; i < a.size(); i++) {
    d += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
    n += (double)b[i] * b[i];
  }
  return std::sqrt(d / n);
}

class Fast : public ::testing::Test {
 protected:
  velktest::QuietMsg quiet;
};

TEST_F(Fast, AgreesWithTheExactEngineForAnyThreadCountAndKernel) {
  for (unsigned seed = 1; seed <= 4; seed++) {
    Rng r(seed);
    NETWORK *net = RandomNet(r, seed % 2 == 0 ? 9 : 5);
    doag *set = RandomSet(r, 40);
    ASSERT_NE(net, nullptr);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(DOAGNetLink(set, net), 1);
    ASSERT_EQ(FastUnsupported(net), nullptr);
    const Exact ex = RunExact(set, net);
    for (bool portable : {false, true})
      for (int threads : {1, 2, 7})
        for (bool costOnly : {false, true}) {
          SCOPED_TRACE(testing::Message() << "seed " << seed << ", threads " << threads
                                          << (portable ? ", portable" : "") << (costOnly ? ", cost only" : ""));
          // Small chunks, so that the threads share many of them.
          FastEngine *fast = NewFastEngine(net, set, threads, portable, 97, costOnly);
          ASSERT_NE(fast, nullptr);
          memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
          double cost = FastBatch(fast);
          EXPECT_NEAR(cost, ex.cost, 1e-5 * ex.cost);
          std::vector<float> G(net->G, net->G + net->nParameters);
          EXPECT_LT(RelNormDiff(G, ex.G), 1e-4);
          if (costOnly) {
            DeleteFastEngine(fast);
            continue;
          }
          size_t t = 0, bad = 0;
          for (doag *g = set; g != nullptr; g = g->next, t++) {
            FastCopyToGraph(fast, g, true);
            for (int i = 0; i < g->nNodes; i++)
              for (int u = 0; u < net->nNeurons; u++) {
                size_t k = (size_t)i * net->nNeurons + u;
                if (!Near(g->node[i].X[u], ex.X[t][k], 1e-5, 1e-6)) bad++;
                if (!Near(g->node[i].Y[u], ex.Y[t][k], 1e-4, 1e-5)) bad++;
              }
          }
          EXPECT_EQ(bad, 0u);
          // The forward pass alone leaves the same outputs.
          FastForward(fast);
          t = 0;
          for (doag *g = set; g != nullptr; g = g->next, t++) {
            FastCopyToGraph(fast, g, false);
            for (int i = 0; i < g->nNodes; i++)
              for (int u = 0; u < net->nNeurons; u++)
                if (!Near(g->node[i].X[u], ex.X[t][(size_t)i * net->nNeurons + u], 1e-5, 1e-6)) bad++;
          }
          EXPECT_EQ(bad, 0u);
          DeleteFastEngine(fast);
        }
    DOAGNetUnLink(set, net);
    DeleteNetwork(net);
    DeleteGraphs(set);
  }
}

// The chunks are fixed and added in chunk order: reruns and other thread counts give the
// same bits, on an engine of either kind, also with a chunk per graph (so many chunks that
// the threads share the adding of their sums).
TEST_F(Fast, GradientIsTheSameBitsForEveryRunAndThreadCount) {
  Rng r(11);
  NETWORK *net = RandomNet(r, 8);
  doag *set = RandomSet(r, 300);
  ASSERT_EQ(DOAGNetLink(set, net), 1);
  for (int chunkNodes : {64, 1})
  for (bool costOnly : {false, true}) {
    std::vector<float> first;
    for (int threads : {3, 3, 1, 7}) {
      FastEngine *fast = NewFastEngine(net, set, threads, false, chunkNodes, costOnly);
      memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
      FastBatch(fast);
      std::vector<float> G(net->G, net->G + net->nParameters);
      if (first.empty())
        first = G;
      else
        EXPECT_EQ(memcmp(G.data(), first.data(), G.size() * sizeof(float)), 0)
            << threads << " threads, chunks of " << chunkNodes << (costOnly ? ", cost only" : "");
      DeleteFastEngine(fast);
    }
  }
  DOAGNetUnLink(set, net);
  DeleteNetwork(net);
  DeleteGraphs(set);
}

// A training set read through the sink: the engine built from what the sink kept is the
// list engine of the same graphs in file order, to the bit, however the reader split the
// file into parts (taken on threads of their own, at the same time) and for any number of
// engine threads; a load that starts over voids what was taken before.
TEST_F(Fast, AnEngineFromTheSinkIsTheListEngineOfTheSameGraphsInFileOrder) {
  const int kGraphs = 50;
  // The same network and graphs, drawn again for every load (the sink releases them).
  auto draw = [&](NETWORK **net) {
    Rng r(23);
    NETWORK *n = RandomNet(r, 6);
    if (net != nullptr)
      *net = n;
    else
      DeleteNetwork(n);
    std::vector<doag *> graphs;
    doag *set = RandomSet(r, kGraphs);
    for (doag *g = set; g != nullptr; g = g->next) graphs.push_back(g);
    return graphs;
  };
  NETWORK *net = nullptr;
  std::vector<doag *> ref = draw(&net);
  int childrenInUse = 0;
  for (const doag *g : ref)
    for (int i = 0; i < g->nNodes; i++)
      for (int k = 0; k < g->FanOut; k++)
        if (g->node[i].child[k] != nullptr) childrenInUse = std::max(childrenInUse, k + 1);
  ASSERT_EQ(DOAGNetLink(ref[0], net), 1);
  const Pass list = BatchOf(net, NewFastEngine(net, ref[0], 1, false, 97, true));
  ASSERT_GT(list.nodes, 0);

  // Part bounds (first graph of each part) of the splits.
  const std::vector<std::vector<int>> splits = {{0}, {0, 7, 8, 31}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40}};
  for (const std::vector<int> &bounds : splits)
    for (int threads : {1, 2, 7}) {
      SCOPED_TRACE(testing::Message() << bounds.size() << " parts, " << threads << " threads");
      std::vector<doag *> graphs = draw(nullptr);
      unsigned char *symbols = graphs[0]->TSymbols;  // the list's, as a load's list holds them
      FastGraphSink sink(net, 97);
      ASSERT_TRUE(sink.Begin(2));
      std::vector<doag *> voided = draw(nullptr);  // a load that starts over after one graph
      voided[0]->next = nullptr;
      ASSERT_TRUE(sink.Take(1, voided[0]));
      DeleteGraphs(voided[1]);  // with the symbol tables
      const int parts = (int)bounds.size();
      ASSERT_TRUE(sink.Begin(parts));
      // One part with room for the set: the sink lays out the chunks as the graphs come.
      if (parts == 1 && threads == 1) sink.Room(100000);
      std::vector<std::thread> readers;
      std::vector<int> taken((size_t)parts, 0);
      for (int p = 0; p < parts; p++)
        readers.emplace_back([&, p] {
          int end = p + 1 < parts ? bounds[(size_t)p + 1] : kGraphs;
          for (int i = bounds[(size_t)p]; i < end; i++) taken[(size_t)p] += sink.Take(p, graphs[(size_t)i]);
        });
      for (std::thread &t : readers) t.join();
      for (int p = 0; p < parts; p++)
        EXPECT_EQ(taken[(size_t)p], (p + 1 < parts ? bounds[(size_t)p + 1] : kGraphs) - bounds[(size_t)p]);
      EXPECT_EQ(sink.ChildrenInUse(), childrenInUse);
      EXPECT_EQ(sink.Nodes(), list.nodes);
      ExpectSameBits(BatchOf(net, NewFastEngine(net, &sink, threads, false, 97)), list);
      EXPECT_EQ(sink.Nodes(), 0);  // released with the build
      free(symbols);
    }
  // A sink kept for a network of other widths builds no engine, and is released all the same.
  std::vector<doag *> graphs = draw(nullptr);
  unsigned char *symbols = graphs[0]->TSymbols;
  Rng r(5);
  NETWORK *other = RandomNet(r, 3);
  other->MaxCh = 3;
  FastGraphSink sink(other);
  ASSERT_TRUE(sink.Begin(1));
  for (doag *g : graphs) ASSERT_TRUE(sink.Take(0, g));
  EXPECT_EQ(NewFastEngine(net, &sink, 1), nullptr);
  EXPECT_EQ(sink.Nodes(), 0);
  free(symbols);
  DeleteNetwork(other);
  DOAGNetUnLink(ref[0], net);
  DeleteGraphs(ref[0]);
  DeleteNetwork(net);
}

// The golden regression set four times over in path, each copy followed by `after`.
void WriteRegressFourTimes(const std::string &path, const std::string &after = "") {
  std::string data = velktest::ReadFile(std::string(VELK_GOLDEN_DIR) + "/regress.gph");
  size_t body = data.find("\ngraph ") + 1;
  std::string text = data.substr(0, body);
  for (int k = 0; k < 4; k++) text += data.substr(body) + after;
  velktest::WriteFile(path, text);
}

// The file read into the sink in parts of a few kilobytes, on `readers` threads.
doag *LoadInSmallParts(const std::string &path, int readers, GraphSink *sink) {
  SetReaderPartBytes(4096);
  doag *hollow = LoadGraphs(path.c_str(), readers, sink);
  SetReaderPartBytes((size_t)1 << 20);
  return hollow;
}

// The reader hands a file read in parts to the sink from the parts' threads: the engine is
// that of the file read by one thread, and that of the list in file order.
TEST_F(Fast, AFileReadInPartsIntoTheSinkGivesTheEngineOfTheList) {
  velktest::TempDir dir;
  const std::string path = dir / "set.gph";
  WriteRegressFourTimes(path);
  NETWORK *net = LoadNet((std::string(VELK_GOLDEN_DIR) + "/regress.net").c_str());
  ASSERT_NE(net, nullptr);
  doag *loaded = LoadGraphs(path.c_str());
  ASSERT_NE(loaded, nullptr);
  std::vector<doag *> list;  // in file order: the loaded list is in reverse
  for (doag *g = loaded; g != nullptr; g = g->next) list.insert(list.begin(), g);
  for (size_t i = 0; i < list.size(); i++) list[i]->next = i + 1 < list.size() ? list[i + 1] : nullptr;
  ASSERT_EQ(DOAGNetLink(list[0], net), 1);
  VELKSetup(net);
  const Pass ref = BatchOf(net, NewFastEngine(net, list[0], 1, false, 0, true));
  ASSERT_GT(ref.nodes, 0);
  for (int readers : {1, 3, 7}) {
    SCOPED_TRACE(testing::Message() << readers << " reading threads");
    FastGraphSink sink(net);
    doag *hollow = LoadInSmallParts(path, readers, &sink);
    ASSERT_NE(hollow, nullptr) << _DOAG_ErrorMsg;
    EXPECT_EQ(CountGraphs(hollow), (int)list.size());
    EXPECT_EQ((int)sink.Parts().size(), readers);
    ExpectSameBits(BatchOf(net, NewFastEngine(net, &sink, 2)), ref);
    DeleteGraphs(hollow);
  }
  DOAGNetUnLink(list[0], net);
  DeleteGraphs(list[0]);
  DeleteNetwork(net);
}

// The simulator's sink, a file read in parts: per graph in file order its nodes with targets
// (numbers, symbols, whole targets) and its root, which joins them when it has no target;
// the engine's outputs at those nodes are the bits the engine of the list leaves there.
TEST_F(Fast, AReportSinkGivesTheOutputsAtTargetsAndRootsOfTheListEngine) {
  velktest::TempDir dir;
  const std::string path = dir / "set.gph";
  // After each copy a graph whose root (node 0) has no target.
  WriteRegressFourTimes(path, "graph r (2,2)\n0 * 0.1 0.2 0.3 0.4 1 -\n1 0.2 0.7 0.1 0.2 0.3 0.4 - -\n");
  NETWORK *net = LoadNet((std::string(VELK_GOLDEN_DIR) + "/regress.net").c_str());
  ASSERT_NE(net, nullptr);
  doag *loaded = LoadGraphs(path.c_str());
  ASSERT_NE(loaded, nullptr);
  std::vector<doag *> list;  // in file order
  for (doag *g = loaded; g != nullptr; g = g->next) list.insert(list.begin(), g);
  ASSERT_EQ(DOAGNetLink(loaded, net), 1);
  VELKSetup(net);
  FastEngine *whole = NewFastEngine(net, loaded, 1);
  ASSERT_NE(whole, nullptr);
  FastForward(whole);
  const int n = net->nOutputs;
  for (int readers : {1, 3, 7}) {
    SCOPED_TRACE(testing::Message() << readers << " reading threads");
    FastReportSink sink(net);
    doag *hollow = LoadInSmallParts(path, readers, &sink);
    ASSERT_NE(hollow, nullptr) << _DOAG_ErrorMsg;
    EXPECT_EQ((int)sink.Parts().size(), readers);
    ASSERT_TRUE(sink.Gather());
    FastEngine *e = NewFastEngine(net, &sink, 2);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(FastTargetNodes(e), sink.ReportNodes().size());
    std::vector<float> out(FastTargetNodes(e) * (size_t)n);
    EXPECT_TRUE(FastForwardAtTargets(e, out.data()));
    ASSERT_EQ(sink.ReportGraphs().size(), list.size());
    int rootsWithout = 0;
    for (size_t i = 0; i < list.size(); i++) {
      doag *g = list[i];
      const FastReportSink::Graph &kept = sink.ReportGraphs()[i];
      FastCopyToGraph(whole, g, false);
      std::vector<int> numbers;
      for (int k = 0; k < g->nNodes; k++)
        if (g->node[k].T != nullptr) numbers.push_back(k);
      if (g->root->T == nullptr) {
        numbers.push_back((int)(g->root - g->node));
        rootsWithout++;
      }
      ASSERT_EQ(kept.count, (int)numbers.size()) << g->name;
      EXPECT_EQ(kept.targetDim, g->TDim);
      EXPECT_EQ(numbers[(size_t)kept.root], (int)(g->root - g->node)) << g->name;
      for (int k = 0; k < kept.count; k++) {
        const FastReportSink::Node &node = sink.ReportNodes()[kept.first + (size_t)k];
        const NODE &own = g->node[numbers[(size_t)k]];
        EXPECT_EQ(node.number, numbers[(size_t)k]);
        EXPECT_EQ(node.rank, (int)(std::find(g->order, g->order + g->nNodes, &own) - g->order));
        EXPECT_EQ(node.symbol, own.T != nullptr ? own.TSym : '*');
        if (own.T != nullptr) {
          EXPECT_EQ(memcmp(sink.ReportTarget(kept, k), own.T, (size_t)g->TDim * sizeof(float)), 0);
        }
        std::vector<float> o((size_t)n);
        GetOutputs(&own, net, o.data());
        EXPECT_EQ(memcmp(out.data() + (kept.first + (size_t)k) * (size_t)n, o.data(), (size_t)n * sizeof(float)), 0)
            << g->name << " node " << numbers[(size_t)k];
      }
    }
    EXPECT_EQ(rootsWithout, 4);
    DeleteFastEngine(e);
    DeleteGraphs(hollow);
  }
  DeleteFastEngine(whole);
  DOAGNetUnLink(loaded, net);
  DeleteGraphs(loaded);
  DeleteNetwork(net);
}

TEST_F(Fast, LeavesOtherUnitsAndLaterSameNodeReadsToTheExactEngine) {
  NETWORK *later = MakeNet({{0, {{0.1f, 0, -2}}, {{0.5f, 1, 0}}, {}}, {4, {{0.2f, 0, -2}}, {}, {{1.0f, 0, -1}}}},
                           {1}, {0, 0});
  EXPECT_STREQ(FastUnsupported(later), "a unit reads a later unit of its own node");
  Unit rbf{0, {{1.0f, 0, -2}}, {}, {{1.0f, 0, -1}}};
  rbf.O = RBFExpO;
  rbf.BP = RBFExpBP;
  NETWORK *radial = MakeNet({rbf}, {0}, {0});
  EXPECT_STREQ(FastUnsupported(radial), "a unit is not a first-order unit");
  EXPECT_EQ(NewFastEngine(radial, (doag *)nullptr, 1), nullptr);
  DeleteNetwork(later);
  DeleteNetwork(radial);
}

// A network of the shape the kernels run through code of their own: nState units (types
// mixed) reading the states of the child slots in chMask (bit k-1 for slot k) slot after
// slot, the labels when withLabels, and nOwn units on top reading them on channel 0; two
// outputs (or one, of type outType: a group of one lane). With missing inputs it is a
// network whose units skip some of them; tanhOnly makes every state unit tanh, and
// labelGap leaves the labels' component 1 unread.
NETWORK *ShapedNet(Rng &r, int nState, unsigned chMask, bool withLabels, int nOwn, bool missing, int nOut = 2,
                   int outType = 4, bool tanhOnly = false, bool labelGap = false) {
  const int types[3] = {0, 4, 6};
  std::vector<Unit> units;
  for (int s = 0; s < nState + nOwn; s++) {
    const int type = types[r.Int(0, 2)];
    Unit u{tanhOnly ? 0 : type, {{r.Real(-0.5f, 0.5f), 0, -2}}, {}, {}};
    if (s < nState) {
      for (int k = 1; k <= kFanOut; k++)
        for (int j = 0; j < nState; j++)
          if ((chMask >> (k - 1) & 1) != 0 && !(missing && r.Int(0, 5) == 0))
            u.xin.push_back({r.Real(-0.5f, 0.5f), j, k});
    } else {
      for (int j = 0; j < nState; j++) u.xin.push_back({r.Real(-0.5f, 0.5f), j, 0});
    }
    for (int d = 0; d < kLDim && withLabels; d++)
      if (!(labelGap && d == 1)) u.lin.push_back({r.Real(-0.5f, 0.5f), d, -1});
    units.push_back(u);
  }
  for (int o = 0; o < nOut; o++) {
    Unit u{outType, {{r.Real(-0.5f, 0.5f), 0, -2}}, {}, {}};
    for (int j = 0; j < nState + nOwn; j++) u.xin.push_back({r.Real(-0.5f, 0.5f), j, 0});
    units.push_back(u);
  }
  int n = (int)units.size();
  std::vector<float> x0;
  for (int u = 0; u < n; u++) x0.push_back(r.Real(-0.3f, 0.3f));
  if (nOut == 1) return MakeNet(units, {n - 1}, x0);
  return MakeNet(units, {n - 2, n - 1, n - 2}, x0);
}

// What one engine leaves: the cost, the gradient and (but for a cost-only engine) every
// node's outputs and errors, as bytes.
std::vector<float> FastResults(NETWORK *net, doag *set, bool portable, int threads, bool costOnly) {
  FastEngine *fast = NewFastEngine(net, set, threads, portable, 97, costOnly);
  if (fast == nullptr) return {};
  memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
  std::vector<float> out{FastBatch(fast)};
  out.insert(out.end(), net->G, net->G + net->nParameters);
  for (doag *g = set; g != nullptr && !costOnly; g = g->next) {
    FastCopyToGraph(fast, g, true);
    for (int i = 0; i < g->nNodes; i++) {
      out.insert(out.end(), g->node[i].X, g->node[i].X + net->nNeurons);
      out.insert(out.end(), g->node[i].Y, g->node[i].Y + net->nNeurons);
    }
  }
  DeleteFastEngine(fast);
  return out;
}

// The kernels specialised for common shapes (full groups reading whole child groups, runs
// of consecutive slots, skipped empty slots) leave the bits of the general kernels, on
// networks of those shapes and others.
TEST_F(Fast, SpecialisedKernelsLeaveTheBitsOfTheGeneralOnes) {
  struct Shape {
    int nState;
    unsigned chMask;
    bool labels;
    int nOwn;
    bool missing;
    int nOut = 2, outType = 4;
    bool tanhOnly = false, labelGap = false;
  } shapes[] = {
      {8, 0xf, true, 0, false},  {8, 0x5, true, 0, false}, {8, 0x8, false, 0, false},
      {8, 0xf, true, 3, true},   {16, 0xf, true, 0, false}, {5, 0xf, true, 0, false},
      {8, 0x0, true, 0, false},  {12, 0x3, true, 2, true},
      // One output unit, linear or not: it reads eight state slots in a run, or the states
      // and further units of the node, or the states with gaps.
      {8, 0xf, true, 0, false, 1, 4}, {8, 0xf, true, 0, false, 1, 0}, {8, 0xf, true, 3, false, 1, 0},
      {5, 0x3, true, 2, true, 1, 4},
      // Plain tanh states; labels read with a gap.
      {8, 0xf, true, 0, false, 1, 4, true, false}, {8, 0xf, true, 0, false, 2, 4, true, true},
      {8, 0x3, true, 0, false, 2, 4, false, true},
  };
  unsigned seed = 20;
  for (const Shape &sh : shapes) {
    Rng r(seed++);
    NETWORK *net = ShapedNet(r, sh.nState, sh.chMask, sh.labels, sh.nOwn, sh.missing, sh.nOut, sh.outType, sh.tanhOnly,
                             sh.labelGap);
    doag *set = RandomSet(r, 40);
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(DOAGNetLink(set, net), 1);
    for (bool portable : {false, true})
      for (bool costOnly : {false, true})
        for (int threads : {1, 3}) {
          SCOPED_TRACE(testing::Message() << sh.nState << " states, channels " << sh.chMask << ", " << sh.nOut
                                          << " outputs of type " << sh.outType << ", threads "
                                          << threads << (portable ? ", portable" : "")
                                          << (costOnly ? ", cost only" : ""));
          gFastGeneralKernels = true;
          const std::vector<float> general = FastResults(net, set, portable, threads, costOnly);
          gFastGeneralKernels = false;
          const std::vector<float> special = FastResults(net, set, portable, threads, costOnly);
          ASSERT_FALSE(general.empty());
          ASSERT_EQ(special.size(), general.size());
          EXPECT_EQ(memcmp(special.data(), general.data(), general.size() * sizeof(float)), 0);
        }
    DOAGNetUnLink(set, net);
    DeleteNetwork(net);
    DeleteGraphs(set);
  }
}

}  // namespace
