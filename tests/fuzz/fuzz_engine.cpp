// Fuzzes loading, linking and one forward and backward pass. An input is a graph file run
// through a fixed small network, or, when it holds a line "%%%%", a network file (before
// that line) and a graph file (after it); an empty side takes the fixed file of its kind.
// Where the fast engine takes the network, the file is also read into the trainer's sink,
// which lays the chunks out as the graphs come: its engine must give the cost and gradient
// of the engine built from the graph records in file order, to the bit.
//
// Build (clang only):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DVELK_FUZZ=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
//   ninja -C build-fuzz fuzz_engine
// Run from the checkout: corpus-engine collects the corpus, the seeds stay as they are; -fork runs
// that many jobs in parallel and keeps going after a finding, saved under fuzz-engine/.
//   mkdir -p corpus-engine fuzz-engine
//   build-fuzz/fuzz_engine corpus-engine tests/fuzz/seeds/engine examples \
//       -dict=tests/fuzz/velk.dict -max_len=4096 -timeout=2 -rss_limit_mb=2048 \
//       -malloc_limit_mb=2048 -detect_leaks=1 -max_total_time=900 -fork=3 -ignore_crashes=1 \
//       -ignore_ooms=1 -ignore_timeouts=1 -artifact_prefix=fuzz-engine/
// Replay one input: build-fuzz/fuzz_engine FILE
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "fuzz_util.h"
#include "network.h"

namespace {

// One tanh unit fed by a bias, its first child and label component 0; it is the output.
const char kFixedNet[] =
    "1 3\n"
    "0\n"
    "0.1\n"
    "0 1 1 1\n"
    "0.2 0 -2\n"
    "0.5 0 1\n"
    "-0.4 0 -1\n"
    "1\n"
    "0\n";

// Wide enough for networks with up to 4 label components, 3 channels and 3 outputs; the
// second graph shares a child.
const char kFixedGraphs[] =
    "Dimension 4\n"
    "Outputs 3\n"
    "graph a (3,3)\n"
    "0 0.5 -0.5 1 0.1 0.2 0.3 0.4 1 2 -\n"
    "1 * 1 0 0 1 - - -\n"
    "2 0.1 0.2 0.3 0 0 1 0 - - -\n"
    "graph b (4,3)\n"
    "0 1 1 1 1 1 1 1 1 2 3\n"
    "1 * 0 0 0 0 3 - -\n"
    "2 * 0 0 0 0 3 3 -\n"
    "3 0 0 0 0 0 0 0 - - -\n";

const char kSeparator[] = "%%%%\n";

velkfuzz::ScratchFile *netFile, *graphFile;

// Linking ends the process on a graph with two roots that both carry a target.
bool HasTwoLabelledRoots(const doag *graphs) {
  for (const doag *g = graphs; g != nullptr; g = g->next) {
    int labelled = 0;
    for (int i = 0; i < g->nNodes; i++)
      if (g->node[i].level == 0 && g->node[i].TSym != '*') labelled++;
    if (labelled > 1) return true;
  }
  return false;
}

// Small chunks, so that a few graphs fill several.
constexpr int kChunkNodes = 5;

// One batch pass of a cost-only engine: its cost, then the gradient's bits.
std::vector<uint32_t> PassOf(FastEngine *e, NETWORK *net) {
  std::vector<uint32_t> bits((size_t)net->nParameters + 1);
  for (int k = 0; k < net->nParameters; k++) net->G[k] = 0.0f;
  const float cost = FastBatch(e);
  memcpy(&bits[0], &cost, sizeof cost);
  for (int k = 0; k < net->nParameters; k++) memcpy(&bits[(size_t)k + 1], &net->G[k], sizeof(float));
  return bits;
}

// The list turned around: a loaded list holds the graphs in the reverse of the file order.
doag *Reversed(doag *list) {
  doag *done = nullptr;
  while (list != nullptr) {
    doag *next = list->next;
    list->next = done;
    done = list;
    list = next;
  }
  return done;
}

// The engine of the records (linked to net) against the engine of the same file read into
// the sink; graphs stays linked.
void CompareSinkEngine(doag *graphs, NETWORK *net, const char *path) {
  doag *inFileOrder = Reversed(graphs);
  FastEngine *fromRecords = NewFastEngine(net, inFileOrder, 1, false, kChunkNodes, true);
  if (Reversed(inFileOrder) != graphs) abort();
  if (fromRecords == nullptr) return;
  const std::vector<uint32_t> want = PassOf(fromRecords, net);
  const long nodes = FastNodes(fromRecords);
  DeleteFastEngine(fromRecords);
  DOAGNetUnLink(graphs, net);
  FastGraphSink sink(net, kChunkNodes);
  doag *hollow = LoadGraphs(path, 1, &sink);
  RootFindings roots = sink.Roots();
  if (hollow != nullptr && DOAGNetLink(hollow, net, &roots)) {
    FastEngine *fromSink = NewFastEngine(net, &sink, 1, false, kChunkNodes);
    if (fromSink != nullptr) {
      if (FastNodes(fromSink) != nodes || PassOf(fromSink, net) != want) abort();
      DeleteFastEngine(fromSink);
    }
    DOAGNetUnLink(hollow, net);
  }
  DeleteGraphs(hollow);
  DOAGNetLink(graphs, net);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  velkfuzz::SilenceStdout();
  msg = velkfuzz::NullStream();
  netFile = new velkfuzz::ScratchFile(".net");
  graphFile = new velkfuzz::ScratchFile(".gph");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size), netText, graphText;
  size_t cut = input.rfind(kSeparator, 0) == 0 ? 0 : input.find(std::string("\n") + kSeparator);
  if (cut == std::string::npos) {
    graphText = input;
  } else {
    netText = input.substr(0, cut == 0 ? 0 : cut + 1);
    graphText = input.substr(input.find(kSeparator, cut) + sizeof kSeparator - 1);
  }
  if (netText.empty()) netText = kFixedNet;
  if (graphText.empty()) graphText = kFixedGraphs;

  NETWORK *net = LoadNet(netFile->Write(netText), stdout);
  if (net == nullptr) return 0;
  const char *path = graphFile->Write(graphText);
  doag *graphs = LoadGraphs(path);
  if (graphs != nullptr && !HasTwoLabelledRoots(graphs) && DOAGNetLink(graphs, net)) {
    VELKSetup(net);
    if (FastUnsupported(net) == nullptr) CompareSinkEngine(graphs, net, path);
    for (int e = 0; e < net->nParameters; e++) net->G[e] = 0.0f;
    for (doag *g = graphs; g != nullptr; g = g->next) {
      RunForward(g);
      ComputeCost(g);
      ComputeAbsoluteError(g);
      RunBackward(g);
    }
    DOAGNetUnLink(graphs, net);
  }
  DeleteGraphs(graphs);
  DeleteNetwork(net);
  return 0;
}
