// Fixtures of the VELKTrain end-to-end tests: a one-unit network on a one-node graph, a
// small classification task, and readers for the cost log and saved networks.
#ifndef VELK_TEST_TRAINER_UTIL_H
#define VELK_TEST_TRAINER_UTIL_H

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "network.h"
#include "testutil.h"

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
