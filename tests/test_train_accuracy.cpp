// The accuracy measures of cross validation on linked graph sets, and SameBaseName.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "compute.h"
#include "doag.h"
#include "network.h"
#include "testutil.h"
#include "train.h"

using namespace velktest;

namespace {

// Two linear units that copy the two label components: the outputs of a node are its
// label, so a graph file sets them directly.
const char kCopyNet[] =
    "2 4\n0\n0\n"
    "4 1 0 1\n0 0 -2\n1 0 -1\n"
    "4 1 0 1\n0 0 -2\n1 1 -1\n"
    "2\n0\n1\n";

// A network and a validation set (and a training set) loaded and linked as one chain.
struct Linked {
  TempDir dir;
  NETWORK *net = nullptr;
  doag *training = nullptr;
  doag *validation = nullptr;

  Linked(const std::string &validationText, const std::string &trainingText = "") {
    WriteFile(dir / "net.net", kCopyNet);
    WriteFile(dir / "val.gph", validationText);
    net = LoadNet((dir / "net.net").c_str());
    validation = LoadGraphs((dir / "val.gph").c_str());
    if (!trainingText.empty()) {
      WriteFile(dir / "train.gph", trainingText);
      training = LoadGraphs((dir / "train.gph").c_str());
    }
    EXPECT_NE(net, nullptr);
    EXPECT_NE(validation, nullptr) << _DOAG_ErrorMsg;
    if (net == nullptr || validation == nullptr) return;
    doag *first = Chain();
    EXPECT_EQ(DOAGNetLink(first, net), 1);
    Split();
    VELKSetup(net);
  }
  ~Linked() {
    if (net != nullptr && net->XRows != nullptr) {
      DOAGNetUnLink(Chain(), net);
      Split();
    }
    DeleteGraphs(training);
    DeleteGraphs(validation);
    DeleteNetwork(net);
  }
  doag *Chain() {
    if (training == nullptr) return validation;
    doag *last = training;
    while (last->next != nullptr) last = last->next;
    last->next = validation;
    return training;
  }
  void Split() {
    for (doag *g = training; g != nullptr; g = g->next)
      if (g->next == validation) g->next = nullptr;
  }
  float Measure(float threshold, float *second) {
    return (float)ComputeAccuracy(training, validation, net, threshold, second);
  }
};

TEST(Accuracy, RegressionIsTheMeanAbsoluteErrorWithTheLargestDistance) {
  // Output errors (0.3, -0.4) and (0, 0) at the two supervised nodes.
  Linked l("Dimension 2\nOutputs 2\ngraph r (3,1)\n"
           "0 0 0 0.3 -0.4 1\n1 0.5 0.5 0.5 0.5 2\n2 * 9 9 -\n");
  float second = -1;
  EXPECT_NEAR(l.Measure(0.5f, &second), 0.35f, 1e-6);
  EXPECT_NEAR(second, 0.5f, 1e-6);

  // Label symbols without target symbols give no codes to classify by: still regression.
  unsigned char symbols[] = {'s'};
  l.validation->LSymbols = symbols;
  EXPECT_NEAR(l.Measure(0.5f, &second), 0.35f, 1e-6);
  l.validation->LSymbols = nullptr;
}

TEST(Accuracy, ClassificationCountsCorrectAndRejectedNodes) {
  // Codes a = (1,-1), b = (-1,1). Graph c: outputs (0.9,-0.9) correct, (0,0) at sqrt 2 from
  // both codes, (-0.8,0.8) wrong, all with target a; graph t: (0,0) with target b.
  Linked l("Dimension 2\nTargets 2\nOutputs 2\na = [1,-1]\nb = [-1,1]\n"
           "graph c (3,1)\n0 a 0.9 -0.9 1\n1 a 0 0 2\n2 a -0.8 0.8 -\n"
           "graph t (1,1)\n0 b 0 0 -\n");
  struct {
    float threshold, correct, rejected;
  } const cases[] = {
      {0.5f, 0.25f, 0.5f},  // both (0,0) nodes are rejected
      {2.0f, 0.5f, 0.0f},   // the tie goes to the first code, a: right once, wrong once
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.threshold);
    float second = -1;
    EXPECT_FLOAT_EQ(l.Measure(c.threshold, &second), c.correct);
    EXPECT_FLOAT_EQ(second, c.rejected);
  }
}

TEST(Accuracy, ASetWithoutSupervisedNodesMeasuresZero) {
  const char *sets[] = {
      "Dimension 2\nOutputs 2\ngraph r (1,1)\n0 * 0.3 0.3 -\n",
      "Dimension 2\nTargets 1\nOutputs 2\na = [1,-1]\ngraph c (1,1)\n0 * 0.3 0.3 -\n",
  };
  for (const char *set : sets) {
    Linked l(set);
    float second = -1;
    EXPECT_EQ(l.Measure(0.5f, &second), 0);
    EXPECT_EQ(second, 0);
  }
}

// The K-means modes link with tanh outputs and keep every graph's rows.
struct KmeanMode {
  int kmean = _VELK_Kmean, lvq = _VELK_Train_lvq, vrate = _TRAIN_VRate;
  explicit KmeanMode(int mode) {
    _VELK_Kmean = 2;
    _VELK_Train_lvq = mode;
  }
  ~KmeanMode() {
    _VELK_Kmean = kmean;
    _VELK_Train_lvq = lvq;
    _TRAIN_VRate = vrate;
  }
};

const char kNeighbours[] =
    "Dimension 2\nTargets 2\nOutputs 2\na = [1,-1]\nb = [-1,1]\n"
    "graph 12:abc3 (1,1)\n0 a 0.5 0.5 -\n"
    "graph 3:xyz (1,1)\n0 b 0.5 0.5 -\n"
    "graph 9:abc1 (1,1)\n0 a -0.9 0.9 -\n";

TEST(Accuracy, NearestNeighboursVoteByBaseName) {
  KmeanMode mode(1);
  // The two nearest training roots tie: one has the base name of 7:abc5, one has not.
  Linked l("Dimension 2\nTargets 2\nOutputs 2\na = [1,-1]\nb = [-1,1]\n"
           "graph 7:abc5 (1,1)\n0 a 0.4 0.4 -\n",
           kNeighbours);
  float second = -1;
  EXPECT_FLOAT_EQ(l.Measure(0.5f, &second), 0.5f);
  EXPECT_EQ(second, -1);  // not written
}

TEST(Accuracy, KmeanWithoutLvqSwitchesValidationOff) {
  KmeanMode mode(0);
  Linked l("Dimension 2\nTargets 2\nOutputs 2\na = [1,-1]\nb = [-1,1]\n"
           "graph 7:abc5 (1,1)\n0 a 0.4 0.4 -\n",
           kNeighbours);
  float second = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(l.Measure(0.5f, &second), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nCross validation for this mode not available yet.\n");
  EXPECT_EQ(_TRAIN_VRate, INT_MAX);
  EXPECT_EQ(second, -1);
}

TEST(SameBaseName, WalksPastLeadingNumbersAndStopsAtDigits) {
  struct {
    const char *a, *b;
    bool same;
  } const cases[] = {
      {"12:abc3", "7:abc5", true}, {"abc", "abd", false},    {"abc", "abc.x", true},
      {"abc.x", "abc", false},     {"abc", "abc", true},     {"abc1", "abc", false},
      {"abc.1", "abc2", true},     {"3:abc", "abc", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameBaseName(c.a, c.b) != 0, c.same);
  }
}

}  // namespace
