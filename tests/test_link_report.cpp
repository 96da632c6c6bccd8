// What the programs say when a network and its graphs do not fit: the line each program
// printed before, then one indented line per failed check with both numbers; status 1, the
// type codes on standard output as in any run. And the type codes themselves: on standard
// output by default, where they always stood, and left out with "-nocodes".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

// `outputs` linear units; each reads a bias, label component labels-1 and, with channels
// above 0, unit 0 of child `channels`. Loading it writes one "4" per unit.
std::string Net(int labels, int channels, int outputs) {
  const int perUnit = channels > 0 ? 3 : 2;
  std::string t = std::to_string(outputs) + " " + std::to_string(outputs * perUnit) + "\n0\n0\n";
  for (int u = 0; u < outputs; u++) {
    t += "4 1 " + std::to_string(channels > 0 ? 1 : 0) + " 1\n0 0 -2\n";
    if (channels > 0) t += "0.5 0 " + std::to_string(channels) + "\n";
    t += "1 " + std::to_string(labels - 1) + " -1\n";
  }
  t += std::to_string(outputs) + "\n";
  for (int u = 0; u < outputs; u++) t += std::to_string(u) + "\n";
  return t;
}

std::string Header(int labels, int targets) {
  return "Dimension " + std::to_string(labels) + "\nOutputs " + std::to_string(targets) + "\n";
}

// A graph of one node with its target, its label and `fanOut` empty child slots.
std::string Graph(const std::string &name, int labels, int targets, int fanOut) {
  std::string t = "graph " + name + " (1," + std::to_string(fanOut) + ")\n0";
  for (int k = 0; k < targets; k++) t += " 0.5";
  for (int k = 0; k < labels; k++) t += " 1";
  for (int k = 0; k < fanOut; k++) t += " -";
  return t + "\n";
}

const char kSimLine[] = "Problems while linking network to DOAGs\n";
const char kTrainLine[] = "Error: Problems while linking network to DOAGs\n";

TEST(LinkReport, EachFailedCheckWithBothNumbers) {
  struct Case {
    const char *what;
    std::string net, graphs, validation;  // no validation set when empty (then both programs)
    const char *reasons;
  } const cases[] = {
      {"labels", Net(6, 1, 1), Header(4, 1) + Graph("g", 4, 1, 1), "",
       "  the graphs' labels have 4 components, the network reads 6\n"},
      {"fan-out", Net(1, 3, 1), Header(1, 1) + Graph("g", 1, 1, 2), "",
       "  the graphs have fan-out 2, the network reads 3 children\n"},
      {"targets", Net(1, 1, 2), Header(1, 1) + Graph("g", 1, 1, 1), "",
       "  the graphs' targets have 1 component, the network has 2 outputs\n"},
      {"all three", Net(6, 3, 2), Header(4, 1) + Graph("g", 4, 1, 2), "",
       "  the graphs' labels have 4 components, the network reads 6\n"
       "  the graphs have fan-out 2, the network reads 3 children\n"
       "  the graphs' targets have 1 component, the network has 2 outputs\n"},
      // Fan-outs differ by graph: the first that falls short in the file is named.
      {"fan-outs that differ", Net(1, 2, 1),
       Header(1, 1) + Graph("a", 1, 1, 3) + Graph("b", 1, 1, 1) + Graph("c", 1, 1, 1), "",
       "  graph 'b' has fan-out 1, the network reads 2 children (2 of the 3 graphs have fewer)\n"},
      // The trainer links both sets at once: the validation set's graph is named.
      {"a validation set with shorter labels", Net(6, 1, 1), Header(6, 1) + Graph("t", 6, 1, 1),
       Header(4, 1) + Graph("v", 4, 1, 1),
       "  the labels of graph 'v' have 4 components, the network reads 6 (1 of the 2 graphs has fewer)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "n.net", c.net);
    WriteFile(dir / "g.gph", c.graphs);
    WriteFile(dir / "v.gph", c.validation);
    const std::string codes((size_t)std::stoi(c.net), '4');  // one a unit
    struct Program {
      std::vector<std::string> argv;
      const char *line;
    };
    std::vector<Program> programs;
    if (c.validation.empty()) {
      programs.push_back({{Prog("VELKSim")}, kSimLine});
      programs.push_back({{Prog("VELKTrain"), "-e", "1"}, kTrainLine});
    } else {
      programs.push_back({{Prog("VELKTrain"), "-e", "1", "-v", "0.5:1:v"}, kTrainLine});
    }
    for (Program p : programs) {
      p.argv.push_back("n");
      p.argv.push_back("g");
      RunResult r = velktest::Run(p.argv, "", dir.path);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, codes);
      EXPECT_NE(r.err.find(std::string(p.line) + c.reasons), std::string::npos) << r.err;
      // Under -quiet the error and its reasons are all there is on standard error.
      p.argv.insert(p.argv.begin() + 1, "-quiet");
      RunResult quiet = velktest::Run(p.argv, "", dir.path);
      EXPECT_EQ(quiet.status, 1);
      EXPECT_EQ(quiet.out, codes);
      EXPECT_EQ(quiet.err, std::string(p.line) + c.reasons);
    }
  }
}

