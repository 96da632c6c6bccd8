// The gradient that the backward pass accumulates against central differences of the cost,
// on random networks over random graphs with shared children and empty slots.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compute.h"
#include "engine_fixture.h"
#include "gradient_fixture.h"
#include "kmean.h"
#include "neurons.h"
#include "testutil.h"

using namespace enginefix;
using namespace gradfix;

namespace {

class Gradient : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetModes();
  }
  velktest::QuietMsg quiet;
};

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
