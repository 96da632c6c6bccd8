// Linking, root choice, the neuron functions, the forward pass, the cost and the backward
// pass on small hand-made networks and graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compute.h"
#include "engine_fixture.h"
#include "kmean.h"
#include "neurons.h"
#include "testutil.h"

using namespace enginefix;

namespace {

// Restores the mode selectors, msg and the kernels' choice after every test.
class Engine : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetModes();
    msg = stderr;
    SetWideKernels(true);
  }
};

// One unit evaluated at a node n with one child c, through the engine globals directly.
struct UnitBench {
  NETWORK *net;
  float Xn[4] = {0, 0, 0, 0}, Xc[4] = {0, 0, 0, 0};
  float Yn[4] = {0, 0, 0, 0}, Yc[4] = {0, 0, 0, 0};
  float A[4] = {0, 0, 0, 0}, L[4] = {0, 0, 0, 0};
  explicit UnitBench(const std::vector<Unit> &units) : net(MakeNet(units, {0}, {})) {
    VELKSetup(net);
    _VELK_xCh[0] = Xn;
    _VELK_yCh[0] = Yn;
    if (net->MaxCh >= 1) {
      _VELK_xCh[1] = Xc;
      _VELK_yCh[1] = Yc;
    }
    _VELK_A = A;
    _VELK_L = L;
    _VELK_pNeu = &net->Neuron[0];
  }
  ~UnitBench() { DeleteNetwork(net); }
};

TEST_F(Engine, FirstOrderOutputByType) {
  struct Case {
    int type;
    float want;
  } cases[] = {
      {0, (float)tanh(0.75)},
      {6, (float)(1.0 / (1.0 + exp(-0.75)))},
      {4, 0.75f},
      {3, 0.75f},  // an unknown code behaves as linear
  };
  for (const Case &c : cases) {
    UnitBench b({{c.type, {{0.5f, 0, -2}}, {{1.0f, 0, 1}}, {}}});
    b.Xc[0] = 0.25f;
    EXPECT_NEAR(FOrderO(), c.want, 1e-7) << "type " << c.type;
    EXPECT_FLOAT_EQ(b.A[0], 0.75f);
  }
  // Only the first bias is read; without bias the sum starts from 0; labels add in.
  UnitBench two({{4, {{0.5f, 0, -2}, {9.0f, 0, -2}}, {}, {{2.0f, 1, -1}}}});
  two.L[1] = 0.25f;
  EXPECT_FLOAT_EQ(FOrderO(), 1.0f);
  UnitBench none({{4, {}, {{2.0f, 0, 1}}, {}}});
  none.Xc[0] = 0.25f;
  EXPECT_FLOAT_EQ(FOrderO(), 0.5f);
}

// The passes' tanh and logistic outputs are glibc's to the bit: on random net inputs of
// every scale and on net inputs whose output lies on (or a hair off) a float rounding
// midpoint, where the double approximation must hand over to glibc. The approximation
// itself stays within 2^-46 of tanh, far inside the 2^-40 the hand-over allows for.
TEST_F(Engine, FastOutputsAreGlibcs) {
  auto same = [](float a, float b) { return memcmp(&a, &b, sizeof a) == 0; };
  srand48(11);
  double worst = 0;
  for (int i = 0; i < 400000; i++) {
    double scale = i % 3 == 0 ? ldexp(1.0, -(int)(drand48() * 70)) : (i % 3 == 1 ? 2.0 : 40.0);
    long double a = (drand48() * 2 - 1) * scale;
    for (int type : {0, 6, 4})
      ASSERT_TRUE(same(FOrderOutputFast(type, a), FOrderOutput(type, a))) << type << " " << (double)a;
    long double e = tanhl((double)a);
    if (e != 0) worst = fmax(worst, fabs((double)((TanhApprox((double)a) - e) / e)));
  }
  EXPECT_LT(worst, 0x1p-46);
  // The four-wide approximation: as close (the compiler may fuse its multiply-adds, which
  // only removes roundings) and the same outputs through FOrderOutputFrom.
  if (AddProductsFit()) {
    for (int i = 0; i < 100000; i++) {
      double z[4], t[4];
      for (double &v : z) v = (drand48() * 2 - 1) * (i % 2 ? 40.0 : ldexp(1.0, -(int)(drand48() * 70)));
      if (i < 4) z[i] = i == 0 ? -0.0 : i == 1 ? NAN : i == 2 ? -INFINITY : 0.0;
      memcpy(t, z, sizeof t);
      TanhApproxFour(t);
      for (int k = 0; k < 4; k++) {
        long double e = tanhl(z[k]);
        if (e != 0 && e == e) {
          ASSERT_LT(fabs((double)((t[k] - e) / e)), 0x1p-46) << z[k];
        }
        ASSERT_TRUE(same(FOrderOutputFrom(0, z[k], t[k]), FOrderOutput(0, z[k]))) << z[k];
      }
    }
  }
  int handed = 0;
  for (int i = 0; i < 40000; i++) {
    float f = (float)drand48(), g = nextafterf(f, 2.0f);
    long double m = ((long double)f + g) / 2, off = (i % 3 - 1) * 1e-17L;
    long double a = atanhl(m) + off, b = 2 * atanhl(2 * m - 1) + off;
    ASSERT_TRUE(same(FOrderOutputFast(0, a), FOrderOutput(0, a))) << (double)a;
    ASSERT_TRUE(same(FOrderOutputFast(6, b), FOrderOutput(6, b))) << (double)b;
    double t = TanhApprox((double)a);
    handed += !RoundsSafely(t, fabs(t) * 0x1p-40);
  }
  EXPECT_GT(handed, 39000);
  for (long double a : {0.0L, -0.0L, 30.0L, -31.0L, 1e-30L, (long double)INFINITY, -(long double)INFINITY})
    for (int type : {0, 6}) EXPECT_TRUE(same(FOrderOutputFast(type, a), FOrderOutput(type, a))) << (double)a;
  EXPECT_TRUE(std::isnan(FOrderOutputFast(0, NAN)));
}

