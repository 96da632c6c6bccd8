// The repulsion costs and the LVQ injections: worked numbers on two or three graphs, and the
// accumulated vectors against central differences of their costs on random networks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compute.h"
#include "engine_fixture.h"
#include "gradient_fixture.h"
#include "kmean.h"
#include "repulsion.h"
#include "testutil.h"
#include "train.h"

using namespace enginefix;
using namespace gradfix;

namespace {

class Repulsion : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetModes();
    _TRAIN_Accuracy = 1;
    RepulsionFastRelease();
  }
  velktest::QuietMsg quiet;
};

// One linear unit, output 0.5 - 0.5 * label: parameter 0 the bias, parameter 1 the label
// weight, whose derivative is the label.
CLUSTER Cluster(unsigned char symbol, float *centre) {
  CLUSTER c = {};
  c.symbol = symbol;
  c.center = centre;
  return c;
}

NETWORK *LineNet() { return MakeNet({{4, {{0.5f, 0, -2}}, {}, {{-0.5f, 0, -1}}}}, {0}, {0.0f}); }

// One single-node graph per label; the roots carry the symbols given.
struct LineSet {
  NETWORK *net = LineNet();
  std::vector<doag *> graphs;
  doag *set = nullptr;
  LineSet(const std::vector<float> &labels, const char *symbols) {
    for (size_t i = 0; i < labels.size(); i++)
      graphs.push_back(MakeGraph("g", 1, 1, 1, {{{}, {labels[i]}, {}, (unsigned char)symbols[i]}}));
    set = Chain(graphs);
  }
  bool Link() {
    if (DOAGNetLink(set, net) != 1) return false;
    net->Neuron[0].Type = 4;  // K-means mode switched it to tanh
    VELKSetup(net);
    for (doag *g = set; g != nullptr; g = g->next) RunForward(g);
    net->G[0] = net->G[1] = 1.0f;  // the operations add to what the accumulator holds
    return true;
  }
  ~LineSet() {
    DOAGNetUnLink(set, net);
    DeleteGraphs(set);
    DeleteNetwork(net);
  }
};

