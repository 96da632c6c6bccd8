// A trainer killed at any moment leaves only whole files behind: every network in its
// directory loads, every line of the cost log is complete, and the only other leftovers
// are the lock file and the temporary files of the save the kill interrupted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using namespace trainertest;

namespace {

// True for "<name>.velk-tmp.<pid>.XXXXXX" with the pid of one of the killed runs.
bool TempOfKilledRun(const std::string &file, const std::set<pid_t> &killed) {
  size_t mark = file.find(".velk-tmp.");
  if (mark == std::string::npos) return false;
  std::string rest = file.substr(mark + 10);
  size_t dot = rest.find('.');
  return dot != std::string::npos && rest.size() - dot - 1 == 6 &&
         killed.count((pid_t)std::stol(rest.substr(0, dot))) == 1;
}

// The cost log holds whole lines of four fields, one per epoch from epoch 0 (online) or 1
// (batch) on: the log of the run killed last, or of an earlier one when the kill came
// before the run had emptied the log.
void ExpectWholeLines(const std::string &log) {
  if (log.empty()) return;
  EXPECT_EQ(log.back(), '\n');
  std::istringstream in(log);
  std::string line;
  for (int epoch = -1; std::getline(in, line); epoch++) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    ASSERT_EQ(row.size(), 4u) << line;
    if (epoch < 0) epoch = row[0] == "0" ? 0 : 1;
    EXPECT_EQ(row[0], std::to_string(epoch));
  }
}

// Twenty runs in one directory, batch and online in turn, each saving a safety copy every
// epoch and killed at a pseudo-random moment of its first 60 ms: in the loading, between
// epochs, or in a save. Each run starts among the leftovers of the runs before it.
TEST(KilledTrainer, LeavesOnlyNetworksThatLoadAndWholeLogLines) {
  TempDir dir;
  const std::string net = ReadFile(Example("tree.net"));
  WriteFile(dir / "tree.net", net);
  WriteFile(dir / "trees.gph", ReadFile(Example("trees.gph")));
  const size_t nParameters = Parameters(dir / "tree.net").size();
  ASSERT_GT(nParameters, 0u);

  std::minstd_rand random(20261225);
  std::uniform_int_distribution<int> delay(0, 60000);  // microseconds
  std::set<pid_t> killed;
  const std::set<std::string> expected = {"tree.net", "trees.gph", "train.cst", "temp0.net", "temp1.net",
                                          "VELKTrain.lock", ".stdin", ".stdout", ".stderr"};
  for (int i = 0; i < 20; i++) {
    const bool online = i % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(i) + (online ? " online" : " batch"));
    Background run({Prog("VELKTrain"), online ? "-online" : "-batch", "-quiet", "-t", "0", "-e", "100000000",
                    "-s", "1", "tree", "trees"},
                   "", dir.path);
    ASSERT_GT(run.pid, 0);
    usleep((useconds_t)delay(random));
    ASSERT_TRUE(run.Signal(SIGKILL));
    int rc = 0;
    ASSERT_EQ(waitpid(run.pid, &rc, 0), run.pid);
    killed.insert(run.pid);
    run.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(rc) && WTERMSIG(rc) == SIGKILL) << "ended before the kill: " << rc;

    for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
      std::string file = entry.path().filename().string();
      SCOPED_TRACE(file);
      if (TempOfKilledRun(file, killed)) continue;  // an interrupted save, never renamed
      EXPECT_EQ(expected.count(file), 1u) << "left behind";
      if (file.size() > 4 && file.compare(file.size() - 4, 4, ".net") == 0) {
        EXPECT_EQ(Parameters(entry.path().string()).size(), nParameters) << "does not load";
      }
    }
    ExpectWholeLines(ReadFile(dir / "train.cst"));
    EXPECT_EQ(ReadFile(dir / "tree.net"), net);  // the network trained from is never touched
  }

  // A run to its end among the leftovers: it succeeds and clears the killed runs' temporaries.
  RunResult r = velktest::Run({Prog("VELKTrain"), "-quiet", "-t", "0", "-e", "3", "-s", "1", "tree", "trees"},
                              "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path))
    EXPECT_FALSE(TempOfKilledRun(entry.path().filename().string(), killed)) << entry.path();
  EXPECT_EQ(Parameters(dir / "TooEpochs.net").size(), nParameters);
}

}  // namespace
