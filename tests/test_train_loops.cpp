// The training loops called directly: state that a command line cannot set up.
#include <gtest/gtest.h>

#include <unistd.h>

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
  TempDir dir;
  WriteFile(dir / "net.net", TinyNet(0, 0));
  WriteFile(dir / "data.gph", TinyGraphs(0.5f));
  NETWORK *net = LoadNet((dir / "net.net").c_str());
  doag *graphs = LoadGraphs((dir / "data.gph").c_str());
  ASSERT_NE(net, nullptr);
  ASSERT_NE(graphs, nullptr);
  ASSERT_EQ(DOAGNetLink(graphs, net), 1);
  for (int i = 0; i < net->nParameters; i++) net->G[i] = 1e6f * (i + 1);  // left over

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  FILE *saved = msg;
  msg = fopen("/dev/null", "w");
  const int maxEpochs = _TRAIN_MaxEpochs;
  const float minCost = _TRAIN_MinCost;
  _TRAIN_EpochNo = 0;
  _TRAIN_MaxEpochs = 0;
  _TRAIN_MinCost = 0;
  EXPECT_EQ(OnlineTrainLoop(net, graphs, nullptr), 1);
  _TRAIN_EpochNo = 0;
  _TRAIN_MaxEpochs = maxEpochs;
  _TRAIN_MinCost = minCost;
  fclose(msg);
  msg = saved;
  EXPECT_EQ(chdir(cwd), 0);

  EXPECT_STREQ(_TRAIN_ExitMsg, "\nToo many epochs!");
  // Two steps of 0.1 against the sign of the error, as from a zero gradient.
  EXPECT_FLOAT_EQ(net->parameter[0], 0.2f);
  EXPECT_FLOAT_EQ(net->parameter[1], 0.2f);
  EXPECT_TRUE(FileExists(dir / "TooEpochs.net"));
  DOAGNetUnLink(graphs, net);
  DeleteGraphs(graphs);
  DeleteNetwork(net);
}

}  // namespace
