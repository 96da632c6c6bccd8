// iRprop+ and Adam: hand-computed steps of each rule, then the rules in VELKTrain's batch
// loop (acceptance, fixed rate, log measure) and a termination signal under each.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "steprules.h"
#include "test_trainer_util.h"
#include "train.h"

using namespace velktest;
using namespace trainertest;

namespace {

struct Net {
  NETWORK *net;
  explicit Net(const std::vector<float> &p) {
    net = NewNetwork(1, (int)p.size(), 1, 1);
    for (size_t i = 0; i < p.size(); i++) {
      net->parameter[i] = p[i];
      net->G[i] = 0;
    }
  }
  ~Net() { DeleteNetwork(net); }
  void SetG(const std::vector<float> &g) {
    for (size_t i = 0; i < g.size(); i++) net->G[i] = g[i];
  }
  float P(int i) const { return net->parameter[i]; }
};

TEST(IRprop, OneStepPerCase) {
  struct Case {
    const char *what;
    float p, g, prevG, step, change;
    bool costRose;
    float pAfter, stepAfter, prevAfter, changeAfter;
  } const cases[] = {
      {"first step: against the sign by the initial step", 0, 2, 0, 0.1f, 0, false, -0.1f,
       0.1f, 2, -0.1f},
      {"first step, negative gradient", 0, -3, 0, 0.1f, 0, false, 0.1f, 0.1f, -3, 0.1f},
      {"zero gradient: no move", 0.5f, 0, 1, 0.1f, 0.3f, false, 0.5f, 0.1f, 0, 0},
      {"same sign: the step grows by 1.2", 0, 0.5f, 1, 0.1f, -0.1f, false, -0.12f, 0.12f, 0.5f,
       -0.12f},
      {"same sign: the step stops at 50", 0, -1, -1, 45, 45, false, 50, 50, -1, 50},
      {"sign change, cost rose: halve, take the last change back", 1, -1, 2, 0.1f, -0.1f, true,
       1.1f, 0.05f, 0, 0.1f},
      {"sign change, cost fell: halve, stay", 1, -1, 2, 0.1f, -0.1f, false, 1, 0.05f, 0, 0},
      {"sign change: the step stops at 1e-6", 0, 1, -1, 1.5e-6f, 0, false, 0, 1e-6f, 0, 0},
      {"after a sign change: a step without growth", 1, -1, 0, 0.05f, 0.1f, true, 1.05f, 0.05f,
       -1, 0.05f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Net n({c.p});
    n.SetG({c.g});
    RULESTATE s;
    ASSERT_TRUE(InitRuleState(&s, kRuleIRprop, 1, c.step));
    s.PrevG[0] = c.prevG;
    s.Change[0] = c.change;
    UpdateWeightsIRprop(n.net, &s, c.costRose);
    EXPECT_FLOAT_EQ(n.P(0), c.pAfter);
    EXPECT_FLOAT_EQ(s.Step[0], c.stepAfter);
    EXPECT_EQ(s.PrevG[0], c.prevAfter);
    EXPECT_FLOAT_EQ(s.Change[0], c.changeAfter);
    EXPECT_EQ(n.net->G[0], c.g);  // the gradient is read, not rewritten
  }
}

TEST(Adam, BiasCorrectedSteps) {
  // Betas 0.9 and 0.999, rate 0.1; gradients 2 then -1 on the first weight, 0 on the second.
  Net n({0, 0.5f});
  RULESTATE s;
  ASSERT_TRUE(InitRuleState(&s, kRuleAdam, 2, 0.1f));
  EXPECT_TRUE(s.Step.empty());  // only the vectors of the chosen rule
  n.SetG({2, 0});
  UpdateWeightsAdam(0.1f, n.net, &s);
  // m = 0.2, v = 0.004; corrected 2 and 4: a first step of the full rate, not
  // 0.1 * 0.2 / sqrt(0.004) = 0.316 as the raw moments would give.
  EXPECT_FLOAT_EQ(s.M[0], 0.2f);
  EXPECT_FLOAT_EQ(s.V[0], 0.004f);
  EXPECT_FLOAT_EQ(n.P(0), -0.1f);
  EXPECT_EQ(n.P(1), 0.5f);  // a zero gradient never moves
  n.SetG({-1, 0});
  UpdateWeightsAdam(0.1f, n.net, &s);
  // m = 0.08, v = 0.004996; corrected by 0.19 and 0.001999: 0.421053 and 2.49925.
  EXPECT_FLOAT_EQ(s.M[0], 0.08f);
  EXPECT_FLOAT_EQ(s.V[0], 0.004996f);
  EXPECT_NEAR(n.P(0), -0.1266337f, 2e-7);
  EXPECT_EQ(s.Steps, 2);
  // Starting again forgets the moments and the count.
  ASSERT_TRUE(InitRuleState(&s, kRuleAdam, 2, 0.1f));
  EXPECT_EQ(s.Steps, 0);
  EXPECT_EQ(s.M[0], 0);
}

TEST(StepRules, RawGradientAndItsLargestMagnitude) {
  for (int method : {kRuleIRprop, kRuleAdam}) {
    Net n({0, 0, 0});
    n.SetG({0.5f, -2, 0.25f});
    EXPECT_EQ(PrepareGradient(n.net, method), 2.0f);
    EXPECT_EQ(n.net->G[1], -2.0f);
    EXPECT_EQ(n.net->G[2], 0.25f);
  }
}

// The batch loop under the new rules: no epoch is rejected and the rate stays as given.
TEST(StepRulesRun, LoopAcceptsEveryEpochWithAFixedRate) {
  // One linear unit, output bias + weight, target 0.5, gradient (y - 0.5) on each weight.
  {
    SCOPED_TRACE("-irprop");
    Tiny t(0, 0, 0.5f);
    RunResult r = t.Train({"-irprop", "-r", "0.1", "-e", "4", "-t", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Updating method is: iRprop+\n"), std::string::npos);
    // Steps 0.1, 0.12, 0.144 up to 0.364 each; epoch 4 overshoots (cost up from 0.0036 to
    // 0.051984), is still accepted, and its sign change takes the 0.144 back.
    EXPECT_EQ(ReadFile(t.dir / "train.cst"),
              "1 0.25       0.5        0.1       \n"
              "2 0.09       0.3        0.1       \n"
              "3 0.0036     0.06       0.1       \n"
              "4 0.051984   0.228      0.1       \n"
              "5 0.0036     0.06       0.1       \n");
    std::vector<float> p = Parameters(t.dir / "TooEpochs.net");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_FLOAT_EQ(p[0], 0.22f);
    EXPECT_FLOAT_EQ(p[1], 0.22f);
  }
  {
    SCOPED_TRACE("-adam");
    Tiny t(0, 0, 0.5f);
    RunResult r = t.Train({"-adam", "-r", "0.1", "-e", "2", "-t", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Updating method is: Adam\n"), std::string::npos);
    auto log = t.Log();
    ASSERT_EQ(log.size(), 3u);
    const char *costs[] = {"0.25", "0.09", "0.0117727"};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(log[i][1], costs[i]) << i;
      EXPECT_EQ(log[i][3], "0.1") << i;
    }
    std::vector<float> p = Parameters(t.dir / "TooEpochs.net");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_NEAR(p[0], 0.195749f, 1e-6);
  }
}

TEST(StepRulesRun, TerminationLeavesASigExitNetThatLoads) {
  for (const char *rule : {"-irprop", "-adam"}) {
    SCOPED_TRACE(rule);
    TempDir dir;
    WriteFile(dir / "net.net", TinyNet(0, 0));
    WriteFile(dir / "data.gph", TinyGraphs(1000000));
    Background train({Prog("VELKTrain"), rule, "-r", "0.0001", "-t", "0", "-e", "100000000",
                      "net", "data"},
                     "", dir.path);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "train.cst").size() > 100; }, 30));
    ASSERT_TRUE(train.Signal(SIGTERM));
    EXPECT_EQ(train.Wait(30), 0);
    EXPECT_NE(train.Err().find("\nKill signal intercepted!\n"), std::string::npos) << train.Err();
    std::vector<float> p = Parameters(dir / "SigExit.net");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_GT(p[0], 0);  // trained towards the target
  }
}

}  // namespace
