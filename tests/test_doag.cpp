// Graph records: creation, the structural check and the set summary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "doag.h"

namespace {

// Builds a graph whose node i has the children links[i] (-1 = empty slot).
doag *MakeGraph(int fanOut, const std::vector<std::vector<int>> &links, const char *name = "g") {
  // Label and target dimensions are fixed at 1. A links row shorter than fanOut leaves its
  // remaining slots null, because NewDOAG hands out empty child slots.
  doag *g = NewDOAG((int)links.size(), fanOut, 1, 1, name);
  for (size_t i = 0; i < links.size(); i++)
    for (size_t k = 0; k < links[i].size(); k++)
      g->node[i].child[k] = links[i][k] < 0 ? nullptr : &g->node[links[i][k]];
  return g;
}

// Turns the order pointers into node indices by subtracting the start of the node array. Call it
// only after CheckDOAG has succeeded, since a new graph's order entries are null.
std::vector<int> OrderOf(const doag *g) {
  std::vector<int> order;
  for (int i = 0; i < g->nNodes; i++) order.push_back((int)(g->order[i] - g->node));
  return order;
}

}  // namespace

TEST(NewDOAG, ZeroFilledRecordWithOwnedArrays) {
  doag *g = NewDOAG(3, 2, 4, 5, "name");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->name, "name");
  EXPECT_EQ(g->nNodes, 3);
  EXPECT_EQ(g->FanOut, 2);
  EXPECT_EQ(g->LDim, 4);
  EXPECT_EQ(g->TDim, 5);
  EXPECT_EQ(g->nSupervised, 0);
  EXPECT_EQ(g->next, nullptr);
  EXPECT_EQ(g->LSymbols, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(g->node[i].L, nullptr);
    // Target arrays stay null even with TDim 5, so a null T marks a node without a target, while
    // label arrays exist from the start.
    EXPECT_EQ(g->node[i].T, nullptr);
    EXPECT_EQ(g->node[i].child[0], nullptr);
    EXPECT_EQ(g->node[i].child[1], nullptr);
    EXPECT_EQ(g->order[i], nullptr);
  }
  DeleteDOAG(g);
  DeleteDOAG(nullptr);
  DeleteGraphs(nullptr);
}

// A node's level is the length of the longest path to it from a root, and order runs from the
// deepest level up, with ties in ascending index, so children come before their parents. In
// "multi-path", node 2 is a direct child of node 0 but also hangs below node 1, so its level is 2,
// not 1, and the order is 2, 1, 0.
TEST(CheckDOAG, LevelsAndOrder) {
  struct Case {
    const char *what;
    int fanOut;
    std::vector<std::vector<int>> links;
    std::vector<int> levels, order;
    int maxLevel;
  } cases[] = {
      {"single node", 2, {{-1, -1}}, {0}, {0}, 0},
      {"chain", 1, {{1}, {2}, {-1}}, {0, 1, 2}, {2, 1, 0}, 2},
      {"diamond", 2, {{1, 2}, {3, -1}, {3, -1}, {-1, -1}}, {0, 1, 1, 2}, {3, 1, 2, 0}, 2},
      // node 2 is reached by a path of length 1 and one of length 2
      {"multi-path", 2, {{2, 1}, {2, -1}, {-1, -1}}, {0, 1, 2}, {2, 1, 0}, 2},
      {"two roots", 1, {{2}, {-1}, {-1}, {-1}}, {0, 0, 1, 0}, {2, 0, 1, 3}, 1},
      {"double link", 2, {{1, 1}, {-1, -1}}, {0, 1}, {1, 0}, 1},
      {"roots listed after a later child", 1, {{-1}, {0}, {-1}}, {1, 0, 0}, {0, 1, 2}, 1},
      {"diamond listed from the bottom", 2, {{-1, -1}, {0, -1}, {0, -1}, {1, 2}}, {2, 1, 1, 0}, {0, 1, 2, 3}, 2},
      // links forward up to the last node, which links back: the levels of the walk
      {"one link back at the end", 1, {{2}, {-1}, {1}}, {0, 2, 1}, {1, 2, 0}, 2},
  };
  for (const Case &c : cases) {
    doag *g = MakeGraph(c.fanOut, c.links);
    ASSERT_EQ(CheckDOAG(g), 1) << c.what;
    std::vector<int> levels;
    for (int i = 0; i < g->nNodes; i++) levels.push_back(g->node[i].level);
    EXPECT_EQ(levels, c.levels) << c.what;
    EXPECT_EQ(OrderOf(g), c.order) << c.what;
    EXPECT_EQ(g->MaxLevel, c.maxLevel) << c.what;
    DeleteDOAG(g);
  }
}

