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
