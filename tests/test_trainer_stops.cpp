// VELKTrain's stops beside the limits of old: the target mean cost per graph (-tmean) and
// early stopping on the validation figure (-patience), end to end.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using namespace trainertest;

namespace {

// Four graphs of one node of label 1 and target 0.5: the one-unit network of bias 0.4
// costs 0.01 on each, 0.04 in all.
std::string FourGraphs() {
  std::string text = "Dimension 1\nOutputs 1\n";
  for (const char *name : {"a", "b", "c", "d"}) text += std::string("graph ") + name + " (1,1)\n0 0.5 1 -\n";
  return text;
}

// The mean is the summed cost over the training graphs; alone it replaces the summed target
// (whose default 0.1 the first epoch's 0.04 would reach); beside "-t" the first reached stops.
TEST(TrainerMeanCost, TheMeanTargetAloneOrBesideTheSummedOne) {
  struct Case {
    std::vector<std::string> options;
    const char *settings;  // the target lines of the settings
    const char *reason;
    size_t logged;
  } const cases[] = {
      {{"-tmean", "0.02"}, "Minimum mean  : 0.02 per graph\nMax epochs", "\nMinimum mean cost reached!\n", 1},
      {{"-tmean", "0.005"}, "Minimum mean  : 0.005 per graph\nMax epochs", "\nMinimum mean cost reached!\n", 2},
      {{"-t", "0.05", "-tmean", "0.005"}, "Minimum cost  : 0.05\nMinimum mean  : 0.005 per graph\n",
       "\nMinimum cost reached!\n", 1},
      {{"-tmean", "0.02", "-t", "0.01"}, "Minimum cost  : 0.01\nMinimum mean  : 0.02 per graph\n",
       "\nMinimum mean cost reached!\n", 1},
      {{"-online", "-r", "0.001", "-tmean", "0.02", "-t", "0.01"}, "Minimum mean  : 0.02 per graph\n",
       "\nMinimum mean cost reached!\n", 1},
      {{"-t", "0.05"}, "Minimum cost  : 0.05\nMax epochs", "\nMinimum cost reached!\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
    Tiny t(0.4f, 0, 0.5f);
    WriteFile(t.dir / "data.gph", FourGraphs());
    RunResult r = t.Train(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("Decay rate    : 0.5\nCost bonus    : 0.01\n")), std::string::npos);
    EXPECT_NE(r.err.find(c.settings), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string(c.reason) + "Network saved as MinCost.net\n"), std::string::npos) << r.err;
    EXPECT_EQ(t.Log().size(), c.logged);
  }
}

// The interrupt menu shows the mean target and asks for it, only when there is one; a
// target of the mean set there stops training as the option's does.
TEST(TrainerMeanCost, TheMenuShowsAndChangesIt) {
  LongRun run;
  // 3: change; keep the rate, factors, summed target; a mean target of 1e30; keep the rest.
  Background train(run.Argv("100000000", {"-tmean", "1e-30"}), "3\n\n\n\n\n1e30\n\n\n1\n", run.dir.path);
  ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(3); }, 30));
  ASSERT_TRUE(train.Signal(SIGINT));
  EXPECT_EQ(train.Wait(30), 0);
  EXPECT_NE(train.Out().find("Minimum cost  : 0\nMinimum mean  : 1e-30 per graph\nMax epochs"), std::string::npos)
      << train.Out();
  EXPECT_NE(train.Out().find("Minimum cost  [0] : Minimum mean  [1e-30] : Cost bonus    [0.01] : "),
            std::string::npos)
      << train.Out();
  EXPECT_NE(train.Err().find("\nMinimum mean cost reached!\nNetwork saved as MinCost.net\n"), std::string::npos)
      << train.Err();

  // The mean alone: the summed target is none, shown so and asked as such.
  LongRun alone;
  std::vector<std::string> argv = alone.Argv("100000000", {"-tmean", "1e-30"});
  for (size_t k = 0; k + 1 < argv.size(); k++)
    if (argv[k] == "-t") argv.erase(argv.begin() + (long)k, argv.begin() + (long)k + 2);
  Background other(argv, "3\n\n\n\n\n\n\n\n4\n", alone.dir.path);
  ASSERT_TRUE(WaitUntil([&] { return alone.LogHasLines(3); }, 30));
  ASSERT_TRUE(other.Signal(SIGINT));
  EXPECT_EQ(other.Wait(30), 0);
  EXPECT_NE(other.Out().find("Minimum cost  : none\nMinimum mean  : 1e-30 per graph\n"), std::string::npos)
      << other.Out();
  EXPECT_NE(other.Out().find("Minimum cost  [none] : Minimum mean  [1e-30] : Cost bonus"), std::string::npos)
      << other.Out();
  EXPECT_NE(other.Err().find("\nKill signal intercepted!\nNetwork saved as SigExit.net\n"), std::string::npos);
}

// A linear unit that learns a target of 0.5 while the validation graph wants 0.3: the
// validation error falls until the output passes 0.3, then grows. Batch at rate 0.01 the best
// validation is that of epoch 10; online, validating every third epoch, that of epoch 15.
struct Overshoot {
  Tiny t{0, 0, 0.5f};
  Overshoot() { WriteFile(t.dir / "val.gph", "Dimension 1\nOutputs 1\ngraph v (1,1)\n0 0.3 1 -\n"); }
};

