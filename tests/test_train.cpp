// Update rules and gradient preparation: one hand-computed step per rule, graph shuffling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compute.h"
#include "train.h"

namespace {

// A network record with n parameters and every training vector, LastStep included.
struct Params {
  NETWORK *net;
  explicit Params(int n) {
    // The method is set to 1 just while the record is created, so that it has the LastStep vector
    // the loop below writes to, and is then restored for other tests.
    int saved = _VELK_Train_Method;
    _VELK_Train_Method = 1;
    net = NewNetwork(1, n, 1, 1);
    _VELK_Train_Method = saved;
    for (int i = 0; i < n; i++)
      net->parameter[i] = net->OldParameter[i] = net->G[i] = net->OldG[i] = net->LastStep[i] = 0;
  }
  ~Params() { DeleteNetwork(net); }
  // Writes v.size() values without a bound, so v must not be longer than the network's parameter
  // count.
  void Set(float *dst, const std::vector<float> &v) {
    for (size_t i = 0; i < v.size(); i++) dst[i] = v[i];
  }
  std::vector<float> Get(const float *src) { return std::vector<float>(src, src + net->nParameters); }
};

// One row of the table: the state before a step, then what PrepareGradient and the update must
// leave behind. All vectors of a row have the length of g, which sizes the network.
struct RuleCase {
  const char *what;
  int method;
  float rate;
  std::vector<float> g, oldG, last;  // before the step (parameters start at 0)
  float h;                            // gradient measure
  std::vector<float> prepared;        // G after the preparation
  std::vector<float> moved;           // parameters after the step
  std::vector<float> lastAfter;       // LastStep after the step (momentum, quickprop)
};

// Methods 0 and 2 share UpdateWeights, because their difference, scaling or taking signs, is
// already in G after PrepareGradient.
void Step(int method, float rate, NETWORK *net) {
  if (method == 1)
    UpdateWeightsMomentum(rate, net);
  else if (method == 3)
    UpdateWeightsQuickprop(rate, net);
  else
    UpdateWeights(rate, net);
}

// Two quickprop rows worked out: g 2, old 3, last step 1 give 2 / (3 - 2) * 1 = 2, clipped to
// 0.75; g -1, old 1, last step 0.5 give -1 / (1 + 1) * 0.5 = -0.25.
TEST(UpdateRules, WorkedSteps) {
  const RuleCase cases[] = {
      {"plain: scaled to the largest magnitude", 0, 1.0f, {0.5f, -2}, {0, 0}, {0, 0}, 2,
       {0.25f, -1}, {-0.25f, 1}, {0, 0}},
      {"plain: zero gradient moves nothing", 0, 1.0f, {0, 0}, {0, 0}, {0, 0}, 0, {0, 0}, {0, 0},
       {0, 0}},
      {"rprop: signs, fixed step", 2, 0.1f, {3, 0, -0.001f}, {0, 0, 0}, {0, 0, 0}, 2,
       {1, 0, -1}, {-0.1f, 0, 0.1f}, {0, 0, 0}},
      {"momentum: 0.1 of the last step", 1, 0.5f, {0}, {0}, {1}, 0, {0}, {0.1f}, {0.1f}},
      {"quickprop: equal zero gradients drift unscaled", 3, 0.5f, {0}, {0}, {5}, 0, {0},
       {0.001f}, {0.001f}},
      {"quickprop: equal positive gradients, scaled by the rate", 3, 0.5f, {1}, {1}, {0}, 1, {1},
       {0.0005f}, {0.0005f}},
      {"quickprop: same sign, clipped to 0.75", 3, 1.0f, {2}, {3}, {1}, 2, {2}, {0.75f},
       {0.75f}},
      {"quickprop: opposite signs, neither scaled nor clipped", 3, 1.0f, {-1}, {1}, {0.5f}, 1,
       {-1}, {-0.25f}, {-0.25f}},
  };
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(c.what);
    Params p((int)c.g.size());
    p.Set(p.net->G, c.g);
    p.Set(p.net->OldG, c.oldG);
    p.Set(p.net->LastStep, c.last);
    // Must run before the step, since it rewrites G in place and the update reads the result.
    EXPECT_EQ(PrepareGradient(p.net, c.method), c.h);
    EXPECT_EQ(p.Get(p.net->G), c.prepared);
    Step(c.method, c.rate, p.net);
    EXPECT_EQ(p.Get(p.net->parameter), c.moved);
    if (c.method == 1 || c.method == 3) {
      EXPECT_EQ(p.Get(p.net->LastStep), c.lastAfter);
    }
  }
}

