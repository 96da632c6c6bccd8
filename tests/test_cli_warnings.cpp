// Mismatches that would otherwise pass without a word: each gets a warning on the message
// stream (so "-quiet" silences it) and the run goes on.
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
      argv.insert(argv.begin() + 1, "-quiet");
      EXPECT_EQ(velktest::Run(argv, "", dir.path).err.find("Warning:"), std::string::npos);
    }
  }
}

}  // namespace
