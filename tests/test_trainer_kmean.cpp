// VELKTrain with "-kmean" and "-lvq" end to end: the cluster report, the settling of the
// unsupervised mode, the cluster check, and K-means assisted training in both loops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using namespace trainertest;

namespace {

// Units that pass their label component through tanh: two outputs, or three.
const char kNet2[] =
    "2 4\n0\n0\n"
    "0 1 0 1\n0 0 -2\n1 0 -1\n"
    "0 1 0 1\n0 0 -2\n1 1 -1\n"
    "2\n0\n1\n";
const char kNet3[] =
    "3 6\n0\n0\n"
    "0 1 0 1\n0 0 -2\n1 0 -1\n"
    "0 1 0 1\n0 0 -2\n1 1 -1\n"
    "0 1 0 1\n0 0 -2\n1 2 -1\n"
    "3\n0\n1\n2\n";

// Four graphs without targets, two on each side of the origin.
const char kGraphs2[] =
    "Dimension 2\nOutputs 2\n"
    "graph p1 (2,1)\n0 * 0.9 0.2 1\n1 * 0.3 0.1 -\n"
    "graph p2 (1,1)\n0 * 0.7 0.4 -\n"
    "graph n1 (2,1)\n0 * -0.8 -0.3 1\n1 * -0.2 0.5 -\n"
    "graph n2 (1,1)\n0 * -0.6 -0.5 -\n";
const char kGraphs3[] =
    "Dimension 3\nOutputs 3\n"
    "graph a (1,1)\n0 * 0.9 0.2 0.1 -\n"
    "graph b (1,1)\n0 * -0.7 0.4 -0.3 -\n"
    "graph c (1,1)\n0 * 0.1 -0.8 0.6 -\n";

struct KmeanRun {
  TempDir dir;
  KmeanRun(const char *net = kNet2, const char *graphs = kGraphs2) {
    WriteFile(dir / "net.net", net);
    WriteFile(dir / "data.gph", graphs);
  }
  RunResult Train(std::vector<std::string> options) {
    options.insert(options.begin(), Prog("VELKTrain"));
    options.push_back("net");
    options.push_back("data");
    return velktest::Run(options, "", dir.path);
  }
  std::string Report() const { return ReadFile(dir / "clusters.dat"); }
};

// The texts appear in err in this order.
void ExpectInOrder(const std::string &err, const std::vector<std::string> &texts) {
  size_t at = 0;
  for (const std::string &t : texts) {
    size_t found = err.find(t, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << err;
    if (found != std::string::npos) at = found + t.size();
  }
}

TEST(TrainerKmean, Mode0ClustersOnceAndLearnsTheCodes) {
  KmeanRun k;
  RunResult r = k.Train({"-kmean", "2", "-e", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"The Trainer (Adaptive Learning Rate)\nTraining Network Unsupervised  (Kmeans assisted!)\n",
                        "Using tanh(.) output neurons\n", "Batch mode learning\nObtaining clusters\n",
                        "\nToo many epochs!\nNetwork saved as TooEpochs.net\n"});
  // The roots of n2 and n1 (the set holds the graphs in reverse) make cluster a, those of
  // p2 and p1 cluster b: the means of the untrained outputs.
  EXPECT_EQ(k.Report(), "-0.600543 -0.376715  a\n0.660333 0.288662  b\n");
  // Trained towards the codes (-1 -1) and (+1 -1), the cost falls epoch by epoch.
  std::vector<double> costs;
  std::istringstream in(ReadFile(k.dir / "train.cst"));
  std::string line;
  while (std::getline(in, line)) costs.push_back(std::stod(line.substr(line.find(' '))));
  ASSERT_EQ(costs.size(), 6u);
  for (size_t i = 1; i < costs.size(); i++) EXPECT_LT(costs[i], costs[i - 1]) << i;
}

TEST(TrainerKmean, Mode1ReclustersAfterEveryAcceptedStep) {
  KmeanRun k;
  // "-lvq" followed by the file names is mode 1 and takes nothing away from them.
  RunResult r = k.Train({"-kmean", "2", "-t", "0", "-e", "3", "-lvq"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"Loading net net.net :\n", "Obtaining clusters\n", "\nToo many epochs!\n"});
  // The centres after the third step, no longer those of the untrained network.
  EXPECT_EQ(k.Report(), "-0.605345 -0.268389  a\n0.642415 0.166672  b\n");
}

TEST(TrainerKmean, AReportThatCannotBeWrittenFailsTheRunButNotTheTraining) {
  KmeanRun k;
  ASSERT_EQ(mkdir((k.dir / "clusters.dat").c_str(), 0755), 0);  // in the way of the report
  RunResult r = k.Train({"-kmean", "2", "-lvq", "-t", "0", "-e", "3"});
  EXPECT_EQ(r.status, 1);
  ExpectInOrder(r.err, {"Obtaining clusters\n", "Error: cannot write the cluster report clusters.dat",
                        "training goes on\n", "\nToo many epochs!\nNetwork saved as TooEpochs.net\n"});
  // Reported once, though every step re-clusters.
  EXPECT_EQ(r.err.find("cluster report", r.err.find("cluster report") + 1), std::string::npos) << r.err;
  EXPECT_TRUE(FileExists(k.dir / "TooEpochs.net"));
}

TEST(TrainerKmean, OnlineReclustersAfterEveryGraph) {
  KmeanRun k;
  RunResult r = k.Train({"-online", "-kmean", "2", "-lvq", "1", "-t", "0", "-e", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"(Kmeans assisted!)\n", "Online mode learning\n", "\nToo many epochs!\n"});
  EXPECT_EQ(r.err.find("Obtaining clusters"), std::string::npos);
  EXPECT_EQ(ReadFile(k.dir / "train.cst").substr(0, 2), "0 ");
  const std::string report = k.Report();
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
  EXPECT_NE(report.find("  a\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  b\n"), std::string::npos) << report;
}

TEST(TrainerKmean, TheDriverSettlesTheModeAndChecksTheClusterCount) {
  struct Case {
    const char *name;
    const char *net;
    const char *graphs;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> texts;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"-kmean wins over -u", kNet2, kGraphs2, {"-u", "-kmean", "3", "-e", "1"}, 0,
       {"Training Network Unsupervised  (Kmeans assisted!)\n", "Obtaining clusters\n"}, {"(FAST!)"}},
      {"-lvq 0 is mode 0", kNet2, kGraphs2, {"-kmean", "2", "-lvq", "0", "-e", "1"}, 0,
       {"(Kmeans assisted!)\n", "Obtaining clusters\n"}, {"(FAST!)"}},
      {"-lvq 2 without -kmean is the fast repulsion", kNet2, kGraphs2, {"-lvq", "2", "-e", "1"}, 0,
       {"Training Network Unsupervised  (FAST!)\n"}, {"Kmeans", "Obtaining clusters"}},
      {"-kmean with -lvq 2", kNet2, kGraphs2, {"-kmean", "2", "-lvq", "2", "-t", "0", "-e", "3"}, 0,
       {"(Kmeans assisted!)\n", "Obtaining clusters\n", "\nToo many epochs!\n"}, {"(FAST!)"}},
      {"-kmean with -lvq 3", kNet2, kGraphs2, {"-kmean", "2", "-lvq", "3", "-t", "0", "-e", "3"}, 0,
       {"(Kmeans assisted!)\n", "Obtaining clusters\n", "\nToo many epochs!\n"}, {"(FAST!)"}},
      {"a mode above 3 injects nothing", kNet2, kGraphs2, {"-kmean", "2", "-lvq", "5"}, 0,
       {"Obtaining clusters\n", "\nGradient too small!\nNetwork saved as SmallG.net\n"}, {}},
      {"5 clusters, 2 outputs", kNet2, kGraphs2, {"-kmean", "5"}, 1,
       {"Loading net net.net :\n\nError: Too many clusters or network output dimension too small\n"
        "       Can't encode 5 clusters into 2 dimensional output space.\n"},
       {"Loading DOAGs"}},
      {"5 clusters, 3 outputs", kNet3, kGraphs3, {"-kmean", "5", "-e", "1"}, 0,
       {"Loading net net.net :\n\n   3 Neurons\n", "Obtaining clusters\n"}, {"Warning: Output dimension"}},
      {"2 clusters, 3 outputs", kNet3, kGraphs3, {"-kmean", "2", "-e", "1"}, 0,
       {"Loading net net.net :\n\nWarning: Output dimension is greater than number of clusters\n"
        "         There are 1 output neurons without effect\n   3 Neurons\n"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KmeanRun k(c.net, c.graphs);
    RunResult r = k.Train(c.options);
    EXPECT_EQ(r.status, c.status) << r.err;
    ExpectInOrder(r.err, c.texts);
    for (const std::string &t : c.absent) EXPECT_EQ(r.err.find(t), std::string::npos) << t << "\n" << r.err;
  }
}

}  // namespace
