// The training set's cache of "-cache": the file hash, the file's header and the records
// of the set around the engine's arrays (which fast_cache_set.cpp writes and reads).
//
// The file: a fixed header (mark, version, byte order and value sizes, the engine layout,
// the graph file's size and hash, the size and hash of the description), the description
// (the hollow records in the reader's order, the symbol tables, the root findings, the
// children in use, the engine's chunks, level bounds and targets), then the label and
// child rows of the chunks up to the end of the file.
#include "fast_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "fast.h"
#include "outfile.h"
#include "threads.h"

// ---- Hashing -----------------------------------------------------------------------------

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                   kP4 = 0x85EBCA77C2B2AE63ull, kP5 = 0x27D4EB2F165667C5ull;

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t Load64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t Load32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t Round(uint64_t acc, uint64_t in) { return Rotl(acc + in * kP2, 31) * kP1; }
inline uint64_t Merge(uint64_t h, uint64_t v) { return (h ^ Round(0, v)) * kP1 + kP4; }

// Files are hashed in blocks of this size, one block per step of a thread.
constexpr size_t kDigestBlock = (size_t)1 << 20;

}  // namespace

// Four independent multiply-rotate lanes over 32-byte stripes, then the tail and a final
// mix: several bytes per cycle, every input bit reaching every output bit.
uint64_t CacheHash(const void *data, size_t n, uint64_t seed) {
  const unsigned char *p = (const unsigned char *)data, *end = p + n;
  uint64_t h;
  if (n >= 32) {
    uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
    for (; end - p >= 32; p += 32) {
      v1 = Round(v1, Load64(p));
      v2 = Round(v2, Load64(p + 8));
      v3 = Round(v3, Load64(p + 16));
      v4 = Round(v4, Load64(p + 24));
    }
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
    h = Merge(Merge(Merge(Merge(h, v1), v2), v3), v4);
  } else {
    h = seed + kP5;
  }
  h += (uint64_t)n;
  for (; end - p >= 8; p += 8) h = Rotl(h ^ Round(0, Load64(p)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    h = Rotl(h ^ (uint64_t)Load32(p) * kP1, 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; p++) h = Rotl(h ^ (uint64_t)*p * kP5, 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

bool ReadFully(int fd, void *to, size_t n, uint64_t offset) {
  char *p = (char *)to;
  while (n > 0) {
    ssize_t got = pread(fd, p, n, (off_t)offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
    offset += (uint64_t)got;
  }
  return true;
}

bool DigestFile(const char *path, int threads, FileDigest *digest) {
  // Only a regular file is opened: opening a FIFO would wait for a writer, or take the
  // bytes meant for the reader.
  struct stat pre;
  if (stat(path, &pre) != 0) return false;
  if (!S_ISREG(pre.st_mode)) {
    errno = EINVAL;
    return false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    int err = stated ? EINVAL : errno;
    close(fd);
    errno = err;
    return false;
  }
  const uint64_t size = (uint64_t)st.st_size;
  const size_t blocks = (size_t)((size + kDigestBlock - 1) / kDigestBlock);
  std::vector<uint64_t> hash;
  try {
    hash.assign(blocks, 0);
  } catch (const std::exception &) {
    close(fd);
    errno = ENOMEM;
    return false;
  }
  std::atomic<size_t> next{0};
  std::atomic<int> error{0};
  const int workers = (int)std::min<size_t>((size_t)std::max(threads, 1), std::max<size_t>(blocks, 1));
  RunOnThreads(workers, [&](int) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kDigestBlock]);
    if (buf == nullptr) {
      error = ENOMEM;
      return;
    }
    for (size_t b = next.fetch_add(1); b < blocks && error.load() == 0; b = next.fetch_add(1)) {
      const uint64_t at = (uint64_t)b * kDigestBlock;
      const size_t n = (size_t)std::min<uint64_t>(kDigestBlock, size - at);
      errno = 0;
      if (!ReadFully(fd, buf.get(), n, at)) {
        error = errno != 0 ? errno : EIO;  // a file shortened while it is read
        return;
      }
      hash[b] = CacheHash(buf.get(), n, 0);
    }
  });
  close(fd);
  if (error.load() != 0) {
    errno = error.load();
    return false;
  }
  digest->size = size;
  digest->hash = CacheHash(hash.data(), blocks * sizeof(uint64_t), size);
  return true;
}

// ---- The file ----------------------------------------------------------------------------

namespace {

constexpr char kMagic[8] = {'V', 'E', 'L', 'K', 'S', 'E', 'T', '\n'};
constexpr uint32_t kVersion = 6;
constexpr uint32_t kByteOrder = 0x01020304u;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t byteOrder;
  // The sizes of int, long, float, double, a pointer, size_t and of the header itself.
  uint8_t sizes[8];
  FastLayout layout;
  uint64_t graphSize, graphHash;
  uint64_t describedBytes, describedHash;
};

Header MakeHeader() {
  Header h;
  memset(static_cast<void *>(&h), 0, sizeof h);  // padding included: the bytes written
  memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.byteOrder = kByteOrder;
  const uint8_t sizes[8] = {sizeof(int), sizeof(long), sizeof(float), sizeof(double),
                            sizeof(void *), sizeof(size_t), sizeof(Header), 0};
  memcpy(h.sizes, sizes, sizeof sizes);
  return h;
}

// The string with its length in front.
void PutText(CacheWriter *w, const char *s, size_t n) {
  w->Put((uint32_t)n);
  w->Bytes(s, n);
}
bool GetText(CacheReader *r, std::string *s) {
  uint32_t n;
  if (!r->Get(&n)) return false;
  const char *p = r->Take(n);
  if (p == nullptr) return false;
  s->assign(p, n);
  return true;
}

// A symbol table shared by the set: present or not, its symbols and code rows.
void PutTable(CacheWriter *w, int n, const unsigned char *symbols, float *const *code, int dim) {
  w->Put((uint8_t)(symbols != nullptr));
  if (symbols == nullptr) return;
  w->Put((int32_t)n);
  w->Put((int32_t)dim);
  w->Bytes(symbols, (size_t)n);
  if (n > 0 && dim > 0) w->Bytes(code[0], (size_t)n * (size_t)dim * sizeof(float));
}

struct Table {
  int n = 0;
  unsigned char *symbols = nullptr;
  float **code = nullptr;
  void Free() {
    if (code != nullptr) free(code[0]);
    free(code);
    free(symbols);
    *this = Table();
  }
};

// The table as the reader allocates it (symbols; row pointers into one block), so that
// releasing the set releases it.
bool GetTable(CacheReader *r, int wantDim, Table *t) {
  uint8_t present;
  if (!r->Get(&present) || present > 1) return false;
  if (present == 0) return true;
  int32_t n, dim;
  if (!r->Get(&n) || !r->Get(&dim) || n < 0 || n > 256 || dim != wantDim || dim < 0) return false;
  const char *sym = r->Take((size_t)n);
  const size_t floats = (size_t)n * (size_t)dim;
  const char *rows = sym != nullptr && r->Fits(floats, sizeof(float)) ? r->Take(floats * sizeof(float)) : nullptr;
  if (rows == nullptr) return false;
  t->symbols = (unsigned char *)malloc((size_t)std::max(n, 1));
  t->code = (float **)malloc((size_t)std::max(n, 1) * sizeof(float *));
  float *block = (float *)malloc(std::max<size_t>(floats, 1) * sizeof(float));
  if (t->symbols == nullptr || t->code == nullptr || block == nullptr) {
    free(block);
    if (t->code != nullptr) t->code[0] = nullptr;
    t->Free();
    return false;
  }
  memcpy(t->symbols, sym, (size_t)n);
  memcpy(block, rows, floats * sizeof(float));
  t->n = n;
  t->code[0] = block;
  for (int k = 0; k < n; k++) t->code[k] = block + (size_t)k * (size_t)dim;
  return true;
}

// The hollow records and the set's tables: false when anything is out of bounds or memory
// runs out (nothing is left allocated then). Each record: nNodes, MaxLevel, FanOut,
// nSupervised, the name's length and the name with a terminating NUL. A cache is written
// after its set linked to the network: its graphs have at least the labels, targets and
// child slots the layout reads. The records are made on up to `threads` threads.
bool GetGraphs(CacheReader *r, const FastLayout &layout, int threads, doag **list) {
  int32_t LDim, TDim;
  uint64_t n;
  const size_t least = 5 * sizeof(int32_t) + 1;
  if (!r->Get(&LDim) || !r->Get(&TDim) || !r->Get(&n) || LDim < layout.labelWidth ||
      TDim < layout.targetWidth || n == 0 || !r->Fits(n, least))
    return false;
  // The fields and names first (the names in place), then the records all at once.
  std::vector<int32_t> fields;
  std::vector<const char *> names;
  try {
    fields.resize((size_t)n * 4);
    names.resize((size_t)n);
  } catch (const std::exception &) {
    return false;
  }
  for (size_t k = 0; k < n; k++) {
    int32_t *v = &fields[k * 4];
    uint32_t len = 0;
    const char *name = r->Bytes(v, 4 * sizeof(int32_t)) && r->Get(&len) && len < UINT32_MAX ? r->Take((size_t)len + 1)
                                                                                                : nullptr;
    if (name == nullptr || name[len] != '\0' || memchr(name, '\0', len) != nullptr) return false;
    const int nNodes = v[0], maxLevel = v[1], fanOut = v[2], nSup = v[3];
    if (nNodes < 0 || maxLevel < 0 || (maxLevel >= nNodes && nNodes > 0) || fanOut < layout.slots || nSup < 0 ||
        nSup > nNodes)
      return false;
    names[k] = name;
  }
  Table labels, targets;
  if (!GetTable(r, LDim, &labels)) return false;
  if (!GetTable(r, TDim, &targets)) {
    labels.Free();
    return false;
  }
  struct Fill {
    const int32_t *fields;
    int32_t LDim, TDim;
    const Table *labels, *targets;
    static void Record(size_t k, doag *g, void *ctx) {
      const Fill &f = *(const Fill *)ctx;
      const int32_t *v = f.fields + k * 4;
      g->nNodes = v[0];
      g->MaxLevel = v[1];
      g->FanOut = v[2];
      g->nSupervised = v[3];
      g->LDim = f.LDim;
      g->TDim = f.TDim;
      g->nLSymbols = f.labels->n;
      g->LSymbols = f.labels->symbols;
      g->LCode = f.labels->code;
      g->nTSymbols = f.targets->n;
      g->TSymbols = f.targets->symbols;
      g->TCode = f.targets->code;
    }
  } fill{fields.data(), LDim, TDim, &labels, &targets};
  *list = NewHollowDOAGs((size_t)n, names.data(), Fill::Record, &fill, threads);
  if (*list == nullptr) {
    labels.Free();
    targets.Free();
    return false;
  }
  return true;
}

void PutRoots(CacheWriter *w, const RootFindings &f) {
  const int32_t v[4] = {f.misplaced, f.defaulted, f.extraUnlabeled, f.extraLabeled};
  w->Bytes(v, sizeof v);
  PutText(w, f.firstMisplaced.data(), f.firstMisplaced.size());
}

bool GetRoots(CacheReader *r, RootFindings *f) {
  int32_t v[4];
  if (!r->Bytes(v, sizeof v) || !GetText(r, &f->firstMisplaced)) return false;
  // A set with a graph of several labelled roots ends the linking: no cache has one.
  for (int32_t x : v)
    if (x < 0) return false;
  if (v[3] != 0) return false;
  f->misplaced = v[0];
  f->defaulted = v[1];
  f->extraUnlabeled = v[2];
  f->extraLabeled = v[3];
  return f->firstMisplaced.find('\0') == std::string::npos;
}

// Reads what the header announces; kMismatch at the first thing that does not fit.
CacheState ReadOpen(int fd, const FileDigest &graph, const NETWORK *net, int threads, CachedTrainingSet *out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return CacheState::kMismatch;
  const uint64_t size = (uint64_t)st.st_size;
  Header h, want = MakeHeader();
  char mark[sizeof kMagic];
  const size_t marked = (size_t)std::min<uint64_t>(size, sizeof mark);
  if (!ReadFully(fd, mark, marked, 0) || memcmp(mark, kMagic, marked) != 0) return CacheState::kForeign;
  if (size < sizeof h || !ReadFully(fd, &h, sizeof h, 0)) return CacheState::kMismatch;
  if (memcmp(h.magic, want.magic, sizeof h.magic) != 0 || h.version != want.version ||
      h.byteOrder != want.byteOrder || memcmp(h.sizes, want.sizes, sizeof h.sizes) != 0 ||
      !(h.layout == FastCostLayout(net)) || h.graphSize != graph.size || h.graphHash != graph.hash ||
      h.describedBytes > size - sizeof h)
    return CacheState::kMismatch;
  std::vector<char> described;
  try {
    described.resize((size_t)h.describedBytes);
  } catch (const std::exception &) {
    return CacheState::kMismatch;
  }
  if (!ReadFully(fd, described.data(), described.size(), sizeof h) ||
      CacheHash(described.data(), described.size(), 0) != h.describedHash)
    return CacheState::kMismatch;
  return ReadDescribedCache(described.data(), described.size(), h.layout, fd, sizeof h + h.describedBytes, size,
                            threads, out)
             ? CacheState::kRead
             : CacheState::kMismatch;
}

}  // namespace

bool ReadDescribedCache(const char *described, size_t n, const FastLayout &layout, int fd, uint64_t rowsAt,
                        uint64_t fileSize, int threads, CachedTrainingSet *out) {
  // The records (up to the engine's part, whose place comes first) are made on half the
  // threads while the others read the engine's rows: the records (mostly the first touch
  // of their memory) on one thread took longer than the rows on the others, and the rows
  // gain little from more than half of eight threads. With two threads the rows alone take
  // longer than the records, and both threads read them, then make the records.
  uint64_t engineAt = 0;
  if (n < sizeof engineAt) return false;
  memcpy(&engineAt, described, sizeof engineAt);
  if (engineAt < sizeof engineAt || engineAt > n) return false;
  CacheReader records(described + sizeof engineAt, (size_t)engineAt - sizeof engineAt);
  CacheReader engine(described + engineAt, n - (size_t)engineAt);
  CachedTrainingSet c;
  int32_t children = -1;
  bool recordsOk = false;
  const bool apart = threads >= 3;
  const int recordThreads = apart ? threads / 2 : threads;
  RunOnThreads(apart ? 2 : 1, [&](int t) {
    if (t == 0)
      c.set = FastCacheReadSet(&engine, layout, fd, rowsAt, fileSize, apart ? threads - recordThreads : threads);
    if (t == 1 || !apart)
      recordsOk = GetGraphs(&records, layout, recordThreads, &c.graphs) && GetRoots(&records, &c.roots) &&
                  records.Get(&children) && records.AtEnd();
  });
  c.childrenInUse = children;
  // Each graph adds at most one to the counts of misplaced and defaulted roots, and at
  // most one for each node but one to the extra unlabelled roots: counts beyond these would
  // carry the linking's sums (with the validation set's) past the range of an int. The
  // children in use are within the graphs' slots.
  long nodes = 0, graphs = 0;
  int fanOut = 0;
  for (const doag *g = c.graphs; g != nullptr; g = g->next, graphs++) {
    nodes += g->nNodes;
    fanOut = std::max(fanOut, g->FanOut);
  }
  const RootFindings &f = c.roots;
  if (!recordsOk || children < 0 || children > fanOut || c.set == nullptr || !engine.AtEnd() ||
      nodes != FastCachedNodes(c.set) || graphs > INT32_MAX ||
      std::max(f.misplaced, f.defaulted) > graphs || f.extraUnlabeled > nodes - graphs) {
    ReleaseCachedTrainingSet(&c);
    return false;
  }
  *out = c;
  return true;
}

void ReleaseCachedTrainingSet(CachedTrainingSet *c) {
  DeleteGraphs(c->graphs);
  DeleteFastCachedSet(c->set);
  *c = CachedTrainingSet();
}

CacheState ReadTrainingCache(const char *path, const FileDigest &graph, const NETWORK *net, int threads,
                             CachedTrainingSet *out) {
  // Without blocking: a FIFO in the cache's place must not hold the run up. Anything but a
  // regular file (a FIFO, a directory, a device) is no cache, and is never replaced.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? CacheState::kMissing : CacheState::kMismatch;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return CacheState::kForeign;
  }
  CacheState s = ReadOpen(fd, graph, net, threads, out);
  close(fd);
  return s;
}

