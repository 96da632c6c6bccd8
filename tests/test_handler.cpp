// Signals during training: the termination signal and the interrupt menu, end to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using trainertest::LongRun;

namespace {

// The network that a run stopped by "-e epoch-1" leaves: that of the epoch.
std::string NetworkOfEpoch(const std::string &epoch, bool online) {
  LongRun again;
  again.online = online;
  int previous = std::stoi(epoch) - 1;
  velktest::Run(again.Argv(std::to_string(previous)), "", again.dir.path);
  return ReadFile(again.dir / "TooEpochs.net");
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The hang-up signal (a closed terminal, a lost connection) stops as the termination
// signal does.
TEST(Signals, TerminationSavesTheLastCompleteEpoch) {
  for (int sig : {SIGTERM, SIGHUP})
  for (bool online : {false, true}) {
    SCOPED_TRACE(std::string(sig == SIGHUP ? "hang-up, " : "termination, ") + (online ? "online" : "batch"));
    LongRun run;
    run.online = online;
    Background train(run.Argv(), "", run.dir.path);
    ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(3); }, 30));
    ASSERT_TRUE(train.Signal(sig));
    EXPECT_EQ(train.Wait(30), 0);
    EXPECT_NE(train.Err().find("\nKill signal intercepted!\n"), std::string::npos)
        << train.Err();
    EXPECT_EQ(train.Out(), "0");  // no menu
    std::vector<std::string> log = run.LogLines();
    ASSERT_FALSE(log.empty());
    std::string last = Words(log.back())[0];
    // Complete: one line per epoch (online from epoch 0).
    EXPECT_EQ(log.size(), (size_t)std::stoi(last) + (online ? 1 : 0));
    EXPECT_EQ(ReadFile(run.dir / "SigExit.net"), NetworkOfEpoch(last, online));
    EXPECT_FALSE(FileExists(run.dir / "VELKTrain.lock"));
  }
}

// Started with the hang-up signal ignored (nohup), the trainer keeps it ignored.
TEST(Signals, HangUpIgnoredAtStartStaysIgnored) {
  LongRun run;
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old);
  Background train(run.Argv(), "", run.dir.path);
  sigaction(SIGHUP, &old, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(3); }, 30));
  ASSERT_TRUE(train.Signal(SIGHUP));
  size_t later = run.LogLines().size() + 3;
  ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(later); }, 30));
  EXPECT_FALSE(run.Has("SigExit.net"));
  ASSERT_TRUE(train.Signal(SIGTERM));
  EXPECT_EQ(train.Wait(30), 0);
  EXPECT_TRUE(run.Has("SigExit.net"));
}

