// The training set's cache, the engine's part: a cost-only engine's graph arrays written
// after its build and read back in place of the layout (fast_cache.cpp writes and reads
// the file around them). Row 0 of a chunk (the initial state) is never read from the
// label and child rows, so only the node rows 1 .. rows-1 of each chunk are kept: the
// label rows, then the child rows (none without child slots).
#include "fast_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "fast.h"
#include "fast_impl.h"
#include "threads.h"

struct FastCachedSet {
  FastLayout layout{};
  long nodes = 0;
  std::vector<FastChunk> chunks;
  std::vector<int> levelStart;
  std::vector<int32_t> supRow;
  std::vector<float> supT;
  std::vector<float, FastMappedAlloc<float>> Lab;
  std::vector<int32_t, FastMappedAlloc<int32_t>> child;
};

FastLayout FastCostLayout(const NETWORK *net) {
  return FastLayout{net->MaxInput + 1, net->MaxCh, net->nOutputs, kFastChunkNodes};
}

namespace {

// Child numbers are kept in 2 bytes when no chunk has more than 65536 rows (chunks of
// whole graphs of about kFastChunkNodes nodes, unless one graph is that large), else in 4:
// less to read back and hash.
int ChildBytes(const std::vector<FastChunk> &chunks) {
  for (const FastChunk &c : chunks)
    if (c.rows > 65536) return 4;
  return 2;
}

// The index of a chunk's first node row in arrays laid out as the engine's.
size_t FirstNodeRow(const FastChunk &c) { return (size_t)c.x0Row + 1; }

// Bytes of one node row in the cache: its label row and its child slots.
size_t CachedRowBytes(const FastLayout &l, int childBytes) {
  return (size_t)l.labelWidth * sizeof(float) + (size_t)l.slots * (size_t)childBytes;
}

// A chunk's child rows (from the engine's array) as the cache keeps them: in place, or
// narrowed into `narrow`.
const void *StoredChildren(const FastEngine *e, const FastChunk &c, const FastLayout &l, int childBytes,
                           std::vector<uint16_t> *narrow) {
  const int32_t *from = e->child.data() + FirstNodeRow(c) * (size_t)std::max(l.slots, 1);
  if (childBytes == 4) return from;
  narrow->resize(((size_t)c.rows - 1) * (size_t)l.slots);
  for (size_t i = 0; i < narrow->size(); i++) (*narrow)[i] = (uint16_t)from[i];
  return narrow->data();
}

// The hash of a chunk's node rows as the cache keeps them: the label rows (as in the
// engine's array), then the child rows.
uint64_t ChunkRowsHash(const float *labels, const void *children, const FastChunk &c, const FastLayout &l,
                       int childBytes) {
  const size_t n = (size_t)c.rows - 1;
  uint64_t h = CacheHash(labels, n * (size_t)l.labelWidth * sizeof(float), 0);
  return CacheHash(children, n * (size_t)l.slots * (size_t)childBytes, h);
}

FastLayout EngineLayout(const FastEngine *e) {
  return FastLayout{e->plan.labelStride, e->plan.maxCh, (int32_t)e->outSlot.size(), e->chunkNodes};
}

// The engine takes the set's arrays as they are.
void TakeArrays(FastEngine *e, FastCachedSet *set) {
  e->nodes = set->nodes;
  e->chunks.swap(set->chunks);
  e->levelStart.swap(set->levelStart);
  e->supRow.swap(set->supRow);
  e->supT.swap(set->supT);
  e->Lab.swap(set->Lab);
  e->child.swap(set->child);
}

}  // namespace

bool FastCacheDescribe(const FastEngine *e, CacheWriter *w, FastLayout *layout, uint64_t *rowBytes) {
  if (!e->costOnly) return false;
  const FastLayout l = EngineLayout(e);
  const int childBytes = ChildBytes(e->chunks);
  w->Put((int64_t)e->nodes);
  w->Put((uint64_t)e->chunks.size());
  w->Put((int32_t)childBytes);
  std::vector<uint16_t> narrow;
  for (const FastChunk &c : e->chunks) {
    w->Put((int32_t)c.rows);
    w->Put((int32_t)c.nLevels);
    w->Put((int32_t)c.nSup);
    const float *labels = e->Lab.data() + FirstNodeRow(c) * (size_t)l.labelWidth;
    w->Put(ChunkRowsHash(labels, StoredChildren(e, c, l, childBytes, &narrow), c, l, childBytes));
  }
  w->Bytes(e->levelStart.data(), e->levelStart.size() * sizeof(int));
  w->Bytes(e->supRow.data(), e->supRow.size() * sizeof(int32_t));
  w->Bytes(e->supT.data(), e->supT.size() * sizeof(float));
  *layout = l;
  *rowBytes = (uint64_t)e->nodes * CachedRowBytes(l, childBytes);
  return true;
}

