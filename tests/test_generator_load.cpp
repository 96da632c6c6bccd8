// Generated networks through the core's own loader: the files of tanh and logistic units load
// with the neuron order and output table of their architecture; radial-basis and product
// units are refused as unknown types.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "network.h"
#include "testutil.h"

namespace {

std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Writes dir/n.net with VELKNetGen, all sizes from the command line.
void Generate(const std::string &args, const velktest::TempDir &dir) {
  std::vector<std::string> argv = {velktest::Prog("VELKNetGen")};
  for (const std::string &w : Words(args + " -usedefaults -seed 5 n")) argv.push_back(w);
  velktest::RunResult r = velktest::Run(argv, "", dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Loads path with LoadNet; the type codes it writes (on standard output, as the programs
// ask) go to *types.
NETWORK *Load(const std::string &path, std::string *types) {
  testing::internal::CaptureStdout();
  NETWORK *net = LoadNet(path.c_str(), stdout);
  *types = testing::internal::GetCapturedStdout();
  return net;
}

}  // namespace

TEST(NetGenLoad, TanhAndLogisticNetworksLoadInTheirNeuronOrder) {
  struct Case {
    const char *args;
    const char *types;          // one code per neuron, in neuron order
    std::vector<int> outputs;   // OutMap
    std::vector<float> x0;      // the initial state of every neuron
    int nParameters, maxCh;
  } cases[] = {
      {"-one -inputs 2 -channels 2 -states 3 -outputs 2", "00066", {3, 4}, {1, 0, 0, 0, 0}, 35, 2},
      {"-one -extended -inputs 2 -channels 2 -states 3 -outputs 2", "00066", {3, 4},
       {1, 0, 0, 0, 0}, 38, 2},
      {"-two -inputs 2 -channels 3 -states 2 -outputs 2 -hiddens 3", "0000066", {5, 6},
       {0, 0, 0, 1, 0, 0, 0}, 43, 3},
      {"-two -extended -inputs 1 -channels 1 -states 3 -outputs 1 -hiddens 2", "000006", {5},
       {0, 0, 1, 0, 0, 0}, 25, 1},
      {"-three -extended -inputs 2 -channels 2 -states 3 -outputs 2 -hiddens 1", "000066", {4, 5},
       {0, 1, 0, 0, 0, 0}, 26, 2},
      {"-single -extended -inputs 2 -channels 3 -states 2 -outputs 5", "00", {0, 1}, {1, 0}, 19, 3},
      {"-double -inputs 1 -channels 2 -states 3 -outputs 2 -hiddens 2", "00000", {2, 3},
       {0, 0, 1, 0, 0}, 25, 2},
      {"-rcc -extended -inputs 2 -channels 2 -states 3 -outputs 1", "0006", {3}, {1, 0, 0, 0}, 28, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    velktest::TempDir dir;
    Generate(c.args, dir);
    std::string types;
    NETWORK *net = Load(dir / "n.net", &types);
    ASSERT_NE(net, nullptr) << LoadNetError;
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(net->nNeurons, (int)strlen(c.types));
    EXPECT_EQ(net->nParameters, c.nParameters);
    EXPECT_EQ(std::vector<int>(net->OutMap, net->OutMap + net->nOutputs), c.outputs);
    EXPECT_EQ(std::vector<float>(net->x0, net->x0 + net->nNeurons), c.x0);
    EXPECT_EQ(net->MaxCh, c.maxCh);  // the fan-out: the last child is read
    for (int u = 0; u < net->nNeurons; u++) EXPECT_EQ(net->Neuron[u].nBias, 1) << "unit " << u;
    DeleteNetwork(net);
  }
}

TEST(NetGenLoad, RadialBasisAndProductUnitsAreRefused) {
  // The first unit carries the unknown type, so the loader fails on the line after the
  // header, the mode and the nNeurons initial values, before printing any type.
  struct Case {
    const char *args;
    int nNeurons;
  } cases[] = {
      {"-one -rbf -inputs 2 -channels 2 -states 3 -outputs 2", 5},
      {"-two -rbf -inputs 1 -channels 1 -states 1 -outputs 1 -hiddens 1", 3},
      {"-rcc -rbf -inputs 1 -channels 3 -states 2 -outputs 2", 4},
      {"-channel -inputs 1 -channels 2 -states 2 -outputs 1", 7},
      {"-input_switched -inputs 1 -channels 1 -states 2 -outputs 1 -hiddens 2", 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    velktest::TempDir dir;
    Generate(c.args, dir);
    std::string types, path = dir / "n.net";
    EXPECT_EQ(Load(path, &types), nullptr);
    EXPECT_EQ(types, "");
    EXPECT_EQ(std::string(LoadNetError), "File " + path + " (" + std::to_string(3 + c.nNeurons) +
                                              "): unknown neuron type (error=8)");
  }
}
