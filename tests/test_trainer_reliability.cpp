// What a training run leaves behind when its writes fail or its numbers overflow: the
// cost log on a full disk, the kept log parts, and a cost that is no longer finite.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_trainer_util.h"
#include "train.h"

using namespace velktest;
using namespace trainertest;

namespace {

TEST(CostLog, AFullDiskEndsTheLogAtAWholeLineAndSaysSoOnce) {
  for (const char *mode : {"-batch", "-online"}) {
    SCOPED_TRACE(mode);
    Tiny t(0, 0, 0.5f);
    // Room for a few lines of the log; the networks are smaller than the limit.
    RunResult r = RunLimited({Prog("VELKTrain"), mode, "-t", "0", "-e", "40", "net", "data"},
                             t.dir.path, 300);
    std::string log = ReadFile(t.dir / "train.cst");
    ASSERT_FALSE(log.empty());
    EXPECT_LE(log.size(), 300u);
    EXPECT_EQ(log.back(), '\n');
    for (const auto &row : t.Log()) EXPECT_EQ(row.size(), 4u);
    EXPECT_EQ(Count(r.err, "cannot write the cost log"), 1u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("train.cst"), std::string::npos);
    EXPECT_NE(r.err.find("CPU time used"), std::string::npos);  // training itself went on
  }
}

// The training loops called directly, with a log that starts afresh every 3 epochs.
struct PartsRun : LoopRun {
  PartsRun() {
    _TRAIN_LogReset = 3;
    _TRAIN_MaxEpochs = 7;
    _TRAIN_EpochNo = 0;
  }
  // The epoch numbers of a log file.
  std::vector<int> Epochs(const std::string &name) {
    std::vector<int> e;
    std::string text = ReadFile(dir / name), line;
    std::istringstream in(text);
    while (std::getline(in, line)) e.push_back(std::stoi(line));
    return e;
  }
};

TEST(CostLog, TheErasedPartsAreKeptAsNumberedFiles) {
  {
    PartsRun run;
    ASSERT_NE(run.net, nullptr);
    BatchTrainLoop(run.net, run.graphs, nullptr);
    EXPECT_EQ(run.Epochs("train.cst.1"), (std::vector<int>{1, 2}));
    EXPECT_EQ(run.Epochs("train.cst.2"), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(run.Epochs("train.cst"), (std::vector<int>{6, 7, 8}));
  }
  {
    PartsRun run;  // online: epoch 0 is logged too
    ASSERT_NE(run.net, nullptr);
    OnlineTrainLoop(run.net, run.graphs, nullptr);
    EXPECT_EQ(run.Epochs("train.cst.1"), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(run.Epochs("train.cst.2"), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(run.Epochs("train.cst"), (std::vector<int>{6, 7, 8}));
    EXPECT_FALSE(FileExists(run.dir / "train.cst.0"));
  }
}

TEST(NonFiniteCost, EndsTrainingAndKeepsTheLastNetworkOfFiniteCost) {
  // A huge label and rate: the first step sends the output beyond the float range.
  const std::string graphs = "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 1 1e15 -\n";
  for (const char *mode : {"-batch", "-online"}) {
    SCOPED_TRACE(mode);
    Tiny t(0.25f, 0.5f, 0);
    WriteFile(t.dir / "data.gph", graphs);
    RunResult r = t.Train({mode, "-r", "1e30", "-e", "20"});
    EXPECT_NE(r.err.find("is not a finite number"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cost is not a finite number!"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(FileExists(t.dir / "TooEpochs.net"));
    std::vector<float> p = Parameters(t.dir / "NonFinite.net");
    ASSERT_EQ(p.size(), 2u);
    for (float v : p) EXPECT_TRUE(std::isfinite(v));
    if (std::string(mode) == "-batch") {
      EXPECT_EQ(p, (std::vector<float>{0.25f, 0.5f}));
    }
    for (const auto &row : t.Log())
      for (size_t i = 1; i < row.size(); i++) EXPECT_TRUE(std::isfinite(std::stod(row[i])));
  }
}

// A pipe without a reader in the place of a file the trainer writes fails at once instead
// of blocking the run; the null device takes a network as a file would.
TEST(SaveTargets, APipeWithoutAReaderFailsAtOnceAndTheNullDeviceIsWritten) {
  struct Case {
    const char *name;  // made a pipe, or a link to the null device with "->null"
    bool pipe;
    const char *err;   // expected on standard error
    int status;
  };
  const Case cases[] = {
      {"TooEpochs.net", true, "cannot write the network to TooEpochs.net", 1},
      {"temp1.net", true, "cannot write the network to temp1.net", 1},
      {"train.cst", true, "Train error: cannot write to cost file", 1},
      {"TooEpochs.net", false, "Too many epochs!", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.pipe ? " pipe" : " null"));
    Tiny t(0, 0, 0.5f);
    if (c.pipe)
      ASSERT_EQ(mkfifo((t.dir / c.name).c_str(), 0644), 0);
    else
      ASSERT_EQ(symlink("/dev/null", (t.dir / c.name).c_str()), 0);
    Background run({Prog("VELKTrain"), "-t", "0", "-e", "3", "-s", "1", "net", "data"}, "",
                   t.dir.path);
    EXPECT_EQ(run.Wait(20), c.status);
    EXPECT_NE(run.Err().find(c.err), std::string::npos) << run.Err();
  }
}

// The temporary files of saves that a kill interrupted: a later run removes those whose
// process is gone and leaves those of a running process alone.
TEST(SaveTargets, LeftoverTemporaryFilesOfEndedProcessesAreRemoved) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  Tiny t(0, 0, 0.5f);
  const std::string stale = "temp1.net.velk-tmp." + std::to_string(gone) + ".Ab3dE9";
  const std::string live = "temp0.net.velk-tmp." + std::to_string(getpid()) + ".Zz9yX1";
  const std::string other = "notes.velk-tmp.txt";  // not of the pattern
  for (const std::string &f : {stale, live, other}) WriteFile(t.dir / f, "x");
  RunResult r = t.Train({"-t", "0", "-e", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExists(t.dir / stale));
  EXPECT_TRUE(FileExists(t.dir / live));
  EXPECT_TRUE(FileExists(t.dir / other));
  // The generator clears its directory the same way.
  WriteFile(t.dir / stale, "x");
  r = velktest::Run({Prog("VELKNetGen"), "-one", "-usedefaults", "-inputs", "1", "-channels", "1", "-states", "1",
           "-outputs", "1", "g"},
          "", t.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExists(t.dir / stale));
}

}  // namespace
