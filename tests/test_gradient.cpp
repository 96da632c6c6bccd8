// The gradient that the backward pass accumulates against central differences of the cost,
// on random networks over random graphs with shared children and empty slots.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compute.h"
#include "engine_fixture.h"
#include "kmean.h"
#include "neurons.h"
#include "testutil.h"

using namespace enginefix;

namespace {

class Gradient : public ::testing::Test {
 protected:
  void TearDown() override {
    _VELK_Unsup = 0;
    _VELK_Kmean = 0;
    _VELK_Train_lvq = 0;
    _KMEAN_K = 0;
    _KMEAN_CBase = nullptr;
  }
  velktest::QuietMsg quiet;
};

const int kFanOut = 3, kLDim = 3, kOut = 2;

float Uniform(std::mt19937 &rng, float lo, float hi) {
  return std::uniform_real_distribution<float>(lo, hi)(rng);
}
int Pick(std::mt19937 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Units of types 0, 4 and 6 reading their children on every channel, earlier units of the
// same node on channel 0 and the label; the last two units are the outputs.
std::vector<Unit> RandomUnits(std::mt19937 &rng, int nUnits) {
  const int types[3] = {0, 4, 6};
  std::vector<Unit> units;
  for (int u = 0; u < nUnits; u++) {
    Unit unit{types[Pick(rng, 0, 2)], {}, {}, {}};
    int nBias = Pick(rng, 0, 4) == 0 ? Pick(rng, 0, 1) * 2 : 1;  // mostly one, sometimes 0 or 2
    for (int b = 0; b < nBias; b++) unit.bias.push_back({Uniform(rng, -0.5f, 0.5f), 0, -2});
    int nX = Pick(rng, 1, 4);
    for (int i = 0; i < nX; i++) {
      int ch = Pick(rng, u == 0 ? 1 : 0, kFanOut);
      int src = ch == 0 ? Pick(rng, 0, u - 1) : Pick(rng, 0, nUnits - 1);
      unit.xin.push_back({Uniform(rng, -1.0f, 1.0f), src, ch});
    }
    int nL = Pick(rng, 0, 2);
    for (int i = 0; i < nL; i++) unit.lin.push_back({Uniform(rng, -1.0f, 1.0f), Pick(rng, 0, kLDim - 1), -1});
    units.push_back(unit);
  }
  return units;
}

// A DAG with node 0 its only root: every other node hangs under an earlier one; the other
// slots are empty or point at later nodes, often ones that already have a parent.
doag *RandomGraph(std::mt19937 &rng, const char *name, int n) {
  std::vector<Node> nodes(n);
  for (Node &nd : nodes) {
    nd.child.assign(kFanOut, -2);
    for (int d = 0; d < kLDim; d++) nd.label.push_back(Uniform(rng, -1.0f, 1.0f));
  }
  for (int j = 1; j < n; j++) {
    for (;;) {
      int p = Pick(rng, 0, j - 1), k = Pick(rng, 0, kFanOut - 1);
      if (nodes[p].child[k] == -2) {
        nodes[p].child[k] = j;
        break;
      }
    }
  }
  for (int i = 0; i < n; i++) {
    for (int &c : nodes[i].child)
      if (c == -2) c = (i + 1 < n && Pick(rng, 0, 1) == 1) ? Pick(rng, i + 1, n - 1) : -1;
    if (i == 0 || Pick(rng, 0, 2) != 0)
      nodes[i].target = {Uniform(rng, -0.8f, 0.8f), Uniform(rng, 0.1f, 0.9f)};
  }
  nodes[0].tsym = 'a';
  return MakeGraph(name, kFanOut, kLDim, kOut, nodes);
}

// Sum of the graphs' costs at the current parameters; `cost` computes one graph's.
template <class Cost>
long double SetCost(doag *set, Cost cost) {
  long double sum = 0.0L;
  for (doag *g = set; g != nullptr; g = g->next) {
    RunForward(g);
    sum += cost(g);
  }
  return sum;
}

void Accumulate(doag *set, NETWORK *net) {
  for (int p = 0; p < net->nParameters; p++) net->G[p] = 0.0f;
  for (doag *g = set; g != nullptr; g = g->next) {
    RunForward(g);
    RunBackward(g);
  }
}

// Compares G with the derivative of half the set's cost, parameter by parameter; returns
// how many components of G are clearly non-zero.
template <class Cost>
int CheckGradient(doag *set, NETWORK *net, Cost cost) {
  VELKSetup(net);
  Accumulate(set, net);
  std::vector<float> G(net->G, net->G + net->nParameters);
  int nonZero = 0;
  for (int p = 0; p < net->nParameters; p++) {
    float w = net->parameter[p];
    float h = 2e-3f * (std::fabs(w) > 1.0f ? std::fabs(w) : 1.0f);
    float wp = w + h, wm = w - h;
    net->parameter[p] = wp;
    long double cp = SetCost(set, cost);
    net->parameter[p] = wm;
    long double cm = SetCost(set, cost);
    net->parameter[p] = w;
    double fd = 0.5 * (double)(cp - cm) / ((double)wp - (double)wm);
    double tol = 2e-4 + 2e-3 * std::fabs(fd);
    EXPECT_NEAR(G[p], fd, tol) << "parameter " << p << " (channel " << net->channel[p] << ")";
    if (std::fabs(G[p]) > 1e-3) nonZero++;
  }
  return nonZero;
}

doag *RandomSet(std::mt19937 &rng) {
  return Chain({RandomGraph(rng, "g0", Pick(rng, 3, 6)), RandomGraph(rng, "g1", Pick(rng, 1, 6)),
                RandomGraph(rng, "g2", Pick(rng, 4, 7))});
}

long double SupervisedCost(doag *g) { return ComputeCost(g); }

TEST_F(Gradient, FirstOrderUnitsMatchCentralDifferences) {
  for (unsigned seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    int nUnits = Pick(rng, 3, 7);
    std::vector<float> x0;
    for (int u = 0; u < nUnits; u++) x0.push_back(Uniform(rng, -0.5f, 0.5f));
    NETWORK *net = MakeNet(RandomUnits(rng, nUnits), {nUnits - 2, nUnits - 1}, x0);
    doag *set = RandomSet(rng);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(DOAGNetLink(set, net), 1);
    int nonZero = CheckGradient(set, net, SupervisedCost);
    EXPECT_GT(nonZero, net->nParameters / 3);
    std::vector<float> shared(net->G, net->G + net->nParameters);
    DOAGNetUnLink(set, net);

    // The same gradient when every node has its own rows.
    _VELK_Unsup = 1;
    ASSERT_EQ(DOAGNetLink(set, net), 1);
    VELKSetup(net);
    Accumulate(set, net);
    for (int p = 0; p < net->nParameters; p++) EXPECT_EQ(net->G[p], shared[p]) << p;
    DOAGNetUnLink(set, net);
    _VELK_Unsup = 0;
    DeleteGraphs(set);
    DeleteNetwork(net);
  }
}

TEST_F(Gradient, RadialBasisAndProductUnitsMatchCentralDifferences) {
  for (unsigned seed = 1; seed <= 8; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(100 + seed);
    auto w = [&] { return Uniform(rng, -1.0f, 1.0f); };
    std::vector<Unit> units = {
        {0, {{w(), 0, -2}}, {{w(), 0, 1}, {w(), 2, 2}}, {{w(), 0, -1}}},
        // radial basis of unit 0 here, unit 1 at the first child and a label
        {0, {{Uniform(rng, 0.8f, 1.5f), 0, -2}}, {{w(), 0, 0}, {w(), 1, 1}}, {{w(), 1, -1}}},
        // product of units 0, 1 here, unit 2 at the third child and a label
        {4, {{w(), 0, -2}}, {{w(), 0, 0}, {w(), 1, 0}, {w(), 2, 3}}, {{w(), 2, -1}}},
        {4, {{w(), 0, -2}}, {{w(), 1, 0}, {w(), 2, 0}, {w(), 0, 0}}, {}},
        {6, {{w(), 0, -2}}, {{w(), 2, 0}, {w(), 1, 0}, {w(), 3, 2}}, {{w(), 0, -1}}},
    };
    units[1].O = RBFExpO;
    units[1].BP = RBFExpBP;
    units[2].O = ProdLinO;
    units[2].BP = ProdLinBP;
    NETWORK *net = MakeNet(units, {3, 4}, {0.3f, 0.6f, -0.4f, 0.1f, 0.5f});
    doag *set = RandomSet(rng);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(DOAGNetLink(set, net), 1);
    int nonZero = CheckGradient(set, net, SupervisedCost);
    EXPECT_GT(nonZero, net->nParameters / 3);
    // The radial width and weights get gradients; the product unit's entries none.
    const NEURON &rbf = net->Neuron[1];
    EXPECT_NE(net->G[rbf.BiasBase], 0.0f);
    EXPECT_NE(net->G[rbf.XInBase], 0.0f);
    const NEURON &prod = net->Neuron[2];
    for (int p = prod.BiasBase; p < prod.LInBase + prod.nLIn; p++) EXPECT_EQ(net->G[p], 0.0f);
    DOAGNetUnLink(set, net);
    DeleteGraphs(set);
    DeleteNetwork(net);
  }
}

// LVQ mode 3: the injected errors are output minus centre, so the accumulated gradient is
// that of half the squared distance of every root's outputs to the centres of the clusters
// that carry its symbol, and the step, which subtracts it, pulls the roots towards them.
TEST_F(Gradient, ClusterInjectionIsTheGradientOfTheClusterCost) {
  static float centers[3][kOut] = {{0.5f, -0.25f}, {-0.6f, 0.7f}, {0.1f, 0.2f}};
  static CLUSTER clusters[3] = {};
  const unsigned char symbols[3] = {'a', 'b', 'a'};
  for (int c = 0; c < 3; c++) {
    clusters[c].symbol = symbols[c];
    clusters[c].center = centers[c];
  }
  _KMEAN_K = 3;
  _KMEAN_CBase = clusters;
  _VELK_Kmean = 3;
  _VELK_Train_lvq = 3;
  auto clusterCost = [&](doag *g) {
    long double s = 0.0L;
    const NODE *r = &g->node[0];
    for (int j = 0; j < kOut; j++)
      for (int c = 0; c < 3; c++)
        if (clusters[c].symbol == r->TSym) {
          long double e = (long double)r->X[_VELK_OutMap[j]] - centers[c][j];
          s += e * e;
        }
    return s;
  };
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(200 + seed);
    int nUnits = Pick(rng, 3, 6);
    NETWORK *net = MakeNet(RandomUnits(rng, nUnits), {nUnits - 2, nUnits - 1}, std::vector<float>(nUnits, 0.1f));
    doag *set = RandomSet(rng);
    ASSERT_NE(set, nullptr);
    set->next->node[0].TSym = 'b';
    ASSERT_EQ(DOAGNetLink(set, net), 1);
    int nonZero = CheckGradient(set, net, clusterCost);
    EXPECT_GT(nonZero, net->nParameters / 4);
    DOAGNetUnLink(set, net);
    DeleteGraphs(set);
    DeleteNetwork(net);
  }
}

}  // namespace
