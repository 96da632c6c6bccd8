// Inputs found by fuzzing the loaders and the engine (tests/fuzz), minimised: each pair of
// files loads, and the linking refuses or accepts the network as the graphs demand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "compute.h"
#include "doag.h"
#include "network.h"
#include "testutil.h"

namespace {

// One unit with a bias and a label input; the blanks are the two senders.
std::string Net(const std::string &biasSender, const std::string &labelSender) {
  return "1 2\n0\n0\n0 1 0 1\n0.2 " + biasSender + " -2\n0.5 " + labelSender + " -1\n1\n0\n";
}

const char kGraphs[] = "Dimension 2\nOutputs 1\ngraph g (1,1)\n0 0.5 0.1 0.2 -\n";

}  // namespace

TEST(FuzzRegressions, LabelSendersAtTheIntLimitDoNotLink) {
  struct Case {
    const char *name;
    std::string net;
    int linked;
    const char *inputs;  // the "inputs" line of the network summary
  } cases[] = {
      {"last label component", Net("0", "1"), 1, "   2 inputs\n"},
      {"one beyond the labels", Net("0", "2"), 0, "   3 inputs\n"},
      // MaxInput + 1 wrapped to INT_MIN, so the network fitted and read far past the label.
      {"label sender INT_MAX", Net("0", "2147483647"), 0, " 2147483648 inputs\n"},
      {"bias sender INT_MAX", Net("2147483647", "0"), 0, " 2147483648 inputs\n"},
  };
  velktest::TempDir dir;
  velktest::WriteFile(dir / "g.gph", kGraphs);
  velktest::QuietMsg quiet;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    velktest::WriteFile(dir / "n.net", c.net);
    testing::internal::CaptureStdout();
    NETWORK *net = LoadNet((dir / "n.net").c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(net, nullptr) << LoadNetError;
    doag *graphs = LoadGraphs((dir / "g.gph").c_str());
    ASSERT_NE(graphs, nullptr) << _DOAG_ErrorMsg;

    char summary[512] = "";
    FILE *out = fmemopen(summary, sizeof summary - 1, "w");
    ASSERT_NE(out, nullptr);
    PrintNetSummary(out, net);
    fclose(out);
    EXPECT_NE(std::string(summary).find(c.inputs), std::string::npos) << summary;

    EXPECT_EQ(DOAGNetLink(graphs, net), c.linked);
    if (c.linked) {
      VELKSetup(net);
      RunForward(graphs);
      RunBackward(graphs);
      DOAGNetUnLink(graphs, net);
    }
    DeleteGraphs(graphs);
    DeleteNetwork(net);
  }
}