TEST_F(Engine, FirstOrderBackPropagation) {
  // Unit 0: two biases, a state input from the child's unit 0 (weight 0.8), one from unit 1
  // of the same node (weight -0.5) and a label input (weight 0.3).
  struct Case {
    int type;
    float dOut;  // the error after the activation factor, for y = 0.5 and d = 2
  } cases[] = {{0, 1.5f}, {6, 0.5f}, {4, 2.0f}};
  for (const Case &c : cases) {
    UnitBench b({{c.type, {{0.1f, 0, -2}, {0.2f, 0, -2}}, {{0.8f, 0, 1}, {-0.5f, 1, 0}}, {{0.3f, 0, -1}}},
                 {4, {}, {}, {}}});
    b.Xn[0] = 0.5f;
    b.Yn[0] = 2.0f;
    b.Xc[0] = 0.25f;
    b.Xn[1] = -1.0f;
    b.L[0] = 4.0f;
    b.Yc[0] = 0.125f;
    FOrderBP();
    float d = c.dOut;
    SCOPED_TRACE(c.type);
    EXPECT_FLOAT_EQ(b.Yn[0], d);
    EXPECT_FLOAT_EQ(b.net->G[0], d);          // first bias
    EXPECT_FLOAT_EQ(b.net->G[1], 0.0f);       // second bias never gets a gradient
    EXPECT_FLOAT_EQ(b.net->G[2], d * 0.25f);  // state input from the child
    EXPECT_FLOAT_EQ(b.net->G[3], d * -1.0f);  // state input from the same node
    EXPECT_FLOAT_EQ(b.net->G[4], d * 4.0f);   // label input
    EXPECT_FLOAT_EQ(b.Yc[0], 0.125f + d * 0.8f);
    EXPECT_FLOAT_EQ(b.Yn[1], d * -0.5f);
  }
}

TEST_F(Engine, RadialBasisAndProductUnits) {
  {
    UnitBench b({{0, {{2.0f, 0, -2}}, {{0.5f, 0, 1}}, {{-1.0f, 0, -1}}}});
    b.Xc[0] = 0.5f;
    b.L[0] = -1.0f;
    EXPECT_FLOAT_EQ(RBFExpO(), 1.0f);
    EXPECT_FLOAT_EQ(b.A[0], 0.0f);
    b.Xc[0] = 1.5f;  // distance 1, width 2: s = 0.25
    EXPECT_FLOAT_EQ(RBFExpO(), (float)exp(-0.25));
    EXPECT_FLOAT_EQ(b.A[0], 0.25f);
  }
  {
    UnitBench b({{0, {{7.0f, 0, -2}}, {{9.0f, 0, 1}, {9.0f, 1, 1}}, {{9.0f, 0, -1}}}});
    b.Xc[0] = 2.0f;
    b.Xc[1] = 3.0f;
    b.L[0] = 0.5f;
    EXPECT_FLOAT_EQ(ProdLinO(), 3.0f);
    EXPECT_FLOAT_EQ(b.A[0], 3.0f);
    b.Yn[0] = 1.0f;
    ProdLinBP();
    EXPECT_FLOAT_EQ(b.Yc[0], 1.5f);
    EXPECT_FLOAT_EQ(b.Yc[1], 1.0f);
    EXPECT_FLOAT_EQ(b.Yn[0], 1.0f);
    for (int i = 0; i < b.net->nParameters; i++) EXPECT_EQ(b.net->G[i], 0.0f);
  }
}

// Ten linear units, bias only; graphs chains of the given sizes.
NETWORK *TenUnits() {
  std::vector<Unit> units(10, Unit{4, {{0.0f, 0, -2}}, {}, {}});
  return MakeNet(units, {9}, std::vector<float>(10, 0.5f));
}

doag *ChainGraph(const char *name, int n) {
  std::vector<Node> nodes(n);
  for (int i = 0; i < n; i++) {
    nodes[i].child = {i + 1 < n ? i + 1 : -1};
    nodes[i].label = {0.0f};
  }
  nodes[0].target = {1.0f};
  return MakeGraph(name, 1, 1, 1, nodes);
}