// Standard error without the trainer's processor time, which differs from run to run.
std::string WithoutTime(const std::string &err) {
  size_t at = err.find("\rCPU time used: ");
  return at == std::string::npos ? err : err.substr(0, at) + err.substr(err.find('\n', at) + 1);
}

// A tanh, a logistic and a linear unit: the codes "064".
const char kMixedNet[] =
    "3 6\n0\n0\n0 1 0 1\n0.1 0 -2\n0.5 0 -1\n6 1 1 0\n0.2 0 -2\n0.7 0 0\n4 1 1 0\n0 0 -2\n1 1 0\n1\n2\n";

// Without "-nocodes" standard output starts with the codes of every network loaded, before
// the results; with it the same run writes the results alone and the same standard error.
TEST(UnitCodes, OnStandardOutputUnlessNoCodes) {
  struct Case {
    const char *what;
    std::vector<std::string> argv;  // the options go after the program
    int copies;                     // networks loaded, each writing codes then results
    std::string codes;
    int status;
  } const cases[] = {
      {"simulator", {Prog("VELKSim"), "n", "g"}, 1, "064", 0},
      {"simulator, a series of two networks", {Prog("VELKSim"), "n_", "g"}, 2, "064", 0},
      {"simulator, a network that fails at its second unit", {Prog("VELKSim"), "bad", "g"}, 1, "0", 1},
      {"trainer", {Prog("VELKTrain"), "-e", "2", "-t", "0", "n", "g"}, 1, "064", 0},
      {"trainer, a network that fails at its second unit", {Prog("VELKTrain"), "bad", "g"}, 1, "0", 1},
  };
  // Each run in a directory of its own, as the first run there.
  auto run = [](const std::vector<std::string> &argv) {
    TempDir dir;
    WriteFile(dir / "n.net", kMixedNet);
    WriteFile(dir / "n_1.net", kMixedNet);
    WriteFile(dir / "n_2.net", kMixedNet);
    WriteFile(dir / "bad.net", "2 4\n0\n0\n0 1 0 1\n0.1 0 -2\n0.5 0 -1\n2 1 0 0\n0 0 -2\n1\n1\n");
    WriteFile(dir / "g.gph", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 0.5 1 -\n");
    return velktest::Run(argv, "", dir.path);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RunResult plain = run(c.argv);
    std::vector<std::string> argv = c.argv;
    argv.insert(argv.begin() + 1, "-nocodes");
    RunResult bare = run(argv);
    EXPECT_EQ(plain.status, c.status) << plain.err;
    EXPECT_EQ(bare.status, c.status) << bare.err;
    ASSERT_EQ(bare.out.size() % c.copies, 0u) << bare.out;
    const std::string results = bare.out.substr(0, bare.out.size() / c.copies);
    std::string want;
    for (int k = 0; k < c.copies; k++) want += c.codes + results;
    EXPECT_EQ(plain.out, want);
    EXPECT_EQ(bare.out.find(c.codes), std::string::npos) << bare.out;
    EXPECT_EQ(WithoutTime(bare.err), WithoutTime(plain.err));
  }
}

// Standard output is buffered while standard error is not: in one stream for both, the
// codes stand where they stood, after the trainer's messages, at the end.
TEST(UnitCodes, TheTrainersCodesComeLastInOneStream) {
  TempDir dir;
  WriteFile(dir / "n.net", kMixedNet);
  WriteFile(dir / "g.gph", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 0.5 1 -\n");
  const std::string run = "exec " + Quote(Prog("VELKTrain")) + " -e 2 -t 0 n g 2>&1";
  RunResult r = velktest::Run({"/bin/sh", "-c", run}, "", dir.path);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("  #####", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "\n064") << r.out;
}

}  // namespace
