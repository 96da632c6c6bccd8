// VELKSim end to end: the exact standard output of the six modes on small fixtures whose
// numbers are computed here, and every mode on the example files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_sim_util.h"

using simtest::CopyExample;
using simtest::Fmt;
using simtest::Sim;
using velktest::TempDir;
using velktest::WriteFile;

namespace {

// ---- A two-unit recursive network computed by hand ------------------------------------
//
// Unit 0 (tanh): bias 0.5, weight 0.5 from unit 0 of the child, weight -0.25 from the
// label. Unit 1 (logistic, the output): bias 0.25, weight 1 from unit 0 of the same node.
const char kTinyNet[] =
    "2 5\n1\n0\n0\n"
    "0 1 1 1\n0.5 0 -2\n0.5 0 1\n-0.25 0 -1\n"
    "6 1 1 0\n0.25 0 -2\n1 0 0\n"
    "1\n1\n";

// g1: root b (target p) over a leaf a; g2: a single node b (target q).
const char kTinyGraphs[] =
    "Symbols 2\nCoding 1\na = [1]\nb = [-1]\nTargets 2\nOutputs 1\np = [1]\nq = [0]\n"
    "graph g1 (2,1)\nb p 1\na * -\n"
    "graph g2 (1,1)\nb q -\n";

struct Unit2 {
  float x0, x1;
};

// Sums in extended precision, tanh in double, outputs rounded to float.
Unit2 Forward(float childX0, float label) {
  long double a0 = 0.5L + 0.5L * childX0 + -0.25L * label;
  float u0 = (float)tanh((double)a0);
  long double a1 = 0.25L + 1.0L * u0;
  float u1 = (float)(0.5 * tanh(0.5 * (double)a1) + 0.5);
  return {u0, u1};
}

struct Back {
  float y0, y1;  // the errors printed for the node
  float toChild; // what unit 0 passes to unit 0 of the child
};

// The backward pass through one node whose output error (after injection) is e1 and whose
// unit 0 has already received e0 from its parents.
Back Backward(Unit2 u, float e0, float e1) {
  float d1 = (float)((long double)e1 * u.x1 * (1.0L - u.x1));
  float y0 = (float)((long double)e0 + (long double)d1 * 1.0L);
  float d0 = (float)((long double)y0 * (1.0L - (long double)u.x0 * u.x0));
  return {d0, d1, (float)((long double)d0 * 0.5L)};
}

float SquaredError(float out, float target) {
  long double e = (long double)out - target;
  return (float)(e * e);
}

class TinyNet : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "tiny.net", kTinyNet);
    WriteFile(dir / "tiny.gph", kTinyGraphs);
  }
  TempDir dir;
  Unit2 g2 = Forward(0.0f, -1.0f);
  Unit2 leaf = Forward(0.0f, 1.0f);
  Unit2 root = Forward(leaf.x0, -1.0f);
};