TEST_F(Engine, LinkingRowsPerMode) {
  struct Case {
    int unsup, kmean;
    size_t rows;
    std::vector<size_t> firstRow;  // row of node 0 of each graph
  } cases[] = {
      {0, 0, 7, {0, 0, 0}},
      {1, 0, 15, {0, 3, 10}},
      {0, 2, 15, {0, 3, 10}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.unsup * 10 + c.kmean);
    _VELK_Unsup = c.unsup;
    _VELK_Kmean = c.kmean;
    velktest::QuietMsg quiet;
    doag *set = Chain({ChainGraph("g3", 3), ChainGraph("g7", 7), ChainGraph("g5", 5)});
    NETWORK *net = TenUnits();
    ASSERT_EQ(DOAGNetLink(set, net), 1);
    float *block = net->XRows;
    EXPECT_EQ(DOAGNetLink(set, net), 0);  // already linked: refused, the block is kept
    EXPECT_EQ(net->XRows, block);
    EXPECT_EQ(num_graphs, 3);
    size_t rowFloats = (c.rows + 1) * 10;
    EXPECT_EQ((size_t)(net->ARows - net->XRows), rowFloats);
    EXPECT_EQ((size_t)(net->YRows - net->ARows), rowFloats);
    EXPECT_EQ(_DOAG_LeafNode.X, net->XRows + c.rows * 10);
    EXPECT_EQ(_DOAG_LeafNode.A, net->ARows + c.rows * 10);
    EXPECT_EQ(_DOAG_LeafNode.Y, net->YRows + c.rows * 10);
    for (int u = 0; u < 10; u++) {
      EXPECT_EQ(_DOAG_LeafNode.X[u], 0.5f);
      EXPECT_EQ(_DOAG_LeafNode.Y[u], 0.0f);
    }
    EXPECT_EQ(_DOAG_LeafNode.child, nullptr);
    EXPECT_EQ(_DOAG_LeafNode.TSym, '*');
    int t = 0;
    for (doag *g = set; g != nullptr; g = g->next, t++) {
      EXPECT_EQ(g->XDim, 10);
      EXPECT_EQ(g->root, &g->node[0]);
      for (int i = 0; i < g->nNodes; i++) {
        size_t r = c.firstRow[t] + i;
        EXPECT_EQ(g->node[i].X, net->XRows + r * 10);
        EXPECT_EQ(g->node[i].A, net->ARows + r * 10);
        EXPECT_EQ(g->node[i].Y, net->YRows + r * 10);
      }
      EXPECT_EQ(g->node[g->nNodes - 1].child[0], &_DOAG_LeafNode);
      if (c.unsup || c.kmean)
        EXPECT_EQ(g->gG, _VELK_gG + t * net->nParameters);
      else
        EXPECT_EQ(g->gG, nullptr);
    }
    if (c.unsup) {
      ASSERT_NE(matrix, nullptr);
      ASSERT_NE(GraphArray, nullptr);
      EXPECT_EQ(GraphArray[0], set);
      EXPECT_EQ(GraphArray[2], set->next->next);
      matrix[2][0] = 1.0f;  // rows of nOutputs floats, in bounds under the sanitizers
    } else {
      EXPECT_EQ(matrix, nullptr);
      EXPECT_EQ(GraphArray, nullptr);
    }
    EXPECT_EQ(_VELK_gG != nullptr, c.unsup || c.kmean);

    DOAGNetUnLink(set, net);
    EXPECT_EQ(net->XRows, nullptr);
    EXPECT_EQ(net->ARows, nullptr);
    EXPECT_EQ(net->YRows, nullptr);
    EXPECT_EQ(_VELK_gG, nullptr);
    EXPECT_EQ(matrix, nullptr);
    EXPECT_EQ(GraphArray, nullptr);
    for (doag *g = set; g != nullptr; g = g->next) {
      EXPECT_EQ(g->XDim, 0);
      EXPECT_EQ(g->gG, nullptr);
      EXPECT_EQ(g->node[0].X, nullptr);
      EXPECT_EQ(g->node[g->nNodes - 1].child[0], nullptr);
      EXPECT_EQ(g->node[0].child[0], &g->node[1]);
    }
    DeleteGraphs(set);
    DeleteNetwork(net);
  }
}

TEST_F(Engine, LinkingRefusesNetworksThatDoNotFit) {
  // The network needs fan-out 3, label dimension 3 and target dimension 2.
  std::vector<Unit> units = {{4, {{0.0f, 0, -2}}, {{1.0f, 0, 3}}, {{1.0f, 2, -1}}},
                             {4, {{0.0f, 0, -2}}, {}, {}}};
  // Graph g after a graph that fits (the set's graphs differ then) or alone; the error
  // text names every check that fails.
  struct Case {
    int fanOut, lDim, tDim;
    bool alone;
    const char *why;  // "" when it links
  } cases[] = {
      {3, 3, 2, false, ""},
      {2, 3, 2, false, "graph 'g' has fan-out 2, the network reads 3 children (1 of the 2 graphs has fewer)\n"},
      {3, 2, 2, false,
       "the labels of graph 'g' have 2 components, the network reads 3 (1 of the 2 graphs has fewer)\n"},
      {3, 3, 1, false,
       "the targets of graph 'g' have 1 component, the network has 2 outputs (1 of the 2 graphs has fewer)\n"},
      {2, 3, 2, true, "the graphs have fan-out 2, the network reads 3 children\n"},
      {1, 0, 0, true,
       "the graphs' labels have 0 components, the network reads 3\n"
       "the graphs have fan-out 1, the network reads 3 children\n"
       "the graphs' targets have 0 components, the network has 2 outputs\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    NETWORK *net = MakeNet(units, {0, 1}, {});
    doag *g = MakeGraph("g", c.fanOut, c.lDim, c.tDim, {{{1}, {0, 0, 0}, {1, 1}}, {{}, {0, 0, 0}, {}}});
    doag *set = c.alone ? g : Chain({MakeGraph("good", 3, 3, 2, {{{}, {0, 0, 0}, {1, 1}}}), g});
    const int want = c.why[0] == '\0' ? 1 : 0;
    EXPECT_EQ(DOAGNetLink(set, net), want);
    EXPECT_STREQ(DOAGNetLinkError(), c.why);
    if (want == 1) {
      EXPECT_EQ(DOAGNetLink(set, net), 0);
      EXPECT_STREQ(DOAGNetLinkError(), "the network is linked to graphs already\n");
      DOAGNetUnLink(set, net);
    } else {
      EXPECT_EQ(net->XRows, nullptr);
      for (doag *h = set; h != nullptr; h = h->next) {
        EXPECT_EQ(h->XDim, 0);
        EXPECT_EQ(h->node[0].X, nullptr);
        EXPECT_EQ(h->node[h->nNodes - 1].child[0], nullptr);
      }
    }
    DeleteGraphs(set);
    DeleteNetwork(net);
  }
}

TEST_F(Engine, LinkingChoosesOutputTypes) {
  struct Case {
    bool symbolic;
    int kmean;
    int wantType;  // of the output unit; the hidden unit keeps type 6
    const char *wantMsg;
  } cases[] = {
      {false, 0, 4, "Using linear output neurons\n"},
      {true, 0, 6, ""},
      {true, 3, 0, "Using tanh(.) output neurons\n"},
      {false, 3, 0, "Using tanh(.) output neurons\n"},
  };
  for (const Case &c : cases) {
    _VELK_Kmean = c.kmean;
    FILE *m = tmpfile();
    msg = m;
    NETWORK *net = MakeNet({{6, {{0.0f, 0, -2}}, {}, {}}, {6, {{0.0f, 0, -2}}, {}, {}}}, {1}, {});
    doag *g = MakeGraph("g", 1, 1, 1, {{{}, {0}, {1}}}, c.symbolic);
    ASSERT_EQ(DOAGNetLink(g, net), 1);
    EXPECT_EQ(net->Neuron[1].Type, c.wantType);
    EXPECT_EQ(net->Neuron[0].Type, 6);
    EXPECT_EQ(Slurp(m), c.wantMsg);
    DOAGNetUnLink(g, net);
    fclose(m);
    msg = stderr;
    DeleteGraphs(g);
    DeleteNetwork(net);
  }
}

// ---- Root choice (process-lifetime counters, so every scenario runs in its own child) ----

NETWORK *gNet1, *gNet2;
doag *gSet;  // globals keep them reachable when the child ends through exit()

NETWORK *OneUnit() { return MakeNet({{4, {{0.0f, 0, -2}}, {{1.0f, 0, 1}}, {}}}, {0}, {}); }

void LinkOnce(const std::vector<Node> &nodes, const char *name = "G") {
  gNet1 = OneUnit();
  gSet = MakeGraph(name, 2, 1, 1, nodes);
  int ok = DOAGNetLink(gSet, gNet1);
  fprintf(msg, "linked %d root %d%s\n", ok, (int)(gSet->root - gSet->node), DOAGNetLinkEndsRun() ? " ends" : "");
  DOAGNetUnLink(gSet, gNet1);
  DeleteGraphs(gSet);
  DeleteNetwork(gNet1);
}

TEST_F(Engine, RootChoiceAndWarnings) {
  const std::vector<float> T = {1.0f};
  const std::vector<float> none;
  struct Case {
    const char *what;
    std::vector<Node> nodes;
    int status;
    std::string err, msg;
  } cases[] = {
      // Node 0 is the only root and stands last in order: no warning.
      {"single root", {{{1, -1}, {0}, T}, {{-1, -1}, {0}, none}}, 0, "", "linked 1 root 0\n"},
      // Roots 0 and 1 (order 2, 0, 1): the unlabeled first gives way to the labeled second.
      {"labeled second root",
       {{{2}, {0}, none}, {{2}, {0}, T}, {{}, {0}, none}},
       0,
       "\nWarning: 1 graph(s) with more than one unlabeled (root) node found\n",
       "linked 1 root 1\n"},
      // The labeled first root stays; it stands at position 1, not 2.
      {"misplaced root",
       {{{2}, {0}, T}, {{2}, {0}, none}, {{}, {0}, T}},
       0,
       "\nWarning: Root node expected at node 2 but was found at node 1\n node 0\n"
       "\t Inconsistency found in graph 'G'.\n\t (This warning is reported only once)\n"
       "\nWarning: 1 root node(s) found in unexpected position.\n"
       "\nWarning: 1 graph(s) with more than one unlabeled (root) node found\n",
       "linked 1 root 0\n"},
      // The library says so and leaves the end of the run to the program.
      {"two labeled roots",
       {{{2}, {0}, T}, {{2}, {0}, T}, {{}, {0}, none}},
       0,
       "\nWarning: Root node expected at node 2 but was found at node 2\n node 1\n"
       "\t Inconsistency found in graph 'G'.\n\t (This warning is reported only once)\n"
       "\nWarning: 1 root node(s) found in unexpected position.\n"
       "\nError: 1 graph(s) with more than one labeled (root) node found\n"
       "\tDon't know how to proceed....exiting.\n",
       "linked 0 root 0 ends\n"},
  };
  for (const Case &c : cases) {
    ChildResult r = InChild([&] { LinkOnce(c.nodes); });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.msg, c.msg) << c.what;
  }
}

