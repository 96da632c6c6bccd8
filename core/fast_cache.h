// The cache of a training set for the fast engine ("-cache"): what a run on the cost-only
// engine keeps of the graph file (the hollow records and the shared symbol tables, what
// choosing the roots found, the children in use, and the engine's graph arrays) in one
// binary file, so that later runs on the same graph file skip reading the text.
//
// A cache names the graph file's content (its size and a 64-bit hash of all its bytes) and
// the engine layout it was made for (label row width, child slots, target width, chunk
// size, the format version, the byte order and sizes of the values). A cache file is
// outside input: every count is checked against the file's size before anything is
// allocated, every index against its bound, and the content against hashes stored with
// it; whatever does not fit makes it a cache that does not match.
#ifndef VELK_FAST_CACHE_H
#define VELK_FAST_CACHE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "network.h"

struct FastEngine;
// A cost-only engine's graph arrays apart from an engine, as read from a cache.
struct FastCachedSet;

// 64-bit hash of n bytes (seeded), and the file-wide hash that DigestFile computes.
uint64_t CacheHash(const void *data, size_t n, uint64_t seed);

// The size and content hash of a file: the file is read in blocks of a fixed size on up to
// `threads` threads, each block hashed on its own, and the blocks' hashes combined in block
// order, so the value does not depend on the thread count. False with errno set when the
// file cannot be read (EINVAL: not a regular file).
struct FileDigest {
  uint64_t size = 0, hash = 0;
  bool operator==(const FileDigest &o) const { return size == o.size && hash == o.hash; }
};
bool DigestFile(const char *path, int threads, FileDigest *digest);

// Reads exactly n bytes at offset of a descriptor (pread, which several threads may do at
// once); false on an error or at the end of the file.
bool ReadFully(int fd, void *to, size_t n, uint64_t offset);

// Values appended to a byte buffer in the machine's own representation.
class CacheWriter {
 public:
  void Bytes(const void *p, size_t n) {
    const char *c = (const char *)p;
    buf_.insert(buf_.end(), c, c + n);
  }
  template <typename T>
  void Put(const T &v) {
    Bytes(&v, sizeof v);
  }
  // Overwrites what was put at offset.
  template <typename T>
  void Set(size_t offset, const T &v) {
    memcpy(buf_.data() + offset, &v, sizeof v);
  }
  const std::vector<char> &Data() const { return buf_; }

 private:
  std::vector<char> buf_;
};

// Values read back from a byte buffer; every read is checked against what is left, and a
// failed read leaves the reader failed for good.
class CacheReader {
 public:
  CacheReader(const char *data, size_t n) : p_(data), end_(data + n) {}
  bool Bytes(void *to, size_t n) {
    const char *from = Take(n);
    if (from != nullptr && n > 0) memcpy(to, from, n);
    return from != nullptr;
  }
  template <typename T>
  bool Get(T *v) {
    return Bytes(v, sizeof *v);
  }
  // The next n bytes in place, or null.
  const char *Take(size_t n) {
    if (!ok_ || (size_t)(end_ - p_) < n) return ok_ = false, nullptr;
    const char *at = p_;
    p_ += n;
    return at;
  }
  // True when count elements of size bytes each can still be there (checked without
  // overflow), so that a count can be trusted before anything is allocated for it.
  bool Fits(uint64_t count, size_t size) const {
    return ok_ && (size == 0 || count <= (uint64_t)(end_ - p_) / size);
  }
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && p_ == end_; }
  void Fail() { ok_ = false; }

 private:
  const char *p_, *end_;
  bool ok_ = true;
};

// ---- The engine's arrays (fast_cache_set.cpp) ---------------------------------------------
// What a cost-only engine's graph arrays depend on besides the graphs: the label row width,
// the child slots read, the target width (the network's outputs) and the chunk size.
struct FastLayout {
  int32_t labelWidth, slots, targetWidth, chunkNodes;
  bool operator==(const FastLayout &o) const {
    return labelWidth == o.labelWidth && slots == o.slots && targetWidth == o.targetWidth &&
           chunkNodes == o.chunkNodes;
  }
};
// The layout of the cost-only engine that NewFastEngine(net, sink, threads) builds.
FastLayout FastCostLayout(const NETWORK *net);

// Appends the description of a cost-only engine's graph arrays (its chunks, each with a
// hash of its rows; level bounds; target rows and values) to w, and gives the engine's
// layout and the bytes of the label and child rows that FastCacheWriteRows writes. False
// for an engine that is not cost-only.
bool FastCacheDescribe(const FastEngine *engine, CacheWriter *w, FastLayout *layout, uint64_t *rowBytes);
// Writes the label and child rows, chunk by chunk; false when a write fails.
bool FastCacheWriteRows(const FastEngine *engine, FILE *f);
// Reads back what FastCacheDescribe wrote (from r) and FastCacheWriteRows (from fd at
// offset, to the end of the file at fileSize, on up to `threads` threads) for an engine of
// this layout, into memory of the set's own. Every count, bound and row hash is checked:
// null when anything is wrong, or when memory runs out.
FastCachedSet *FastCacheReadSet(CacheReader *r, const FastLayout &layout, int fd, uint64_t offset,
                                uint64_t fileSize, int threads);
void DeleteFastCachedSet(FastCachedSet *set);  // null is ignored
// The nodes of the set.
long FastCachedNodes(const FastCachedSet *set);
// A cost-only engine of the arrays (which it takes: the set is empty afterwards), without a
// layout. The network must have the set's layout. Null, silently, when memory runs out.
FastEngine *NewFastEngine(NETWORK *net, FastCachedSet *set, int threads, bool portable = false);

// What a cache gives the run in place of reading the graph file through a sink: the hollow
// list (in the reader's order), what choosing the roots found, the children in use, and
// the engine's arrays for NewFastEngine.
struct CachedTrainingSet {
  doag *graphs = nullptr;
  RootFindings roots;
  int childrenInUse = 0;
  FastCachedSet *set = nullptr;
};
void ReleaseCachedTrainingSet(CachedTrainingSet *c);  // the list too

enum class CacheState { kRead, kMissing, kMismatch, kForeign };

// Reads the cache at path when it describes the graph file with this digest for the
// network's cost-only engine. kMissing when there is no file; kForeign for a file that is
// not a cache at all (it does not start with a cache's mark, and is not empty): it must not
// be replaced; kMismatch for anything else (another graph file or layout, another version,
// a damaged or truncated cache). Only kRead fills out.
CacheState ReadTrainingCache(const char *path, const FileDigest &graph, const NETWORK *net, int threads,
                             CachedTrainingSet *out);

// The part of ReadTrainingCache after the header and the description's hash: the n bytes
// of the description and the rows from fd at rowsAt up to fileSize. False when anything
// does not fit (out is filled only on success).
bool ReadDescribedCache(const char *described, size_t n, const FastLayout &layout, int fd, uint64_t rowsAt,
                        uint64_t fileSize, int threads, CachedTrainingSet *out);

// Writes the cache of a training set read through a sink: its hollow list, root findings
// and children in use, and the cost-only engine built from it. The file is replaced whole
// (an older one stays when writing fails). False with errno set (0: out of memory, or an
// engine that is not a cost-only engine).
bool WriteTrainingCache(const char *path, const FileDigest &graph, const doag *graphs,
                        const RootFindings &roots, int childrenInUse, const FastEngine *engine);

#endif
