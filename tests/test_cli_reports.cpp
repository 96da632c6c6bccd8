// What the programs tell the person at the terminal beside their results: warnings for
// mismatches that would otherwise pass without a word (the run goes on; data the network
// does not read is named on standard error under "-quiet" too, the other warnings are
// messages that "-quiet" silences), the trainer's progress lines and the files it saved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

// One linear unit that reads label component 0 and unit 0 of its first child.
const char kNet[] = "1 3\n0\n0\n4 1 1 1\n0 0 -2\n0.5 0 1\n1 0 -1\n1\n0\n";

TEST(Warnings, WhatTheNetworkDoesNotReadAndTrainingWithoutTargets) {
  const std::string childWarning =
      "Warning: nodes of the graphs have up to 2 children, the network reads 1: the other "
      "children are ignored.\n";
  const std::string labelWarning =
      "Warning: the labels have 3 components, the network reads 1: the other components are "
      "ignored.\n";
  const std::string outputWarning =
      "Warning: the targets have 2 components, the network compares 1: the other components "
      "are ignored.\n";
  const std::string targetWarning =
      "Warning: no node of the training graphs has a target: supervised training has nothing to "
      "learn and stops at once.\n";
  struct {
    const char *what;
    std::string graphs;
    std::vector<std::string> warnings;  // in both programs unless only the trainer's
    bool trainerOnly;
  } const cases[] = {
      {"a second child", "Dimension 1\nOutputs 1\ngraph g (3,2)\n0 0.5 1 1 2\n1 * 0 - -\n2 * 0 - -\n",
       {childWarning}, false},
      {"a declared but empty second slot", "Dimension 1\nOutputs 1\ngraph g (2,2)\n0 0.5 1 1 -\n1 * 0 - -\n",
       {}, false},
      {"longer labels", "Dimension 3\nOutputs 1\ngraph g (1,1)\n0 0.5 1 2 3 -\n", {labelWarning}, false},
      {"no target", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 * 1 -\n", {targetWarning}, true},
      {"longer targets", "Dimension 1\nOutputs 2\ngraph g (1,1)\n0 0.5 0.7 1 -\n", {outputWarning}, false},
      {"longer targets on no node", "Dimension 1\nOutputs 2\ngraph g (1,1)\n0 * 1 -\n", {targetWarning},
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "n.net", kNet);
    WriteFile(dir / "g.gph", c.graphs);
    std::vector<std::vector<std::string>> runs = {{Prog("VELKTrain"), "-e", "1", "n", "g"}};
    if (!c.trainerOnly) runs.push_back({Prog("VELKSim"), "n", "g"});
    for (std::vector<std::string> argv : runs) {
      RunResult r = velktest::Run(argv, "", dir.path);
      EXPECT_EQ(r.status, 0) << r.err;
      size_t count = 0;
      for (size_t at = r.err.find("Warning:"); at != std::string::npos; at = r.err.find("Warning:", at + 1))
        count++;
      EXPECT_EQ(count, c.warnings.size()) << r.err;
      for (const std::string &w : c.warnings) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
      // Under -quiet standard error holds the warnings about unread data and nothing else;
      // standard output is the same.
      argv.insert(argv.begin() + 1, "-quiet");
      RunResult quiet = velktest::Run(argv, "", dir.path);
      EXPECT_EQ(quiet.status, 0) << quiet.err;
      std::string unread;
      for (const std::string &w : c.warnings)
        if (w != targetWarning) unread += w;
      EXPECT_EQ(quiet.err, unread);
      EXPECT_EQ(quiet.out, r.out);
    }
  }
}

// "-progress n": a full line every n accepted epochs on standard error, in place of the
// self-overwriting epoch counter; the best validation network and the final network are
// named when they are saved.
TEST(TrainerReports, ProgressLinesAndTheNetworksSaved) {
  TempDir dir;
  WriteFile(dir / "n.net", "1 2\n0\n0\n0 1 0 1\n0 0 -2\n0 0 -1\n1\n0\n");
  WriteFile(dir / "g.gph", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 0.5 1 -\n");
  RunResult r = velktest::Run({Prog("VELKTrain"), "-progress", "2", "-e", "5", "-t", "0", "-v",
                               "0.5:2:g", "n", "g"}, "", dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("\rEpoch"), std::string::npos) << r.err;
  std::vector<std::string> progress;
  for (size_t at = r.err.find("\nEpoch "); at != std::string::npos; at = r.err.find("\nEpoch ", at + 1))
    progress.push_back(r.err.substr(at + 1, r.err.find('\n', at + 1) - at - 1));
  ASSERT_EQ(progress.size(), 3u) << r.err;  // epochs 2, 4 and 6, which stops
  const char *fields[] = {"Epoch 2  cost ", " gradient ", " rate ", " validation ", " elapsed ",
                          " s, about ", " s to epoch 5"};
  size_t at = 0;
  for (const char *f : fields) {
    at = progress[0].find(f, at);
    EXPECT_NE(at, std::string::npos) << f << " in " << progress[0];
  }
  EXPECT_EQ(progress[1].rfind("Epoch 4  cost ", 0), 0u) << progress[1];
  EXPECT_EQ(progress[2].rfind("Epoch 6  cost ", 0), 0u) << progress[2];
  // No counter line is open to end: the line follows the one before it.
  EXPECT_NE(r.err.find("\nBatch mode learning\nCVbest.net saved at epoch 2: validation "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nToo many epochs!\nNetwork saved as TooEpochs.net\n"), std::string::npos) << r.err;

  // "-quiet" keeps the progress lines that were asked for, and silences the rest.
  r = velktest::Run({Prog("VELKTrain"), "-quiet", "-progress", "2", "-e", "5", "-t", "0", "n", "g"}, "",
                    dir.path);
  EXPECT_NE(r.err.find("Epoch 4  cost "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Network saved"), std::string::npos) << r.err;
}

}  // namespace
