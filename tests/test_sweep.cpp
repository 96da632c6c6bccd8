// The point operations of the fast repulsion: the sort, the sweeps and the exhaustive
// search they must agree with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "compute.h"
#include "sweep.h"

namespace {

// Points of dim components; the sweeps' graphs are stand-ins whose number is their
// position in GraphArray.
struct Points {
  int dim;
  std::vector<std::vector<float>> data;
  std::vector<float *> rows;
  std::vector<int> index;
  std::vector<doag> graphs;
  std::vector<doag *> array;
  doag **savedArray;

  Points(int d, const std::vector<std::vector<float>> &p) : dim(d), data(p), graphs(p.size()), savedArray(GraphArray) {
    for (size_t i = 0; i < data.size(); i++) {
      rows.push_back(data[i].data());
      index.push_back((int)i);
      array.push_back(&graphs[i]);
    }
    GraphArray = array.data();
  }
  ~Points() { GraphArray = savedArray; }
  int n() const { return (int)rows.size(); }
  int Number(const doag *g) const { return (int)(g - graphs.data()); }
  void Sort() { QuickSort(rows.data(), 0, n() - 1, index.data()); }
};

std::vector<std::vector<float>> Line(const std::vector<float> &xs) {
  std::vector<std::vector<float>> p;
  for (float x : xs) p.push_back({x});
  return p;
}

std::vector<std::vector<float>> Random(int n, int dim, int levels) {
  std::vector<std::vector<float>> p((size_t)n, std::vector<float>((size_t)dim));
  for (auto &row : p)
    for (float &v : row) v = levels > 0 ? (float)(lrand48() % levels) : (float)(drand48() * 2 - 1);
  return p;
}

TEST(Sweep, FourPointsOnALine) {
  struct Case {
    int count;
    int found;
    std::vector<std::vector<int>> pairs;  // graph numbers per slot
    std::vector<float> dists;
  };
  const float near = (float)sqrtl(Distance(std::vector<float>{1.0f}.data(), std::vector<float>{1.1f}.data(), 1));
  const Case cases[] = {
      {2, 2, {{0, 1}, {1, 2}}, {1.0f, near}},
      {1, 1, {{1, 2}}, {near}},
  };
  for (const Case &c : cases) {
    Points p(1, Line({0.0f, 1.0f, 1.1f, 5.0f}));
    p.Sort();
    std::vector<doag *> pairs(2 * (size_t)c.count);
    std::vector<float> dists((size_t)c.count);
    ASSERT_EQ(NCleanSweep(p.rows.data(), 1, p.n(), c.count, pairs.data(), dists.data(), p.index.data()), c.found);
    for (int s = 0; s < c.found; s++) {
      EXPECT_EQ(p.Number(pairs[2 * s]), c.pairs[s][0]) << c.count << " slot " << s;
      EXPECT_EQ(p.Number(pairs[2 * s + 1]), c.pairs[s][1]) << c.count << " slot " << s;
      EXPECT_EQ(dists[s], c.dists[s]) << c.count << " slot " << s;
    }
  }
  EXPECT_NEAR(near, 0.1f, 1e-6f);
}

TEST(Sweep, QuickSortOfThreeOneTwo) {
  Points p(1, Line({3, 1, 2}));
  p.Sort();
  EXPECT_EQ(p.rows[0][0], 1);
  EXPECT_EQ(p.rows[1][0], 2);
  EXPECT_EQ(p.rows[2][0], 3);
  EXPECT_EQ(p.index, (std::vector<int>{1, 2, 0}));
}

// The sort as first written: partition, recurse on the left part, loop on the right.
void PlainQuickSort(float **rows, int lo, int hi, int *index) {
  while (lo < hi) {
    int q = Separate(rows, lo, hi, index);
    PlainQuickSort(rows, lo, q - 1, index);
    lo = q + 1;
  }
}

TEST(Sweep, QuickSortKeepsThePermutationOfThePlainSort) {
  srand48(5);
  for (int levels : {0, 1, 2, 3, 10}) {
    for (int n : {1, 2, 3, 7, 50, 300}) {
      std::vector<std::vector<float>> keys = Random(n, 2, levels);
      if (n == 50) {  // runs that are sorted in places, some of them the wrong way round
        std::sort(keys.begin() + 5, keys.begin() + 30);
        std::sort(keys.begin() + 30, keys.end(), [](auto &x, auto &y) { return x[0] > y[0]; });
      }
      Points a(2, keys), b(2, keys);
      a.Sort();
      PlainQuickSort(b.rows.data(), 0, n - 1, b.index.data());
      EXPECT_EQ(a.index, b.index) << "levels " << levels << ", n " << n;
      for (int i = 0; i + 1 < n; i++) EXPECT_LE(a.rows[i][0], a.rows[i + 1][0]);
    }
  }
}

// SortPoints leaves every set in the order of QuickSort: distinct keys of any sign and
// size, runs, ties, -0 beside +0, not a number.
TEST(Sweep, SortPointsGivesTheOrderOfQuickSort) {
  srand48(11);
  struct Case {
    const char *name;
    std::vector<std::vector<float>> keys;
  };
  std::vector<Case> cases = {{"none", {}},
                             {"one", Line({2})},
                             {"two falling", Line({3, -3})},
                             {"-0 and +0", Line({1, -0.0f, 5, 0.0f, -2})},
                             {"not a number", Line({1, NAN, -1, 4})},
                             {"infinities", Line({INFINITY, 0.5f, -INFINITY, -FLT_MAX, FLT_MIN, -FLT_MIN})},
                             {"one key", Line({7, 7, 7, 7})},
                             {"falling", Line({5, 4, 3, 2, 1, 0, -1, -2})}};
  for (int levels : {0, 2, 10, 100000})
    for (int n : {3, 50, 5000}) cases.push_back({"random", Random(n, 2, levels)});
  std::vector<std::vector<float>> wide = Random(3000, 1, 0);
  for (auto &row : wide) row[0] = std::ldexp(row[0], (int)(lrand48() % 200) - 100);  // many exponents
  cases.push_back({"wide", wide});
  for (const Case &c : cases) {
    Points a(c.keys.empty() ? 1 : (int)c.keys[0].size(), c.keys), b(a.dim, c.keys);
    std::vector<SortSlot> scratch(c.keys.size() + 1);
    SortPoints(a.rows.data(), a.n(), a.index.data(), scratch.data());
    b.Sort();
    EXPECT_EQ(a.index, b.index) << c.name << ", " << c.keys.size() << " keys";
    for (int i = 0; i < a.n(); i++) EXPECT_EQ(a.rows[i], a.data[a.index[i]].data()) << c.name << " " << i;
  }
}

// A million equal keys (saturated outputs): no recursion as deep as the set, and the
// permutation of the plain sort, which rotates such a run left by one.
TEST(Sweep, QuickSortOfAMillionEqualKeys) {
  const int n = 1000000;
  std::vector<float> key(1, 1.0f);
  std::vector<float *> rows((size_t)n, key.data());
  std::vector<int> index((size_t)n);
  for (int i = 0; i < n; i++) index[i] = i;
  QuickSort(rows.data(), 0, n - 1, index.data());
  for (int i = 0; i < n; i++) ASSERT_EQ(index[i], (i + 1) % n) << i;
}

// Sorted keys, either way round, take no partition per element either.
TEST(Sweep, QuickSortOfAMillionSortedKeys) {
  const int n = 1000000;
  for (int sign : {1, -1}) {
    std::vector<float> keys((size_t)n);
    std::vector<float *> rows((size_t)n);
    std::vector<int> index((size_t)n);
    for (int i = 0; i < n; i++) {
      keys[(size_t)i] = (float)(sign * i);
      rows[(size_t)i] = &keys[(size_t)i];
      index[(size_t)i] = i;
    }
    QuickSort(rows.data(), 0, n - 1, index.data());
    for (int i = 0; i < n; i++) ASSERT_EQ(index[(size_t)i], sign > 0 ? i : n - 1 - i) << sign << " " << i;
  }
}

TEST(Sweep, SortsAgreeAndTolerateKeysThatAreNotNumbers) {
  Points q(1, Line({2, NAN, 1, 2, 0})), s(1, q.data);
  q.Sort();  // ends
  SimpleSort(s.rows.data(), 1, s.n(), s.index.data());
  EXPECT_EQ(s.data[0][0], 0);  // contents moved, not pointers
  EXPECT_EQ(s.index[0], 4);
  Points a(1, Line({3, 1, 2, 1})), b(1, a.data);
  a.Sort();
  SimpleSort(b.rows.data(), 1, b.n(), b.index.data());
  for (int i = 0; i < a.n(); i++) EXPECT_EQ(a.rows[i][0], b.data[i][0]);
}

TEST(Sweep, DistanceAndSwapPoints) {
  float a[] = {1, 2, 3}, b[] = {4, 6, 3};
  EXPECT_EQ(Distance(a, b, 3), 25.0L);
  EXPECT_EQ(Distance(a, b, 0), 0.0L);
  EXPECT_EQ(Distance(a, b, -1), 0.0L);
  SwapPoints(a, b, 2);
  EXPECT_EQ(a[0], 4);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(a[2], 3);
  SwapPoints(a, a, 3);
  SwapPoints(a, b, 0);
  EXPECT_EQ(a[0], 4);
  EXPECT_EQ(b[0], 1);
}

TEST(Sweep, BruteForceOnIdenticalPointsLeavesItsOutputAlone) {
  Points p(2, {{1, 1}, {1, 1}, {1, 1}});
  int out[2] = {-7, -8};
  EXPECT_EQ(BruteForce(p.rows.data(), 2, 3, out), (float)sqrtl(FLT_MAX));
  EXPECT_EQ(out[0], -7);
  EXPECT_EQ(out[1], -8);
}

// The sweep and the exhaustive search find the same nearest pair, and the n-pair sweep
// keeps the n smallest positive distances of all pairs.
TEST(Sweep, SweepsAgreeWithTheExhaustiveSearch) {
  srand48(11);
  for (int trial = 0; trial < 40; trial++) {
    int n = 2 + trial % 23, dim = 1 + trial % 3;
    Points p(dim, Random(n, dim, trial % 4 == 0 ? 4 : 0));
    p.Sort();
    std::vector<float> all;
    for (int i = 0; i < n; i++)
      for (int j = i + 1; j < n; j++) {
        float d = (float)sqrtl(Distance(p.rows[i], p.rows[j], dim));
        if (d > 0) all.push_back(d);
      }
    std::sort(all.begin(), all.end());
    bool startCoincides = Distance(p.rows[0], p.rows[1], dim) == 0;

    int out[2] = {0, 0};
    float brute = BruteForce(p.rows.data(), dim, n, out);
    doag *pair[2];
    float clean = CleanSweep(p.rows.data(), dim, n, pair, p.index.data());
    if (!startCoincides && !all.empty()) {
      EXPECT_EQ(clean, brute) << trial;
      EXPECT_EQ(clean, all[0]) << trial;
      EXPECT_EQ((float)sqrtl(Distance(p.data[p.Number(pair[0])].data(), p.data[p.Number(pair[1])].data(), dim)), clean);
    }

    for (int count : {2, 3, 5, 400}) {
      std::vector<doag *> pairs(2 * (size_t)count);
      std::vector<float> dists((size_t)count);
      int found = NCleanSweep(p.rows.data(), dim, n, count, pairs.data(), dists.data(), p.index.data());
      std::vector<float> kept;
      for (int s = 0; s < found; s++) {
        ASSERT_NE(pairs[2 * s], nullptr);
        EXPECT_EQ((float)sqrtl(Distance(p.data[p.Number(pairs[2 * s])].data(),
                                        p.data[p.Number(pairs[2 * s + 1])].data(), dim)),
                  dists[s]);
        if (dists[s] > 0) kept.push_back(dists[s]);
      }
      std::sort(kept.begin(), kept.end());
      size_t want = std::min(all.size(), (size_t)std::min(count, n * (n - 1) / 2) - (startCoincides ? 1 : 0));
      ASSERT_EQ(kept.size(), want) << trial << " count " << count;
      for (size_t k = 0; k < want; k++) EXPECT_EQ(kept[k], all[k]) << trial << " count " << count;
    }
  }
}

// Slots that no pair of distinct points reached are not counted, and stay as they were set.
TEST(Sweep, SlotsWithoutAPairAreNotCounted) {
  struct Case {
    std::vector<float> xs;
    int count, found;
  };
  const Case cases[] = {
      {{0, 0, 0, 1}, 6, 4},  // the coincident starting pair, then three pairs with the 1
      {{2, 2, 2}, 3, 1},     // only the starting pair
      {{2, 2, 2}, 0, 0},
      {{2, 2, 2}, -3, -3},
      {{0, 1, 2}, 9, 3},     // capped at n(n-1)/2
  };
  for (const Case &c : cases) {
    Points p(1, Line(c.xs));
    p.Sort();
    size_t slots = c.count > 0 ? (size_t)c.count : 1;
    std::vector<doag *> pairs(2 * slots, nullptr);
    std::vector<float> dists(slots, -1.0f);
    EXPECT_EQ(NCleanSweep(p.rows.data(), 1, p.n(), c.count, pairs.data(), dists.data(), p.index.data()), c.found);
    for (int s = std::max(c.found, 0); s < c.count; s++)
      EXPECT_EQ(pairs[2 * s], nullptr) << c.xs.size() << " slot " << s;
    if (c.count <= 0) {
      EXPECT_EQ(dists[0], -1.0f);
    }
  }
}

}  // namespace
