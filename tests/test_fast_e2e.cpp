// "-fast" and "-threads" end to end: the first cost-log lines of every update rule against
// the exact engine, byte-identical reruns, validation, the simulator's modes, the runs it
// leaves to the exact engine and the option errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

std::string Golden(const std::string &name) { return std::string(VELK_GOLDEN_DIR) + "/" + name; }

struct Set {
  TempDir dir;
  explicit Set(const std::string &name) {
    WriteFile(dir / "net.net", ReadFile(Golden(name + ".net")));
    WriteFile(dir / "data.gph", ReadFile(Golden(name + ".gph")));
  }
  // Runs a program in a subdirectory of its own, which keeps its files apart.
  RunResult In(const std::string &sub, const std::string &prog, std::vector<std::string> args) {
    std::string d = dir / sub;
    if (system(("mkdir -p " + Quote(d)).c_str()) != 0) return {};
    args.insert(args.begin(), Prog(prog));
    args.push_back("../net");
    args.push_back("../data");
    return Run(args, "", d);
  }
  std::string File(const std::string &sub, const std::string &name) { return ReadFile(dir / sub + "/" + name); }
  // The graph file holds its graphs n times over (several chunks of the engine).
  void Repeat(int n) {
    std::string data = ReadFile(dir / "data.gph");
    const std::string graphs = data.substr(data.find("\ngraph ") + 1);
    for (int k = 1; k < n; k++) data += graphs;
    WriteFile(dir / "data.gph", data);
  }
  // The program with args and "-fast" on 1 and on 3 threads, in "fast1" and "fast3"; both
  // must succeed.
  std::vector<RunResult> OnOneAndThreeThreads(const std::string &prog, const std::vector<std::string> &args) {
    std::vector<RunResult> runs;
    for (const char *threads : {"1", "3"}) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"-fast", "-threads", threads});
      runs.push_back(In(std::string("fast") + threads, prog, a));
      EXPECT_EQ(runs.back().status, 0) << runs.back().err;
    }
    return runs;
  }
};

// Two printouts that differ only in the last digits of their numbers: the same words, and
// every number within rel (plus abs) of the other.
void ExpectSameUpToRounding(const std::string &fast, const std::string &exact, double rel, double abs) {
  std::vector<std::string> a = Words(fast), b = Words(exact);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == b[i]) continue;
    // Vectors print as X[0.1,0.2]: compare the numbers between the separators.
    std::string x = a[i], y = b[i];
    for (char *s : {&x[0], &y[0]})
      for (char *c = s; *c != '\0'; c++)
        if (*c == '[' || *c == ']' || *c == ',') *c = ' ';
    std::vector<std::string> xs = Words(x), ys = Words(y);
    ASSERT_EQ(xs.size(), ys.size()) << a[i] << " / " << b[i];
    for (size_t k = 0; k < xs.size(); k++) {
      if (xs[k] == ys[k]) continue;
      char *e1, *e2;
      double u = strtod(xs[k].c_str(), &e1), v = strtod(ys[k].c_str(), &e2);
      ASSERT_TRUE(*e1 == '\0' && *e2 == '\0') << a[i] << " / " << b[i];
      EXPECT_LE(std::fabs(u - v), rel * std::fabs(v) + abs) << a[i] << " / " << b[i];
    }
  }
}

// The first five lines of the cost log agree with the exact engine's within 1e-4, for
// every update rule; a rerun with the same thread count writes the same bytes.
TEST(FastTrainer, FirstCostLogLinesOfEveryRuleAgreeAndRerunsAreIdentical) {
  Set set("mixed");
  const std::vector<std::string> common = {"-e", "12", "-t", "0", "-s", "1000", "-quiet"};
  for (const char *rule : {"-velk", "-momentum", "-rprop", "-quickprop", "-irprop", "-adam"}) {
    SCOPED_TRACE(rule);
    std::vector<std::string> args = common;
    args.push_back(rule);
    RunResult exact = set.In(std::string("exact") + rule, "VELKTrain", args);
    ASSERT_EQ(exact.status, 0) << exact.err;
    args.insert(args.end(), {"-fast", "-threads", "3"});
    RunResult fast = set.In(std::string("fast") + rule, "VELKTrain", args);
    RunResult again = set.In(std::string("again") + rule, "VELKTrain", args);
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(fast.err.find("Fast engine"), std::string::npos) << fast.err;
    std::string log = set.File(std::string("fast") + rule, "train.cst");
    std::vector<std::string> f = Lines(log, 5), e = Lines(set.File(std::string("exact") + rule, "train.cst"), 5);
    ASSERT_EQ(f.size(), 5u);
    ASSERT_EQ(e.size(), 5u);
    for (size_t i = 0; i < 5; i++) ExpectSameUpToRounding(f[i], e[i], 1e-4, 1e-9);
    EXPECT_EQ(log, set.File(std::string("again") + rule, "train.cst"));
    EXPECT_EQ(set.File(std::string("fast") + rule, "TooEpochs.net"),
              set.File(std::string("again") + rule, "TooEpochs.net"));
  }
}

