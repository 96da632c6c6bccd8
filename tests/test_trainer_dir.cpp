// VELKTrain -dir: every file of a run goes into the directory, byte for byte what the same
// run writes into the working directory without the option.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace trainertest;

namespace {

// The files a run may write, by name.
const std::vector<std::string> kOutputs = {"train.cst", "temp0.net", "temp1.net", "CVbest.net",
                                           "TooEpochs.net", "MinCost.net", "SigExit.net",
                                           "temp.net"};

// The program path is put in front of the arguments, and the trainer runs with the directory as
// its working directory, so relative names of inputs and outputs start there.
RunResult Train(const TempDir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), Prog("VELKTrain"));
  return velktest::Run(args, "", dir.path);
}

// Both directories of a comparison get the same inputs, so any difference in the files written
// comes from the options.
void WriteSigns(const TempDir &dir) {
  WriteFile(dir / "net.net", kSignsNet);
  WriteFile(dir / "data.gph", kSignsGraphs);
}

}  // namespace

TEST(TrainerDir, EveryFileGoesIntoTheDirectoryUnchanged) {
  const std::vector<std::vector<std::string>> runs = {
      {"-e", "20", "-t", "0", "-s", "2", "-v", "0.5:2:data"},  // batch, validation, copies
      {"-online", "-e", "4", "-t", "0", "-s", "2", "-v", "0.5:2:data"},
  };
  for (const auto &options : runs) {
    // The same run is made twice, without and with -dir. The inputs, the validation file included,
    // stay in the working directory of both runs, as the option moves output files only.
    TempDir plain, other;
    WriteSigns(plain);
    WriteSigns(other);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"net", "data"});
    ASSERT_EQ(Train(plain, args).status, 0);
    args.insert(args.begin(), {"-dir", "runs/fold1/seed2"});  // made with its parents
    RunResult r = Train(other, args);
    ASSERT_EQ(r.status, 0) << r.err;
    int written = 0;
    for (const std::string &name : kOutputs) {
      EXPECT_FALSE(FileExists(other / name)) << name;
      // A file missing on both sides counts as equal here, since neither run writes all the names.
      // The count after the loop keeps a pair of runs that wrote too little from passing.
      EXPECT_EQ(FileExists(plain / name), FileExists(other / ("runs/fold1/seed2/" + name))) << name;
      if (!FileExists(plain / name)) continue;
      written++;
      EXPECT_EQ(ReadFile(plain / name), ReadFile(other / ("runs/fold1/seed2/" + name))) << name;
    }
    EXPECT_EQ(written, 5) << options[0];  // log, two copies, best and final network
  }
}

TEST(TrainerDir, ADirectoryThatCannotBeMadeFailsBeforeLoading) {
  TempDir dir;
  WriteSigns(dir);
  WriteFile(dir / "plain", "a file\n");
  // The first name is itself a file and the second has a file as its parent; both have to end in
  // the same message.
  for (const char *name : {"plain", "plain/sub"}) {
    std::string where = name;
    RunResult r = Train(dir, {"-dir", where, "net", "data"});
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_NE(r.err.find("Error: cannot make the output directory " + where + ": Not a directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Loading net"), std::string::npos) << r.err;
  }
  for (const std::string &name : kOutputs) EXPECT_FALSE(FileExists(dir / name)) << name;
  RunResult r = Train(dir, {"-dir", "", "net", "data"});  // an empty name is no directory
  EXPECT_NE(r.err.find("Usage : "), std::string::npos) << r.err;
}

TEST(TrainerDir, TheMenuSaveAndTheSignalExitGoIntoTheDirectory) {
  // The increase factor of 1 keeps the rate at 0.0001, and with a target of 1000000 the run cannot
  // finish by itself before the signal comes.
  Tiny t(0, 0, 1000000);
  std::vector<std::string> argv = {Prog("VELKTrain"), "-a", "1,0.5", "-r", "0.0001", "-t", "0",
                                   "-e", "100000000", "-dir", "out", "net", "data"};
  Background train(argv, "2\n\n4\n", t.dir.path);  // save as temp.net, then exit
  // Three log lines prove that the training loop is running. An interrupt that came while the
  // files were still loading would end the trainer with status 1 and open no menu.
  ASSERT_TRUE(WaitUntil([&] { return t.Log("out/train.cst").size() >= 3; }, 30));
  ASSERT_TRUE(train.Signal(SIGINT));
  EXPECT_EQ(train.Wait(30), 0);
  // The message gives the bare file name even though the file goes into the directory, so the
  // place is checked separately below.
  EXPECT_NE(train.Out().find("Network written to temp.net\n"), std::string::npos) << train.Out();
  EXPECT_TRUE(FileExists(t.dir / "out/temp.net"));
  EXPECT_TRUE(FileExists(t.dir / "out/SigExit.net"));
  EXPECT_FALSE(FileExists(t.dir / "temp.net"));
  EXPECT_FALSE(FileExists(t.dir / "SigExit.net"));
  EXPECT_FALSE(FileExists(t.dir / "train.cst"));
}
