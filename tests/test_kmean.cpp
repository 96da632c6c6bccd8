// The class codes and the K-means clustering of the module K-mean, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmean.h"

namespace {

// The module's current clustering is cleared after every test.
class Kmean : public ::testing::Test {
 protected:
  void TearDown() override {
    _KMEAN_K = 0;
    _KMEAN_CBase = nullptr;
  }
};

std::string Code(const int *code, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += code[i] > 0 ? '+' : code[i] < 0 ? '-' : '?';
  return s;
}

std::string ClassCode(int n, int k) {
  int *code = SetClass(n, k);
  std::string s = code != nullptr ? Code(code, n) : "null";
  free(code);
  return s;
}

// A list of one-dimensional (or dim-dimensional) vectors in the order given.
struct List {
  VECTOR *head = nullptr;
  explicit List(const std::vector<std::vector<float>> &rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) head = _KMEAN_AddVector(head, it->data(), (int)it->size());
  }
  ~List() { _KMEAN_DeleteVectors(head); }
  VECTOR *at(int i) const {
    VECTOR *v = head;
    while (i-- > 0) v = v->next;
    return v;
  }
};

// Runs _KMEAN_ and releases its array at the end of the scope.
struct Clustered {
  CLUSTER *c;
  int K;
  Clustered(const List &l, int dim, int k) : c(_KMEAN_(l.head, dim, k)), K(k) {}
  ~Clustered() { _KMEAN_DeleteClusters(c, K); }
};

TEST(ClassCodes, DimensionsOneThreeAndFour) {
  const std::vector<std::pair<int, std::vector<std::string>>> cases = {
      {1, {"-", "+"}},
      {3, {"---", "+--", "-+-", "--+", "++-", "+-+", "-++", "+++"}},
      {4, {"----", "+---", "-+--", "--+-", "---+", "++--", "+-+-", "-++-", "+--+", "-+-+", "--++",
           "+++-", "++-+", "+-++", "-+++", "++++"}},
  };
  for (const auto &c : cases)
    for (size_t k = 0; k < c.second.size(); k++) {
      SCOPED_TRACE(std::to_string(c.first) + ":" + std::to_string(k));
      EXPECT_EQ(ClassCode(c.first, (int)k), c.second[k]);
    }
  EXPECT_EQ(ClassCode(3, -4), "---");  // a negative class is class 0
}

TEST(ClassCodes, ClassBeyondTheCodesEndsTheProgramWithStatus1) {
  EXPECT_EXIT(SetClass(3, 8), testing::ExitedWithCode(1), "^Error: Can't encode class\n$");
  EXPECT_EXIT(SetClass(1, 2), testing::ExitedWithCode(1), "^Error: Can't encode class\n$");
}

TEST(ClassCodes, GetClassCountsStepsWithinAGroup) {
  struct Case {
    int counter;
    bool found;
    const char *code;
    int after;
  } cases[] = {
      {0, true, "++--", -1}, {3, true, "+--+", -1}, {5, true, "--++", -1},
      {6, false, "--++", 0}, {7, false, "--++", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.counter);
    int code[4], steps = c.counter;
    EXPECT_EQ(GetClass(code, 4, 2, &steps) != nullptr, c.found);
    EXPECT_EQ(Code(code, 4), c.code);
    EXPECT_EQ(steps, c.after);
  }
}

TEST(ClassCodes, ChainedGetClassGivesTheClassCode) {
  // Class 9 in dimension 4: group 0 leaves 8 steps, group 1 leaves 4, group 2 finds it.
  int code[4], steps = 9;
  EXPECT_EQ(GetClass(code, 4, 0, &steps), nullptr);
  EXPECT_EQ(steps, 8);
  EXPECT_EQ(GetClass(code, 4, 1, &steps), nullptr);
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(GetClass(code, 4, 2, &steps), code);
  EXPECT_EQ(Code(code, 4), "-+-+");
  // SetClass reaches every code of the chain without stepping through the earlier ones.
  for (int n = 1; n <= 10; n++)
    for (int k = 0; k < (1 << n); k++) {
      int chain[10], counter = k;
      int m = 0;
      while (GetClass(chain, n, m, &counter) == nullptr) m++;
      ASSERT_EQ(ClassCode(n, k), Code(chain, n)) << n << ":" << k;
    }
}