// Validation runs on the fast engine too: its columns of the log agree with the exact
// engine's, and "CVbest.net" is written.
TEST(FastTrainer, ValidatesOnTheFastEngine) {
  Set set("regress");
  const std::vector<std::string> args = {"-e", "6", "-t", "0", "-quiet", "-v", "0.5:2:../data"};
  RunResult exact = set.In("exact", "VELKTrain", args);
  std::vector<std::string> fastArgs = args;
  fastArgs.push_back("-fast");
  RunResult fast = set.In("fast", "VELKTrain", fastArgs);
  ASSERT_EQ(exact.status, 0) << exact.err;
  ASSERT_EQ(fast.status, 0) << fast.err;
  std::vector<std::string> f = Lines(set.File("fast", "train.cst"), 5), e = Lines(set.File("exact", "train.cst"), 5);
  ASSERT_EQ(f.size(), 5u);
  for (size_t i = 0; i < 5; i++) ExpectSameUpToRounding(f[i], e[i], 1e-4, 1e-9);
  EXPECT_TRUE(FileExists(set.dir / "fast/CVbest.net"));
}

// Sums near the limit of the float range: where the fast engine's single-precision sums
// overflow and the exact engine's stay finite, the simulator says so and gives the exact
// engine's results; the trainer stops on the non-finite cost as the exact engine does and
// says why it may be finite without -fast.
TEST(FastSimulator, ResultsBeyondTheFloatRangeAreTheExactEngines) {
  TempDir dir;
  // One linear unit over four label components: 3e38 + 3e38 - 3e38 - 3e38 is 0.
  WriteFile(dir / "net.net", "1 5\n0\n0\n4 1 0 4\n0 0 -2\n1 0 -1\n1 1 -1\n1 2 -1\n1 3 -1\n1\n0\n");
  WriteFile(dir / "big.gph",
            "Dimension 4\nOutputs 1\ngraph g (1,1)\n0 1 3e38 3e38 -3e38 -3e38 -\ngraph h (1,1)\n0 1 1 2 3 4 -\n");
  const std::string line =
      "Fast engine: a result is not a finite number (a sum beyond the single-precision range); the simulation "
      "runs on the exact engine.\n";
  for (std::vector<std::string> mode : {std::vector<std::string>{}, {"-x"}, {"-bp"}, {"-predict", "-"}, {"-err", "0"},
                                        {"-err", "0", "-predict", "-"}, {"-es", "-predict", "-"}}) {
    SCOPED_TRACE(mode.empty() ? "outputs" : mode[0]);
    std::vector<std::string> exact = {Prog("VELKSim"), "-quiet"};
    exact.insert(exact.end(), mode.begin(), mode.end());
    exact.push_back("net");
    exact.push_back("big");
    std::vector<std::string> fast = exact;
    fast.insert(fast.begin() + 1, {"-fast", "-threads", "2"});
    RunResult e = velktest::Run(exact, "", dir.path), f = velktest::Run(fast, "", dir.path);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, e.out);
    EXPECT_EQ(f.err, e.err + line);
  }
  WriteFile(dir / "one.gph", "Dimension 4\nOutputs 1\ngraph g (1,1)\n0 1 3e38 3e38 -3e38 -3e38 -\n");
  RunResult t = velktest::Run({Prog("VELKTrain"), "-quiet", "-fast", "-e", "5", "-t", "0", "net", "one"}, "", dir.path);
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.err.find("Error: the cost of epoch 0 is not a finite number (inf)\nThe fast engine sums in single "
                       "precision: without -fast the sums are wider and may stay finite.\n"),
            std::string::npos)
      << t.err;
}

