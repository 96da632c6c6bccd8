// VELKSim end to end: options and usage, banner and summaries, file names, load and link
// failures, and numbered series of networks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_sim_util.h"

using simtest::CopyExample;
using simtest::EndsWith;
using simtest::Sim;
using velktest::ReadFile;
using velktest::TempDir;
using velktest::WriteFile;

namespace {

// Runs VELKSim on small files in a temporary directory and compares its exit status, standard
// output and standard error with expected text. Command-line tests look for the usage text on
// standard output, while banner, load summaries and error messages are expected on standard error.
// Most load tests write kLinNet and kLinGraphs or copy the examples, then call Sim with file names
// relative to that directory. Loading kLinNet puts "44" on standard output, so that text shows how
// far a failing run got. Each test makes its own directory, so none depends on files or an order
// of another.
const char kBanner[] = "VELK v 1.0a (c) the VELK developers 1998 - 1999\nThe Simulator\n";

// Built at run time because the first line holds the program path from velktest::Prog, the same
// string Sim passes as the first argument. The rest must match the simulator's option list to the
// letter, so a new or reworded option has to be changed here too.
std::string UsageTail() {
  return "Usage : " + velktest::Prog("VELKSim") +
         " [Options] netfile graphfile\nOptions are:\n"
         "  -x          : show neuron outputs\n"
         "  -e <RJTThr> : print confusion table [RJTThr>0]\n"
         "  -err <TEThr>: Print all pattern with target error > TEThr\n"
         "  -es         : check graphs for target errors\n"
         "  -bp         : show neuron BP\n"
         "  -quiet      : Suppress startup banner and status messages.\n"
         "  -predict <file>: write one line of predictions per graph to <file> (- : stdout)\n"
         "  -fast       : run on the fast engine (float sums, vector units, threads)\n"
         "  -threads <n>: threads of the fast engine (default 1)\n"
         "  -nocodes    : leave the units' type codes out of standard output\n";
}

// A kind-2 graph file matching kLinNet: labels of dimension 2, codes p and q.
const char kLinGraphs[] =
    "Dimension 2\nTargets 2\nOutputs 2\np = [1,0]\nq = [0,1]\n"
    "graph g (1,1)\n0 p 1 0 -\n";

}  // namespace

TEST(SimDriver, UsageOnBadCommandLines) {
  TempDir dir;
  // Without arguments the usage is a help text (status 0); otherwise the command line is
  // invalid (status 2).
  // A value that is missing or invalid is named on standard error.
  const struct {
    // Arguments after the program name. Names such as "a" and "b" need no files behind them, since
    // these command lines are expected to fail before anything is loaded.
    std::vector<std::string> args;
    // The whole of standard error, not a part of it. An empty string therefore also demands that
    // no banner appears, even in the cases without -quiet.
    std::string err;
  } cases[] = {
      {{}, ""},
      {{"a"}, ""},
      {{"-quiet", "a"}, ""},
      {{"-x", "-e"}, "Error: option '-e' needs a value\n"},
      {{"-e", "0", "a", "b"}, "Error: invalid value '0' for option '-e'\n"},  // not above 0
      {{"-e", "-1", "a", "b"}, "Error: invalid value '-1' for option '-e'\n"},
      {{"-e", "abc", "a", "b"}, "Error: invalid value 'abc' for option '-e'\n"},  // not a number
      {{"-e", "nan", "a", "b"}, "Error: invalid value 'nan' for option '-e'\n"},
      {{"-err", "-1", "a", "b"}, "Error: invalid value '-1' for option '-err'\n"},  // below 0
      {{"-err", "x", "a", "b"}, "Error: invalid value 'x' for option '-err'\n"},
      {{"-err"}, "Error: option '-err' needs a value\n"},
      {{"-predict"}, "Error: option '-predict' needs a value\n"},  // file name missing
      {{"-predict", "", "a", "b"}, "Error: option '-predict' needs a value\n"},
      {{"-predict", "p.tsv", "a"}, ""},
  };
  for (const auto &c : cases) {
    const auto &args = c.args;
    auto r = Sim(dir, args);
    // Labels a failure with the first argument and the count, for example "-e ... (4)". The empty
    // case is handled apart because args[0] does not exist there.
    std::string what = args.empty() ? "(none)" : args[0] + " ... (" + std::to_string(args.size()) + ")";
    EXPECT_EQ(r.status, args.empty() ? 0 : 2) << what;
    EXPECT_EQ(r.err, c.err) << what;
    // rfind with position 0 can match only at the very start, so this is a prefix test; a mismatch
    // gives npos, not 0.
    EXPECT_EQ(r.out.rfind("\n\tV E L K S i m\n\tVersion 1.0a\n", 0), 0u) << what;
    EXPECT_TRUE(EndsWith(r.out, UsageTail())) << what << "\n" << r.out;
  }
}

