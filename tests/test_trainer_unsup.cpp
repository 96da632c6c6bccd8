// VELKTrain end to end in the unsupervised modes ("-u", "-U", "-lvq" without "-kmean") and
// with the re-initialisation search ("-i n:m").
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "compute.h"
#include "network.h"
#include "test_trainer_util.h"
#include "testutil.h"
#include "train.h"

using namespace trainertest;

namespace {

// One linear unit over a label of dimension 1 (output bias + weight * label), and graphs of
// one node whose labels are given; the roots carry the target symbols given.
std::string LineGraphs(const std::vector<float> &labels, const std::string &symbols) {
  std::ostringstream s;
  s << "Dimension 1\nTargets 2\nOutputs 1\na = [1]\nb = [-1]\n";
  for (size_t i = 0; i < labels.size(); i++)
    s << "graph g" << i << " (1,1)\n0 " << symbols[i] << " " << labels[i] << " -\n";
  return s.str();
}

struct Unsup {
  TempDir dir;
  explicit Unsup(const std::string &graphs, const std::string &net = TinyNet(0.1f, 0.3f)) {
    WriteFile(dir / "net.net", net);
    WriteFile(dir / "data.gph", graphs);
  }
  RunResult Train(std::vector<std::string> options, const std::string &data = "data") {
    options.insert(options.begin(), Prog("VELKTrain"));
    options.push_back("net");
    options.push_back(data);
    return velktest::Run(options, "", dir.path);
  }
  std::vector<std::string> Costs() {
    std::vector<std::string> c;
    std::istringstream in(ReadFile(dir / "train.cst"));
    std::string line;
    while (std::getline(in, line)) c.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    return c;
  }
};

const std::vector<float> kLabels = {0.9f, -0.4f, 0.2f, 0.5f, -0.8f};

// The file named by the run's "Network saved as" line.
std::string SavedFile(const std::string &err) {
  size_t at = err.find("Network saved as ");
  if (at == std::string::npos) return "";
  at += 17;
  return err.substr(at, err.find('\n', at) - at);
}

bool AllFinite(const std::vector<float> &p) {
  for (float v : p)
    if (!std::isfinite(v)) return false;
  return !p.empty();
}

// Each unsupervised mode trains to the epoch limit, says which mode it is in, logs every
// accepted epoch and saves a finite network.
TEST(TrainerUnsup, EachModeTrains) {
  const char *kLimit = "\nToo many epochs!\nNetwork saved as TooEpochs.net\n";
  struct Case {
    std::vector<std::string> options;
    const char *mode;
    const char *stop;  // null: the one pair of "-lvq" may come to hold equal symbols and stop
  } cases[] = {
      {{"-u"}, "Training Network Unsupervised \n", kLimit},
      {{"-U", "3"}, "Training Network Unsupervised  (FAST!)\n", kLimit},
      {{"-U", "50"}, "Training Network Unsupervised  (FAST!)\n", kLimit},  // more than the 10 pairs
      {{"-lvq"}, "Training Network Unsupervised  (FAST!)\n", nullptr},
      {{"-lvq", "2"}, "Training Network Unsupervised  (FAST!)\n", nullptr},
      {{"-u", "-lvq", "3"}, "Training Network Unsupervised \n", kLimit},
      {{"-U", "2", "-nU", "-u"}, "Training Network Unsupervised \n", kLimit},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    Unsup u(LineGraphs(kLabels, "aabab"));
    std::vector<std::string> options = c.options;
    for (const char *o : {"-e", "4", "-t", "0"}) options.push_back(o);
    RunResult r = u.Train(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.mode), std::string::npos) << r.err;
    if (c.stop != nullptr) {
      EXPECT_NE(r.err.find(c.stop), std::string::npos) << r.err;
      EXPECT_EQ(u.Costs().size(), 5u);
    }
    std::string file = SavedFile(r.err);
    ASSERT_NE(file, "") << r.err;
    EXPECT_TRUE(AllFinite(Parameters(u.dir / file))) << file;
  }
}