bool WriteTrainingCache(const char *path, const FileDigest &graph, const doag *graphs,
                        const RootFindings &roots, int childrenInUse, const FastEngine *engine) {
  Header h = MakeHeader();
  h.graphSize = graph.size;
  h.graphHash = graph.hash;
  uint64_t rowBytes = 0;
  CacheWriter w;
  try {
    w.Put((uint64_t)0);  // the place of the engine's part, filled in below
    uint64_t n = 0;
    for (const doag *g = graphs; g != nullptr; g = g->next) n++;
    w.Put((int32_t)graphs->LDim);
    w.Put((int32_t)graphs->TDim);
    w.Put(n);
    for (const doag *g = graphs; g != nullptr; g = g->next) {
      if (!IsHollow(g) || g->LDim != graphs->LDim || g->TDim != graphs->TDim) {
        errno = EINVAL;
        return false;
      }
      const int32_t v[4] = {g->nNodes, g->MaxLevel, g->FanOut, g->nSupervised};
      w.Bytes(v, sizeof v);
      PutText(&w, g->name, strlen(g->name));
      w.Put((char)'\0');
    }
    PutTable(&w, graphs->nLSymbols, graphs->LSymbols, graphs->LCode, graphs->LDim);
    PutTable(&w, graphs->nTSymbols, graphs->TSymbols, graphs->TCode, graphs->TDim);
    PutRoots(&w, roots);
    w.Put((int32_t)childrenInUse);
    w.Set(0, (uint64_t)w.Data().size());
    if (!FastCacheDescribe(engine, &w, &h.layout, &rowBytes)) {
      errno = EINVAL;
      return false;
    }
  } catch (const std::exception &) {
    errno = ENOMEM;
    return false;
  }
  h.describedBytes = w.Data().size();
  h.describedHash = CacheHash(w.Data().data(), w.Data().size(), 0);
  return ReplaceFile(path, [&](FILE *f) {
    return fwrite(&h, sizeof h, 1, f) == 1 && fwrite(w.Data().data(), 1, w.Data().size(), f) == w.Data().size() &&
           FastCacheWriteRows(engine, f);
  });
}