// Counterpart of the rejected values above: -err accepts 0, while -e needs a value above 0,
// however small.
TEST(SimDriver, ThresholdEdgesThatAreValid) {
  TempDir dir;
  WriteFile(dir / "n.net", simtest::kLinNet);
  WriteFile(dir / "g.gph", kLinGraphs);
  auto r = Sim(dir, {"-err", "0", "n", "g"});
  EXPECT_EQ(r.status, 0);
  // The one graph outputs its label (1,0), which equals its target p, so its cost is 0 and does
  // not exceed the threshold. The heading must appear all the same.
  EXPECT_NE(r.out.find("*** Patterns with summed square target error exceeding 0 ***"), std::string::npos);
  r = Sim(dir, {"-e", "1e-3", "n", "g"});
  // The threshold is printed as a parsed number, not as typed: "1e-3" comes back as 0.001.
  EXPECT_NE(r.out.find("  Rejection threshold : 0.001\n\n"), std::string::npos);
}

TEST(SimDriver, BannerAndSummariesOfTheClassificationExample) {
  TempDir dir;
  CopyExample(dir, "tree.net");
  CopyExample(dir, "trees.gph");
  auto r = Sim(dir, {"tree", "trees"});
  EXPECT_EQ(r.status, 0);
  // Compares all of standard error, so the order is fixed as well: banner, network summary, graph
  // summary, then the symbol and target tables. Any extra warning would fail here.
  EXPECT_EQ(r.err, std::string(kBanner) +
                       "Loading net tree.net :\n\n"
                       "   5 Neurons\n"
                       "   2 outputs\n"
                       "   2 channels\n"
                       "   3 inputs\n"
                       "   6 connections from Ch0\n"
                       "   5 state neurons = [0,1,2,3,4]\n\n"
                       "Loading DOAGs from trees.gph :\n"
                       "Graphs      : 24\n"
                       "Label size  : 3\n"
                       "Target size : 2\n"
                       "Fan out     : 2\n"
                       "Depth       : [1,4]\n"
                       "Nodes       : [1,6]\n"
                       "Supervised  : [1,1]\n"
                       "\nSymbol table:\na = [1,0,0]\nb = [0,1,0]\nc = [0,0,1]\n"
                       "\nTarget table:\nn = [0,1]\np = [1,0]\n"
                       "\n");
  // The names given with their extensions load the same files.
  auto same = Sim(dir, {"tree.net", "trees.gph"});
  EXPECT_EQ(same.out, r.out);
  EXPECT_EQ(same.err, r.err);
  // -quiet silences msg only.
  auto quiet = Sim(dir, {"-quiet", "tree", "trees"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  // The results must not depend on -quiet; other tests rely on this when they compare quiet and
  // normal runs.
  EXPECT_EQ(quiet.out, r.out);
}

TEST(SimDriver, SummariesOfRealValuedExamples) {
  TempDir dir;
  CopyExample(dir, "tree.net");
  CopyExample(dir, "mixed.gph");
  CopyExample(dir, "regress.gph");
  auto r = Sim(dir, {"tree", "mixed"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Supervised  : [1,2]\n\nReal valued labels\n\nTarget table:\nn = [0,1]\np = [1,0]\n\n"),
            std::string::npos)
      << r.err;
  // Real valued labels alone do not make a regression task: mixed.gph still has a target table,
  // while regress.gph below has none.
  EXPECT_EQ(r.err.find("Regression"), std::string::npos);
  r = Sim(dir, {"tree", "regress"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Graphs      : 5\nLabel size  : 3\nTarget size : 2\nFan out     : 2\n"
                       "Depth       : [1,3]\nNodes       : [1,4]\nSupervised  : [1,4]\n"
                       "\nReal valued labels\nRegression learning task\n"),
            std::string::npos)
      << r.err;
}

// The first line of the network gives 7 units and 11 weights: one bias for each unit, one child
// weight each for units 4 and 5, and two weights into unit 6 from the same node. Only the two
// child weights count as connections from Ch0. The expected map [4,5,6] has the units read by
// parents first and the output last.
TEST(SimDriver, StateMapListsStateUnitsThenOutputs) {
  TempDir dir;
  // Units 4 and 5 feed the parents, unit 6 is the output.
  WriteFile(dir / "s.net",
            "7 11\n0\n0\n"
            "0 1 0 0\n0 0 -2\n0 1 0 0\n0 0 -2\n0 1 0 0\n0 0 -2\n0 1 0 0\n0 0 -2\n"
            "0 1 1 0\n0 0 -2\n0.5 4 1\n"
            "0 1 1 0\n0 0 -2\n0.5 5 1\n"
            "6 1 2 0\n0 0 -2\n1 4 0\n1 5 0\n"
            "1\n6\n");
  WriteFile(dir / "g.gph", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 1 0 -\n");
  auto r = Sim(dir, {"s", "g"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("   7 Neurons\n   1 outputs\n   1 channels\n   1 inputs\n"
                       "   2 connections from Ch0\n   3 state neurons = [4,5,6]\n\n"),
            std::string::npos)
      << r.err;
}

TEST(SimDriver, NetworkLoadFailureStopsEverything) {
  TempDir dir;
  // A valid graph file, so that the missing network is the only reason for the failure.
  WriteFile(dir / "g.gph", kLinGraphs);
  auto r = Sim(dir, {"nope", "g"});
  EXPECT_EQ(r.status, 1);
  // Not even the digits printed on loading a network appear, as none was loaded.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kBanner) + "Loading net nope.net :\n\nFile nope.net (0): cannot open file (error=0)\n");

  // A malformed file gets its message and nothing is leaked (checked under the sanitizers).
  WriteFile(dir / "bad.net", "2 4\n0\n0\n4 1 0 1\n0 0 -2\n");
  r = Sim(dir, {"-quiet", "bad", "g"});
  EXPECT_EQ(r.status, 1);
  // Checks only the start and the end of the message, leaving open the number in parentheses
  // between them.
  EXPECT_EQ(r.err.rfind("File bad.net (", 0), 0u) << r.err;
  EXPECT_TRUE(EndsWith(r.err, "): data field not specified (error=4)\n")) << r.err;
}

TEST(SimDriver, GraphLoadAndLinkFailures) {
  TempDir dir;
  WriteFile(dir / "n.net", simtest::kLinNet);
  auto r = Sim(dir, {"-quiet", "n", "nope"});
  EXPECT_EQ(r.status, 1);
  // The "44" shows that the network was loaded before the graph file was tried.
  EXPECT_EQ(r.out, "44");
  EXPECT_EQ(r.err, "File nope.gph (0) : cannot open file (error=0)\n");

  // A cyclic graph after a good one: the set read so far is released.
  WriteFile(dir / "cyc.gph", std::string(kLinGraphs) + "graph c (2,1)\n0 p 1 0 1\n1 * 0 1 0\n");
  // In graph c node 0 names node 1 as its child and node 1 names node 0, which closes the cycle.
  r = Sim(dir, {"-quiet", "n", "cyc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "44");
  EXPECT_NE(r.err.find("graph is cyclic [c] (error=10)\n"), std::string::npos) << r.err;

  // The network reads two label components; these graphs have one.
  WriteFile(dir / "narrow.gph", "Dimension 1\nTargets 1\nOutputs 2\np = [1,0]\ngraph g (1,1)\n0 p 1 -\n");
  // Both files load without error here; the mismatch shows up only when they are linked, because
  // kLinNet has a weight from label component 1 and these labels have only component 0.
  r = Sim(dir, {"-x", "n", "narrow"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "44");
  EXPECT_TRUE(EndsWith(r.err, "Problems while linking network to DOAGs\n"
                              "  the graphs' labels have 1 component, the network reads 2\n")) << r.err;
}

TEST(SimDriver, TwoRootsWithTargetsEndWithStatusMinusOne) {
  TempDir dir;
  WriteFile(dir / "n.net", simtest::kLinNet);
  WriteFile(dir / "two.gph", "Dimension 2\nTargets 2\nOutputs 2\np = [1,0]\nq = [0,1]\n"
                             "graph g (2,1)\n0 p 1 0 -\n1 q 0 1 -\n");
  auto r = Sim(dir, {"-quiet", "n", "two"});
  // An exit status keeps only its low 8 bits, so -1 is seen as 255. Neither node of the graph has
  // a child or a parent, so both are roots, and both carry a target.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "44");
  EXPECT_TRUE(EndsWith(r.err, "\nError: 1 graph(s) with more than one labeled (root) node found\n"
                              "\tDon't know how to proceed....exiting.\n"))
      << r.err;
}

TEST(SimDriver, NumberedSeriesRunsUntilANetworkIsMissing) {
  TempDir dir;
  WriteFile(dir / "n_1.net", simtest::kLinNet);
  WriteFile(dir / "n_2.net", simtest::kLinNet);
  WriteFile(dir / "g.gph", kLinGraphs);
  // Reference for one network of the series. Both networks have the same content, so the series
  // must print exactly this output twice.
  auto single = Sim(dir, {"-quiet", "n_1", "g"});
  // The first input answers the two prompts, before n_2 and before n_3, with one newline each.
  for (const std::string input : {"\n\n", ""}) {  // end of input at the prompt goes on
    auto r = Sim(dir, {"n_", "g"}, input);
    // The missing n_3.net is the normal end of the series, so the status is 0, unlike the single
    // missing network above, which gives 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, single.out + single.out);
    size_t p1 = r.err.find("Loading net n_1.net :\n\n");
    // The prompt ends without a newline, and the input is not echoed, so the next message follows
    // on the same line.
    size_t h1 = r.err.find("Hit enter to continue:Loading net n_2.net :\n\n");
    size_t h2 = r.err.find("Hit enter to continue:Loading net n_3.net :\n\nFile n_3.net (0): cannot open file (error=0)\n");
    EXPECT_NE(p1, std::string::npos) << r.err;
    EXPECT_NE(h1, std::string::npos) << r.err;
    EXPECT_NE(h2, std::string::npos) << r.err;
    EXPECT_LT(p1, h1);
    EXPECT_LT(h1, h2);
    EXPECT_TRUE(EndsWith(r.err, "File n_3.net (0): cannot open file (error=0)\n")) << r.err;
  }

  // A graph file that fails to load does not stop the series, but the run fails.
  auto r = Sim(dir, {"-quiet", "n_", "nope"});
  EXPECT_EQ(r.status, 1);
  // The prompts appear under -quiet too. The graph file is tried again for each network that
  // loads, hence two messages for nope.gph, and not for the missing n_3.
  EXPECT_EQ(r.err,
            "File nope.gph (0) : cannot open file (error=0)\nHit enter to continue:"
            "File nope.gph (0) : cannot open file (error=0)\nHit enter to continue:"
            "File n_3.net (0): cannot open file (error=0)\n");
}

TEST(SimDriver, LongNamesWork) {
  TempDir dir;
  std::string stem(150, 'n');
  WriteFile(dir / (stem + ".net"), simtest::kLinNet);
  WriteFile(dir / (stem + ".gph"), kLinGraphs);
  // Uses -e because the heading of the confusion table repeats both names, so a name of 150
  // characters is checked in the printout as well as in opening the files.
  auto r = Sim(dir, {"-quiet", "-e", "0.5", stem, stem});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  Network             : " + stem + "\n  Data file           : " + stem + "\n"),
            std::string::npos);
}
