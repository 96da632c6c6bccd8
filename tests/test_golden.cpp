// Golden runs: the trainer with every update rule and online, and the simulator in every
// mode, on three stored graph sets (one of each file kind, DAGs with shared children, empty
// slots, label and state inputs). The cost log, the saved networks and the simulator's
// standard output must match the stored files byte for byte: any digit that moves fails.
//
// The stored results were written by this program itself:
//   VELK_GOLDEN_UPDATE=1 ./build/tests/velk_tests --gtest_filter='Golden*'
// Do that only for a change that is meant to move digits, and say so in the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

using velktest::Prog;
using velktest::ReadFile;
using velktest::TempDir;
using velktest::WriteFile;

namespace {

const std::string kDir = VELK_GOLDEN_DIR;

struct GoldenCase {
  std::string name;               // also the prefix of the stored files
  std::string program;            // VELKTrain or VELKSim
  std::string set;                // symbolic, mixed or regress
  std::vector<std::string> args;  // before the network and graph file names
  std::vector<std::string> files; // files written by the run; "stdout" for the output
  std::string net = "";           // network file; the set's own when empty
};

std::string Stored(const GoldenCase &c, const std::string &file) {
  return kDir + "/expected/" + c.name + "." + file;
}

// The trained network of the set's plain batch run, input of the simulator runs.
std::string Trained(const std::string &set) { return "train-" + set + "-velk.TooEpochs.net"; }

std::vector<GoldenCase> Cases() {
  std::vector<GoldenCase> cases;
  const std::vector<std::string> limits = {"-e", "30", "-t", "0", "-s", "1000"};
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"velk", "-velk"}, {"momentum", "-momentum"}, {"rprop", "-rprop"},
      {"quickprop", "-quickprop"}, {"online", "-online"}};
  // Online steps use a small fixed rate: with the default the outputs saturate and would
  // hide moved digits.
  for (const char *set : {"symbolic", "mixed", "regress"}) {
    for (const auto &rule : rules) {
      std::vector<std::string> args = limits;
      args.push_back(rule.second);
      if (rule.first == "online") args.insert(args.end(), {"-r", "0.002"});
      cases.push_back({std::string("train-") + set + "-" + rule.first, "VELKTrain", set, args,
                       {"train.cst", "TooEpochs.net"}});
    }
  }
  // Shuffled online epochs, cross validation (both measures) and the safety copies.
  cases.push_back({"train-mixed-online-random", "VELKTrain", "mixed",
                   {"-e", "30", "-t", "0", "-s", "1000", "-online", "-r", "0.002", "-random", "-seed", "7"},
                   {"train.cst", "TooEpochs.net"}});
  cases.push_back({"train-symbolic-validate", "VELKTrain", "symbolic",
                   {"-e", "30", "-t", "0", "-s", "10", "-v", "0.5:5:symbolic.gph"},
                   {"train.cst", "TooEpochs.net", "CVbest.net", "temp0.net", "temp1.net"}});
  cases.push_back({"train-regress-validate", "VELKTrain", "regress",
                   {"-e", "30", "-t", "0", "-s", "1000", "-momentum", "-v", "0.5:5:regress.gph"},
                   {"train.cst", "TooEpochs.net", "CVbest.net"}});

  // The objectives beside plain supervised training: repulsion of all pairs and of the
  // nearest pairs, LVQ alone (the fast repulsion), K-means targets in every LVQ mode (the
  // cluster report as well), in batch and online, the re-initialisation search (its lines on
  // standard output) alone and beside K-means, and the rules that set their own steps.
  struct Objective {
    const char *name, *set, *args, *final;  // final: the network the stop saves
  };
  const Objective objectives[] = {
      {"train-symbolic-u", "symbolic", "-u", "TooEpochs.net"},
      {"train-mixed-U3", "mixed", "-U 3", "TooEpochs.net"},
      {"train-mixed-lvq", "mixed", "-lvq", "SmallG.net"},
      {"train-symbolic-kmean2-lvq0", "symbolic", "-kmean 2 -lvq 0", "TooEpochs.net"},
      {"train-symbolic-kmean2-lvq1", "symbolic", "-kmean 2 -lvq 1", "SmallRate.net"},
      {"train-symbolic-kmean2-lvq2", "symbolic", "-kmean 2 -lvq 2", "SmallRate.net"},
      {"train-symbolic-kmean2-lvq3", "symbolic", "-kmean 2 -lvq 3", "SmallRate.net"},
      {"train-symbolic-online-kmean2-lvq2", "symbolic", "-online -r 0.002 -kmean 2 -lvq 2", "TooEpochs.net"},
      {"train-symbolic-online-kmean2-lvq3", "symbolic", "-online -r 0.002 -kmean 2 -lvq 3", "TooEpochs.net"},
      {"train-regress-init", "regress", "-i 2:3", "TooEpochs.net"},
      {"train-regress-init-momentum", "regress", "-i 2:3 -momentum", "TooEpochs.net"},
      {"train-symbolic-init-kmean2-lvq2", "symbolic", "-i 2:3 -kmean 2 -lvq 2", "SmallRate.net"},
      {"train-mixed-irprop", "mixed", "-irprop", "TooEpochs.net"},
      {"train-mixed-adam", "mixed", "-adam", "TooEpochs.net"},
      {"train-mixed-fast", "mixed", "-fast -threads 2", "TooEpochs.net"},
  };
  for (const Objective &o : objectives) {
    std::vector<std::string> args = limits;
    const std::string rest = std::string(o.args) + " ";
    for (size_t at = 0, next; (next = rest.find(' ', at)) != std::string::npos; at = next + 1)
      if (next > at) args.push_back(rest.substr(at, next - at));
    std::vector<std::string> files = {"train.cst", o.final};
    if (rest.find("-kmean") != std::string::npos) files.push_back("clusters.dat");
    if (rest.find("-i ") != std::string::npos) files.push_back("stdout");
    cases.push_back({o.name, "VELKTrain", o.set, args, files});
  }

  const std::vector<std::pair<std::string, std::vector<std::string>>> modes = {
      {"plain", {}}, {"x", {"-x"}}, {"bp", {"-bp"}}, {"err", {"-err", "0.5"}},
      {"confusion", {"-e", "0.5"}}, {"es", {"-es"}}};
  for (const char *set : {"symbolic", "mixed", "regress"}) {
    for (const auto &mode : modes) {
      bool classifies = mode.first == "confusion" || mode.first == "es";
      if (classifies && std::string(set) == "regress") continue;  // no classes to compare
      cases.push_back({std::string("sim-") + set + "-" + mode.first, "VELKSim", set, mode.second,
                       {"stdout"}, Trained(set)});
    }
  }
  cases.push_back({"sim-mixed-fast", "VELKSim", "mixed", {"-fast", "-threads", "2"}, {"stdout"}, Trained("mixed")});
  cases.push_back({"sim-mixed-fast-x", "VELKSim", "mixed", {"-fast", "-x"}, {"stdout"}, Trained("mixed")});
  // The reports that read only the outputs at the roots and the nodes with targets, and the
  // predictions beside them, on the fast engine: the set is read for the engine alone.
  cases.push_back({"sim-mixed-fast-err", "VELKSim", "mixed", {"-fast", "-threads", "3", "-err", "0.5", "-predict", "p.tsv"},
                   {"stdout", "p.tsv"}, Trained("mixed")});
  cases.push_back({"sim-symbolic-fast-confusion", "VELKSim", "symbolic", {"-fast", "-e", "0.5", "-predict", "p.tsv"},
                   {"stdout", "p.tsv"}, Trained("symbolic")});
  cases.push_back({"sim-mixed-fast-es", "VELKSim", "mixed", {"-fast", "-threads", "3", "-es"}, {"stdout"}, Trained("mixed")});
  cases.push_back({"sim-regress-fast-err", "VELKSim", "regress", {"-fast", "-err", "0.1"}, {"stdout"}, Trained("regress")});
  cases.push_back({"sim-symbolic-fast-predict", "VELKSim", "symbolic", {"-fast", "-threads", "3", "-predict", "-"},
                   {"stdout"}, Trained("symbolic")});
  return cases;
}