TEST_F(Engine, RootCountersRunAcrossLinkings) {
  const std::vector<float> T = {1.0f};
  const std::vector<Node> misplaced = {{{2}, {0}, T}, {{2}, {0}, {}}, {{}, {0}, {}}};
  ChildResult r = InChild([&] {
    gNet1 = OneUnit();
    gNet2 = OneUnit();
    gSet = MakeGraph("M", 2, 1, 1, misplaced);
    DOAGNetLink(gSet, gNet1);
    DOAGNetUnLink(gSet, gNet1);
    fprintf(stderr, "--\n");
    DOAGNetLink(gSet, gNet2);
    DOAGNetUnLink(gSet, gNet2);
    DeleteGraphs(gSet);
    DeleteNetwork(gNet1);
    DeleteNetwork(gNet2);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "\nWarning: Root node expected at node 2 but was found at node 1\n"
            "\t Inconsistency found in graph 'M'.\n\t (This warning is reported only once)\n"
            "\nWarning: 1 root node(s) found in unexpected position.\n"
            "\nWarning: 1 graph(s) with more than one unlabeled (root) node found\n"
            "--\n"
            "\nWarning: 2 root node(s) found in unexpected position.\n"
            "\nWarning: 2 graph(s) with more than one unlabeled (root) node found\n");
}

TEST_F(Engine, RootDefaultsToTheLastPositionWithoutALevelZeroNode) {
  ChildResult r = InChild([&] {
    gSet = MakeGraph("D", 2, 1, 1, {{{1}, {0}, {}}, {{}, {0}, {}}});
    for (int i = 0; i < gSet->nNodes; i++) gSet->node[i].level = 1;
    InitGraphRootPointer(gSet);
    fprintf(msg, "root %d\n", (int)(gSet->root - gSet->node));
    DeleteGraphs(gSet);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "\nWarning: Couldn't find a labeled root node in 1 cases.\n\tChosing default...\n");
  EXPECT_EQ(r.msg, "root 0\n");  // order is 1, 0: node 0 stands last
}

// ---- Forward pass ----------------------------------------------------------------------

// The two-unit network of the file-format example: unit 0 tanh reading the first child's
// unit 0 and label 0; unit 1 logistic reading unit 0 of the same node.
NETWORK *ExampleNet() {
  return MakeNet({{0, {{0.1f, 0, -2}}, {{0.5f, 0, 1}}, {{-0.3f, 0, -1}}},
                  {6, {{0.2f, 0, -2}}, {{0.7f, 0, 0}}, {}}},
                 {1}, {0.4f, 0.9f});
}

TEST_F(Engine, ForwardPassOverAChainAndAnEmptySlot) {
  NETWORK *net = ExampleNet();
  // Chain 0 -> 1 -> 2; node 2's slot is empty and reads x0.
  doag *g = MakeGraph("c", 1, 1, 1, {{{1}, {1.0f}, {0.5f}}, {{2}, {-2.0f}}, {{}, {0.5f}}});
  ASSERT_EQ(DOAGNetLink(g, net), 1);
  VELKSetup(net);
  RunForward(g);
  double x0 = 0.4, labels[3] = {1.0, -2.0, 0.5}, below = x0;
  for (int i = 2; i >= 0; i--) {
    double a0 = 0.1 + 0.5 * below - 0.3 * labels[i];
    double y0 = tanh(a0), y1 = 1.0 / (1.0 + exp(-(0.2 + 0.7 * y0)));
    EXPECT_NEAR(g->node[i].A[0], a0, 1e-6) << i;
    EXPECT_NEAR(g->node[i].X[0], y0, 1e-6) << i;
    EXPECT_NEAR(g->node[i].X[1], y1, 1e-6) << i;
    below = y0;
  }
  DOAGNetUnLink(g, net);
  DeleteGraphs(g);
  DeleteNetwork(net);
}

TEST_F(Engine, ChannelZeroReadOfALaterUnitOrOfItselfReadsZero) {
  // Unit 0 reads unit 1 of the same node, unit 1 reads itself and has a bias of 1, unit 2
  // reads unit 1 (computed before it). No state channel.
  NETWORK *net = MakeNet({{4, {}, {{2.0f, 1, 0}}, {}},
                          {4, {{1.0f, 0, -2}}, {{3.0f, 1, 0}}, {}},
                          {4, {}, {{0.5f, 1, 0}}, {}}},
                         {0, 2}, {});
  doag *g = MakeGraph("z", 1, 1, 2, {{{1}, {0}, {1, 1}}, {{}, {0}}});
  ChildResult r = InChild([&] { ASSERT_EQ(DOAGNetLink(g, net), 1); });
  EXPECT_EQ(r.err,
            "\nWarning: unit 0 reads unit 1 of the same node before it is computed; that input reads 0\n"
            "\nWarning: unit 1 reads unit 1 of the same node before it is computed; that input reads 0\n");
  ASSERT_EQ(DOAGNetLink(g, net), 1);  // (the child linked its own copy)
  VELKSetup(net);
  for (int pass = 0; pass < 2; pass++) {  // the second pass finds the first one's values
    RunForward(g);
    for (int n = 0; n < 2; n++) {
      EXPECT_EQ(g->node[n].X[0], 0.0f) << pass;
      EXPECT_EQ(g->node[n].X[1], 1.0f) << pass;
      EXPECT_EQ(g->node[n].X[2], 0.5f) << pass;
    }
  }
  // The reads of a constant 0 send no error back: unit 1's error is what unit 2 sends it.
  RunBackward(g);
  EXPECT_EQ(g->node[0].Y[0], -1.0f);  // output 0 - target 1
  EXPECT_EQ(g->node[0].Y[1], 0.5f * (0.5f - 1.0f));
  EXPECT_EQ(net->G[0], 0.0f);  // unit 0's weight and unit 1's own: their inputs are 0
  EXPECT_EQ(net->G[2], 0.0f);
  EXPECT_EQ(net->G[1], -0.25f);  // unit 1's bias
  DOAGNetUnLink(g, net);
  DeleteGraphs(g);
  DeleteNetwork(net);
}

TEST_F(Engine, ChannelZeroReadOfALaterUnitGivesTheSameOutputAloneAndInASet) {
  // Unit 0 reads unit 1 (computed after it) and the label; unit 1 reads the label.
  auto makeNet = [] {
    return MakeNet({{0, {{0.1f, 0, -2}}, {{2.0f, 1, 0}}, {{1.0f, 0, -1}}},
                    {0, {{0.3f, 0, -2}}, {}, {{-1.0f, 0, -1}}}},
                   {0}, {});
  };
  auto makeGraph = [](const char *name, float a, float b) {
    return MakeGraph(name, 1, 1, 1, {{{1}, {a}, {0.5f}}, {{}, {b}}}, false);  // symbols belong to a first graph
  };
  auto outputs = [](doag *g) {
    std::vector<float> v;
    for (int n = 0; n < g->nNodes; n++) v.insert(v.end(), g->node[n].X, g->node[n].X + 2);
    return v;
  };
  velktest::QuietMsg quiet;  // "Using linear output neurons"
  std::vector<float> alone;
  {
    NETWORK *net = makeNet();
    doag *a = makeGraph("a", 0.25f, -0.5f);
    ASSERT_EQ(DOAGNetLink(a, net), 1);
    VELKSetup(net);
    RunForward(a);
    alone = outputs(a);
    DOAGNetUnLink(a, net);
    DeleteGraphs(a);
    DeleteNetwork(net);
  }
  for (int own : {0, 1}) {  // rows shared by the graphs, or every node its own (two passes)
    _VELK_Unsup = own;
    NETWORK *net = makeNet();
    doag *b = makeGraph("b", 0.9f, 0.7f);
    b->next = makeGraph("a", 0.25f, -0.5f);
    ASSERT_EQ(DOAGNetLink(b, net), 1);
    VELKSetup(net);
    for (int pass = 0; pass < 2; pass++) {
      RunForward(b);
      RunForward(b->next);
      EXPECT_EQ(outputs(b->next), alone) << "own rows " << own << ", pass " << pass;
    }
    DOAGNetUnLink(b, net);
    DeleteGraphs(b);
    DeleteNetwork(net);
  }
}

TEST_F(Engine, AddProductRoundsAsTheExtendedSum) {
  // Random magnitudes, and sums placed exactly on (and next to) float rounding midpoints,
  // at the edges of the float range and at zero.
  auto extended = [](float c, float d, float x) { return (float)((long double)c + (long double)d * x); };
  auto same = [](float a, float b) { return memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); };
  srand48(5);
  auto any = [] {
    double m = drand48() * 2 - 1;
    return (float)ldexp(m, (int)(drand48() * 300) - 150);
  };
  int checked = 0;
  for (int i = 0; i < 200000; i++) {
    float c = any(), d = any(), x = any();
    ASSERT_TRUE(same(AddProduct(c, d, x), extended(c, d, x))) << c << " " << d << " " << x;
    // c plus half its ulp (times 1 or just off 1): the sum is on or beside a midpoint.
    int e;
    frexpf(c, &e);
    float half = ldexpf(1.0f, e - 25);
    for (float k : {1.0f, 1.0f + 0x1p-23f, 1.0f - 0x1p-24f, 3.0f}) {
      ASSERT_TRUE(same(AddProduct(c, half, k), extended(c, half, k))) << c << " " << k;
      ASSERT_TRUE(same(AddProduct(c, -half, k), extended(c, -half, k))) << c << " " << k;
      checked += 2;
    }
  }
  const float edge[] = {0.0f, -0.0f, 0x1p-126f, 0x1p-149f, 3.4028235e38f, INFINITY, -INFINITY, NAN};
  for (float c : edge)
    for (float d : edge)
      for (float x : {1.0f, -1.0f, 0.5f, 0x1p-24f})
        EXPECT_TRUE(same(AddProduct(c, d, x), extended(c, d, x))) << c << " " << d << " " << x;
  EXPECT_GT(checked, 0);

  // AddProducts, four cells at a time and the rest one by one, among random cells: cells where
  // d x is half an ulp of the cell times 1 + 2^-30 (162565 * 6605 = 2^30 + 1), a sum that the
  // double path rounds onto a midpoint and the extended one rounds away from it.
  int crafted = 0;
  for (int i = 0; i < 20000; i++) {
    const int n = 5 + i % 15;  // the four- and eight-wide steps and the rest
    float cell[19], v[19], want[19], wide[19];
    float d = ldexpf(drand48() < 0.5 ? 162565.0f : -162565.0f, -17);
    for (int j = 0; j < n; j++) {
      cell[j] = any();
      v[j] = any();
      if (drand48() < 0.1) {  // zero sums of every sign
        cell[j] = drand48() < 0.5 ? 0.0f : -0.0f;
        v[j] = drand48() < 0.5 ? 0.0f : -0.0f;
      } else if (drand48() < 0.3) {
        int e;
        frexpf(cell[j], &e);
        v[j] = ldexpf(drand48() < 0.5 ? 6605.0f : -6605.0f, e - 38);
        crafted += extended(cell[j], d, v[j]) != (float)((double)cell[j] + (double)d * v[j]);
      }
      want[j] = extended(cell[j], d, v[j]);
    }
    memcpy(wide, cell, sizeof cell);
    AddProducts(cell, d, v, n);
    for (int j = 0; j < n; j++) ASSERT_TRUE(same(cell[j], want[j])) << i << " " << j;
    if (!AddProductsFit()) continue;
    AddProductsWide(wide, d, v, n);
    for (int j = 0; j < n; j++) ASSERT_TRUE(same(wide[j], want[j])) << "wide " << i << " " << j;
  }
  EXPECT_GT(crafted, 1000);
}

TEST_F(Engine, LoadedFilesLinkAndRun) {
  // The file-format example network over a real-valued graph file: the logistic output
  // becomes linear.
  velktest::TempDir dir;
  velktest::WriteFile(dir / "n.net", "2 5\n1\n0\n0\n0 1 1 1\n0.1 0 -2\n0.5 0 1\n-0.3 0 -1\n"
                                     "6 1 1 0\n0.2 0 -2\n0.7 0 0\n1\n1\n");
  velktest::WriteFile(dir / "g.gph", "Dimension 2\nOutputs 1\ngraph t (2,1)\n0 0.5 0.1 0.2 1\n1 * 0.3 0.4 -\n");
  FILE *m = tmpfile();
  msg = m;
  NETWORK *net = LoadNet((dir / "n.net").c_str());
  doag *g = LoadGraphs((dir / "g.gph").c_str());
  ASSERT_NE(net, nullptr);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(DOAGNetLink(g, net), 1);
  EXPECT_EQ(Slurp(m), "Using linear output neurons\n");
  EXPECT_EQ(net->Neuron[1].Type, 4);
  EXPECT_EQ(g->root, &g->node[0]);
  VELKSetup(net);
  RunForward(g);
  double leaf0 = tanh(0.1 - 0.3 * 0.3), root0 = tanh(0.1 + 0.5 * leaf0 - 0.3 * 0.1);
  EXPECT_NEAR(g->node[1].X[1], 0.2 + 0.7 * leaf0, 1e-6);
  EXPECT_NEAR(g->node[0].X[1], 0.2 + 0.7 * root0, 1e-6);
  double e = 0.2 + 0.7 * root0 - 0.5;
  EXPECT_NEAR((double)ComputeCost(g), e * e, 1e-6);
  DOAGNetUnLink(g, net);
  fclose(m);
  msg = stderr;
  DeleteGraphs(g);
  DeleteNetwork(net);
}

// ---- Cost and backward pass ------------------------------------------------------------

// Two linear units with bias only: outputs 1 and 0.
NETWORK *TwoConstants() {
  return MakeNet({{4, {{1.0f, 0, -2}}, {}, {}}, {4, {{0.0f, 0, -2}}, {}, {}}}, {0, 1}, {});
}

TEST_F(Engine, CostAndSupervisedInjection) {
  NETWORK *net = TwoConstants();
  doag *g = MakeGraph("s", 1, 1, 2, {{{1}, {0}, {0.5f, -1.0f}}, {{}, {0}}});
  ASSERT_EQ(DOAGNetLink(g, net), 1);
  VELKSetup(net);
  RunForward(g);
  EXPECT_EQ(ComputeCost(g), 1.25L);
  EXPECT_EQ(_VELK_Cost, 1.25f);
  EXPECT_EQ(ComputeAbsoluteError(g), 1.5L);
  g->node[1].Y[0] = 9.0f;  // stale errors are cleared
  _VELK_Cost = 0.0f;
  RunBackward(g);
  EXPECT_EQ(_VELK_Cost, 1.25f);
  EXPECT_EQ(g->node[0].Y[0], 0.5f);
  EXPECT_EQ(g->node[0].Y[1], 1.0f);
  EXPECT_EQ(g->node[1].Y[0], 0.0f);
  EXPECT_EQ(net->G[0], 0.5f);
  EXPECT_EQ(net->G[1], 1.0f);
  RunBackward(g);  // never clears the accumulator
  EXPECT_EQ(net->G[0], 1.0f);
  DOAGNetUnLink(g, net);
  DeleteGraphs(g);
  DeleteNetwork(net);
}

TEST_F(Engine, NoTargetsGiveZeroCostAndClearedErrors) {
  NETWORK *net = TwoConstants();
  doag *g = MakeGraph("n", 1, 1, 2, {{{1}, {0}}, {{}, {0}}});
  ASSERT_EQ(DOAGNetLink(g, net), 1);
  VELKSetup(net);
  RunForward(g);
  EXPECT_EQ(ComputeCost(g), 0.0L);
  EXPECT_EQ(ComputeAbsoluteError(g), 0.0L);
  g->node[0].Y[0] = 3.0f;
  _VELK_Cost = 5.0f;
  RunBackward(g);
  EXPECT_EQ(_VELK_Cost, 0.0f);
  EXPECT_EQ(g->node[0].Y[0], 0.0f);
  EXPECT_EQ(net->G[0], 0.0f);
  DOAGNetUnLink(g, net);
  DeleteGraphs(g);
  DeleteNetwork(net);
}

TEST_F(Engine, ErrorsThroughAnEmptySlotCollectInTheLeaf) {
  // Unit 0 linear: bias 0 plus 2 x (unit 0 of child 1); the only node has no child.
  NETWORK *net = MakeNet({{4, {{0.0f, 0, -2}}, {{2.0f, 0, 1}}, {}}}, {0}, {0.25f});
  doag *g = MakeGraph("e", 1, 1, 1, {{{}, {0}, {0.0f}}});
  ASSERT_EQ(DOAGNetLink(g, net), 1);
  VELKSetup(net);
  RunForward(g);
  EXPECT_EQ(g->node[0].X[0], 0.5f);
  RunBackward(g);
  EXPECT_EQ(_DOAG_LeafNode.Y[0], 1.0f);  // d = 0.5 times weight 2
  EXPECT_EQ(net->G[1], 0.125f);          // d times x0
  DOAGNetUnLink(g, net);
  DeleteGraphs(g);
  DeleteNetwork(net);
}

// The passes against the unit functions called one by one through the engine globals, byte
// for byte: networks whose units share their inputs (so that they are evaluated side by
// side), on graphs with a child in two slots and several empty slots (whose errors collect in
// the leaf's one row). Weights are either random or short dyadic fractions, whose exact
// products put many sums on float rounding midpoints.
TEST_F(Engine, PassesGiveTheValuesOfTheUnitFunctions) {
  const int S = 6, C = 3, I = 2;
  auto same = [](const float *a, const float *b, int n) { return memcmp(a, b, sizeof(float) * n) == 0; };
  for (unsigned seed = 1; seed <= 48; seed++) {
    SCOPED_TRACE(seed);
    SetWideKernels(seed > 24);  // the SSE2 kernels, then the AVX2 ones where there are any
    srand48(seed);
    bool dyadic = seed % 2 == 0;
    auto w = [&] {
      double v = (drand48() * 2 - 1) * (seed % 3 == 0 ? 6 : 1.5);
      return dyadic ? (float)(std::lround(v * 32) / 32.0) : (float)v;
    };
    const int types[] = {0, 0, 0, 6, 4};
    std::vector<Unit> units;
    for (int k = 0; k < S; k++) {
      // Units 0-3 read the children in one order, 4 and 5 in another (a second group).
      Unit u{types[(k + seed) % 5], {{w(), 0, -2}}, {}, {}};
      for (int ch = 1; ch <= C; ch++)
        for (int m = 0; m < S; m++) u.xin.push_back({w(), k < 4 ? m : S - 1 - m, ch});
      for (int l = 0; l < I; l++) u.lin.push_back({w(), l, -1});
      units.push_back(u);
    }
    Unit out{seed % 2 == 0 ? 6 : 0, {{w(), 0, -2}}, {}, {}};
    for (int m = 0; m < S; m++) out.xin.push_back({w(), m, 0});
    units.push_back(out);
    NETWORK *net = MakeNet(units, {S}, std::vector<float>(S + 1, 0.25f));
    // Node 1 fills two slots of node 0; leaves have empty slots; targets at 0 and 2.
    auto lab = [&] { return std::vector<float>{w(), w()}; };
    doag *g = MakeGraph("s", C, I, 1,
                        {{{1, 1, 2}, lab(), {0.75f}}, {{3, -1, 4}, lab()}, {{-1, 4, -1}, lab(), {-0.5f}},
                         {{}, lab()}, {{-1, -1, 3}, lab()}});
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(DOAGNetLink(g, net), 1);
    VELKSetup(net);
    const int nn = S + 1;
    RunForward(g);
    RunBackward(g);
    std::vector<float> X, A, Y, G(net->G, net->G + net->nParameters);
    for (int i = 0; i < g->nNodes; i++) {
      X.insert(X.end(), g->node[i].X, g->node[i].X + nn);
      A.insert(A.end(), g->node[i].A, g->node[i].A + nn);
      Y.insert(Y.end(), g->node[i].Y, g->node[i].Y + nn);
    }
    std::vector<float> leafY(_DOAG_LeafNode.Y, _DOAG_LeafNode.Y + nn);

    // Again through the unit functions, from the same starting point.
    memset(_DOAG_LeafNode.Y, 0, sizeof(float) * nn);
    memset(net->G, 0, sizeof(float) * net->nParameters);
    auto point = [&](NODE *n) {
      _VELK_xCh[0] = n->X;
      _VELK_yCh[0] = n->Y;
      for (int k = 1; k <= C; k++) {
        _VELK_xCh[k] = n->child[k - 1]->X;
        _VELK_yCh[k] = n->child[k - 1]->Y;
      }
      _VELK_A = n->A;
      _VELK_L = n->L;
    };
    for (int p = 0; p < g->nNodes; p++) {
      NODE *n = g->order[p];
      point(n);
      for (int k = 0; k < nn; k++) {
        _VELK_pNeu = &net->Neuron[k];
        n->X[k] = net->Neuron[k].O();
      }
    }
    for (int p = 0; p < g->nNodes; p++) {
      NODE *n = g->order[p];
      memset(n->Y, 0, sizeof(float) * nn);
      if (n->T != nullptr) n->Y[S] = (float)((long double)n->X[S] - n->T[0]);
    }
    for (int p = g->nNodes - 1; p >= 0; p--) {
      NODE *n = g->order[p];
      point(n);
      for (int k = nn - 1; k >= 0; k--) {
        _VELK_pNeu = &net->Neuron[k];
        net->Neuron[k].BP();
      }
    }
    for (int i = 0; i < g->nNodes; i++) {
      EXPECT_TRUE(same(g->node[i].X, &X[i * nn], nn)) << "X of node " << i;
      EXPECT_TRUE(same(g->node[i].A, &A[i * nn], nn)) << "A of node " << i;
      EXPECT_TRUE(same(g->node[i].Y, &Y[i * nn], nn)) << "Y of node " << i;
    }
    EXPECT_TRUE(same(_DOAG_LeafNode.Y, leafY.data(), nn));
    EXPECT_TRUE(same(net->G, G.data(), net->nParameters));
    DOAGNetUnLink(g, net);
    DeleteGraphs(g);
    DeleteNetwork(net);
  }
}

TEST_F(Engine, ClusterInjectionAtTheRoots) {
  static float c1[2] = {0.5f, 0.0f}, c2[2] = {2.0f, 1.0f}, c3[2] = {-5.0f, -5.0f};
  static CLUSTER clusters[3] = {};
  clusters[0].symbol = 'a';
  clusters[0].center = c1;
  clusters[1].symbol = 'b';
  clusters[1].center = c3;
  clusters[2].symbol = 'a';
  clusters[2].center = c2;
  _KMEAN_K = 3;
  _KMEAN_CBase = clusters;
  _VELK_Kmean = 3;
  _VELK_Train_lvq = 3;
  velktest::QuietMsg quiet;
  NETWORK *net = TwoConstants();  // outputs 1 and 0 (linear, whatever the type switch)
  net->Neuron[0].Type = net->Neuron[1].Type = 4;
  doag *g = MakeGraph("k", 1, 1, 2, {{{1}, {0}, {}, 'a'}, {{}, {0}, {7, 7}, 'a'}});
  ASSERT_EQ(DOAGNetLink(g, net), 1);
  net->Neuron[0].Type = net->Neuron[1].Type = 4;
  VELKSetup(net);
  RunForward(g);
  g->node[1].Y[0] = 4.0f;
  RunBackward(g);
  // Output minus centre, summed over the two 'a' clusters: (1 - 0.5) + (1 - 2), (0 - 0) + (0 - 1).
  EXPECT_EQ(g->node[0].Y[0], 0.5f - 1.0f);
  EXPECT_EQ(g->node[0].Y[1], 0.0f - 1.0f);
  EXPECT_EQ(g->node[1].Y[0], 0.0f);  // a non-root is only cleared; its target is not read
  EXPECT_EQ(_VELK_Cost, 0.25f + 0.0f + 1.0f + 1.0f);
  DOAGNetUnLink(g, net);
  DeleteGraphs(g);
  DeleteNetwork(net);
}

TEST_F(Engine, ModesWithoutInjectionPropagateTheErrorsInPlace) {
  struct Case {
    int kmean, lvq;
    bool injects;
  } cases[] = {{2, 2, false}, {2, 4, false}, {2, -1, false}, {2, 1, true}, {0, 2, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kmean * 10 + c.lvq);
    _VELK_Kmean = c.kmean;
    _VELK_Train_lvq = c.lvq;
    velktest::QuietMsg quiet;
    NETWORK *net = TwoConstants();
    doag *g = MakeGraph("m", 1, 1, 2, {{{}, {0}, {1.0f, 0.0f}}});
    ASSERT_EQ(DOAGNetLink(g, net), 1);
    net->Neuron[0].Type = net->Neuron[1].Type = 4;
    VELKSetup(net);
    RunForward(g);
    g->node[0].Y[0] = 0.75f;
    g->node[0].Y[1] = 0.0f;
    _VELK_Cost = 42.0f;
    RunBackward(g);
    if (c.injects) {
      EXPECT_EQ(g->node[0].Y[0], 0.0f);
      EXPECT_EQ(_VELK_Cost, 0.0f);
      EXPECT_EQ(net->G[0], 0.0f);
    } else {
      EXPECT_EQ(g->node[0].Y[0], 0.75f);
      EXPECT_EQ(_VELK_Cost, 42.0f);
      EXPECT_EQ(net->G[0], 0.75f);  // still propagated into the accumulator
    }
    DOAGNetUnLink(g, net);
    DeleteGraphs(g);
    DeleteNetwork(net);
  }
}

TEST_F(Engine, LeafHelpers) {
  NETWORK *net = ExampleNet();
  doag *g = MakeGraph("l", 1, 1, 1, {{{}, {0}, {0}}});
  float v[3] = {0.75f, 9.0f, -1.0f};
  int idx[3] = {1, 2, -1};  // out-of-range units are skipped
  SetLeafXState(v, idx, 3);  // unlinked: nothing to write
  ASSERT_EQ(DOAGNetLink(g, net), 1);
  SetLeafXState(v, idx, 3);
  EXPECT_EQ(_DOAG_LeafNode.X[0], 0.4f);
  EXPECT_EQ(_DOAG_LeafNode.X[1], 0.75f);
  SetLeafState(5);
  EXPECT_EQ(_DOAG_LeafNode.SNo, 5);
  DOAGNetUnLink(g, net);
  EXPECT_EQ(_DOAG_LeafNode.X, nullptr);
  AllocOutputNodeMatrix(2, 3);
  ASSERT_NE(matrix, nullptr);
  matrix[1][2] = 1.0f;
  AllocOutputNodeMatrix(4, 1);  // replaces the previous one
  matrix[3][0] = 1.0f;
  AllocOutputNodeMatrix(-1, 1);
  EXPECT_EQ(matrix, nullptr);
  SetLeafState(0);
  DeleteGraphs(g);
  DeleteNetwork(net);
}

}  // namespace