bool FastCacheWriteRows(const FastEngine *e, FILE *f) {
  const FastLayout l = EngineLayout(e);
  const int childBytes = ChildBytes(e->chunks);
  const size_t LD = (size_t)l.labelWidth;
  std::vector<uint16_t> narrow;
  for (const FastChunk &c : e->chunks) {
    const size_t n = (size_t)c.rows - 1, slots = n * (size_t)l.slots;
    if (fwrite(e->Lab.data() + FirstNodeRow(c) * LD, sizeof(float), n * LD, f) != n * LD) return false;
    const void *children = StoredChildren(e, c, l, childBytes, &narrow);
    if (slots > 0 && fwrite(children, (size_t)childBytes, slots, f) != slots) return false;
  }
  return true;
}

FastCachedSet *FastCacheReadSet(CacheReader *r, const FastLayout &l, int fd, uint64_t offset, uint64_t fileSize,
                                int threads) {
  if (l.labelWidth < 1 || l.slots < 0 || l.targetWidth < 0 || l.chunkNodes < 1) return nullptr;
  std::unique_ptr<FastCachedSet> s;
  try {
    s.reset(new FastCachedSet);
    s->layout = l;
    int64_t nodes;
    uint64_t nChunks;
    int32_t childBytes;
    const size_t entry = 3 * sizeof(int32_t) + sizeof(uint64_t);
    if (!r->Get(&nodes) || !r->Get(&nChunks) || nChunks == 0 || !r->Get(&childBytes) || !r->Fits(nChunks, entry) ||
        (childBytes != 2 && childBytes != 4))
      return nullptr;
    // The chunks follow each other: their rows, level bounds and targets are numbered on.
    std::vector<uint64_t> hash, at;
    s->chunks.reserve(nChunks);
    hash.reserve(nChunks);
    at.reserve(nChunks);
    const uint64_t rowBytes = CachedRowBytes(l, childBytes);
    uint64_t rows = 0, levels = 0, sups = 0, bytes = 0;
    for (uint64_t k = 0; k < nChunks; k++) {
      int32_t n = 0, nLevels = 0, nSup = 0;
      uint64_t h = 0;
      if (!r->Get(&n) || !r->Get(&nLevels) || !r->Get(&nSup) || !r->Get(&h) || n < 1 || nLevels < 1 || nSup < 0 ||
          nSup > n - 1 || (childBytes == 2 && n > 65536))
        return nullptr;
      FastChunk c;
      c.x0Row = (int)rows;
      c.rows = n;
      c.levelBegin = (int)levels;
      c.nLevels = nLevels;
      c.supBegin = (int)sups;
      c.nSup = nSup;
      rows += (uint64_t)n;
      levels += (uint64_t)nLevels + 1;
      sups += (uint64_t)nSup;
      // Rows, level bounds and targets are numbered in 32 bits, as in a built engine.
      if (rows > (uint64_t)INT32_MAX || levels > (uint64_t)INT32_MAX || sups > (uint64_t)INT32_MAX) return nullptr;
      s->chunks.push_back(c);
      hash.push_back(h);
      at.push_back(offset + bytes);
      uint64_t chunkBytes;
      if (__builtin_mul_overflow((uint64_t)n - 1, rowBytes, &chunkBytes) ||
          __builtin_add_overflow(bytes, chunkBytes, &bytes))
        return nullptr;
    }
    if (nodes < 0 || (uint64_t)nodes != rows - nChunks || offset > fileSize || bytes != fileSize - offset)
      return nullptr;
    s->nodes = (long)nodes;
    if (!r->Fits(levels, sizeof(int))) return nullptr;
    s->levelStart.resize(levels);
    r->Bytes(s->levelStart.data(), levels * sizeof(int));
    if (!r->Fits(sups, sizeof(int32_t))) return nullptr;
    s->supRow.resize(sups);
    r->Bytes(s->supRow.data(), sups * sizeof(int32_t));
    if (!r->Fits(sups * (uint64_t)l.targetWidth, sizeof(float))) return nullptr;
    s->supT.resize(sups * (size_t)l.targetWidth);
    r->Bytes(s->supT.data(), s->supT.size() * sizeof(float));
    if (!r->Ok()) return nullptr;
    // Level bounds from the first node row up to the end of the chunk; target rows at nodes.
    for (const FastChunk &c : s->chunks) {
      const int *b = s->levelStart.data() + c.levelBegin;
      if (b[0] != 1 || b[c.nLevels] != c.rows) return nullptr;
      for (int h = 0; h < c.nLevels; h++)
        if (b[h + 1] < b[h]) return nullptr;
      for (int i = c.supBegin; i < c.supBegin + c.nSup; i++)
        if (s->supRow[(size_t)i] < 1 || s->supRow[(size_t)i] >= c.rows) return nullptr;
    }
    // The rows, chunk by chunk on the threads, read into the set's arrays, each checked
    // against its hash and every child against its level: a node's children lie in the
    // levels below its own (row 0 for an empty slot), so a node reads only rows computed
    // before it.
    const size_t LD = (size_t)l.labelWidth, C = (size_t)std::max(l.slots, 1);
    s->Lab.resize(rows * LD);
    s->child.resize(rows * C);
    // Each thread takes a run of neighbouring chunks: the pages it first touches are its
    // own, and the threads do not wait for each other's page-table locks.
    std::atomic<bool> failed{false};
    FastCachedSet *set = s.get();
    const int workers = (int)std::min<uint64_t>((uint64_t)std::max(threads, 1), std::max<uint64_t>(nChunks, 1));
    RunOnThreads(workers, [&](int w) {
      std::vector<uint16_t> narrow;
      const size_t end = (size_t)(nChunks * (uint64_t)(w + 1) / (uint64_t)workers);
      const size_t begin = (size_t)(nChunks * (uint64_t)w / (uint64_t)workers);
      try {
        for (size_t k = begin; k < end && !failed.load(); k++) {
          const FastChunk &c = set->chunks[k];
          const size_t n = (size_t)c.rows - 1, slots = n * (size_t)l.slots;
          float *lab = set->Lab.data() + FirstNodeRow(c) * LD;
          int32_t *child = set->child.data() + FirstNodeRow(c) * C;
          if (childBytes == 2) narrow.resize(slots);
          void *stored = childBytes == 2 ? (void *)narrow.data() : (void *)child;
          const bool ok = ReadFully(fd, lab, n * LD * sizeof(float), at[k]) &&
                          ReadFully(fd, stored, slots * (size_t)childBytes, at[k] + n * LD * sizeof(float)) &&
                          ChunkRowsHash(lab, stored, c, l, childBytes) == hash[k];
          if (ok && childBytes == 2)
            for (size_t i = 0; i < slots; i++) child[i] = narrow[i];
          // Checked level by level, without a branch per child.
          const int *bound = set->levelStart.data() + c.levelBegin;
          bool outside = false;
          for (int h = 0; ok && h < c.nLevels; h++) {
            const size_t end = ((size_t)bound[h + 1] - 1) * (size_t)l.slots;
            for (size_t i = ((size_t)bound[h] - 1) * (size_t)l.slots; i < end; i++)
              outside |= child[i] < 0 || child[i] >= bound[h];
          }
          if (!ok || outside) failed = true;
        }
      } catch (const std::exception &) {  // no memory for the narrow rows
        failed = true;
      }
    });
    if (failed) return nullptr;
  } catch (const std::exception &) {
    return nullptr;
  }
  return s.release();
}

void DeleteFastCachedSet(FastCachedSet *set) { delete set; }

long FastCachedNodes(const FastCachedSet *set) { return set->nodes; }

FastEngine *NewFastEngine(NETWORK *net, FastCachedSet *set, int threads, bool portable) {
  std::unique_ptr<FastEngine> e;
  try {
    e.reset(BeginFastEngine(net, threads, portable, set->layout.chunkNodes, true));
    if (e != nullptr && set->layout == EngineLayout(e.get())) {  // the network's own layout
      TakeArrays(e.get(), set);
      CompleteFastEngine(e.get());
    } else {
      e.reset();
    }
  } catch (const std::exception &) {  // out of memory
    e.reset();
  }
  *set = FastCachedSet();
  return e.release();
}
