// Fuzzes the reading of a training state beyond its identity and checksum (which a mutated
// input would rarely pass): every input is the part after the identity lines; the harness
// puts the magic line, the version and the identity of the run before it and a fitting
// checksum after it, and reads it as "-resume" does, for a network of 3 parameters and a
// set of 4 graphs. What is read must have the vectors' sizes.
//
// Build (clang only): as fuzz_loadnet (target fuzz_state). Run from the checkout:
//   mkdir -p corpus-state fuzz-state
//   build-fuzz/fuzz_state corpus-state tests/fuzz/seeds/state -max_len=4096 -timeout=10 \
//       -max_total_time=300 -artifact_prefix=fuzz-state/
// Replay one input: build-fuzz/fuzz_state FILE
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "train_state.h"

static velkfuzz::ScratchFile *scratch;
static StateIdentity *identity;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch = new velkfuzz::ScratchFile(".state");
  identity = new StateIdentity;
  identity->network = 1;
  identity->graphs = {2, 3};
  identity->options = "mode=online";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text =
      "VELKTrain training state\nversion 1\nnetwork 0000000000000001\ngraphs 2 0000000000000003\n"
      "validation 0 0000000000000000\noptions mode=online\n";
  text.append((const char *)data, size);
  char line[40];
  snprintf(line, sizeof line, "checksum %016" PRIx64 "\n", StateChecksum(text.data(), text.size()));
  text += line;
  TrainState s;
  std::string why;
  if (ReadTrainState(scratch->Write(text), *identity, 3, 4, &s, &why)) {
    for (const std::vector<float> *v : {&s.parameter, &s.oldParameter, &s.g, &s.oldG, &s.good})
      if (v->size() != 3) abort();
    for (const std::vector<float> *v : {&s.lastStep, &s.bestParameters, &s.step, &s.prevG, &s.change, &s.m, &s.v})
      if (!v->empty() && v->size() != 3) abort();
    if (s.order.size() != 4 || s.online != 1 || s.stage < kStageRetake || s.stage > kStageStep) abort();
  } else if (why.empty()) {
    abort();
  }
  return 0;
}
