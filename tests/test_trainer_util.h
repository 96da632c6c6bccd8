// Fixtures of the VELKTrain end-to-end tests: a one-unit network on a one-node graph, a
// small classification task, and readers for the cost log and saved networks.
#ifndef VELK_TEST_TRAINER_UTIL_H
#define VELK_TEST_TRAINER_UTIL_H

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "compute.h"
#include "doag.h"
#include "network.h"
#include "testutil.h"
#include "train.h"

namespace trainertest {

using namespace velktest;

// One unit with a bias and one label input; on a regression set it is linear, so its
// output at a node of label 1 is bias + weight.
inline std::string TinyNet(float bias, float weight) {
  char text[128];
  snprintf(text, sizeof text, "1 2\n0\n0\n0 1 0 1\n%g 0 -2\n%g 0 -1\n1\n0\n", bias, weight);
  return text;
}

// One graph of one node with label 1 and the given target.
inline std::string TinyGraphs(float target) {
  char text[128];
  snprintf(text, sizeof text, "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 %g 1 -\n", target);
  return text;
}

struct Tiny {
  TempDir dir;
  Tiny(float bias, float weight, float target) {
    WriteFile(dir / "net.net", TinyNet(bias, weight));
    WriteFile(dir / "data.gph", TinyGraphs(target));
  }
  RunResult Train(std::vector<std::string> options) {
    options.insert(options.begin(), Prog("VELKTrain"));
    options.push_back("net");
    options.push_back("data");
    return velktest::Run(options, "", dir.path);
  }
  std::vector<std::vector<std::string>> Log(const std::string &file = "train.cst") {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(ReadFile(dir / file));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> row;
      std::string f;
      while (fields >> f) row.push_back(f);
      rows.push_back(row);
    }
    return rows;
  }
};

// How often what occurs in text.
inline size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The parameters of a saved network.
inline std::vector<float> Parameters(const std::string &path) {
  std::vector<float> p;
  NETWORK *net = LoadNet(path.c_str());
  if (net == nullptr) return p;
  p.assign(net->parameter, net->parameter + net->nParameters);
  DeleteNetwork(net);
  return p;
}

// Two classes told apart by the sign of the labels along a chain; the untrained network
// has the sign the wrong way round.
inline constexpr char kSignsGraphs[] =
    "Dimension 1\nTargets 2\nOutputs 1\na = [1]\nb = [-1]\n"
    "graph p1 (2,1)\n0 a 0.8 1\n1 * 0.3 -\n"
    "graph p2 (1,1)\n0 a 0.5 -\n"
    "graph p3 (3,1)\n0 a 0.2 1\n1 * 0.6 2\n2 * 0.1 -\n"
    "graph n1 (2,1)\n0 b -0.6 1\n1 * -0.2 -\n"
    "graph n2 (1,1)\n0 b -0.9 -\n"
    "graph n3 (3,1)\n0 b -0.1 1\n1 * -0.5 2\n2 * -0.4 -\n";
inline constexpr char kSignsNet[] = "1 3\n0\n0\n0 1 1 1\n0.1 0 -2\n0 0 1\n-1 0 -1\n1\n0\n";

inline double SimAccuracy(const std::string &net, const std::string &dir) {
  RunResult r = velktest::Run({Prog("VELKSim"), "-e", "1.5", net, "data"}, "", dir);
  size_t at = r.out.find("Accuracy    : ");
  return at == std::string::npos ? -1 : std::stod(r.out.substr(at + 14));
}

// The tiny task linked in a temporary working directory, with quiet messages; the
// training settings are restored afterwards.
struct LoopRun {
  TempDir dir;
  NETWORK *net = nullptr;
  doag *graphs = nullptr;
  char cwd[4096];
  QuietMsg quiet;
  const int maxEpochs = _TRAIN_MaxEpochs, logReset = _TRAIN_LogReset;
  const float minCost = _TRAIN_MinCost;

  LoopRun() {
    WriteFile(dir / "net.net", TinyNet(0, 0));
    WriteFile(dir / "data.gph", TinyGraphs(0.5f));
    net = LoadNet((dir / "net.net").c_str());
    graphs = LoadGraphs((dir / "data.gph").c_str());
    EXPECT_TRUE(net != nullptr && graphs != nullptr && DOAGNetLink(graphs, net) == 1);
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir.path.c_str()), 0);
    _TRAIN_MinCost = 0;
  }
  ~LoopRun() {
    EXPECT_EQ(chdir(cwd), 0);
    _TRAIN_EpochNo = 0;
    _TRAIN_MaxEpochs = maxEpochs;
    _TRAIN_MinCost = minCost;
    _TRAIN_LogReset = logReset;
    if (net != nullptr && net->XRows != nullptr) DOAGNetUnLink(graphs, net);
    DeleteGraphs(graphs);
    DeleteNetwork(net);
  }
};

// A run that goes on for a long time: one linear unit that creeps towards a target of
// 1000000 at a fixed small rate, every epoch accepted.
struct LongRun {
  TempDir dir;
  LongRun() {
    WriteFile(dir / "net.net", "1 2\n0\n0\n0 1 0 1\n0 0 -2\n0 0 -1\n1\n0\n");
    WriteFile(dir / "data.gph", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 1000000 1 -\n");
  }
  bool online = false;
  // The command line with more options before the file names (a later "-e" wins).
  std::vector<std::string> Argv(const std::string &epochs = "100000000",
                                const std::vector<std::string> &more = {}) const {
    std::vector<std::string> argv = {Prog("VELKTrain"), online ? "-online" : "-batch", "-a", "1,0.5",
                                     "-r", "0.0001", "-t", "0", "-e", epochs};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("net");
    argv.push_back("data");
    return argv;
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir / "train.cst"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  bool LogHasLines(size_t n) const { return LogLines().size() >= n; }
  bool Has(const std::string &name) const { return FileExists(dir / name); }
};

}  // namespace trainertest

#endif
