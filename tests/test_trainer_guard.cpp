// VELKTrain end to end: signals around the "-x" command and before training, and the lock
// that keeps a second trainer out of a directory where one is training.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using trainertest::LongRun;

namespace {

// Runs a trainer in the run's directory while another one there writes its output files:
// this one's output goes to files of a directory of its own.
RunResult Beside(const LongRun &run, const std::vector<std::string> &argv) {
  TempDir own;
  std::string cmd = "cd " + Quote(run.dir.path) + " && exec";
  for (const std::string &a : argv) cmd += " " + Quote(a);
  return velktest::Run({"/bin/sh", "-c", cmd}, "", own.path);
}

// A command that died of the interrupt signal counts as the interrupt (the menu opens); one
// that died of the termination signal counts as the stop request; one that fails
// otherwise saves the network before the status 255. The shell reports the death of its
// command as 128 plus the signal: that counts too. Both loops run the command alike.
TEST(ScriptSignals, TheCommandsEndDecidesWhatTrainingDoes) {
  struct {
    const char *command;
    const char *input;
    int status;
    const char *saved;
    bool menu;
  } const cases[] = {
      {"2:kill -INT $$", "4\n", 0, "SigExit.net", true},
      {"2:kill -TERM $$", "", 0, "SigExit.net", false},
      {"2:sh -c 'kill -TERM $$'; exit 143", "", 0, "SigExit.net", false},
      {"2:exit 3", "", 255, "ScriptError.net", false},
  };
  for (const auto &c : cases) {
    for (bool online : {false, true}) {
      SCOPED_TRACE(std::string(c.command) + (online ? " online" : " batch"));
      LongRun run;
      run.online = online;
      RunResult r = velktest::Run(run.Argv("100000000", {"-x", c.command}), c.input, run.dir.path);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_TRUE(run.Has(c.saved)) << r.err;
      EXPECT_EQ(r.out.find("VELK interrupt request.") != std::string::npos, c.menu) << r.out;
      EXPECT_NE(r.err.find(std::string("Network saved as ") + c.saved + "\n"), std::string::npos)
          << r.err;
    }
  }
}

// An interrupt sent to the trainer alone while the command runs is not lost.
TEST(ScriptSignals, AnInterruptDuringTheCommandOpensTheMenu) {
  LongRun run;
  Background train(run.Argv("100000000", {"-x", "3:touch started; sleep 1"}), "4\n", run.dir.path);
  ASSERT_TRUE(WaitUntil([&] { return run.Has("started"); }, 30));
  ASSERT_TRUE(train.Signal(SIGINT));
  EXPECT_EQ(train.Wait(30), 0);
  EXPECT_NE(train.Out().find("\nVELK interrupt request.\n"), std::string::npos) << train.Out();
  EXPECT_TRUE(run.Has("SigExit.net"));
}

// True when a process of the process group `group` runs the program `name`.
bool GroupRuns(pid_t group, const std::string &name) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(proc)) {
    if (found || e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');  // "pid (comm) state ppid pgrp ..."
    if (close == std::string::npos || stat.find(" (" + name + ")") == std::string::npos) continue;
    char state;
    long ppid, pgrp;
    if (sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == group)
      found = true;
  }
  closedir(proc);
  return found;
}

// Ctrl-C or SIGTERM to the whole process group while the command runs: the command dies,
// and the trainer acts on the request instead of ending with "Script execution error".
// The signal goes once the command's last program runs: a shell that is between two
// programs when Ctrl-C comes runs the next one to its end before it dies of the signal.
TEST(ScriptSignals, ASignalToTheProcessGroupDuringTheCommand) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    LongRun run;
    std::vector<std::string> argv = run.Argv("100000000", {"-x", "3:touch started; sleep 30"});
    argv.insert(argv.begin(), "/usr/bin/setsid");  // a process group of its own, led by the trainer
    Background train(argv, "4\n", run.dir.path);
    ASSERT_TRUE(WaitUntil([&] { return run.Has("started") && GroupRuns(train.pid, "sleep"); }, 30));
    ASSERT_EQ(kill(-train.pid, sig), 0);
    EXPECT_EQ(train.Wait(20), 0) << train.Err();
    EXPECT_EQ(train.Err().find("Script execution error"), std::string::npos) << train.Err();
    EXPECT_EQ(train.Out().find("VELK interrupt request.") != std::string::npos, sig == SIGINT);
    EXPECT_TRUE(run.Has("SigExit.net"));
  }
}

// A stop request while the files load (here: a network file that is a FIFO nobody writes,
// so the load waits) ends the trainer at once with a message and status 1.
TEST(StartupSignals, AStopRequestBeforeTrainingEndsWithStatus1) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    LongRun run;
    ASSERT_EQ(mkfifo((run.dir / "fifo.net").c_str(), 0644), 0);
    Background train({Prog("VELKTrain"), "fifo", "data"}, "", run.dir.path);
    ASSERT_TRUE(WaitUntil([&] { return train.Err().find("Loading net fifo.net") != std::string::npos; }, 30));
    ASSERT_TRUE(train.Signal(sig));
    EXPECT_EQ(train.Wait(30), 1);
    EXPECT_NE(train.Err().find("\nStop request before training: the trainer ends without training.\n"),
              std::string::npos)
        << train.Err();
    EXPECT_FALSE(run.Has("train.cst"));
    EXPECT_FALSE(run.Has("VELKTrain.lock"));  // the lock goes with the trainer
  }
}

// A second trainer in a directory where one is training refuses; a lock file left behind
// by a trainer that was killed is no obstacle; the lock goes when the trainer ends.
TEST(DirectoryLock, OneTrainerPerDirectory) {
  LongRun run;
  Background first(run.Argv(), "", run.dir.path);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(run.dir / "train.cst").size() > 0; }, 30));

  RunResult second = Beside(run, run.Argv("3"));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: another VELKTrain, process " + std::to_string(first.pid) +
                            ", is training in . (lock ./VELKTrain.lock);\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("Loading net"), std::string::npos);
  EXPECT_FALSE(run.Has("TooEpochs.net"));
  // The lock is on the directory the files go to: another one is free.
  RunResult elsewhere = Beside(run, run.Argv("3", {"-dir", "out"}));
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_TRUE(run.Has("out/TooEpochs.net"));
  EXPECT_FALSE(run.Has("out/VELKTrain.lock"));

  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(30), 0);
  EXPECT_FALSE(run.Has("VELKTrain.lock"));

  WriteFile(run.dir / "VELKTrain.lock", "12345\n");  // left by a killed trainer
  RunResult after = velktest::Run(run.Argv("3"), "", run.dir.path);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(run.Has("TooEpochs.net"));
  EXPECT_FALSE(run.Has("VELKTrain.lock"));
}

}  // namespace
