// VELKTrain -o: the final network under the name given, whatever stopped training, the
// safety copies gone at a normal end, the names it may not take; and a run in a directory
// where an earlier one trained.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using namespace trainertest;

namespace {

// The networks the stops save under their own names.
const std::vector<std::string> kStopNetworks = {"MinCost.net",   "TooEpochs.net", "SmallG.net",
                                                "SmallRate.net", "SigExit.net",   "NonFinite.net",
                                                "NoMemory.net",  "ScriptError.net"};

const char kHugeLabel[] = "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 1 1e15 -\n";

// Every stop saves into the file of "-o" what it saves under its own name without it, with
// the same reason on the message stream and the same cost log. The safety copies go at a
// normal end (status 0) and stay where the run failed.
TEST(TrainerResult, EveryStopSavesTheFileNamedAndTheSafetyCopiesGoAtANormalEnd) {
  struct Case {
    const char *what;
    float bias, weight, target;
    std::vector<std::string> options;
    const char *reason, *stopFile;
    int status;
    int copies;  // written before the stop: none, temp1.net, or both
    bool hugeLabel;
  } const cases[] = {
      {"minimum cost", 0.4f, 0, 0.5f, {}, "\nMinimum cost reached!\n", "MinCost.net", 0, 0, false},
      {"epochs", 0, 0, 0.5f, {"-e", "6", "-r", "0.01", "-t", "0"}, "\nToo many epochs!\n", "TooEpochs.net", 0, 2,
       false},
      {"gradient", 0.5f, 0, 0.5f, {"-online", "-t", "0"}, "\nGradient too small!\n", "SmallG.net", 0, 0, false},
      {"signal", 0, 0, 100, {"-t", "0", "-x", "3:kill -TERM $$"}, "\nKill signal intercepted!\n", "SigExit.net", 0,
       2, false},
      {"script", 0, 0, 100, {"-t", "0", "-x", "3:exit 3"}, "\nScript execution error\n", "ScriptError.net", 255,
       2, false},
      {"non-finite", 0.25f, 0.5f, 0, {"-r", "1e30", "-e", "20"}, "\nCost is not a finite number! The last network",
       "NonFinite.net", 1, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tiny plain(c.bias, c.weight, c.target), named(c.bias, c.weight, c.target);
    if (c.hugeLabel) {
      WriteFile(plain.dir / "data.gph", kHugeLabel);
      WriteFile(named.dir / "data.gph", kHugeLabel);
    }
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-s", "1"});
    RunResult without = plain.Train(options);
    options.insert(options.end(), {"-o", "result"});
    RunResult with = named.Train(options);
    EXPECT_EQ(without.status, c.status) << without.err;
    EXPECT_EQ(with.status, c.status) << with.err;
    EXPECT_NE(without.err.find(c.reason), std::string::npos) << without.err;
    EXPECT_NE(with.err.find(c.reason), std::string::npos) << with.err;
    EXPECT_NE(without.err.find(std::string("Network saved as ") + c.stopFile + "\n"), std::string::npos);
    EXPECT_NE(with.err.find("Network saved as result.net\n"), std::string::npos) << with.err;
    ASSERT_TRUE(FileExists(plain.dir / c.stopFile));
    EXPECT_EQ(ReadFile(named.dir / "result.net"), ReadFile(plain.dir / c.stopFile));
    EXPECT_EQ(ReadFile(named.dir / "train.cst"), ReadFile(plain.dir / "train.cst"));
    for (const std::string &stop : kStopNetworks) EXPECT_FALSE(FileExists(named.dir / stop)) << stop;
    for (int k = 0; k < 2; k++) {
      const std::string copy = k == 0 ? "temp1.net" : "temp0.net";
      EXPECT_EQ(FileExists(plain.dir / copy), c.copies > k) << copy;
      EXPECT_EQ(FileExists(named.dir / copy), c.copies > k && c.status != 0) << copy;
    }
  }
}

// A safety copy this run did not write is none of its business: an older temp0.net stays.
TEST(TrainerResult, ASafetyCopyOfAnotherRunStays) {
  Tiny t(0, 0, 0.5f);
  WriteFile(t.dir / "temp0.net", "someone's\n");
  RunResult r = t.Train({"-e", "3", "-t", "0", "-s", "3", "-o", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t.dir / "temp0.net"), "someone's\n");
  EXPECT_FALSE(FileExists(t.dir / "temp1.net"));  // the run's own copy of epoch 3
  EXPECT_TRUE(FileExists(t.dir / "r.net"));
}

// The name takes ".net" unless it ends with it, as the menu's save does; a relative name goes
// into "-dir" as every other output does, an absolute one stays where it says; a missing
// directory on the way is made.
TEST(TrainerResult, TheNameTakesTheExtensionAndTheOutputDirectory) {
  TempDir elsewhere;
  struct Case {
    std::vector<std::string> options;
    std::string file, shown;  // relative to the run's directory; as the message names it
  } const cases[] = {
      {{"-o", "r"}, "r.net", "r.net"},
      {{"-o", "r.net"}, "r.net", "r.net"},
      {{"-o", "r.txt"}, "r.txt.net", "r.txt.net"},
      {{"-dir", "out", "-o", "r"}, "out/r.net", "out/r.net"},
      {{"-dir", "out/", "-o", "deep/er/r"}, "out/deep/er/r.net", "out/deep/er/r.net"},
      {{"-dir", "out", "-o", elsewhere / "abs"}, "", elsewhere / "abs.net"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    Tiny t(0.4f, 0, 0.5f);
    RunResult r = t.Train(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nMinimum cost reached!\nNetwork saved as " + c.shown + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(Parameters(c.file.empty() ? c.shown : t.dir / c.file), (std::vector<float>{0.4f, 0}));
    EXPECT_FALSE(FileExists(t.dir / "MinCost.net"));
    EXPECT_FALSE(FileExists(t.dir / "out/MinCost.net"));
  }
}

// A directory where the result would go fails the run before anything is loaded or written.
TEST(TrainerResult, ADirectoryInItsPlaceFailsBeforeTraining) {
  Tiny t(0.4f, 0, 0.5f);
  mkdir((t.dir / "r.net").c_str(), 0755);
  WriteFile(t.dir / "plain", "a file\n");
  RunResult r = t.Train({"-o", "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: cannot save the result as r.net: it is a directory\n"), std::string::npos) << r.err;
  r = t.Train({"-o", "plain/r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: cannot make the directory of the result plain/r.net: Not a directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Loading net"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(t.dir / "train.cst"));
}

// The result may destroy neither an input of the run nor a file the run writes beside it:
// by its name, inside "-dir", or by a link to it. The command line is invalid (status 2),
// nothing is written, and the names the stops use without "-o" stay free.
TEST(TrainerResult, ANameOfAnInputOrOfAnotherOutputIsRefused) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  } const cases[] = {
      {{"-o", "net"}, "the result net.net is the run's network file"},
      {{"-o", "./net.net"}, "the result ./net.net is the run's network file"},
      {{"-o", "to-data"}, "the result to-data.net is the run's graph file"},
      {{"-v", "0.5:1:val", "-o", "to-val"}, "the result to-val.net is the run's validation file"},
      {{"-o", "CVbest"}, "the result CVbest.net is the run's CVbest.net"},
      {{"-o", "temp0"}, "the result temp0.net is the run's temp0.net"},
      {{"-dir", "out", "-o", "temp1.net"}, "the result out/temp1.net is the run's temp1.net"},
      {{"-o", "to-log"}, "the result to-log.net is the run's train.cst"},
      {{"-o", "to-lock"}, "the result to-lock.net is the run's lock file"},
      {{"-o", "to-clusters"}, "the result to-clusters.net is the run's clusters.dat"},
      {{"-o", "to-part"}, "the result to-part.net is the run's cost log part"},
      {{"-fast", "-cache", "c.net", "-o", "c"}, "the result c.net is the run's cache"},
      {{"-fast", "-o", "c", "-cache", "c.net"}, "the result c.net is the run's cache"},
      {{"-patience", "2", "-o", "r"}, "option '-patience' needs '-v'"},
  };
  Tiny t(0.4f, 0, 0.5f);
  WriteFile(t.dir / "val.gph", TinyGraphs(0.5f));
  const std::pair<const char *, const char *> links[] = {
      {"to-data.net", "data.gph"},   {"to-val.net", "val.gph"},          {"to-log.net", "train.cst"},
      {"to-lock.net", "VELKTrain.lock"}, {"to-clusters.net", "clusters.dat"}, {"to-part.net", "train.cst.3"}};
  for (const auto &l : links) ASSERT_EQ(symlink(l.second, (t.dir / l.first).c_str()), 0);
  const std::string usage = "\n\tV E L K T r a i n\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    RunResult r = t.Train(c.options);
    EXPECT_EQ(r.status, 2);
    const std::string line = "Error: " + c.error + (c.error[0] == 'o' ? "\n" : ": choose another name\n");
    EXPECT_EQ(r.err.rfind(line + usage, 0), 0u) << r.err;
    EXPECT_FALSE(FileExists(t.dir / "train.cst"));
    EXPECT_FALSE(FileExists(t.dir / "VELKTrain.lock"));
    EXPECT_FALSE(FileExists(t.dir / "c.net"));
  }
  // The cache check knows the result too, and the stops' own names are free with "-o".
  RunResult r = t.Train({"-fast", "-cache", "r.net", "-o", "r"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("Error: the result r.net is the run's cache: choose another name\n", 0), 0u) << r.err;
  r = t.Train({"-o", "MinCost"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Network saved as MinCost.net\n"), std::string::npos);
}

// A second run in the directory of an earlier one says that it replaces the earlier cost log
// (on the message stream: "-quiet" silences it as it silences every other remark) and names
// the network it saved itself, whatever the earlier run left beside it.
TEST(TrainerRerun, TheEarlierCostLogIsReplacedWithALineAndTheMessageNamesThisRunsNetwork) {
  for (const char *mode : {"-batch", "-online"}) {
    SCOPED_TRACE(mode);
    Tiny t(0.4f, 0, 0.5f);
    const std::string said = "Warning: the cost log train.cst of an earlier run is replaced.\n"
                             "\nEntering train loop; press CTRL^C for menu.\n";
    RunResult first = t.Train({mode, "-t", "0.1"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err.find("Warning: the cost log"), std::string::npos) << first.err;
    ASSERT_TRUE(FileExists(t.dir / "MinCost.net"));

    RunResult second = t.Train({mode, "-t", "0", "-e", "2", "-r", "0.01"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find(said), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("\nToo many epochs!\nNetwork saved as TooEpochs.net\n"), std::string::npos);
    EXPECT_EQ(second.err.find("MinCost"), std::string::npos);
    EXPECT_EQ(t.Log().size(), std::string(mode) == "-online" ? 4u : 3u);  // the second run's alone

    RunResult quiet = t.Train({mode, "-quiet", "-t", "0", "-e", "2"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    WriteFile(t.dir / "train.cst", "");  // nothing to lose
    EXPECT_EQ(t.Train({mode, "-t", "0", "-e", "2"}).err.find("Warning: the cost log"), std::string::npos);
  }
}

}  // namespace
