// Random networks over random graph sets with shared children and empty slots, and the
// check of an accumulated gradient against central differences of a cost.
#ifndef VELK_GRADIENT_FIXTURE_H
#define VELK_GRADIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compute.h"
#include "engine_fixture.h"

namespace gradfix {

using namespace enginefix;

const int kFanOut = 3, kLDim = 3, kOut = 2;

inline float Uniform(std::mt19937 &rng, float lo, float hi) {
  return std::uniform_real_distribution<float>(lo, hi)(rng);
}
inline int Pick(std::mt19937 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Units of types 0, 4 and 6 reading their children on every channel, earlier units of the
// same node on channel 0 and the label; the last two units are the outputs.
inline std::vector<Unit> RandomUnits(std::mt19937 &rng, int nUnits) {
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
inline doag *RandomGraph(std::mt19937 &rng, const char *name, int n) {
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

inline void Accumulate(doag *set, NETWORK *net) {
  for (int p = 0; p < net->nParameters; p++) net->G[p] = 0.0f;
  for (doag *g = set; g != nullptr; g = g->next) {
    RunForward(g);
    RunBackward(g);
  }
}

// Compares the vector that `accumulate` leaves in G with the derivative of half of what
// `cost` returns (both evaluated at the current parameters, the forward passes theirs),
// parameter by parameter; returns how many components of G are clearly non-zero. With
// `richardson` the difference quotients of steps h and h/2 are combined so that the error
// of the step cancels to fourth order: steep costs (1/h of close outputs) then allow steps
// long enough for the float outputs' rounding to vanish in the differences.
template <class Acc, class Cost>
int CheckAccumulated(NETWORK *net, Acc accumulate, Cost cost, float step = 2e-3f, bool richardson = false) {
  VELKSetup(net);
  for (int p = 0; p < net->nParameters; p++) net->G[p] = 0.0f;
  accumulate();
  std::vector<float> G(net->G, net->G + net->nParameters);
  auto quotient = [&](int p, float w, float h) {
    float wp = w + h, wm = w - h;
    net->parameter[p] = wp;
    long double cp = cost();
    net->parameter[p] = wm;
    long double cm = cost();
    net->parameter[p] = w;
    return 0.5 * (double)(cp - cm) / ((double)wp - (double)wm);
  };
  int nonZero = 0;
  for (int p = 0; p < net->nParameters; p++) {
    float w = net->parameter[p];
    float h = step * (std::fabs(w) > 1.0f ? std::fabs(w) : 1.0f);
    double fd = quotient(p, w, h);
    if (richardson) fd = (4 * quotient(p, w, h / 2) - fd) / 3;
    double tol = 2e-4 + 2e-3 * std::fabs(fd);
    EXPECT_NEAR(G[p], fd, tol) << "parameter " << p << " (channel " << net->channel[p] << ")";
    if (std::fabs(G[p]) > 1e-3) nonZero++;
  }
  return nonZero;
}

// The backward pass of every graph against the sum of the graphs' costs.
template <class Cost>
int CheckGradient(doag *set, NETWORK *net, Cost cost) {
  return CheckAccumulated(net, [&] { Accumulate(set, net); }, [&] { return SetCost(set, cost); });
}

inline doag *RandomSet(std::mt19937 &rng) {
  return Chain({RandomGraph(rng, "g0", Pick(rng, 3, 6)), RandomGraph(rng, "g1", Pick(rng, 1, 6)),
                RandomGraph(rng, "g2", Pick(rng, 4, 7))});
}

}  // namespace gradfix

#endif