// The full repulsion pushes the outputs apart: its cost falls from epoch to epoch.
TEST(TrainerUnsup, RepulsionLowersItsCost) {
  Unsup u(LineGraphs(kLabels, "aaaaa"));
  RunResult r = u.Train({"-u", "-e", "20", "-t", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(ReadFile(u.dir / "train.cst"));
  std::string line;
  std::vector<double> cost;
  while (std::getline(in, line)) cost.push_back(std::stod(line.substr(line.find(' ') + 1)));
  ASSERT_GE(cost.size(), 10u);
  EXPECT_LT(cost.back(), cost.front() / 2);
}

// The validation graphs are linked behind the training graphs but never repelled: the
// training costs are those of a run without validation.
TEST(TrainerUnsup, ValidationGraphsStayOutOfTheRepulsion) {
  for (const char *mode : {"-u", "-U"}) {
    SCOPED_TRACE(mode);
    Unsup u(LineGraphs(kLabels, "aabba"));
    WriteFile(u.dir / "valid.gph", LineGraphs({0.9f, 0.91f, -0.4f}, "aab"));
    std::vector<std::string> base = {mode};
    if (std::string(mode) == "-U") base.push_back("4");
    for (const char *o : {"-e", "6", "-t", "0"}) base.push_back(o);
    ASSERT_EQ(u.Train(base).status, 0);
    std::vector<std::string> alone = u.Costs();
    base.push_back("-v");
    base.push_back("0.5:2:valid");
    RunResult r = u.Train(base);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u.Costs(), alone);
    EXPECT_EQ(u.Costs().size(), 7u);
  }
}

TEST(TrainerUnsup, FewerThanTwoTrainingGraphsEndTheRun) {
  struct Case {
    std::vector<std::string> options;
    const char *what;
  } cases[] = {{{"-u"}, "-u"}, {{"-U", "2"}, "-U"}, {{"-lvq", "2"}, "-lvq"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Unsup u(LineGraphs({0.5f}, "a"));
    RunResult r = u.Train(c.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("Error: unsupervised training (") + c.what +
                         ") repels pairs of graphs, but data.gph has 1 graph.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Entering train loop"), std::string::npos);
    EXPECT_FALSE(FileExists(u.dir / "train.cst"));
  }
}

TEST(TrainerUnsup, OnlineRefusesTheRepulsion) {
  for (const std::vector<std::string> &o : std::vector<std::vector<std::string>>{{"-u"}, {"-U", "3"}, {"-lvq"}}) {
    SCOPED_TRACE(o[0]);
    Unsup u(LineGraphs(kLabels, "aabba"));
    std::vector<std::string> options = {"-online"};
    options.insert(options.end(), o.begin(), o.end());
    RunResult r = u.Train(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Option '-U' and '-u' are not yet supported in online training mode.\n"),
              std::string::npos);
    EXPECT_EQ(r.err.find("Loading net"), std::string::npos);
  }
}

#ifndef VELK_ASAN
// The pair list of "-U" with a huge request over 10,000 graphs needs about a gigabyte: under a
// limit on the address space it cannot be had, and training stops at once, saving the network
// (the sanitizers cannot run under such a limit).
TEST(TrainerUnsup, NoMemoryForThePairsStopsWithStatus1) {
  std::vector<float> labels;
  for (int i = 0; i < 10000; i++) labels.push_back((float)i / 10000);
  Unsup u(LineGraphs(labels, std::string(labels.size(), 'a')));
  std::string cmd = "ulimit -v 400000; exec " + Prog("VELKTrain") + " -U 100000000 net data";
  RunResult r = velktest::Run({"/bin/sh", "-c", cmd}, "", u.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Out of memory!\nThis error appeared after attempting to allocate 799920000 bytes of memory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nOut of memory in the fast repulsion! The last network is saved.\nNetwork saved as NoMemory.net\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Parameters(u.dir / "NoMemory.net"), Parameters(u.dir / "net.net"));
}
#endif

// LVQ modes 2 and 3 with K-means: the repulsion from the centres of other clusters (and in
// mode 3 the pull to the own ones), batch and online, and inside the search. Online, the
// backward pass of mode 2 has no injection of its own; it takes the graph's share of the
// repulsion, so the first epoch already has a gradient.
TEST(TrainerUnsup, LvqModesWithKmean) {
  const std::vector<std::vector<std::string>> cases = {
      {"-kmean", "2", "-lvq", "2"},           {"-kmean", "2", "-lvq", "3"},
      {"-online", "-kmean", "2", "-lvq", "2"}, {"-online", "-kmean", "2", "-lvq", "3"},
      {"-kmean", "2", "-lvq", "2", "-i", "2:2"}};
  for (const auto &c : cases) {
    std::string what;
    for (const std::string &o : c) what += o + " ";
    SCOPED_TRACE(what);
    Unsup u(LineGraphs(kLabels, "aabab"));
    std::vector<std::string> options = c;
    for (const char *o : {"-e", "3", "-t", "0"}) options.push_back(o);
    RunResult r = u.Train(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Training Network Unsupervised  (Kmeans assisted!)\n"), std::string::npos);
    // The search's clusters are those of the network as loaded (it does not cluster), so
    // the run after it may stop on its rate.
    if (c.back() != "2:2") {
      EXPECT_EQ(SavedFile(r.err), "TooEpochs.net") << r.err;
    }
    EXPECT_TRUE(AllFinite(Parameters(u.dir / SavedFile(r.err))));
    std::istringstream first(ReadFile(u.dir / "train.cst"));
    double epoch = -1, cost = -1, h = -1;
    first >> epoch >> cost >> h;
    EXPECT_GT(cost, 0);
    EXPECT_GT(h, 0);
  }
}

// ---- Re-initialisation search ----------------------------------------------------------------

struct Try {
  int number;
  double cost;
  long seed;
  int best;
  int worst;
};

std::vector<Try> Tries(const std::string &err) {
  std::vector<Try> tries;
  std::regex line(R"(\n# Loop:(\d+) Error:([0-9.]+) Init: (\d+) \(Best:(\d+) [0-9.]+\)\(Worst:(\d+) [0-9.]+\)\n)");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    tries.push_back({std::stoi((*it)[1]), std::stod((*it)[2]), std::stol((*it)[3]), std::stoi((*it)[4]),
                     std::stoi((*it)[5])});
  return tries;
}

// The parameters that InitWeights draws from a seed, for the network of the directory.
std::vector<float> Drawn(const std::string &netFile, long seed) {
  NETWORK *net = LoadNet(netFile.c_str());
  srand48(seed);
  InitWeights(net);
  std::vector<float> p(net->parameter, net->parameter + net->nParameters);
  DeleteNetwork(net);
  return p;
}

const char kRegression[] = "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 0.7 1 -\ngraph h (1,1)\n0 -0.2 -1 -\n";

// Tries of 0 epochs only evaluate their first parameters: no per-epoch lines, the lowest
// cost is chosen, and training starts from the parameters of its seed.
TEST(TrainerInit, ThreeTriesOfNoEpochs) {
  Unsup u(kRegression);
  RunResult r = u.Train({"-i", "3:0", "-t", "1e30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0");  // only the loader's type code
  std::vector<Try> tries = Tries(r.err);
  ASSERT_EQ(tries.size(), 3u) << r.err;
  int best = 1;
  for (const Try &t : tries) {
    EXPECT_EQ(t.seed, t.number);
    if (t.cost < tries[best - 1].cost) best = t.number;
  }
  EXPECT_EQ(tries.back().best, best);
  EXPECT_NE(r.err.find("\r                \nRe-initializing with seed " + std::to_string(best) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\rInit loop 3 epoch 0      "), std::string::npos);
  // The minimum cost stops training at epoch 1 before its step: the saved network is the
  // one drawn from the chosen seed.
  EXPECT_EQ(Parameters(u.dir / "MinCost.net"), Drawn(u.dir / "net.net", best));
}

TEST(TrainerInit, TwoTriesOfFiveEpochsWithSeed7) {
  Unsup u(kRegression);
  RunResult r = u.Train({"-i", "2:5", "-seed", "7", "-e", "1", "-t", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Try> tries = Tries(r.err);
  ASSERT_EQ(tries.size(), 2u) << r.err;
  EXPECT_EQ(tries[0].seed, 7);
  EXPECT_EQ(tries[1].seed, 14);
  ASSERT_LT(tries[1].cost, tries[0].cost);  // this task: the second try ends lower
  EXPECT_EQ(tries[1].best, 2);
  EXPECT_EQ(tries[1].worst, 1);
  EXPECT_NE(r.err.find("Re-initializing with seed 14\n"), std::string::npos);
  // Five accepted epochs per try, each a line "try epoch cost" on standard output.
  std::regex epochLine(R"(   ([12])    ([1-5]) [0-9]+\.[0-9]{8}\n)");
  auto lines = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), epochLine), std::sregex_iterator());
  EXPECT_EQ(lines, 10) << r.out;
}

// An output unit without parameters next to a unit it never reads: every try has the same
// cost, and the first is both the best and the worst.
TEST(TrainerInit, EqualCostsKeepTheFirstTry) {
  Unsup u("Dimension 1\nOutputs 1\ngraph g (1,1)\n0 0.5 1 -\n",
          "2 2\n0\n0\n0 0 0 0\n0 1 0 1\n0.1 0 -2\n0.2 0 -1\n1\n0\n");
  RunResult r = u.Train({"-i", "2:0", "-e", "1", "-t", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Try> tries = Tries(r.err);
  ASSERT_EQ(tries.size(), 2u) << r.err;
  EXPECT_EQ(tries[0].cost, tries[1].cost);
  EXPECT_GT(tries[0].cost, 0);
  EXPECT_EQ(tries[1].best, 1);
  EXPECT_EQ(tries[1].worst, 1);
  EXPECT_NE(r.err.find("Re-initializing with seed 1\n"), std::string::npos);
}

// A try whose cost falls below the minimum ends training in the search: the network is
// saved and nothing follows.
TEST(TrainerInit, ATryThatReachesTheMinimumCostStops) {
  Unsup u(kRegression);
  RunResult r = u.Train({"-i", "3:4", "-t", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nMinimum cost reached!\nNetwork saved as MinCost.net\n"), std::string::npos) << r.err;
  EXPECT_TRUE(Tries(r.err).empty());
  EXPECT_EQ(r.err.find("Re-initializing"), std::string::npos);
  EXPECT_EQ(r.out, "0   1    1 " + r.out.substr(11));
  EXPECT_EQ(ReadFile(u.dir / "train.cst"), "");
}

// The search takes plain steps under every rule but quickprop: its tries under the momentum
// rule are those of the plain rule, line for line and try for try.
TEST(TrainerInit, SearchStepsPlainlyUnderMomentum) {
  Unsup plain(kRegression), momentum(kRegression);
  RunResult a = plain.Train({"-i", "2:5", "-e", "1", "-t", "0"});
  RunResult b = momentum.Train({"-i", "2:5", "-e", "1", "-t", "0", "-momentum"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, a.out);
  std::vector<Try> ta = Tries(a.err), tb = Tries(b.err);
  ASSERT_EQ(tb.size(), 2u) << b.err;
  for (size_t t = 0; t < tb.size(); t++) EXPECT_EQ(tb[t].cost, ta[t].cost) << "try " << t + 1;
}

// The search in the unsupervised modes uses their cost.
TEST(TrainerInit, SearchWithTheRepulsion) {
  for (const char *mode : {"-u", "-U"}) {
    SCOPED_TRACE(mode);
    Unsup u(LineGraphs(kLabels, "aabba"));
    std::vector<std::string> options = {mode};
    if (std::string(mode) == "-U") options.push_back("2");
    for (const char *o : {"-i", "2:3", "-e", "2", "-t", "0"}) options.push_back(o);
    RunResult r = u.Train(options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Try> tries = Tries(r.err);
    ASSERT_EQ(tries.size(), 2u) << r.err;
    EXPECT_NE(r.err.find("Re-initializing with seed " + std::to_string(tries[1].best) + "\n"), std::string::npos);
  }
}

}  // namespace
