// Radial-basis states against the drand48 sequence computed here: the width 1 + r(K - 1)
// with K = C * I takes one draw of its own, in its place among the weights.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

TEST(NetGenValues, RadialStateBiasSpansOneToChannelsTimesInputs) {
  struct Case {
    const char *arch, *header;
  } cases[] = {
      {"-one", "2 7 - OneLayer (I2,C2,S1,O1)"},
      {"-rcc", "2 7 - RCClike (I2,C2,S1,O1)"},  // with one state it reads every child state too
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arch);
    velktest::TempDir dir;
    velktest::RunResult r = velktest::Run(
        {velktest::Prog("VELKNetGen"), c.arch, "-rbf", "-inputs", "2", "-channels", "2", "-states",
         "1", "-outputs", "1", "-seed", "9", "-lower", "-2", "-upper", "0.25", "-usedefaults", "n"},
        "", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    srand48(9);
    auto text = [](float v) {
      char buf[32];
      snprintf(buf, sizeof buf, "%g", v);
      return std::string(buf);
    };
    std::string width = text((float)(1.0 + drand48() * (4.0 - 1.0)));
    std::vector<std::string> w;
    for (int k = 0; k < 6; k++) w.push_back(text((float)(-2.0 + drand48() * (0.25 - -2.0))));
    EXPECT_EQ(velktest::ReadFile(dir / "n.net"),
              std::string(c.header) + "\n1 - x0\n1 - state\n0\n1 1 2 2 - state 1\n" + width +
                  " 0 -2\n" + w[0] + " 0 1\n" + w[1] + " 0 2\n" + w[2] + " 0 -1\n" + w[3] +
                  " 1 -1\n6 1 1 0 - out 0\n" + w[4] + " 0 -2\n" + w[5] + " 0 0\n1 - outputs\n1\n");
  }
}