TEST_F(Repulsion, TwoGraphs) {
  struct Case {
    const char *what;
    int lvq;
    const char *symbols;
    std::vector<float> labels;  // outputs 0.5 - 0.5 * label
    float cost, gBias, gWeight;
  } cases[] = {
      {"repelled: h 0.25, 0.5 / 0.25^2 * (1 - 0)", 0, "aa", {1, 0}, 4.0f, 1.0f, 1.0f + 8.0f},
      {"attracted, equal symbols: (0 - 0.5) * (1 - 0)", 1, "aa", {1, 0}, 0.25f, 1.0f, 1.0f - 0.5f},
      {"repelled, other symbols", 1, "ab", {1, 0}, 4.0f, 1.0f, 9.0f},
      {"no targets count as equal symbols", 2, "**", {1, 0}, 0.25f, 1.0f, 0.5f},
      {"coincident outputs are skipped", 0, "ab", {1, 1}, 0.0f, 1.0f, 1.0f},
      {"one graph has no pair", 0, "a", {1}, 0.0f, 1.0f, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    _VELK_Unsup = 1;
    _VELK_Train_lvq = c.lvq;
    LineSet s(c.labels, c.symbols);
    ASSERT_TRUE(s.Link());
    ComputeRepulsion(s.set);
    EXPECT_EQ(_VELK_Cost, c.cost);
    EXPECT_EQ(s.net->G[0], c.gBias);
    EXPECT_EQ(s.net->G[1], c.gWeight);
    EXPECT_EQ(_VELK_G, s.net->G);
  }
}

TEST_F(Repulsion, ClusterCentres) {
  static float at0[1] = {0.0f}, at2[1] = {2.0f};
  struct Case {
    const char *what;
    std::vector<CLUSTER> clusters;
    float cost, gBias, gWeight;
  } cases[] = {
      // outputs 0 and 0.5
      {"one cluster of every root's symbol", {Cluster('a', at2)}, 0.0f, 1.0f, 1.0f},
      // the first root lies on the centre; the second: h 0.25, e = 0.5 / 0.0625 = 8, times
      // its derivatives 1 (bias) and 0 (weight)
      {"a root on a centre of another symbol", {Cluster('b', at0)}, 4.0f, 1.0f - 8.0f, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CLUSTER> clusters = c.clusters;
    _KMEAN_K = (int)clusters.size();
    _KMEAN_CBase = clusters.data();
    _VELK_Kmean = 1;
    _VELK_Train_lvq = 2;
    LineSet s({1, 0}, "aa");
    ASSERT_TRUE(s.Link());
    ComputeRepulsionLVQ(s.set);
    EXPECT_EQ(_VELK_Cost, c.cost);
    EXPECT_EQ(s.net->G[0], c.gBias);
    EXPECT_EQ(s.net->G[1], c.gWeight);
  }
}

TEST_F(Repulsion, FastPairs) {
  struct Case {
    const char *what;
    int lvq, accuracy;
    const char *symbols;
    std::vector<float> labels;
    float cost;
    int accuracyAfter;
  } cases[] = {
      // outputs 0, 0.5, -0.5: distances 0.5, 0.5 and 1
      {"three graphs, accuracy 5: all three pairs", 0, 5, "aaa", {1, 0, 2}, 2 + 2 + 1, 3},
      {"the closest pair of equal symbols adds nothing", 1, 1, "aab", {1, 0, 3}, 0, 1},
      {"a coincident starting pair adds nothing", 0, 1, "ab", {1, 1}, 0, 1},
      {"coincident pairs are not counted", 0, 3, "abc", {1, 1, 1}, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    _VELK_Unsup = 2;
    _VELK_Train_lvq = c.lvq;
    _TRAIN_Accuracy = c.accuracy;
    LineSet s(c.labels, c.symbols);
    ASSERT_TRUE(s.Link());
    ASSERT_EQ(ComputeRepulsionFast(s.set), 1);
    EXPECT_EQ(_VELK_Cost, c.cost);
    EXPECT_EQ(_TRAIN_Accuracy, c.accuracyAfter);
    EXPECT_TRUE(std::isfinite(s.net->G[0]) && std::isfinite(s.net->G[1]));
    if (c.cost == 0) {
      EXPECT_EQ(s.net->G[1], 1.0f);
    }
    RepulsionFastRelease();
  }
}

// A pair found once does not lower the request of the next epoch; a new request counts.
TEST_F(Repulsion, FastKeepsTheRequestAcrossEpochs) {
  _VELK_Unsup = 2;
  _TRAIN_Accuracy = 3;
  LineSet s({1, 2, 0}, "abc");
  s.net->parameter[1] = 0.0f;  // every output 0.5: only the coincident starting pair
  ASSERT_TRUE(s.Link());
  ASSERT_EQ(ComputeRepulsionFast(s.set), 1);
  EXPECT_EQ(_TRAIN_Accuracy, 1);
  s.net->parameter[1] = -0.5f;  // outputs 0, -0.5, 0.5
  for (doag *g = s.set; g != nullptr; g = g->next) RunForward(g);
  ASSERT_EQ(ComputeRepulsionFast(s.set), 1);
  EXPECT_EQ(_TRAIN_Accuracy, 3);
  _TRAIN_Accuracy = 1;
  ASSERT_EQ(ComputeRepulsionFast(s.set), 1);
  EXPECT_EQ(_TRAIN_Accuracy, 1);
}

// The trainer links the validation graphs behind the training graphs; the operations see
// the training list only, and rows of the validation graphs never enter a pair.
TEST_F(Repulsion, OnlyTheGraphsOfTheList) {
  for (int unsup : {1, 2}) {
    SCOPED_TRACE(unsup);
    _VELK_Unsup = unsup;
    _TRAIN_Accuracy = 5;
    LineSet s({1, 0, 0.999f}, "aaa");  // the third, very close to the first, validates
    ASSERT_TRUE(s.Link());
    s.graphs[1]->next = nullptr;
    if (unsup == 1)
      ComputeRepulsion(s.set);
    else
      ASSERT_EQ(ComputeRepulsionFast(s.set), 1);
    EXPECT_EQ(_VELK_Cost, unsup == 1 ? 4.0f : 2.0f);
    if (unsup == 2) {
      EXPECT_EQ(_TRAIN_Accuracy, 1);
    }
    s.graphs[1]->next = s.graphs[2];
  }
}

TEST_F(Repulsion, RootOutputsThatAreNotNumbersMakeTheCostNotANumber) {
  static float centre[1] = {3.0f};
  CLUSTER cl = Cluster('b', centre);
  for (int op = 0; op < 3; op++) {
    SCOPED_TRACE(op);
    _VELK_Unsup = op == 1 ? 0 : op + 1;
    _VELK_Kmean = op == 1 ? 1 : 0;
    _KMEAN_K = 1;
    _KMEAN_CBase = &cl;
    LineSet s({1, 0}, "aa");
    s.net->parameter[1] = NAN;
    ASSERT_TRUE(s.Link());
    if (op == 0) ComputeRepulsion(s.set);
    if (op == 1) ComputeRepulsionLVQ(s.set);
    if (op == 2) {
      ASSERT_EQ(ComputeRepulsionFast(s.set), 1);
    }
    EXPECT_TRUE(std::isnan(_VELK_Cost));
    EXPECT_EQ(s.net->G[0], 1.0f);
  }
}

// LVQ mode 3 pulls a root towards the centres of its own clusters: the injected error is
// output minus centre, and the step, which subtracts the gradient, moves the output there.
TEST_F(Repulsion, LvqThreeAttracts) {
  static float centre[1] = {1.0f};
  CLUSTER own = Cluster('a', centre);
  _KMEAN_K = 1;
  _KMEAN_CBase = &own;
  _VELK_Kmean = 1;
  _VELK_Train_lvq = 3;
  LineSet s({1}, "a");  // output 0
  ASSERT_TRUE(s.Link());
  s.net->G[0] = s.net->G[1] = 0.0f;
  InitYLVQ3(s.set);
  EXPECT_EQ(s.set->root->Y[0], -1.0f);
  EXPECT_EQ(_VELK_Cost, 1.0f);
  PropagateBackward(s.set);
  for (int p = 0; p < 2; p++) s.net->parameter[p] -= 0.1f * s.net->G[p];
  RunForward(s.set);
  EXPECT_GT(s.set->root->X[0], 0.0f);
  EXPECT_LT(s.set->root->X[0], 1.0f);
  // The backward pass of the batch loop injects the same.
  for (int p = 0; p < 2; p++) s.net->G[p] = 0.0f;
  RunBackward(s.set);
  EXPECT_LT(s.net->G[0], 0.0f);
}

// ---- Central differences ---------------------------------------------------------------------

long double RootDistance2(const doag *a, const doag *b) {
  long double h = 0;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    long double e = (long double)a->root->X[_VELK_OutMap[j]] - b->root->X[_VELK_OutMap[j]];
    h += e * e;
  }
  return h;
}

long double CentreDistance2(const float *c, const doag *g) {
  long double h = 0;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    long double e = (long double)g->root->X[_VELK_OutMap[j]] - c[j];
    h += e * e;
  }
  return h;
}

void ForwardAll(doag *set) {
  for (doag *g = set; g != nullptr; g = g->next) RunForward(g);
}

long double PairCost(doag *set) {
  ForwardAll(set);
  long double e = 0;
  for (doag *a = set; a != nullptr; a = a->next)
    for (doag *b = a->next; b != nullptr; b = b->next) {
      long double h = RootDistance2(a, b);
      e += _VELK_Train_lvq != 0 && a->root->TSym == b->root->TSym ? h : 1 / h;
    }
  return e;
}

float gCentres[3][kOut] = {{0.5f, -0.25f}, {-0.6f, 0.7f}, {0.1f, 0.2f}};

void UseClusters(std::vector<CLUSTER> *clusters) {
  const unsigned char symbols[3] = {'a', 'b', 'c'};
  clusters->clear();
  for (int c = 0; c < 3; c++) clusters->push_back(Cluster(symbols[c], gCentres[c]));
  _KMEAN_K = 3;
  _KMEAN_CBase = clusters->data();
}

// Per graph: 1/h to every centre of another symbol, and in mode 3 h to those of its own.
long double ClusterCost(doag *set) {
  ForwardAll(set);
  long double e = 0;
  for (doag *g = set; g != nullptr; g = g->next)
    for (int c = 0; c < _KMEAN_K; c++) {
      long double h = CentreDistance2(_KMEAN_CBase[c].center, g);
      if (_KMEAN_CBase[c].symbol != g->root->TSym)
        e += 1 / h;
      else if (_VELK_Train_lvq == 3)
        e += h;
    }
  return e;
}

// No two roots and no root and centre closer than 0.25.
bool WellApart(doag *set) {
  VELKSetup(_TRAIN_Net);
  ForwardAll(set);
  for (doag *a = set; a != nullptr; a = a->next) {
    for (doag *b = a->next; b != nullptr; b = b->next)
      if (RootDistance2(a, b) < 0.0625L) return false;
    for (int c = 0; c < _KMEAN_K; c++)
      if (CentreDistance2(_KMEAN_CBase[c].center, a) < 0.0625L) return false;
  }
  return true;
}

// Costs of 1/h reach tens and the outputs are floats: a longer step than the supervised
// checks' (with Richardson's combination) keeps the rounding out of the differences.
const float kStep = 1e-2f;

struct RandomCase {
  NETWORK *net = nullptr;
  doag *set = nullptr;
  explicit RandomCase(unsigned seed) {
    std::mt19937 rng(seed);
    int nUnits = Pick(rng, 3, 6);
    std::vector<float> x0;
    for (int u = 0; u < nUnits; u++) x0.push_back(Uniform(rng, -0.5f, 0.5f));
    net = MakeNet(RandomUnits(rng, nUnits), {nUnits - 2, nUnits - 1}, x0);
    set = RandomSet(rng);
  }
  ~RandomCase() {
    if (set != nullptr && net != nullptr && net->XRows != nullptr) DOAGNetUnLink(set, net);
    DeleteGraphs(set);
    DeleteNetwork(net);
  }
};

TEST_F(Repulsion, AccumulatedVectorsAreHalfTheCostGradient) {
  struct Case {
    const char *what;
    int unsup, kmean, lvq;
  } cases[] = {
      {"all pairs repelled", 1, 0, 0},
      {"repelled and attracted pairs", 1, 0, 1},
      {"cluster centres of other symbols", 0, 3, 2},
      {"per graph, LVQ mode 2 (online)", 0, 3, -2},
      {"per graph, LVQ mode 3 (online): the cluster injection", 0, 3, -3},
      {"fast repulsion over its pairs, held fixed", 2, 0, 0},
  };
  std::vector<CLUSTER> clusters;
  for (const Case &c : cases) {
    int checked = 0;
    for (unsigned seed = 1; checked < 4 && seed <= 200; seed++) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      _VELK_Unsup = c.unsup;
      _VELK_Kmean = c.kmean;
      _VELK_Train_lvq = c.lvq < 0 ? -c.lvq : c.lvq;
      _TRAIN_Accuracy = 2;
      UseClusters(&clusters);
      RandomCase r(300 + seed);
      ASSERT_NE(r.set, nullptr);
      r.set->next->node[0].TSym = 'b';  // its root: an attracted pair, other clusters
      ASSERT_EQ(DOAGNetLink(r.set, r.net), 1);
      _TRAIN_Net = r.net;
      doag *set = r.set;
      // Central differences of 1/h are only trustworthy when no pair is close.
      if (!WellApart(set)) continue;
      checked++;
      int nonZero = 0;
      if (c.unsup == 1) {
        nonZero = CheckAccumulated(r.net, [&] { ForwardAll(set), ComputeRepulsion(set); }, [&] { return PairCost(set); }, kStep, true);
      } else if (c.lvq == 2) {
        nonZero = CheckAccumulated(r.net, [&] { ForwardAll(set), ComputeRepulsionLVQ(set); },
                                   [&] { return ClusterCost(set); }, kStep, true);
      } else if (c.lvq == -2) {
        auto perGraph = [&] {
          for (doag *g = set; g != nullptr; g = g->next) RunForward(g), RunBackwardLVQ(g);
        };
        nonZero = CheckAccumulated(r.net, perGraph, [&] { return ClusterCost(set); }, kStep, true);
      } else if (c.lvq == -3) {
        // The roots pulled towards the centres of their own symbol, and nothing else.
        auto perGraph = [&] {
          for (doag *g = set; g != nullptr; g = g->next) RunForward(g), RunBackward(g);
        };
        auto attraction = [&] {
          ForwardAll(set);
          long double e = 0;
          for (doag *g = set; g != nullptr; g = g->next)
            for (int k = 0; k < _KMEAN_K; k++)
              if (_KMEAN_CBase[k].symbol == g->root->TSym) e += CentreDistance2(_KMEAN_CBase[k].center, g);
          return e;
        };
        nonZero = CheckAccumulated(r.net, perGraph, attraction, kStep, true);
      } else {
        int used = 0;
        doag *const *pairs = nullptr;
        auto fixedPairs = [&] {
          ForwardAll(set);
          long double e = 0;
          for (int k = 0; k < used; k++) e -= logl(RootDistance2(pairs[2 * k], pairs[2 * k + 1]));
          return e;
        };
        nonZero = CheckAccumulated(r.net,
                                   [&] {
                                     ForwardAll(set);
                                     ASSERT_EQ(ComputeRepulsionFast(set), 1);
                                     pairs = RepulsionFastPairs(&used);
                                   },
                                   fixedPairs, kStep, true);
        EXPECT_EQ(used, 2);
      }
      EXPECT_GT(nonZero, r.net->nParameters / 4);
    }
    EXPECT_EQ(checked, 4);
  }
}

