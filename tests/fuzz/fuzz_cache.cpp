// Fuzzes the reading of a training set's cache beyond its header and hashes (which a
// mutated input would rarely pass): every input is one byte for the engine layout, the
// description's length (4 bytes), the description, and the rows up to the end; it is read
// as ReadTrainingCache reads a cache whose header and description hash fit. What is read
// must be a hollow list whose nodes are the engine's, and is released.
//
// Build (clang only): as fuzz_loadnet (target fuzz_cache). Run from the checkout:
//   mkdir -p corpus-cache fuzz-cache
//   build-fuzz/fuzz_cache corpus-cache tests/fuzz/seeds/cache -max_len=65536 -timeout=10 \
//       -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_total_time=300 -artifact_prefix=fuzz-cache/
// Replay one input: build-fuzz/fuzz_cache FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fast.h"
#include "fast_cache.h"
#include "fuzz_util.h"

static velkfuzz::ScratchFile *scratch;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  velkfuzz::SilenceStdout();
  scratch = new velkfuzz::ScratchFile(".cache");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  // The layout: child slots 0-3, label width 1-4, target width 0-3.
  const FastLayout layout{1 + ((data[0] >> 2) & 3), data[0] & 3, (data[0] >> 4) & 3, 1024};
  uint32_t n;
  memcpy(&n, data + 1, sizeof n);
  if (n > size - 5) return 0;
  int fd = open(scratch->Write(data, size), O_RDONLY);
  if (fd < 0) abort();
  CachedTrainingSet c;
  const int threads = 1 + (int)(size % 3);
  if (ReadDescribedCache((const char *)data + 5, n, layout, fd, 5 + (uint64_t)n, size, threads, &c)) {
    long nodes = 0;
    for (const doag *g = c.graphs; g != nullptr; g = g->next) {
      if (!IsHollow(g) || g->nNodes < 0 || strlen(g->name) > size) abort();
      nodes += g->nNodes;
    }
    if (c.set == nullptr || nodes != FastCachedNodes(c.set)) abort();
    ReleaseCachedTrainingSet(&c);
  } else if (c.graphs != nullptr || c.set != nullptr) {
    abort();
  }
  close(fd);
  return 0;
}
