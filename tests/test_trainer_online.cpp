// VELKTrain end to end in online mode, and cross validation in both modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using namespace trainertest;

namespace {

TEST(TrainerOnline, EveryEpochStepsFromEpoch0) {
  Tiny t(0, 0, 0.5f);
  WriteFile(t.dir / "count.sh", "wc -l < train.cst >> ran.txt\n");
  RunResult r = t.Train({"-online", "-e", "2", "-t", "0", "-x", "2:sh count.sh"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Online mode learning\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nToo many epochs!\n"), std::string::npos);
  // G carries the last normalised step into the next graph's gradient: h is 1 + |error|.
  EXPECT_EQ(ReadFile(t.dir / "train.cst"),
            "0 0.25       0.5        0.1       \n"
            "1 0.09       1.3        0.1       \n"
            "2 0.01       1.1        0.1       \n"
            "3 0.01       0.9        0.1       \n");
  // Epoch 0 is a multiple of every rate: the first safety copy and script run are there.
  EXPECT_EQ(Parameters(t.dir / "temp1.net"), (std::vector<float>{0.1f, 0.1f}));
  EXPECT_FALSE(FileExists(t.dir / "temp0.net"));
  EXPECT_EQ(ReadFile(t.dir / "ran.txt"), "1\n3\n");
  // Saved after the last step of epoch 3.
  std::vector<float> p = Parameters(t.dir / "TooEpochs.net");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_FLOAT_EQ(p[0], 0.4f);
}

TEST(TrainerOnline, AZeroGradientStopsAfterTheFirstEpoch) {
  Tiny t(0.5f, 0, 0.5f);
  RunResult r = t.Train({"-online", "-t", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\nGradient too small!\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(t.dir / "train.cst"), "0 0          0          0.1       \n");
  EXPECT_EQ(Parameters(t.dir / "SmallG.net"), (std::vector<float>{0.5f, 0}));
}

// A directory in the cost log's place, empty or not, is left as it is; training goes on
// without the log, and the run fails.
TEST(TrainerOnline, ACostLogThatCannotBeDeletedIsReportedOnceAndTrainingGoesOn) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty directory" : "directory with content");
    Tiny t(0, 0, 0.5f);
    mkdir((t.dir / "train.cst").c_str(), 0755);
    if (!empty) WriteFile(t.dir / "train.cst/keep", "x");
    RunResult r = t.Train({"-online", "-e", "3", "-t", "0"});
    EXPECT_EQ(r.status, 1);
    const std::string tail = "\nError: Can't access 'train.cst'. File permission error\n";
    size_t at = r.err.find(tail);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(tail, at + 1), std::string::npos);
    size_t line = r.err.rfind("errno ", at);
    ASSERT_NE(line, std::string::npos);
    int err = std::stoi(r.err.substr(line + 6));
    EXPECT_GT(err, 0);
    // The number comes with what it means.
    EXPECT_EQ(r.err.substr(line, at - line), "errno " + std::to_string(err) + " (" + strerror(err) + ")");
    EXPECT_TRUE(FileExists(t.dir / "TooEpochs.net"));
    struct stat st;
    EXPECT_TRUE(stat((t.dir / "train.cst").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (!empty) {
      EXPECT_EQ(ReadFile(t.dir / "train.cst/keep"), "x");
    }
  }
}

TEST(TrainerOnline, RandomShufflesTheGraphsReproduciblyBySeed) {
  auto run = [](const std::vector<std::string> &extra) {
    TempDir dir;
    WriteFile(dir / "net.net", kSignsNet);
    WriteFile(dir / "data.gph", kSignsGraphs);
    std::vector<std::string> argv = {Prog("VELKTrain"), "-online", "-e", "5", "-t", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("net");
    argv.push_back("data");
    RunResult r = velktest::Run(argv, "", dir.path);
    EXPECT_EQ(r.status, 0);
    return std::make_pair(r.err, ReadFile(dir / "train.cst"));
  };
  auto plain = run({});
  auto shuffled = run({"-random", "-seed", "3"});
  auto again = run({"-random", "-seed", "3"});
  EXPECT_NE(shuffled.first.find("Randomizing sequence of graphs before each iteration.\n"),
            std::string::npos);
  EXPECT_EQ(shuffled.second, again.second);
  EXPECT_NE(shuffled.second, plain.second);
}

// A validation set of the tiny task: the same node with another target.
struct Validated : Tiny {
  Validated(float target, float validationTarget) : Tiny(0, 0, target) {
    WriteFile(dir / "val.gph", TinyGraphs(validationTarget));
  }
};

TEST(CrossValidation, LogColumnsHoldTheLastValidation) {
  Validated t(0.5f, 0.5f);
  RunResult r = t.Train({"-e", "7", "-r", "0.01", "-t", "0", "-v", "0.5:5:val"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\nLoading Cross Validation DOAGs from val.gph :\nGraphs      : 1\n"),
            std::string::npos)
      << r.err;
  auto log = t.Log();
  ASSERT_EQ(log.size(), 8u);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(log[i].size(), 6u);
    EXPECT_EQ(log[i][4], "0");
    EXPECT_EQ(log[i][5], "0");
  }
  // At epoch 5 the validation error equals the training error's root: |output - 0.5|.
  for (int i = 4; i < 8; i++) {
    ASSERT_EQ(log[i].size(), 6u);
    EXPECT_NEAR(std::stod(log[i][4]), std::sqrt(std::stod(log[4][1])), 1e-5);
    EXPECT_EQ(log[i][5], log[4][4]);
  }
}

TEST(CrossValidation, OnlineValidatesFromEpoch0) {
  Validated t(0.5f, 0.5f);
  RunResult r = t.Train({"-online", "-e", "2", "-t", "0", "-v", "0.5:2:val"});
  EXPECT_EQ(r.status, 0);
  auto log = t.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0][4], "0.3");  // validated after the step of epoch 0: output 0.2
  EXPECT_EQ(log[1][4], "0.3");
  EXPECT_EQ(log[2][4], "0.1");  // output 0.6 after epoch 2
}

// The network that a batch run leaves when it stops by "-e epoch-1": that of the epoch.
std::string NetworkOfEpoch(float target, int epoch) {
  Tiny t(0, 0, target);
  t.Train({"-e", std::to_string(epoch - 1), "-r", "0.01", "-t", "0"});
  return ReadFile(t.dir / "TooEpochs.net");
}

TEST(CrossValidation, TheBestRegressionNetworkHasTheSmallestError) {
  {  // the validation error falls: the network of the last validation is kept
    Validated t(0.5f, 0.5f);
    t.Train({"-e", "11", "-r", "0.01", "-t", "0", "-v", "0.5:5:val"});
    EXPECT_EQ(ReadFile(t.dir / "CVbest.net"), NetworkOfEpoch(0.5f, 10));
  }
  {  // it rises after epoch 5: the network of epoch 5 stays the best
    Validated t(0.5f, 0);
    t.Train({"-e", "11", "-r", "0.01", "-t", "0", "-v", "0.5:5:val"});
    EXPECT_EQ(ReadFile(t.dir / "CVbest.net"), NetworkOfEpoch(0.5f, 5));
  }
  {  // no supervised node: nothing to measure, no best network
    Validated t(0.5f, 0);
    WriteFile(t.dir / "val.gph", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 * 1 -\n");
    RunResult r = t.Train({"-e", "11", "-r", "0.01", "-t", "0", "-v", "0.5:5:val"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(FileExists(t.dir / "CVbest.net"));
    auto log = t.Log();
    ASSERT_EQ(log.size(), 12u);
    EXPECT_EQ(log[9][4], "0");
    EXPECT_EQ(log[9][5], "0");
  }
}

TEST(CrossValidation, TheBestClassifierIsSavedWhenAccuracyImproves) {
  Tiny t(0, 0, 0);
  WriteFile(t.dir / "net.net", kSignsNet);
  WriteFile(t.dir / "data.gph", kSignsGraphs);
  WriteFile(t.dir / "val.gph", kSignsGraphs);
  RunResult r = t.Train({"-e", "300", "-t", "0.05", "-v", "1.5:1:val"});
  EXPECT_EQ(r.status, 0);
  auto log = t.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front()[4], "0");  // all wrong before training
  EXPECT_EQ(log.back()[4], "1");
  ASSERT_TRUE(FileExists(t.dir / "CVbest.net"));
  EXPECT_EQ(SimAccuracy("CVbest.net", t.dir.path), 100);
}

TEST(CrossValidation, AnIncompatibleSetIsAWarningAfterAPause) {
  Tiny t(0.4f, 0, 0.5f);
  WriteFile(t.dir / "val.gph", "Dimension 1\nTargets 1\nOutputs 1\na = [1]\ngraph c (1,1)\n0 a 1 -\n");
  auto start = std::chrono::steady_clock::now();
  RunResult r = t.Train({"-v", "0.5:1:val"});
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("WARNING: Validation set is incompatible with the training set.\n"),
            std::string::npos)
      << r.err;
  EXPECT_GE(seconds, 1.0);
  EXPECT_TRUE(FileExists(t.dir / "MinCost.net"));
}

}  // namespace