TEST_F(TinyNet, OutSimPrintsTargetsOutputsAndCosts) {
  float e2 = SquaredError(g2.x1, 0.0f), e1 = SquaredError(root.x1, 1.0f);
  float f = 1.0f / 2.0f, total = e2 + e1;
  std::string want = "06"
                     "graph g2 (1,1)\n" +
                     Fmt("b q   - T[0] O[%g] \n", g2.x1) + Fmt("E = %g En = %g\n\n", e2, e2) +
                     "graph g1 (2,1)\n" + Fmt("b p   1 T[1] O[%g] \n", root.x1) +
                     Fmt("a *   - T[*] O[%g] \n", leaf.x1) + Fmt("E = %g En = %g\n\n", e1, e1) +
                     "Graphs  : 2\n" + Fmt("E       : %g\n", f * total) +
                     Fmt("En      : %g\n\n", f * total);
  auto r = Sim(dir, {"-quiet", "tiny", "tiny"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want);
}

TEST_F(TinyNet, FullSimPrintsLabelsAndAllUnits) {
  std::string want = "06"
                     "graph g2 (1,1)\n" +
                     Fmt("b q   - L[-1] X[%g,%g] \n", g2.x0, g2.x1) + "graph g1 (2,1)\n" +
                     Fmt("b p   1 L[-1] X[%g,%g] \n", root.x0, root.x1) +
                     Fmt("a *   - L[1] X[%g,%g] \n", leaf.x0, leaf.x1);
  auto r = Sim(dir, {"-quiet", "-x", "tiny", "tiny"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
}

TEST_F(TinyNet, BPSimPrintsBackPropagatedErrors) {
  Back b2 = Backward(g2, 0.0f, g2.x1 - 0.0f);
  Back br = Backward(root, 0.0f, root.x1 - 1.0f);
  Back bl = Backward(leaf, br.toChild, 0.0f);  // no target: only what the parent sent
  std::string want = "06"
                     "graph g2 (1,1)\n" +
                     Fmt("b q   - Y[%g,%g] \n", b2.y0, b2.y1) + "graph g1 (2,1)\n" +
                     Fmt("b p   1 Y[%g,%g] \n", br.y0, br.y1) +
                     Fmt("a *   - Y[%g,%g] \n", bl.y0, bl.y1);
  EXPECT_EQ(bl.y1, 0.0f);
  // The last mode option wins.
  auto r = Sim(dir, {"-quiet", "-x", "-bp", "tiny", "tiny"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
}

// ---- Reports on a linear network whose outputs are the labels --------------------------

const char kCodesPQ[] = "Dimension 2\nTargets 2\nOutputs 2\np = [1,0]\nq = [0,1]\n";

struct LinFixture : public ::testing::Test {
  void SetUp() override { WriteFile(dir / "n.net", simtest::kLinNet); }
  velktest::RunResult Run(const std::string &graphs, std::vector<std::string> opts) {
    WriteFile(dir / "g.gph", std::string(kCodesPQ) + graphs);
    opts.insert(opts.begin(), "-quiet");
    opts.push_back("n");
    opts.push_back("g");
    auto r = Sim(dir, opts);
    EXPECT_EQ(r.status, 0);
    // Nothing but the warning about children, for the sets that have some.
    EXPECT_TRUE(r.err.empty() || r.err == simtest::kLinUnreadChild) << r.err;
    return r;
  }
  TempDir dir;
};

TEST_F(LinFixture, OutSimAveragesOverGraphs) {
  // Written B then A: the list, and the printout, is A then B.
  auto r = Run("graph B (2,1)\n0 p 0 0 1\n1 p 0 1 -\ngraph A (1,1)\n0 p 0 0 -\n", {});
  EXPECT_EQ(r.out,
            "44"
            "graph A (1,1)\n* p   - T[1,0] O[0,0] \nE = 1 En = 1\n\n"
            "graph B (2,1)\n* p   1 T[1,0] O[0,0] \n* p   - T[1,0] O[0,1] \nE = 3 En = 1.5\n\n"
            "Graphs  : 2\nE       : 2\nEn      : 1.25\n\n");
  // Without supervised nodes En falls back to E.
  r = Run("graph C (1,1)\n0 * 0.5 0.5 -\n", {});
  EXPECT_EQ(r.out, "44graph C (1,1)\n* *   - T[*,*] O[0.5,0.5] \nE = 0 En = 0\n\n"
                   "Graphs  : 1\nE       : 0\nEn      : 0\n\n");
}

// A chain of nodes whose outputs (= labels) sit at chosen distances from the codes.
const char kScanGraph[] =
    "graph S (6,1)\n"
    "0 q 0.5 0.5 1\n"  // equally far from p and q: decided p (listed first), wrong
    "1 p 0.5 0.5 2\n"  // the same tie, right
    "2 p 0 1 3\n"      // decided q, wrong
    "3 p 0.9 0.2 4\n"  // right
    "4 p 1 0.5 5\n"    // right, distance exactly 0.5
    "5 p 1 0.75 -\n";  // right, distance 0.75

TEST_F(LinFixture, ErrorScanListsMisclassifiedNodes) {
  auto r = Run(kScanGraph, {"-es"});
  EXPECT_EQ(r.out,
            "44************ Scan for errors ************\n\n"
            "  Network             : n\n  Data file           : g\n\n"
            "graph S (node# 0) :  p [q] O[0.5,0.5]\n"
            "graph S (node# 2) :  q [p] O[0,1]\n");
  // A network that classifies every node correctly writes nothing after the heading.
  r = Run("graph T (2,1)\n0 p 0.9 0.2 1\n1 q 0.1 0.6 -\n", {"-es"});
  EXPECT_TRUE(simtest::EndsWith(r.out, "  Data file           : g\n\n")) << r.out;
}

TEST_F(LinFixture, ErrorSimRejectsOnlyBeyondTheThreshold) {
  auto r = Run(kScanGraph, {"-e", "0.5"});
  float acc = 100.0f * (2.0f * (1.0f / 6.0f));
  std::string rule(5 * 8, '-');
  EXPECT_EQ(r.out,
            "44************ Confusion Table ************\n\n"
            "  Network             : n\n  Data file           : g\n"
            "  Rejection threshold : 0.5\n\n"
            "\n        p    q   OK  BAD  RJT  TOT   ACC\n" +
                rule + "-" +
                "\n p |    2    1    2    1    2    5 40.00%"
                "\n q |    0    0    0    0    1    1   -.-%"
                "\n   |" + std::string(10, ' ') + "    2    1    3    6 " +
                Fmt("%5.2f%%", acc) + "\n\n\n" + Fmt("  Accuracy    : %5.2f%%\n", acc) +
                "  Uncertainty : 50.00%\n\n");
  // Nothing is farther than 100 from its code: no rejection, the ties decide.
  r = Run(kScanGraph, {"-e", "100"});
  EXPECT_NE(r.out.find("\n p |    4    1    4    1    0    5 80.00%"
                       "\n q |    1    0    0    1    0    1  0.00%"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Uncertainty :  0.00%\n"), std::string::npos) << r.out;
  // No node with a target: an empty table, with defined numbers.
  r = Run("graph U (1,1)\n0 * 1 0 -\n", {"-e", "1"});
  EXPECT_NE(r.out.find("  Uncertainty : "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
}

// w1: one supervised node, E 0.25, Eabs 0.5. w2: two, E 1, En 0.5, Eabs 1. w3: E 0.
const char kWorstGraphs[] =
    "graph w3 (1,1)\n0 p 1 0 -\n"
    "graph w2 (2,1)\n0 p 0 0 1\n1 q 0 1 -\n"
    "graph w1 (1,1)\n0 p 1 0.5 -\n";

std::string WorstHead(const char *thr) {
  return Fmt("44*** Patterns with summed square target error exceeding %s ***\n\n", thr) +
         "  Network             : n\n  Data file           : g\n\n";
}

TEST_F(LinFixture, PrintWorstSelectsGraphsAboveTheThreshold) {
  float third = 1.0f / 3.0f;
  float allE = 0.25f + 1.0f + 0.0f, allEn = 0.25f + 0.5f + 0.0f;
  std::string means = Fmt(" (%2.6g)\n", allE * third);
  std::string enMeans = Fmt(" (%2.6g)\n", allEn * third);
  const std::string w2 = "graph w2 (2,1)\nT[1,0] O[0,0] \nT[0,1] O[0,1] \nE = 1 En = 0.5 Eabs = 1\n\n";

  // A cost equal to the threshold is not selected.
  auto r = Run(kWorstGraphs, {"-err", "0.25"});
  EXPECT_EQ(r.out, WorstHead("0.25") + w2 + "Graphs  : 1 (3)\nE       :  1" + means +
                       "En      : 0.5" + enMeans + "Etotal  :  1 (1.25)\nEabs    :  1 (1.5)\n\n");

  // Threshold 0 selects every graph with a cost; one supervised node prints no En.
  r = Run(kWorstGraphs, {"-err", "0"});
  float selE = (0.25f + 1.0f) * 0.5f, selEn = (0.25f + 0.5f) * 0.5f;
  EXPECT_EQ(r.out, WorstHead("0") + "graph w1 (1,1)\nT[1,0] O[1,0.5] \nE = 0.25 Eabs = 0.5\n\n" + w2 +
                       "Graphs  : 2 (3)\n" + Fmt("E       : %2.6g", selE) + means +
                       Fmt("En      : %2.6g", selEn) + enMeans +
                       "Etotal  : 1.25 (1.25)\nEabs    : 1.5 (1.5)\n\n");

  // No graph selected: the means of the selection are 0.
  r = Run(kWorstGraphs, {"-err", "10"});
  EXPECT_EQ(r.out, WorstHead("10") + "Graphs  : 0 (3)\nE       :  0" + means + "En      :  0" +
                       enMeans + "Etotal  :  0 (1.25)\nEabs    :  0 (1.5)\n\n");

  // No graph with two supervised nodes: no En line.
  r = Run("graph w3 (1,1)\n0 p 1 0 -\ngraph w1 (1,1)\n0 p 1 0.5 -\n", {"-err", "0.1"});
  EXPECT_EQ(r.out, WorstHead("0.1") + "graph w1 (1,1)\nT[1,0] O[1,0.5] \nE = 0.25 Eabs = 0.5\n\n" +
                       "Graphs  : 1 (2)\nE       : 0.25 (0.125)\n"
                       "Etotal  : 0.25 (0.25)\nEabs    : 0.5 (0.5)\n\n");
}

// An output that overflows to inf - inf is a NaN; its absolute error is printed without the
// sign bit the subtraction left on it.
TEST(SimModesOnOverflow, AbsoluteErrorOfANanOutputHasNoSign) {
  TempDir dir;
  WriteFile(dir / "n.net", "2 4\n0\n0\n4 1 0 1\n3e38 0 -2\n3e38 0 -1\n4 0 2 0\n1 0 0\n-1 0 0\n1\n1\n");
  WriteFile(dir / "g.gph", "Dimension 1\nOutputs 1\ngraph a (1,1)\n0 0 1 -\n");
  auto r = Sim(dir, {"-quiet", "-err", "0", "n", "g"});
  EXPECT_NE(r.out.find("Eabs    :  0 (nan)\n"), std::string::npos) << r.out;
}

// ---- Every mode on the example files -----------------------------------------------------

TEST(SimModesOnExamples, EveryModeRunsOnEveryKindOfFile) {
  TempDir dir;
  for (const char *f : {"tree.net", "trees.gph", "mixed.gph", "regress.gph"}) CopyExample(dir, f);
  struct Case {
    std::vector<std::string> opts;
    const char *classified;  // what a file with target symbols prints first
    const char *regression;  // what a regression file prints first
  } cases[] = {
      {{}, "graph ", "graph "},
      {{"-x"}, "graph ", "graph "},
      {{"-e", "0.5"}, "************ Confusion Table ************\n\n",
       "No target table!\nThis is a regression learning problem\n"},
      {{"-bp"}, "graph ", "graph "},
      {{"-es"}, "************ Scan for errors ************\n\n",
       "No classification errors since this is a regression learning problem.\n"},
      {{"-err", "0.01"}, "*** Patterns with summed square target error exceeding 0.01 ***\n\n",
       "*** Patterns with summed square target error exceeding 0.01 ***\n\n"},
  };
  for (const Case &c : cases) {
    for (const char *g : {"trees", "mixed", "regress"}) {
      std::vector<std::string> args = c.opts;
      args.insert(args.begin(), "-quiet");
      args.push_back("tree");
      args.push_back(g);
      auto r = Sim(dir, args);
      std::string what = std::string(g) + " " + (c.opts.empty() ? "" : c.opts[0]);
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_EQ(r.err, "") << what;
      bool regression = std::string(g) == "regress";
      std::string head = std::string("00066") + (regression ? c.regression : c.classified);
      EXPECT_EQ(r.out.rfind(head, 0), 0u) << what << "\n" << r.out;
      if (regression && !c.opts.empty() && (c.opts[0] == "-e" || c.opts[0] == "-es")) {
        EXPECT_EQ(r.out, head) << what;
      }
    }
  }
  // Regression files switch the outputs to linear units, on msg.
  auto r = Sim(dir, {"tree", "regress"});
  EXPECT_NE(r.err.find("Using linear output neurons\n"), std::string::npos);
}

}  // namespace
