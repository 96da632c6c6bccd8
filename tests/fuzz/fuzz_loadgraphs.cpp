// Fuzzes the graph file reader: every input is a ".gph" file, loaded, summarised and
// released; then loaded again in parts of a few bytes on several threads, which must give
// the same set, message and code.
//
// Build (clang only):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DVELK_FUZZ=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
//   ninja -C build-fuzz fuzz_loadgraphs
// Run from the checkout: corpus-gph collects the corpus, the seeds stay as they are; -fork runs
// that many jobs in parallel and keeps going after a finding, saved under fuzz-loadgraphs/.
//   mkdir -p corpus-gph fuzz-loadgraphs
//   build-fuzz/fuzz_loadgraphs corpus-gph tests/fuzz/seeds/gph examples \
//       -dict=tests/fuzz/velk.dict -max_len=4096 -timeout=2 -rss_limit_mb=2048 \
//       -malloc_limit_mb=2048 -detect_leaks=1 -max_total_time=900 -fork=3 -ignore_crashes=1 \
//       -ignore_ooms=1 -ignore_timeouts=1 -artifact_prefix=fuzz-loadgraphs/
// Replay one input: build-fuzz/fuzz_loadgraphs FILE
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../graph_dump.h"
#include "doag.h"
#include "fuzz_util.h"

static velkfuzz::ScratchFile *scratch;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch = new velkfuzz::ScratchFile(".gph");
  return 0;
}

// The invariants a checked graph promises to the engine.
static void CheckGraph(const doag *g) {
  if (g->nNodes < 1 || g->FanOut < 1 || g->MaxLevel < 0 || g->MaxLevel >= g->nNodes) abort();
  int supervised = 0;
  for (int p = 0; p < g->nNodes; p++) {
    const NODE *n = g->order[p];
    if (n < g->node || n >= g->node + g->nNodes) abort();
    if (n->level < 0 || n->level > g->MaxLevel) abort();
    if (p > 0 && g->order[p - 1]->level < n->level) abort();  // deepest level first
    for (int k = 0; k < g->FanOut; k++)
      if (n->child[k] != nullptr && n->child[k]->level <= n->level) abort();  // children first
    if ((n->T != nullptr) != (n->TSym != '*')) abort();
    supervised += n->T != nullptr;
  }
  if (supervised != g->nSupervised) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = scratch->Write(data, size);
  doag *graphs = LoadGraphs(path);
  const std::string one = velktest::DumpGraphs(graphs) + _DOAG_ErrorMsg + _DOAG_Aux + std::to_string(_DOAG_Ecode);
  if (graphs != nullptr) {
    if (_DOAG_Ecode != 14) abort();
    GRAPHINFO info;
    GetGraphInfo(graphs, &info);
    if (info.nGraphs < 1 || info.MinNodes < 1 || info.MinNodes > info.MaxNodes) abort();
    for (const doag *g = graphs; g != nullptr; g = g->next) CheckGraph(g);
    DeleteGraphs(graphs);
  } else if (strncmp(_DOAG_ErrorMsg, "File ", 5) != 0) {
    abort();  // every outcome leaves its message
  }
  SetReaderPartBytes(1);
  doag *parted = LoadGraphs(path, 2 + (int)(size % 4));
  SetReaderPartBytes((size_t)1 << 20);
  bool same = velktest::DumpGraphs(parted) + _DOAG_ErrorMsg + _DOAG_Aux + std::to_string(_DOAG_Ecode) == one;
  DeleteGraphs(parted);
  if (!same) abort();  // the read in parts differs from the read by one thread
  return 0;
}