// The steps build on one another: G stays {1, -1} throughout and the parameters go from {1, 2} to
// {0.5, 2.5}, {0, 3} and {-0.25, 3.25}.
TEST(UpdateRules, WhatEachRuleRemembers) {
  Params p(2);
  p.Set(p.net->parameter, {1, 2});
  p.Set(p.net->G, {1, -1});
  UpdateWeights(0.5f, p.net);
  EXPECT_EQ(p.Get(p.net->OldParameter), (std::vector<float>{1, 2}));
  EXPECT_EQ(p.Get(p.net->parameter), (std::vector<float>{0.5f, 2.5f}));

  p.Set(p.net->LastStep, {0, 0});
  UpdateWeightsMomentum(0.5f, p.net);  // a first momentum step is a plain step
  EXPECT_EQ(p.Get(p.net->OldParameter), (std::vector<float>{0.5f, 2.5f}));
  EXPECT_EQ(p.Get(p.net->LastStep), (std::vector<float>{-0.5f, 0.5f}));
  EXPECT_EQ(p.Get(p.net->parameter), (std::vector<float>{0, 3}));

  // Quickprop's first step records its step and leaves OldParameter and OldG alone.
  p.Set(p.net->OldParameter, {7, 7});
  // The 7s and 9s match no parameter or gradient here, so an overwrite by either quickprop
  // function would show.
  p.Set(p.net->OldG, {9, 9});
  FirstQuickpropStep(0.25f, p.net);
  EXPECT_EQ(p.Get(p.net->LastStep), (std::vector<float>{-0.25f, 0.25f}));
  EXPECT_EQ(p.Get(p.net->parameter), (std::vector<float>{-0.25f, 3.25f}));
  UpdateWeightsQuickprop(0.25f, p.net);
  EXPECT_EQ(p.Get(p.net->OldParameter), (std::vector<float>{7, 7}));
  EXPECT_EQ(p.Get(p.net->OldG), (std::vector<float>{9, 9}));
}

TEST(UpdateRules, QuickpropMeasureIsTheSumOfMagnitudes) {
  Params p(3);
  p.Set(p.net->G, {0.5f, -2, 0.25f});
  // 0.5 + 2 + 0.25 = 2.75; unlike the plain rule, quickprop leaves G unscaled.
  EXPECT_EQ(PrepareGradient(p.net, 3), 2.75f);
  EXPECT_EQ(p.Get(p.net->G), (std::vector<float>{0.5f, -2, 0.25f}));
}

TEST(UpdateRules, InitWeightsFollowsTheSeed) {
  Params a(5), b(5);
  srand48(7);
  InitWeights(a.net);
  srand48(7);
  std::vector<float> expected;
  // Repeats the expected draws, one per parameter in index order, shifted from [0, 1) to [-0.5,
  // 0.5).
  for (int i = 0; i < 5; i++) expected.push_back((float)(drand48() - 0.5));
  srand48(7);
  InitWeights(b.net);
  EXPECT_EQ(a.Get(a.net->parameter), expected);
  EXPECT_EQ(b.Get(b.net->parameter), expected);
  for (float v : expected) {
    EXPECT_GE(v, -0.5f);
    EXPECT_LT(v, 0.5f);
  }
}

TEST(RandomizeGraphs, RelinksEveryGraphOnceWithOneDrawEach) {
  // Keeps the graphs in creation order, because shuffling rewrites the next pointers and the list
  // can no longer be followed from its old head.
  std::vector<doag *> g;
  doag *list = nullptr;
  for (int i = 0; i < 3; i++) {
    g.push_back(NewDOAG(1, 1, 1, 1, std::to_string(i).c_str()));
    g.back()->next = list;
    list = g.back();
  }
  srand48(3);
  doag *shuffled = RandomizeGraphs(list);
  // The first draw after the shuffle must equal the fourth draw from the same seed, which fixes
  // the number of draws used.
  double after = drand48();
  srand48(3);
  for (int i = 0; i < 3; i++) drand48();
  EXPECT_EQ(drand48(), after);  // exactly three draws

  std::vector<bool> seen(3, false);
  int n = 0;
  // The names are the indices 0 to 2. Three graphs visited and all three seen means none was lost
  // or repeated; the order itself is not checked.
  for (doag *d = shuffled; d != nullptr; d = d->next, n++) seen[std::stoi(d->name)] = true;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(seen, std::vector<bool>(3, true));

  doag *one = NewDOAG(1, 1, 1, 1, "one");
  EXPECT_EQ(RandomizeGraphs(one), one);
  EXPECT_EQ(one->next, nullptr);
  DeleteDOAG(one);
  for (doag *d : g) DeleteDOAG(d);
}

}  // namespace