// The training stops once the patience's count of validations found nothing better than the
// best; the result is the network of the best validation, the very one a run stopped by the
// epoch limit just after that epoch saves. Counted in validations, not epochs.
TEST(TrainerPatience, StopsAfterTheChecksWithoutABetterOneWithTheBestNetwork) {
  struct Case {
    std::vector<std::string> options;
    int patience, best, last;  // the best validation's epoch, the last epoch logged
    std::vector<std::string> sameAs;  // the run whose TooEpochs.net holds that network
  } const cases[] = {
      {{"-v", "0.5:1:val"}, 2, 10, 12, {"-e", "9"}},
      {{"-v", "0.5:1:val"}, 1, 10, 11, {"-e", "9"}},
      {{"-online", "-v", "0.5:3:val"}, 2, 15, 21, {"-online", "-e", "14"}},
  };
  for (const Case &c : cases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(c.options[0] + " patience " + std::to_string(c.patience) + (named ? " -o" : ""));
      Overshoot o;
      std::vector<std::string> options = c.options;
      options.insert(options.end(), {"-r", "0.01", "-t", "0", "-e", "100", "-patience", std::to_string(c.patience)});
      if (named) options.insert(options.end(), {"-o", "best"});
      RunResult r = o.t.Train(options);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string checks = c.patience == 1 ? "1 check" : std::to_string(c.patience) + " checks";
      const std::string said = "\nValidation has not improved for " + checks +
                               ": training stops.\nThe result is the best validated network, of epoch " +
                               std::to_string(c.best) + ".\nNetwork saved as " + (named ? "best.net" : "CVbest.net") +
                               "\n";
      EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
      const std::string saved = "CVbest.net saved at epoch " + std::to_string(c.best) + ": ";
      EXPECT_NE(r.err.find(saved), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("CVbest.net saved at epoch", r.err.find(saved) + 1), std::string::npos) << r.err;
      auto log = o.t.Log();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back()[0], std::to_string(c.last));

      Tiny limit(0, 0, 0.5f);
      std::vector<std::string> plain = c.sameAs;
      plain.insert(plain.end(), {"-r", "0.01", "-t", "0"});
      ASSERT_EQ(limit.Train(plain).status, 0);
      const std::string best = ReadFile(limit.dir / "TooEpochs.net");
      EXPECT_EQ(ReadFile(o.t.dir / "CVbest.net"), best);
      if (named) {
        EXPECT_EQ(ReadFile(o.t.dir / "best.net"), best);
      }
      EXPECT_FALSE(FileExists(o.t.dir / "TooEpochs.net"));
    }
  }
}

// Another stop that comes first ends the run as ever, with the network of its epoch.
TEST(TrainerPatience, AnEarlierStopKeepsItsOwnNetwork) {
  Overshoot o;
  RunResult r = o.t.Train({"-v", "0.5:1:val", "-patience", "2", "-r", "0.01", "-t", "0", "-e", "11", "-o", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nToo many epochs!\nNetwork saved as r.net\n"), std::string::npos) << r.err;
  EXPECT_NE(ReadFile(o.t.dir / "r.net"), ReadFile(o.t.dir / "CVbest.net"));
}

// The first validation is the best so far under "-patience" whatever its figure: a
// classification measure of 0 makes CVbest.net, which it does not without the option.
TEST(TrainerPatience, TheFirstValidationIsTheBestSoFar) {
  for (bool patience : {false, true}) {
    SCOPED_TRACE(patience);
    Tiny t(0, 0, 0);
    WriteFile(t.dir / "net.net", kSignsNet);
    WriteFile(t.dir / "data.gph", kSignsGraphs);
    std::vector<std::string> options = {"-e", "1", "-v", "0.5:1:data"};
    if (patience) options.insert(options.end(), {"-patience", "3"});
    RunResult r = t.Train(options);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(t.Log().size(), 2u);
    EXPECT_EQ(t.Log()[0][4], "0");  // nothing classified correctly at epoch 1
    EXPECT_EQ(FileExists(t.dir / "CVbest.net"), patience);
    EXPECT_EQ(r.err.find("CVbest.net saved at epoch 1: validation 0 ") != std::string::npos, patience) << r.err;
  }
}

// Without a validation figure to watch the run fails before training: a validation set
// without targets, or a training mode whose validation has no measure for the set.
TEST(TrainerPatience, NoFigureToWatchFailsBeforeTraining) {
  struct Case {
    std::vector<std::string> options;
    std::string why;
  } const cases[] = {
      {{"-v", "0.5:1:none"}, "the validation set has no node with a target"},
      {{"-kmean", "2", "-v", "0.5:1:data"}, "validation has no measure for this training mode"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Tiny t(0, 0, 0);
    WriteFile(t.dir / "net.net", kSignsNet);
    WriteFile(t.dir / "data.gph", kSignsGraphs);
    WriteFile(t.dir / "none.gph", "Dimension 1\nTargets 2\nOutputs 1\na = [1]\nb = [-1]\ngraph v (1,1)\n0 * 1 -\n");
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-patience", "2"});
    RunResult r = t.Train(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: option '-patience' watches the validation figure, but " + c.why + ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Entering train loop"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(t.dir / "train.cst"));
  }
}

}  // namespace