// Where a set read for the engine alone meets such a sum, it is read again as graph records
// for the exact engine. In a numbered series every network still reports the linking's
// running totals of the roots as the exact run does: the roots read again count once.
TEST(FastSimulator, ASetReadAgainCountsItsRootsOnce) {
  TempDir dir;
  const std::string net = "1 5\n0\n0\n4 1 0 4\n0 0 -2\n1 0 -1\n1 1 -1\n1 2 -1\n1 3 -1\n1\n0\n";
  WriteFile(dir / "n_1.net", net);
  WriteFile(dir / "n_2.net", net);
  // h: its root (node 0) is not last in evaluation order, and node 2 is a second root.
  WriteFile(dir / "big.gph",
            "Dimension 4\nOutputs 1\ngraph g (1,1)\n0 1 3e38 3e38 -3e38 -3e38 -\n"
            "graph h (3,1)\n1 * 1 2 3 4 -\n0 1 1 2 3 4 1\n2 * 1 2 3 4 -\n");
  const std::string line =
      "Fast engine: a result is not a finite number (a sum beyond the single-precision range); the simulation "
      "runs on the exact engine.\n";
  RunResult e = velktest::Run({Prog("VELKSim"), "-quiet", "-err", "0", "n_", "big"}, "", dir.path);
  RunResult f = velktest::Run({Prog("VELKSim"), "-quiet", "-fast", "-err", "0", "n_", "big"}, "", dir.path);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, e.out);
  EXPECT_NE(e.err.find("Warning: 2 root node(s) found in unexpected position."), std::string::npos) << e.err;
  std::string err = f.err;
  int lines = 0;
  for (size_t at; (at = err.find(line)) != std::string::npos; lines++) err.erase(at, line.size());
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(err, e.err);
}