// A walk from the roots alone would miss two of these: the two-node cycle has no root to start
// from, and in the third case root 0 never leads to nodes 1 and 2.
TEST(CheckDOAG, CyclesAreRejected) {
  struct Case {
    const char *what;
    std::vector<std::vector<int>> links;
  } cases[] = {
      {"two-node cycle, no root", {{1}, {0}}},
      {"self loop", {{0}}},
      {"root plus a cycle it does not reach", {{-1}, {2}, {1}}},
      {"cycle below the root", {{1}, {2}, {1}}},
  };
  for (const Case &c : cases) {
    doag *g = MakeGraph(1, c.links);
    EXPECT_EQ(CheckDOAG(g), -1) << c.what;
    DeleteDOAG(g);
  }
}

// A ladder of diamonds has 2^k root-to-bottom paths; the check must stay linear in links.
TEST(CheckDOAG, ExponentiallyManyPathsStayFast) {
  const int k = 60;
  std::vector<std::vector<int>> links;
  for (int i = 0; i < k; i++) {
    // Each diamond adds three nodes and shares its bottom with the top of the next, at index top +
    // 3. With k = 60 that makes 181 nodes and 240 links, but 2^60 paths.
    int top = 3 * i;
    links.push_back({top + 1, top + 2});
    links.push_back({top + 3, -1});
    links.push_back({top + 3, -1});
  }
  links.push_back({-1, -1});
  doag *g = MakeGraph(2, links);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(CheckDOAG(g), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(g->MaxLevel, 2 * k);
  EXPECT_EQ(g->node[3 * k].level, 2 * k);
  EXPECT_EQ(g->order[0], &g->node[3 * k]);
  EXPECT_EQ(g->order[3 * k], &g->node[0]);
  DeleteDOAG(g);
}

TEST(GetGraphInfo, BoundsOverTheSet) {
  GRAPHINFO info;
  // The preset 99 shows that an empty set writes a zero count instead of leaving the record
  // untouched.
  info.nGraphs = 99;
  GetGraphInfo(nullptr, &info);
  EXPECT_EQ(info.nGraphs, 0);

  // 3 nodes (depth 3, 1 supervised), 5 nodes (depth 1, 0), 4 nodes (depth 2, 2)
  doag *a = MakeGraph(1, {{1}, {2}, {-1}});
  doag *b = MakeGraph(1, {{-1}, {-1}, {-1}, {-1}, {-1}});
  doag *c = MakeGraph(1, {{1}, {-1}, {-1}, {-1}});
  // The counts are set by hand because MakeGraph gives no node a target.
  a->nSupervised = 1;
  c->nSupervised = 2;
  // The check must run before the summary because it fills MaxLevel. That counts links, not nodes,
  // so the three graphs give 2, 0 and 1.
  for (doag *g : {a, b, c}) ASSERT_EQ(CheckDOAG(g), 1);
  a->next = b;
  b->next = c;
  GetGraphInfo(a, &info);
  EXPECT_EQ(info.nGraphs, 3);
  EXPECT_EQ(info.FanOut, 1);
  EXPECT_EQ(info.LDim, 1);
  EXPECT_EQ(info.TDim, 1);
  EXPECT_EQ(info.MinNodes, 3);
  EXPECT_EQ(info.MaxNodes, 5);
  EXPECT_EQ(info.MinLevel, 0);
  EXPECT_EQ(info.MaxLevel, 2);
  EXPECT_EQ(info.MinSupervised, 0);
  EXPECT_EQ(info.MaxSupervised, 2);
  DeleteGraphs(a);
}
