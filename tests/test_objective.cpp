// The training objective: which one the trainer's options settle on, and a loop asked to run
// an objective it has no pass for.
#include <gtest/gtest.h>

#include "objective.h"
#include "support.h"
#include "test_trainer_util.h"
#include "train.h"

using namespace velktest;
using namespace trainertest;

namespace {

// The mode selectors as the options leave them, put back afterwards.
struct Selectors {
  const int unsup = _VELK_Unsup, kmean = _VELK_Kmean, lvq = _VELK_Train_lvq, accuracy = _TRAIN_Accuracy;
  ~Selectors() {
    _VELK_Unsup = unsup;
    _VELK_Kmean = kmean;
    _VELK_Train_lvq = lvq;
    _TRAIN_Accuracy = accuracy;
  }
};

TEST(Objective, TheOptionsSettleOnOneObjective) {
  struct Case {
    const char *options;
    int unsup, kmean, lvq;  // as the options set them
    ObjectiveKind kind;
    // _TRAIN_Accuracy 7 stands for "-U 7"; an LVQ mode without "-u" asks for one pair first
    // (which "-kmean" then leaves unused)
    int settledUnsup, settledAccuracy;
  } cases[] = {
      {"(none)", 0, 0, 0, kSupervised, 0, 7},
      {"-u", 1, 0, 0, kRepulsion, 1, 7},
      {"-U 7", 2, 0, 0, kFastRepulsion, 2, 7},
      {"-lvq", 0, 0, 1, kFastRepulsion, 2, 1},
      {"-lvq 3", 0, 0, 3, kFastRepulsion, 2, 1},
      {"-u -lvq 2", 1, 0, 2, kRepulsion, 1, 7},
      {"-U 7 -lvq 2", 2, 0, 2, kFastRepulsion, 2, 7},
      {"-kmean 2", 0, 2, 0, kClassCodes, 0, 7},
      {"-kmean 2 -lvq 1", 0, 2, 1, kLvq1, 0, 1},
      {"-kmean 2 -lvq 2", 0, 2, 2, kLvq2, 0, 1},
      {"-kmean 2 -lvq 3", 0, 2, 3, kLvq3, 0, 1},
      {"-kmean 4 -lvq 5", 0, 4, 5, kLvqNoInjection, 0, 1},
      {"-U 7 -kmean 2", 2, 2, 0, kClassCodes, 0, 7},
      {"-u -kmean 2 -lvq 2", 1, 2, 2, kLvq2, 0, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    Selectors keep;
    _VELK_Unsup = c.unsup;
    _VELK_Kmean = c.kmean;
    _VELK_Train_lvq = c.lvq;
    _TRAIN_Accuracy = 7;
    const Objective &o = SettleObjective();
    EXPECT_EQ(o.kind, c.kind) << o.name;
    EXPECT_EQ(_VELK_Unsup, c.settledUnsup);
    EXPECT_EQ(_VELK_Kmean, c.kmean);
    EXPECT_EQ(_VELK_Train_lvq, c.lvq);
    EXPECT_EQ(_TRAIN_Accuracy, c.settledAccuracy);
    EXPECT_EQ(&CurrentObjective(), &o);
    // Settled once is settled: a second time changes nothing.
    EXPECT_EQ(&SettleObjective(), &o);
    // What the loops and the trainer read of the row.
    EXPECT_EQ(o.pairs, c.kind == kRepulsion || c.kind == kFastRepulsion);
    EXPECT_EQ(o.graph == nullptr, o.pairs);  // the repulsions have no online training
    EXPECT_TRUE(o.fastEngine);
    EXPECT_EQ(o.exactReason, nullptr);
    EXPECT_EQ(o.records, c.kind != kSupervised);  // the clusters and repulsions read the records
    EXPECT_EQ(o.clusters != kNoClusters, c.kmean != 0);
  }
}

// A library caller that runs the online loop on a repulsion gets a failed run, not a crash.
TEST(Objective, AnOnlineLoopWithoutAPassPerGraphFails) {
  Selectors keep;
  LoopRun run;
  ASSERT_NE(run.net, nullptr);
  const int failed = _TRAIN_Failed;
  _VELK_Unsup = 1;
  _TRAIN_EpochNo = 0;
  EXPECT_EQ(OnlineTrainLoop(run.net, run.graphs, nullptr), 0);
  EXPECT_STREQ(_TRAIN_ExitMsg, "Train error: repulsion of all pairs has no online training");
  EXPECT_EQ(_TRAIN_Failed, 1);
  _TRAIN_Failed = failed;
}

}  // namespace