// Under a limit on processes and threads the engine runs on the threads it could start,
// says so in one line, and gives the bytes of an unlimited run.
TEST(FastTrainer, UnderAThreadLimitRunsOnTheThreadsItCouldStart) {
  Set set("mixed");
  const std::vector<std::string> train = {"-fast", "-threads", "4", "-e", "8", "-t", "0", "-quiet"};
  RunResult free = set.In("free", "VELKTrain", train);
  ASSERT_EQ(free.status, 0) << free.err;
  const std::string limited = set.dir / "limited";
  ASSERT_EQ(system(("mkdir -p " + Quote(limited)).c_str()), 0);
  std::vector<std::string> argv = {Prog("VELKTrain")};
  argv.insert(argv.end(), train.begin(), train.end());
  argv.push_back("../net");
  argv.push_back("../data");
  // One thread more than the main thread for root's own user, none otherwise (a
  // sanitizer's own thread may take that one).
  const rlim_t limit = geteuid() == 0 ? 2 : 1;
  RunResult r = RunThreadLimited(argv, limited, limit, set.dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  auto saysSo = [](const std::string &err) {
    const std::string head = "Fast engine: a process or thread limit let ", tail = " of 4 threads start; it runs on those.\n";
    size_t at = err.find(head);
    return at != std::string::npos && at + head.size() < err.size() && err[at + head.size()] >= '1' &&
           err[at + head.size()] <= '3' && err.compare(at + head.size() + 1, tail.size(), tail) == 0;
  };
  EXPECT_TRUE(saysSo(r.err)) << r.err;
  EXPECT_EQ(set.File("limited", "train.cst"), set.File("free", "train.cst"));
  EXPECT_EQ(set.File("limited", "TooEpochs.net"), set.File("free", "TooEpochs.net"));

  const std::vector<std::string> sim = {Prog("VELKSim"), "-fast", "-threads", "4", "-quiet", "../net", "../data"};
  RunResult freeSim = velktest::Run(sim, "", limited);
  RunResult limitedSim = RunThreadLimited(sim, limited, limit, set.dir.path);
  ASSERT_EQ(limitedSim.status, 0) << limitedSim.err;
  EXPECT_EQ(limitedSim.out, freeSim.out);
  EXPECT_TRUE(saysSo(limitedSim.err)) << limitedSim.err;
}

// The golden regression set four times over (several chunks of the engine), read through
// the engine's sink: a run with validation and the re-initialisation search gives the same
// bytes for 1 and 3 threads, and its first cost-log lines and search costs are the exact
// engine's within 1e-4.
TEST(FastTrainer, StreamedRunWithSearchAndValidationIsTheSameForAnyThreadCount) {
  Set set("regress");
  set.Repeat(4);
  const std::vector<std::string> args = {"-e", "8", "-t", "0", "-i", "2:3", "-v", "0.5:2:../data", "-quiet"};
  RunResult exact = set.In("exact", "VELKTrain", args);
  ASSERT_EQ(exact.status, 0) << exact.err;
  std::vector<RunResult> fast = set.OnOneAndThreeThreads("VELKTrain", args);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(fast[0].out, fast[1].out);
  EXPECT_EQ(fast[0].err, fast[1].err);
  for (const char *file : {"train.cst", "TooEpochs.net", "CVbest.net"})
    EXPECT_EQ(set.File("fast1", file), set.File("fast3", file)) << file;
  ExpectSameUpToRounding(fast[0].out, exact.out, 1e-4, 1e-9);
  std::vector<std::string> f = Lines(set.File("fast1", "train.cst"), 5), e = Lines(set.File("exact", "train.cst"), 5);
  ASSERT_EQ(f.size(), 5u);
  for (size_t i = 0; i < 5; i++) ExpectSameUpToRounding(f[i], e[i], 1e-4, 1e-9);
}

// A training set read for the fast engine alone (hollow records) still gives the warnings
// that need its nodes, as the exact engine's run gives them: children beyond the network's
// channels, a root out of place, graphs with several roots.
TEST(FastTrainer, StreamedSetWarnsAsTheExactRun) {
  Set set("regress");
  WriteFile(set.dir / "data.gph",
            "Dimension 4\nOutputs 2\n\n"
            "graph w0 (3,3)\n0 0.5 0.5 0.1 0.2 0.3 0.4 1 - 2\n1 * 0.1 0.2 0.3 0.4 - - -\n2 * 0.1 0.2 0.3 0.4 - - -\n"
            "graph w1 (3,3)\n1 * 0.1 0.2 0.3 0.4 - - -\n0 0.5 0.5 0.1 0.2 0.3 0.4 1 - -\n2 * 0.1 0.2 0.3 0.4 - - -\n");
  RunResult exact = set.In("exact", "VELKTrain", {"-e", "2", "-t", "0"});
  RunResult fast = set.In("fast", "VELKTrain", {"-e", "2", "-t", "0", "-fast"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  ASSERT_EQ(fast.status, 0) << fast.err;
  // Apart from the engine's line and the processor time, the same messages.
  auto common = [](const std::string &err) {
    std::istringstream in(err);
    std::string line, kept;
    while (std::getline(in, line))
      if (line.rfind("Fast engine: ", 0) != 0 && line.find("CPU time used") == std::string::npos) kept += line + "\n";
    return kept;
  };
  EXPECT_NE(exact.err.find("have up to 3 children, the network reads 2"), std::string::npos) << exact.err;
  EXPECT_NE(exact.err.find("Inconsistency found in graph 'w1'"), std::string::npos) << exact.err;
  EXPECT_NE(exact.err.find("1 graph(s) with more than one unlabeled"), std::string::npos) << exact.err;
  EXPECT_EQ(common(fast.err), common(exact.err));
}

// What the fast engine does not cover (online training, K-means assisted too; some
// networks) runs on the exact engine: one line says so, and the
// run is the exact engine's, byte for byte. A unit that reads a later unit of its own node
// (here hidden unit 0 reading state unit 4) sees that unit's value from the last pass.
TEST(FastFallback, UncoveredRunsAreTheExactEnginesWithOneLine) {
  struct Case {
    const char *prog, *set;
    std::vector<std::string> args;
    bool laterUnit;
    const char *line;
  };
  const Case cases[] = {
      {"VELKTrain", "regress", {"-online", "-e", "5", "-t", "0", "-r", "0.002"}, false,
       "Fast engine: online training runs on the exact engine.\n"},
      {"VELKTrain", "mixed", {"-online", "-kmean", "2", "-lvq", "3", "-e", "3", "-t", "0", "-r", "0.002"}, false,
       "Fast engine: online training runs on the exact engine.\n"},
      {"VELKTrain", "regress", {"-e", "5", "-t", "0"}, true,
       "Fast engine: this network (a unit reads a later unit of its own node) runs on the exact engine.\n"},
      {"VELKSim", "regress", {"-bp"}, true,
       "Fast engine: this network (a unit reads a later unit of its own node) runs on the exact engine.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.prog) + " " + c.args[0]);
    Set set(c.set);
    if (c.laterUnit) {
      std::string net = ReadFile(set.dir / "net.net");
      size_t at = net.find("0.409578 4 1\n");
      ASSERT_NE(at, std::string::npos);
      net.replace(at, 12, "0.409578 4 0");
      WriteFile(set.dir / "net.net", net);
    }
    std::vector<std::string> args = c.args;
    args.push_back("-quiet");
    RunResult exact = set.In("exact", c.prog, args);
    args.push_back("-fast");
    RunResult fast = set.In("fast", c.prog, args);
    ASSERT_EQ(exact.status, 0) << exact.err;
    EXPECT_EQ(fast.status, 0);
    // The line, once, among the exact engine's messages.
    std::string err = fast.err;
    size_t at = err.find(c.line);
    ASSERT_NE(at, std::string::npos) << err;
    err.erase(at, strlen(c.line));
    EXPECT_EQ(err, exact.err);
    EXPECT_EQ(fast.out, exact.out);
    if (std::string(c.prog) == "VELKTrain") {
      EXPECT_EQ(set.File("fast", "train.cst"), set.File("exact", "train.cst"));
      EXPECT_EQ(set.File("fast", "TooEpochs.net"), set.File("exact", "TooEpochs.net"));
    }
  }
}

// Every simulator mode prints what the exact engine prints, up to the last digits.
TEST(FastSimulator, EveryModeAgreesWithTheExactEngine) {
  for (const char *name : {"mixed", "symbolic"}) {
    Set set(name);
    const std::vector<std::vector<std::string>> modes = {{}, {"-x"}, {"-bp"}, {"-e", "0.5"}, {"-es"},
                                                         {"-err", "0.1"}};
    for (const std::vector<std::string> &mode : modes) {
      std::vector<std::string> args = mode;
      args.push_back("-quiet");
      RunResult exact = set.In("sim", "VELKSim", args);
      args.insert(args.end(), {"-fast", "-threads", "2"});
      RunResult fast = set.In("sim", "VELKSim", args);
      SCOPED_TRACE(std::string(name) + " " + (mode.empty() ? "" : mode[0]));
      ASSERT_EQ(fast.status, 0) << fast.err;
      EXPECT_EQ(fast.err, exact.err);
      // Printed with six digits: a rounding in the last one is 1e-5 of the value.
      ExpectSameUpToRounding(fast.out, exact.out, 2e-5, 2e-6);
    }
  }
}

// The predictions table without its two class columns.
std::string BeforeClasses(const std::string &table) {
  const std::string header = table.substr(0, table.find('\n'));
  const size_t cut = header.find("\ttarget_class");
  if (cut == std::string::npos) return table;
  const long tabs = std::count(header.begin(), header.begin() + (long)cut, '\t');  // those before the cut
  std::istringstream in(table);
  std::string line, kept;
  while (std::getline(in, line)) {
    size_t end = 0;
    for (long t = 0; t <= tabs && end != std::string::npos; t++) end = line.find('\t', t == 0 ? 0 : end + 1);
    kept += line.substr(0, end) + "\n";
  }
  return kept;
}

// The reports that read only the outputs at the roots and the nodes with targets (-e, -es,
// -err), and the predictions on standard output, read the set for the engine alone, without
// graph records. On a set of several chunks: the same bytes for 1 and 3 threads, the roots'
// outputs in the predictions those of the run that prints every node (-fast without a
// report), and the report within rounding of the exact engine's.
TEST(FastSimulator, StreamedReportsAreTheSameForAnyThreadCountAndGiveTheRootsOfTheNodePrintout) {
  Set set("mixed");
  set.Repeat(4);
  // The predictions of the run that prints every node, on 1 and 3 threads.
  std::vector<std::string> nodes;
  for (const char *threads : {"1", "3"}) {
    RunResult r = set.In(std::string("nodes") + threads, "VELKSim", {"-quiet", "-predict", "p.tsv", "-fast", "-threads", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    nodes.push_back(BeforeClasses(set.File(std::string("nodes") + threads, "p.tsv")));
    // Under -predict - the printout goes to the null device: the table alone, streamed.
    RunResult table = set.In(std::string("table") + threads, "VELKSim", {"-quiet", "-predict", "-", "-fast", "-threads", threads});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, set.File(std::string("nodes") + threads, "p.tsv"));
  }
  const std::vector<std::vector<std::string>> modes = {{"-err", "0"}, {"-es"}, {"-e", "0.5"}};
  for (const std::vector<std::string> &mode : modes) {
    SCOPED_TRACE(mode[0]);
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-quiet", "-predict", "p.tsv"});
    RunResult exact = set.In("exact", "VELKSim", args);
    ASSERT_EQ(exact.status, 0) << exact.err;
    std::vector<RunResult> fast = set.OnOneAndThreeThreads("VELKSim", args);
    ASSERT_FALSE(HasFailure());
    // Apart from the decisions, which -e makes with its rejection threshold.
    EXPECT_EQ(BeforeClasses(set.File("fast1", "p.tsv")), nodes[0]);
    EXPECT_EQ(BeforeClasses(set.File("fast3", "p.tsv")), nodes[1]);
    EXPECT_EQ(fast[0].out, fast[1].out);
    EXPECT_EQ(fast[0].err, fast[1].err);
    EXPECT_EQ(fast[0].err, exact.err);
    EXPECT_EQ(set.File("fast1", "p.tsv"), set.File("fast3", "p.tsv"));
    ExpectSameUpToRounding(fast[0].out, exact.out, 2e-5, 2e-6);
    ExpectSameUpToRounding(set.File("fast1", "p.tsv"), set.File("exact", "p.tsv"), 1e-5, 1e-6);
  }
}

// A set read for the engine alone fails, warns and ends as the exact engine's run: a missing
// or bad graph file, a network that does not fit, two roots with targets (status 255), and
// the warnings that need the nodes (an unread child, a root out of place, a second root
// without a target, targets longer than the outputs) beside a root without a target.
TEST(FastSimulator, StreamedReportsFailAndWarnAsTheExactRun) {
  const struct {
    const char *name, *graphs;  // null: no graph file
    int status;
  } cases[] = {
      {"missing", nullptr, 1},
      {"bad", "Dimension 4\nOutputs 2\ngraph b (1,2)\n0 0.5 0.5 0.1 0.2 x 0.4 - -\n", 1},
      {"unfit", "Dimension 4\nOutputs 1\ngraph u (1,2)\n0 0.5 0.1 0.2 0.3 0.4 - -\n", 1},
      {"two roots", "Dimension 4\nOutputs 2\ngraph t (2,2)\n0 0.5 0.5 0.1 0.2 0.3 0.4 - -\n1 0.5 0.5 0.1 0.2 0.3 0.4 - -\n",
       255},
      {"warnings",
       "Dimension 4\nOutputs 3\n"
       "graph w0 (3,3)\n0 0.5 0.5 0.5 0.1 0.2 0.3 0.4 1 - 2\n1 * 0.1 0.2 0.3 0.4 - - -\n2 * 0.1 0.2 0.3 0.4 - - -\n"
       "graph w1 (3,3)\n1 * 0.1 0.2 0.3 0.4 - - -\n0 0.5 0.5 0.5 0.1 0.2 0.3 0.4 1 - -\n2 * 0.1 0.2 0.3 0.4 - - -\n"
       "graph w2 (2,3)\n0 * 0.1 0.2 0.3 0.4 1 - -\n1 0.2 0.7 0.1 0.1 0.2 0.3 0.4 - - -\n",
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Set set("regress");
    if (c.graphs != nullptr)
      WriteFile(set.dir / "data.gph", c.graphs);
    else
      ASSERT_EQ(remove((set.dir / "data.gph").c_str()), 0);
    for (std::vector<std::string> mode : {std::vector<std::string>{"-err", "0", "-predict", "-"}, {"-e", "0.5"}}) {
      mode.push_back("-quiet");
      RunResult exact = set.In("exact", "VELKSim", mode);
      mode.insert(mode.end(), {"-fast", "-threads", "3"});
      RunResult fast = set.In("fast", "VELKSim", mode);
      EXPECT_EQ(exact.status, c.status) << exact.err;
      EXPECT_EQ(fast.status, c.status);
      EXPECT_EQ(fast.err, exact.err);
      ExpectSameUpToRounding(fast.out, exact.out, 2e-5, 2e-6);
    }
  }
}

TEST(FastOptions, ThreadCountsOutsideOneTo256AreInvalid) {
  Set set("mixed");
  for (const char *prog : {"VELKTrain", "VELKSim"})
    for (const char *n : {"0", "-1", "257", "x", "2.5"}) {
      RunResult r = set.In("opt", prog, {"-fast", "-threads", n});
      EXPECT_EQ(r.status, 2) << prog << " -threads " << n;
      EXPECT_NE((r.out + r.err).find("-threads <n>"), std::string::npos);
    }
}

}  // namespace