TEST(Signals, InterruptMenuSavesChangesContinuesAndExits) {
  LongRun run;
  const std::string answers =
      "x\n"              // not an option: read the next line
      "\n"               // empty: likewise
      "2\n\n"            // save as temp.net
      "2\nmynet\n"       // save as mynet.net
      "3\n0\n0.9\n1\n\n0\n1\n"  // rate 0, increase 0.9, decay 1 and max epochs 1 are
                                // refused; bonus 0 is taken
      "3\n0.05\n\n0.25\n\n\n\n"  // the new rate and decay factor
      "1\n"              // continue
      "e\n";             // the second menu: exit
  Background train(run.Argv(), answers, run.dir.path);
  ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(3); }, 30));
  ASSERT_TRUE(train.Signal(SIGINT));
  ASSERT_TRUE(WaitUntil([&] { return train.Out().find("Going back to work!") != std::string::npos; }, 30));
  size_t resumed = run.LogLines().size() + 2;
  ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(resumed); }, 30));
  ASSERT_TRUE(train.Signal(SIGINT));
  EXPECT_EQ(train.Wait(30), 0);

  std::string out = train.Out();
  EXPECT_EQ(Count(out, "\nVELK interrupt request.\n"), 2u) << out;
  EXPECT_NE(out.find("Network written to temp.net\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Network written to mynet\n\n"), std::string::npos) << out;
  EXPECT_TRUE(FileExists(run.dir / "temp.net"));
  EXPECT_TRUE(FileExists(run.dir / "mynet.net"));
  EXPECT_EQ(Count(out, "\nLearning rate [0.0001] : "), 2u) << out;
  EXPECT_NE(out.find("Cost bonus    [0] : "), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Max epochs    [100000000] : "), 2u) << out;
  EXPECT_NE(out.find("\nGoing back to work!\n"), std::string::npos);

  // The first menu shows the state after the epoch in which the signal arrived.
  size_t at = out.find("Epoch : ");
  ASSERT_NE(at, std::string::npos);
  int epoch = std::stoi(out.substr(at + 8));
  const std::string menu =
      "Learning rate : 0.0001\n"
      "Cost bonus    : 0.01\n"
      "Increase rate : 1\n"
      "Decay rate    : 0.5\n"
      "Minimum cost  : 0\n"
      "Max epochs    : 100000000\n"
      "\nOptions : \n1 - Continue\n2 - Save Current Net\n3 - Change Parameters\n4 - Exit\n"
      "\nOption : ";
  EXPECT_NE(out.find(menu, at), std::string::npos) << out;
  EXPECT_NE(out.find("Learning rate : 0.0001\nCost bonus    : 0\nIncrease rate : 1\nDecay rate    : 0.5\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Learning rate : 0.05\nCost bonus    : 0\nIncrease rate : 1\nDecay rate    : 0.25\n"),
            std::string::npos)
      << out;

  // The step after the menu used the new rate.
  std::vector<std::string> log = run.LogLines();
  ASSERT_GT(log.size(), (size_t)epoch);
  EXPECT_EQ(Words(log[epoch - 1])[3], "0.0001");
  EXPECT_EQ(Words(log[epoch])[3], "0.05");
  EXPECT_NE(train.Err().find("\nKill signal intercepted!\n"), std::string::npos);
  EXPECT_TRUE(FileExists(run.dir / "SigExit.net"));
  // Each refused answer says so on standard error; empty answers keep their setting quietly.
  const std::string err = train.Err();
  EXPECT_NE(err.find("Value '0' refused: the setting stays 0.0001\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Value '0.9' refused: the setting stays 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Value '1' refused: the setting stays 0.5\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Value '1' refused: the setting stays 100000000\n"), std::string::npos) << err;
  EXPECT_EQ(Count(err, " refused: "), 4u) << err;
}

TEST(Signals, EndOfInputInTheMenuStopsAndSaves) {
  LongRun run;
  Background train(run.Argv(), "", run.dir.path);
  ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(3); }, 30));
  ASSERT_TRUE(train.Signal(SIGINT));
  EXPECT_EQ(train.Wait(30), 0);
  EXPECT_NE(train.Out().find("\nOption : "), std::string::npos);
  EXPECT_NE(train.Err().find("End of input in the interrupt menu: stopping training."),
            std::string::npos)
      << train.Err();
  EXPECT_NE(train.Err().find("\nKill signal intercepted!\n"), std::string::npos);
  EXPECT_TRUE(FileExists(run.dir / "SigExit.net"));
}

TEST(Signals, TerminationWhileTheMenuWaitsStopsAtOnce) {
  LongRun run;
  // Standard input is a pipe that stays open, so the menu blocks on its read.
  std::string fifo = run.dir / "menu.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int keep = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(keep, 0);
  std::string cmd = "exec";
  for (const auto &a : run.Argv()) cmd += " " + Quote(a);
  cmd += " <menu.fifo";
  Background train({"/bin/sh", "-c", cmd}, "", run.dir.path);
  ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(3); }, 30));
  ASSERT_TRUE(train.Signal(SIGINT));
  ASSERT_TRUE(WaitUntil([&] { return train.Out().find("\nOption : ") != std::string::npos; }, 30));
  ASSERT_TRUE(train.Signal(SIGTERM));
  EXPECT_EQ(train.Wait(30), 0);
  close(keep);
  EXPECT_NE(train.Err().find("\nKill signal intercepted!\n"), std::string::npos) << train.Err();
  EXPECT_TRUE(FileExists(run.dir / "SigExit.net"));
}

}  // namespace
