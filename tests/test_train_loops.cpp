// The training loops called directly: state that a command line cannot set up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "compute.h"
#include "doag.h"
#include "network.h"
#include "test_trainer_util.h"
#include "train.h"

using namespace velktest;
using namespace trainertest;

namespace {

// The tiny task linked in a temporary working directory, with quiet messages; the
// training settings are restored afterwards.
struct LoopRun {
  TempDir dir;
  NETWORK *net = nullptr;
  doag *graphs = nullptr;
  char cwd[4096];
  QuietMsg quiet;
  const int maxEpochs = _TRAIN_MaxEpochs;
  const float minCost = _TRAIN_MinCost;

  LoopRun() {
    WriteFile(dir / "net.net", TinyNet(0, 0));
    WriteFile(dir / "data.gph", TinyGraphs(0.5f));
    net = LoadNet((dir / "net.net").c_str());
    graphs = LoadGraphs((dir / "data.gph").c_str());
    EXPECT_TRUE(net != nullptr && graphs != nullptr && DOAGNetLink(graphs, net) == 1);
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir.path.c_str()), 0);
    _TRAIN_MinCost = 0;
  }
  ~LoopRun() {
    EXPECT_EQ(chdir(cwd), 0);
    _TRAIN_EpochNo = 0;
    _TRAIN_MaxEpochs = maxEpochs;
    _TRAIN_MinCost = minCost;
    if (net != nullptr && net->XRows != nullptr) DOAGNetUnLink(graphs, net);
    DeleteGraphs(graphs);
    DeleteNetwork(net);
  }
};

TEST(OnlineTrainLoop, StartsFromAClearedGradient) {
  LoopRun run;
  ASSERT_NE(run.net, nullptr);
  for (int i = 0; i < run.net->nParameters; i++) run.net->G[i] = 1e6f * (i + 1);  // left over
  _TRAIN_EpochNo = 0;
  _TRAIN_MaxEpochs = 0;
  EXPECT_EQ(OnlineTrainLoop(run.net, run.graphs, nullptr), 1);
  EXPECT_STREQ(_TRAIN_ExitMsg, "\nToo many epochs!");
  // Two steps of 0.1 against the sign of the error, as from a zero gradient.
  EXPECT_FLOAT_EQ(run.net->parameter[0], 0.2f);
  EXPECT_FLOAT_EQ(run.net->parameter[1], 0.2f);
  EXPECT_TRUE(FileExists(run.dir / "TooEpochs.net"));
}

TEST(OnlineTrainLoop, TheEpochCountEndsAtTheLargestInteger) {
  LoopRun run;
  ASSERT_NE(run.net, nullptr);
  _TRAIN_EpochNo = INT_MAX - 1;  // a run resumed just before the end of the count
  _TRAIN_MaxEpochs = INT_MAX;
  EXPECT_EQ(OnlineTrainLoop(run.net, run.graphs, nullptr), 1);
  EXPECT_STREQ(_TRAIN_ExitMsg, "\nToo many epochs!");
  EXPECT_EQ(_TRAIN_EpochNo, INT_MAX);
}

}  // namespace
