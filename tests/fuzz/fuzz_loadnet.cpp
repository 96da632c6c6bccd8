// Fuzzes the network file loader: every input is a ".net" file, loaded and released.
//
// Build (clang only):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DVELK_FUZZ=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
//   ninja -C build-fuzz fuzz_loadnet
// Run from the checkout: corpus-net collects the corpus, the seeds stay as they are; -fork runs
// that many jobs in parallel and keeps going after a finding, saved under fuzz-loadnet/.
//   mkdir -p corpus-net fuzz-loadnet
//   build-fuzz/fuzz_loadnet corpus-net tests/fuzz/seeds/net examples \
//       -dict=tests/fuzz/velk.dict -max_len=4096 -timeout=2 -rss_limit_mb=2048 \
//       -malloc_limit_mb=2048 -detect_leaks=1 -max_total_time=900 -fork=3 -ignore_crashes=1 \
//       -ignore_ooms=1 -ignore_timeouts=1 -artifact_prefix=fuzz-loadnet/
// Replay one input: build-fuzz/fuzz_loadnet FILE
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "network.h"

static velkfuzz::ScratchFile *scratch;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  velkfuzz::SilenceStdout();
  scratch = new velkfuzz::ScratchFile(".net");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  NETWORK *net = LoadNet(scratch->Write(data, size), stdout);
  if (net != nullptr) {
    // A loaded network keeps the invariants the engine relies on.
    if (net->nOutputs < 1 || net->MaxCh < 0 || net->MaxInput < 0) abort();
    for (int o = 0; o < net->nOutputs; o++)
      if (net->OutMap[o] < 0 || net->OutMap[o] >= net->nNeurons) abort();
    for (int e = 0; e < net->nParameters; e++)
      if (net->channel[e] >= 0 && (net->sender[e] < 0 || net->sender[e] >= net->nNeurons)) abort();
  } else if (strncmp(LoadNetError, "File ", 5) != 0) {
    abort();  // a failure leaves its message
  }
  DeleteNetwork(net);
  return 0;
}