// Two routes to LVQ mode 2's gradient: the sensitivity passes of ComputeRepulsionLVQ and the
// per-graph injection of the loops without a repulsion path.
TEST_F(Repulsion, ClusterRepulsionPerGraphAgreesWithTheSetOperation) {
  std::vector<CLUSTER> clusters;
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    _VELK_Kmean = 3;
    _VELK_Train_lvq = 2;
    UseClusters(&clusters);
    RandomCase r(500 + seed);
    ASSERT_NE(r.set, nullptr);
    r.set->next->node[0].TSym = 'b';
    ASSERT_EQ(DOAGNetLink(r.set, r.net), 1);
    VELKSetup(r.net);
    const int n = r.net->nParameters;
    for (int p = 0; p < n; p++) r.net->G[p] = 0.0f;
    ForwardAll(r.set);
    ComputeRepulsionLVQ(r.set);
    float setCost = _VELK_Cost;
    std::vector<float> viaSet(r.net->G, r.net->G + n);
    for (int p = 0; p < n; p++) r.net->G[p] = 0.0f;
    float sum = 0.0f;
    for (doag *g = r.set; g != nullptr; g = g->next) {
      RunForward(g);
      RunBackwardLVQ(g);
      sum += _VELK_Cost;
    }
    EXPECT_NEAR(sum, setCost, 1e-5f * std::fabs(setCost));
    for (int p = 0; p < n; p++) EXPECT_NEAR(r.net->G[p], viaSet[p], 1e-4f * (1 + std::fabs(viaSet[p]))) << p;
  }
}

}  // namespace