TEST_F(Kmean, OneVectorIsItsOwnCentre) {
  List l({{0.25f, -2}});
  Clustered k(l, 2, 1);
  ASSERT_NE(k.c, nullptr);
  EXPECT_EQ(_KMEAN_CBase, k.c);
  EXPECT_EQ(_KMEAN_K, 1);
  EXPECT_EQ(k.c[0].center[0], 0.25f);
  EXPECT_EQ(k.c[0].center[1], -2.0f);
  EXPECT_EQ(k.c[0].nMembers, 1);
  EXPECT_EQ(k.c[0].spread, 0.0f);
  EXPECT_EQ(k.c[0].symbol, 'a');
  EXPECT_EQ(Code(k.c[0].code, 2), "--");
  // Starting from there, nothing moves.
  EXPECT_EQ(_Do_KMEAN_(l.head), 0.0f);
}

TEST_F(Kmean, CasesOfTheAssignmentAndTheUpdate) {
  struct Case {
    const char *name;
    std::vector<std::vector<float>> vectors;
    int K;
    std::vector<float> centres;
    std::vector<int> members;
    std::vector<float> spreads;
    std::vector<int> clusterOf;
  } cases[] = {
      // Farthest-first: (10) is picked second; (1) joins (0), whose centre moves to 0.5.
      {"0 1 10", {{0}, {1}, {10}}, 2, {0.5f, 10}, {2, 1}, {0.25f, 0}, {0, 0, 1}},
      // (1) is as far from (0) as from (2): the lower index takes it.
      {"half-way", {{0}, {2}, {1}}, 2, {0.5f, 2}, {2, 1}, {0.25f, 0}, {0, 1, 0}},
      // Both centres start on the one vector; the second cluster stays empty where it was.
      {"identical", {{3}, {3}, {3}}, 2, {3, 3}, {3, 0}, {0, 0}, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    List l(c.vectors);
    Clustered k(l, 1, c.K);
    ASSERT_NE(k.c, nullptr);
    for (int j = 0; j < c.K; j++) {
      EXPECT_EQ(k.c[j].center[0], c.centres[j]) << j;
      EXPECT_EQ(k.c[j].nMembers, c.members[j]) << j;
      EXPECT_EQ(k.c[j].spread, c.spreads[j]) << j;
      int chained = 0;
      for (VECTOR *v = k.c[j].members; v != nullptr; v = v->nextMember) chained++;
      EXPECT_EQ(chained, c.members[j]) << j;
    }
    for (size_t i = 0; i < c.clusterOf.size(); i++) EXPECT_EQ(l.at((int)i)->cluster, c.clusterOf[i]) << i;
  }
}

TEST_F(Kmean, MemberChainsListTheVectorsInReverse) {
  List l({{0}, {1}, {10}});
  Clustered k(l, 1, 2);
  ASSERT_NE(k.c, nullptr);
  EXPECT_EQ(k.c[0].members, l.at(1));
  EXPECT_EQ(k.c[0].members->nextMember, l.at(0));
  EXPECT_EQ(k.c[1].members, l.at(2));
}

// Points of a line on which the boundary between two clusters creeps over exactly one
// point per repetition: (0) first, then n points, then 1000 copies of (1000). Point r
// (from 1) is placed half-way between the boundaries after repetitions r - 1 and r, so it
// changes sides in repetition r + 1 and the clustering settles after n + 1 repetitions.
std::vector<std::vector<float>> CreepingLine(int n) {
  const double A = 1000;
  const int copies = 1000;
  std::vector<double> q(n), b(n + 1);
  for (int r = 0; r < n; r++) q[r] = A / 2 * (1 + 0.5 * r / n);
  for (int iteration = 0; iteration < 200; iteration++) {
    b[0] = A / 2;
    for (int r = 1; r <= n; r++) {
      double left = 0, right = A * copies;
      for (int i = 0; i < n; i++) (i < r ? left : right) += q[i];
      b[r] = (left / (r + 1) + right / (copies + n - r)) / 2;
    }
    q[0] = b[0] - 1e-4;
    for (int r = 1; r < n; r++) q[r] = (b[r - 1] + b[r]) / 2;
  }
  std::vector<std::vector<float>> rows = {{0}};
  for (double x : q) rows.push_back({(float)x});
  for (int i = 0; i < copies; i++) rows.push_back({(float)A});
  return rows;
}

TEST_F(Kmean, TheIterationStopsAfterTheHundredthRepetition) {
  List l(CreepingLine(130));
  Clustered k(l, 1, 2);
  ASSERT_NE(k.c, nullptr);
  // After 100 repetitions the final assignment has moved 101 of the points.
  EXPECT_EQ(k.c[0].nMembers, 1 + 101);
  // Carried on from there the clustering settles with all 130 moved.
  EXPECT_EQ(_Do_KMEAN_(l.head), 0.0f);
  EXPECT_EQ(k.c[0].nMembers, 1 + 130);
  EXPECT_EQ(k.c[1].nMembers, 1000);
}

TEST_F(Kmean, MinClustersCountsUpWhileTheCentresStayApart) {
  List near({{0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}});
  CLUSTER *c = nullptr;
  EXPECT_EQ(_KMEAN_MinClusters(&c, near.head, 7, 100.0f), 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, _KMEAN_CBase);
  EXPECT_EQ(_KMEAN_K, 1);
  EXPECT_EQ(c[0].center[0], 0.5f);
  _KMEAN_DeleteClusters(c, 1);
  EXPECT_EQ(_KMEAN_CBase, nullptr);  // the current clustering went with its array
  EXPECT_EQ(_KMEAN_K, 0);
  // With acc 0 no pair is ever too close: the search ends at 99.
  EXPECT_EQ(_KMEAN_MinClusters(&c, near.head, 7, 0.0f), 99);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(_KMEAN_K, 99);
  _KMEAN_DeleteClusters(c, 99);
  // Separation 1: two clusters (1 apart) pass, the third repeats a centre and fails.
  List pair(std::vector<std::vector<float>>{{0, 0}, {1, 0}});
  EXPECT_EQ(_KMEAN_MinClusters(&c, pair.head, 2, 1.0f), 2);
  _KMEAN_DeleteClusters(c, 2);
}

TEST_F(Kmean, EmptyListGivesNullAndKeepsTheCurrentClustering) {
  List l(std::vector<std::vector<float>>{{1}});
  Clustered k(l, 1, 1);
  EXPECT_EQ(_KMEAN_(nullptr, 1, 2), nullptr);
  CLUSTER *c = k.c;
  EXPECT_EQ(_KMEAN_MinClusters(&c, nullptr, 1, 0.5f), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(_KMEAN_CBase, k.c);
  EXPECT_EQ(_KMEAN_K, 1);
}

TEST_F(Kmean, GetClusterTakesTheNearestCentreAndTheLowerOfEquals) {
  List l({{0}, {10}});
  Clustered k(l, 1, 2);
  ASSERT_NE(k.c, nullptr);
  const float p[][1] = {{3}, {7}, {5}};
  EXPECT_EQ(_KMEAN_GetCluster(p[0], k.c, 2, 1), 0);
  EXPECT_EQ(_KMEAN_GetCluster(p[1], k.c, 2, 1), 1);
  EXPECT_EQ(_KMEAN_GetCluster(p[2], k.c, 2, 1), 0);
  EXPECT_EQ(_KMEAN_GetCluster(p[1], k.c, 1, 1), 0);  // K = 1: always the first
}

TEST_F(Kmean, SymbolsRunOnPastTheAlphabet) {
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 27; i++) rows.push_back({(float)i, 0, 0, 0, 0});
  List l(rows);
  Clustered k(l, 5, 27);
  ASSERT_NE(k.c, nullptr);
  EXPECT_EQ(k.c[0].symbol, 'a');
  EXPECT_EQ(k.c[25].symbol, 'z');
  EXPECT_EQ(k.c[26].symbol, 123);
  EXPECT_EQ(Code(k.c[26].code, 5), "++++-");  // class 26 of dimension 5: the first with four
}

TEST(KmeanDistance, SquaredEuclideanAndZeroForNoComponents) {
  const float p[] = {1, 2, 3}, q[] = {4, 6, 3};
  EXPECT_EQ(_KMEAN_distance(p, q, 3), 25.0f);
  EXPECT_EQ(_KMEAN_distance(p, q, 0), 0.0f);
  EXPECT_EQ(_KMEAN_distance(p, q, -1), 0.0f);
}

}  // namespace