// Names the case in failure reports instead of dumping its bytes.
void PrintTo(const GoldenCase &c, std::ostream *os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, OutputsMatchStoredRun) {
  const GoldenCase &c = GetParam();
  // The fast engine's stored runs are those of its AVX2 kernels, whose fused sums round
  // otherwise than the portable ones.
  bool fast = std::find(c.args.begin(), c.args.end(), "-fast") != c.args.end();
  if (fast && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")))
    GTEST_SKIP() << "the stored fast runs are those of the AVX2 kernels";
  TempDir dir;
  std::string net = c.net.empty() ? c.set + ".net" : c.net;
  std::string netSource = c.net.empty() ? kDir + "/" + net : kDir + "/expected/" + net;
  WriteFile(dir / net, ReadFile(netSource));
  WriteFile(dir / (c.set + ".gph"), ReadFile(kDir + "/" + c.set + ".gph"));

  std::vector<std::string> argv = {Prog(c.program)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back(net);
  argv.push_back(c.set + ".gph");
  auto r = velktest::Run(argv, "", dir.path);
  ASSERT_EQ(r.status, 0) << r.err;

  bool update = getenv("VELK_GOLDEN_UPDATE") != nullptr;
  for (const auto &file : c.files) {
    std::string got = file == "stdout" ? r.out : ReadFile(dir / file);
    ASSERT_FALSE(got.empty()) << c.name << ": " << file << " missing or empty";
    if (update) {
      WriteFile(Stored(c, file), got);
      continue;
    }
    std::string want = ReadFile(Stored(c, file));
    ASSERT_FALSE(want.empty()) << "no stored result " << Stored(c, file);
    if (got == want) continue;
    // Name the first line that differs rather than dumping both files.
    size_t at = 0, line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
      if (got[at] == '\n') line++;
      at++;
    }
    size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << c.name << ": " << file << " differs from the stored run at line " << line
                  << "\n  stored: " << want.substr(from, want.find('\n', from) - from)
                  << "\n  now   : " << got.substr(from, got.find('\n', from) - from);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, Golden, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<GoldenCase> &info) {
                           std::string n = info.param.name;
                           for (char &ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
