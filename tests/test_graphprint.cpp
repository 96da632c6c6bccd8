// The graph printer: line shapes, the flag bits and the leaf node while linked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "doag.h"
#include "testutil.h"

namespace {

std::string Print(doag *g, int flags, int nOutputs = 0, int *OutMap = nullptr) {
  FILE *f = tmpfile();
  SaveDOAG(g, f, flags, nOutputs, OutMap);
  std::string out;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;) out += (char)c;
  fclose(f);
  return out;
}

// Node 0: label a, target b, children (1, empty), L (0.5, 1), T (1).
// Node 1: label b, no target, no children, L (0, 1).
struct TwoNodes {
  doag *g = NewDOAG(2, 2, 2, 1, "g");
  TwoNodes() {
    NODE *n = g->node;
    n[0].LSym = 'a';
    n[0].TSym = 'b';
    n[0].child[0] = &n[1];
    n[0].L[0] = 0.5f;
    n[0].L[1] = 1;
    n[0].T = (float *)malloc(sizeof(float));
    n[0].T[0] = 1;
    n[1].LSym = 'b';
    n[1].TSym = '*';
    n[1].L[0] = 0;
    n[1].L[1] = 1;
    g->nSupervised = 1;
  }
  ~TwoNodes() { DeleteDOAG(g); }
};

}  // namespace

TEST(SaveDOAG, StructuralPrefixAndVectors) {
  TwoNodes t;
  struct Case {
    int flags;
    const char *want;
  } cases[] = {
      {0, "graph g (2,2)\na b   1   - \nb *   -   - \n"},
      {6, "graph g (2,2)\na b   1   - L[0.5,1] T[1] \nb *   -   - L[0,1] T[*] \n"},
      {4, "graph g (2,2)\na b   1   - T[1] \nb *   -   - T[*] \n"},
      // unlinked: no X and no Y, so bits 8, 16 and 32 add nothing
      {2 | 8 | 16 | 32, "graph g (2,2)\na b   1   - L[0.5,1] \nb *   -   - L[0,1] \n"},
      {256 | 4, "graph g (2,2)\nT[1] \n"},
      {256, "graph g (2,2)\n\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(Print(t.g, c.flags), c.want) << c.flags;

  t.g->node[0].T[0] = 1.0f / 3;
  t.g->node[1].L[1] = 1234567;
  EXPECT_EQ(Print(t.g, 6),
            "graph g (2,2)\na b   1   - L[0.5,1] T[0.333333] \nb *   -   - L[0,1.23457e+06] T[*] \n");
}

TEST(SaveDOAG, MissingTargetKeepsItsShape) {
  doag *g = NewDOAG(1, 1, 1, 3, "u");
  g->node[0].LSym = 'x';
  g->node[0].TSym = '*';
  g->node[0].L[0] = 2;
  EXPECT_EQ(Print(g, 4), "graph u (1,1)\nx *   - T[*,*,*] \n");
  EXPECT_EQ(Print(g, 256 | 4 | 32), "graph u (1,1)\n");  // no supervised node
  DeleteDOAG(g);
}

TEST(SaveDOAG, WideNodeNumbers) {
  doag *g = NewDOAG(1001, 3, 1, 1, "w");
  g->node[0].child[0] = &g->node[7];
  g->node[0].child[1] = &g->node[100];
  g->node[0].child[2] = &g->node[1000];
  for (int i = 0; i < g->nNodes; i++) g->node[i].LSym = g->node[i].TSym = '*';
  std::string out = Print(g, 0);
  EXPECT_EQ(out.substr(0, out.find('\n', 18) + 1), "graph w (1001,3)\n* *   7 100 1000 \n");
  DeleteDOAG(g);
}

// While linked, empty slots hold the leaf node (which has no child array) and every node
// has X and Y; O follows the output map, not the unit order.
TEST(SaveDOAG, LinkedGraphVectors) {
  TwoNodes t;
  NODE leaf = NODE();
  std::vector<float> x0 = {0.1f, 0.2f, 0.02f, 0.4f, 0.5f, 0.93f};
  std::vector<float> y0 = {-1, 0, 1, 2, 3, 4};
  std::vector<float> x1 = {1, 2, 3, 4, 5, 6};
  std::vector<float> y1 = {0, 0, 0, 0, 0, 0.5f};
  NODE *n = t.g->node;
  n[0].child[1] = &leaf;
  n[1].child[0] = n[1].child[1] = &leaf;
  n[0].X = x0.data();
  n[0].Y = y0.data();
  n[1].X = x1.data();
  n[1].Y = y1.data();
  t.g->XDim = 6;
  int OutMap[] = {5, 2};
  std::string all = Print(t.g, 2 | 4 | 8 | 16 | 32, 2, OutMap);
  EXPECT_EQ(all,
            "graph g (2,2)\n"
            "a b   1   - L[0.5,1] T[1] X[0.1,0.2,0.02,0.4,0.5,0.93] O[0.93,0.02] Y[-1,0,1,2,3,4] \n"
            "b *   -   - L[0,1] T[*] X[1,2,3,4,5,6] O[6,3] Y[0,0,0,0,0,0.5] \n");
  EXPECT_EQ(Print(t.g, 36, 2, OutMap),
            "graph g (2,2)\na b   1   - T[1] O[0.93,0.02] \nb *   -   - T[*] O[6,3] \n");
  EXPECT_EQ(Print(t.g, 16), "graph g (2,2)\na b   1   - Y[-1,0,1,2,3,4] \nb *   -   - Y[0,0,0,0,0,0.5] \n");

  // the worst-pattern report: supervised nodes only, target and outputs, no prefix
  float *T = (float *)realloc(n[0].T, 2 * sizeof(float));
  n[0].T = T;
  T[0] = 1;
  T[1] = 0;
  t.g->TDim = 2;
  EXPECT_EQ(Print(t.g, 292, 2, OutMap), "graph g (2,2)\nT[1,0] O[0.93,0.02] \n");
}

TEST(SaveDOAG, PrintsALoadedFile) {
  velktest::TempDir dir;
  std::string path = dir / "g.gph";
  velktest::WriteFile(path,
                      "Symbols 2\nCoding 2\na = [1,0]\nb = [0,1]\nTargets 1\nOutputs 1\np = [1]\n"
                      "graph g1 (3,2)\na p 1 2\nb * - -\nb * - -\n");
  doag *g = LoadGraphs(path.c_str());
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(Print(g, 6),
            "graph g1 (3,2)\na p   1   2 L[1,0] T[1] \nb *   -   - L[0,1] T[*] \nb *   -   - L[0,1] T[*] \n");
  DeleteGraphs(g);
}
