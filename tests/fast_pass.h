// One batch pass of a fast engine, compared bit for bit: what the tests of engines built in
// different ways (from a list, a sink, a cache; on any number of threads) check.
#ifndef VELK_TESTS_FAST_PASS_H
#define VELK_TESTS_FAST_PASS_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fast.h"
#include "network.h"

namespace velktest {

// Cost, gradient and node count of one batch pass; nodes -1 when there was no engine.
struct Pass {
  float cost = 0;
  std::vector<float> G;
  long nodes = -1;
};

// Runs one batch pass of the engine from a cleared gradient and releases the engine.
inline Pass BatchOf(NETWORK *net, FastEngine *engine) {
  Pass p;
  if (engine == nullptr) return p;
  memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
  p.cost = FastBatch(engine);
  p.G.assign(net->G, net->G + net->nParameters);
  p.nodes = FastNodes(engine);
  DeleteFastEngine(engine);
  return p;
}

inline void ExpectSameBits(const Pass &a, const Pass &b) {
  ASSERT_EQ(a.G.size(), b.G.size());
  EXPECT_EQ(memcmp(&a.cost, &b.cost, sizeof a.cost), 0);
  EXPECT_EQ(memcmp(a.G.data(), b.G.data(), a.G.size() * sizeof(float)), 0);
  EXPECT_EQ(a.nodes, b.nodes);
}

}  // namespace velktest

#endif
