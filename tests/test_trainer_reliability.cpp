// What a training run leaves behind when its writes fail or its numbers overflow: the
// cost log on a full disk, the kept log parts, and a cost that is no longer finite.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_trainer_util.h"
#include "train.h"

using namespace velktest;
using namespace trainertest;

namespace {

// Runs argv in dir with every file it writes limited to maxBytes, as on a nearly full
// disk: a write past the limit fails (the size signal is ignored, as its default would
// kill the program instead). Standard error comes through a pipe, which has no limit.
RunResult RunLimited(const std::vector<std::string> &argv, const std::string &dir, rlim_t maxBytes) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return RunResult();
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit lim = {maxBytes, maxBytes};
    signal(SIGXFSZ, SIG_IGN);
    int null = open("/dev/null", O_RDWR);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0 || chdir(dir.c_str()) != 0 || null < 0 ||
        dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(fds[1], 2) < 0)
      _exit(126);
    close(fds[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
  close(fds[0]);
  int rc = 0;
  waitpid(pid, &rc, 0);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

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

}  // namespace
