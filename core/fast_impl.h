// The fast engine's record, its chunk table and the steps of its build, for the engine's
// own sources: fast.cpp, and fast_cache_set.cpp, which writes a cost-only engine's arrays
// into a cache and makes an engine of those read back. Private to them: no other file
// includes it, and it is not installed.
#ifndef VELK_FAST_IMPL_H
#define VELK_FAST_IMPL_H

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doag.h"
#include "fast.h"
#include "fast_plan.h"
#include "network.h"
#include "threads.h"

// Whole graphs are gathered into chunks of about this many nodes. The size is fixed, so
// the chunks, their sums and the order in which they are added do not depend on the
// number of threads. Larger chunks leave fewer partly filled node batches at the ends of
// their heights and fewer partial sums to add; smaller ones share the work of a set among
// the threads more evenly. (A chunk's rows, about 110 bytes per node with its thread's
// states and errors, stay in the second-level cache.)
constexpr int kFastChunkNodes = 2048;

// The network compiled for the kernels: unit groups, input rows, error blocks.
struct FastPlan {
  int stride = 0, labelStride = 1, maxCh = 0, nGroups = 0, nInner = 0, nRows = 0;
  std::vector<int> slotOfUnit;
  std::vector<int> firstSlot, lanes, segBegin, segChannel, segRowBegin, segRowEnd, rowOff, segRun;
  std::vector<float> weight, bias, leafBias, actScale, actMul, actAdd, derivA, derivB, derivC, x0;
  std::vector<int32_t> linMask, laneMask;
  std::vector<int> anyNonlinear;
  std::vector<int> backBegin, backChannel, backSlot, backLanes;
  std::vector<float> backWeight;
  // Where the parameters go: per input row and lane the entry (or -1) and its place in
  // the error blocks (or -1); per group and lane the bias entry (or -1).
  std::vector<int> weightEntry, backIndex, biasEntry;
  int nGrad = 0, biasGradBase = 0;
  FastPlanView view{};
};


// An allocator for the large arrays of an engine and a sink: it maps its blocks from the
// system and gives them back when released, whatever the heap around them did (the reader
// frees a graph's records for every graph it reads). New elements are left uninitialised
// (fresh pages read zero), so that a vector's memory is first touched where it is filled.
// Under AddressSanitizer the blocks come from the heap, where it checks their bounds.
#if defined(__SANITIZE_ADDRESS__)
#define VELK_HEAP_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_HEAP_BLOCKS 1
#endif
#endif
template <typename T>
struct FastMappedAlloc {
  using value_type = T;
  FastMappedAlloc() = default;
  template <typename U>
  FastMappedAlloc(const FastMappedAlloc<U> &) {}
  T *allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = std::max<size_t>(n * sizeof(T), 1);
#ifdef VELK_HEAP_BLOCKS
    return (T *)::operator new(bytes);
#else
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return (T *)p;
#endif
  }
  void deallocate(T *p, size_t n) {
#ifdef VELK_HEAP_BLOCKS
    (void)n;
    ::operator delete((void *)p);
#else
    munmap(p, std::max<size_t>(n * sizeof(T), 1));
#endif
  }
  template <typename U>
  void construct(U *p) noexcept {
    ::new ((void *)p) U;
  }
  template <typename U, typename... A>
  void construct(U *p, A &&...a) {
    ::new ((void *)p) U(std::forward<A>(a)...);
  }
  template <typename U>
  bool operator==(const FastMappedAlloc<U> &) const {
    return true;
  }
  template <typename U>
  bool operator!=(const FastMappedAlloc<U> &) const {
    return false;
  }
};

// A chunk of whole graphs in the engine's arrays.
struct FastChunk {
  int x0Row;       // its first row in the set's arrays: the initial state; its nodes
                   // follow, by height (the chunk numbers its rows from there)
  int rows;        // 1 + its nodes
  int levelBegin;  // index of its first level bound in levelStart
  int nLevels;
  int supBegin, nSup;
};

// All of an engine's state (fast.h).
struct FastEngine {
  NETWORK *net = nullptr;
  FastPlan plan;
  const FastKernels *kernels = nullptr;
  int threads = 1;
  int chunkNodes = 0;  // the chunk size it was laid out with
  long nodes = 0;
  // Cost only: the states and errors of a chunk live in its thread's rows while it runs,
  // and nothing is kept for the copies back into the graphs.
  bool costOnly = false;
  std::vector<std::vector<float>> threadX, threadY;
  std::vector<float> X, Y;
  // Label and child rows, filled by the threads that lay out the chunks: left
  // uninitialised until then, so that the memory is first touched there, in parallel
  // (row 0 of a chunk is never read from them).
  std::vector<float, FastMappedAlloc<float>> Lab;
  std::vector<int32_t, FastMappedAlloc<int32_t>> child;
  std::vector<int> levelStart;
  std::vector<FastChunk> chunks;
  std::vector<int32_t> supRow;
  std::vector<float> supT;
  std::vector<int> outSlot;
  // Node rows of each graph, for the copies back into the graphs' own rows.
  std::unordered_map<const doag *, size_t> graphFirst;
  std::vector<int32_t> nodeRow;
  // Per chunk its gradient (plan layout, up to the leaves' sums) and cost, in double;
  // per thread a float accumulator.
  int partialSize = 0;
  std::vector<double, FastMappedAlloc<double>> partial;  // written whole by each batch
  std::vector<std::vector<float>> scratch;
  std::vector<double> total;
  // The nodes chosen for given errors (FastChooseNodes): chunk c's are entries
  // chosenBegin[c] .. chosenBegin[c+1]-1, each a row of the chunk and its node's number in
  // the caller's order; the errors of a pass are laid out alike (nOut floats an entry).
  std::vector<int> chosenBegin;
  std::vector<int32_t> chosenRow, chosenIndex;
  std::vector<float> chosenErrors;
  bool givenErrors = false;  // the job injects chosenErrors and reuses the states
  // The outputs at the chosen nodes after the last forward pass (nOut floats a node, in
  // the caller's order), copied out by the threads as each chunk's pass ends.
  std::vector<float> chosenOut;
  int chosenMost = 0;  // the most chosen nodes in one chunk
  // A pass towards targets at the chosen nodes (FastBatchTowards): per node in the caller's
  // order its target or null, and per thread the rows and targets of the chunk it runs.
  const float *const *chosenTargets = nullptr;
  std::vector<std::vector<int32_t>> threadSupRow;
  std::vector<std::vector<float>> threadSupT;
  // Errors kept in Y for FastCopyToGraph; without (FastKeepNoErrors) each thread holds
  // those of its chunk in threadY.
  bool keepsErrors = true;
  ThreadPool *pool = nullptr;
  // The job being run: the next chunk to claim and whether it runs the backward pass.
  std::atomic<int> next{0};
  bool backward = false;
  FastShareSum *shareSum = nullptr;  // a share of a set spread over processes; null: the whole set

  ~FastEngine() { delete pool; }
};

// The first step of a build: an engine of the network, its plan, kernels, threads and
// output slots, for a set laid out in chunks of chunkNodes nodes (0: kFastChunkNodes), with
// no chunks yet. Null when the network cannot run on the engine; throws when memory runs
// out.
FastEngine *BeginFastEngine(NETWORK *net, int threads, bool portable, int chunkNodes, bool costOnly);
// The last step, once the chunks are laid out: the chunks' gradient rows and the threads'
// accumulators and rows. Throws when memory runs out.
void CompleteFastEngine(FastEngine *engine);

#endif
