// The doag module: graph records, the structural check, the graph file reader and the
// graph printer.
#include "doag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "threads.h"

// ---- Graph storage -----------------------------------------------------------------------
// The records of one graph (the record itself, its nodes, the evaluation order, the child
// slots, the label vectors and the name) lie together in one piece of a chunk, and the
// reader takes the pieces of a whole set from the same chunks: a set costs a few large
// allocations instead of several per node. A chunk counts the graphs living in it (plus
// one while the reader still fills it) and is released with the last of them. Only a
// node's target vector is allocated on its own, as its owner may replace it.

struct alignas(std::max_align_t) GraphChunk {
  size_t live;  // graphs in the chunk, plus one while it is being filled; counted
                // atomically, as a graph may be released on another thread than the one
                // that reads the next graph into the chunk (a sink's)
  size_t used;  // bytes of the data handed out
  size_t size;  // bytes of data after the header
};

// Right before every graph record: the chunk that holds it.
struct alignas(std::max_align_t) GraphHead {
  GraphChunk *chunk;
};

static const size_t kAlign = alignof(std::max_align_t);
static size_t Aligned(size_t n) { return n > SIZE_MAX - kAlign ? SIZE_MAX : (n + kAlign - 1) & ~(kAlign - 1); }
static char *ChunkData(GraphChunk *c) { return (char *)(c + 1); }

static void ReleaseChunk(GraphChunk *c) {
  if (c != nullptr && __atomic_sub_fetch(&c->live, 1, __ATOMIC_ACQ_REL) == 0) free(c);
}

static const size_t kMaxChunk = (size_t)1 << 23;
// Graphs that go to a sink are released as soon as they are read: small chunks, so that
// each part of a read holds little (a part keeps about two chunks in use) and the same
// few chunks, which stay in cache, take graph after graph.
static const size_t kSinkChunk = (size_t)1 << 15;

// The chunks one set is carved from. The open chunk holds the reader's own reference.
struct GraphArena {
  GraphChunk *open = nullptr;
  size_t next = (size_t)1 << 16;  // size of the next chunk; doubles up to most
  size_t most = kMaxChunk;
};

static void CloseArena(GraphArena *arena) {
  ReleaseChunk(arena->open);
  arena->open = nullptr;
}

// A piece of bytes (a multiple of kAlign) for one graph, counted in its chunk.
static void *Carve(GraphArena *arena, size_t bytes, GraphChunk **chunk) {
  GraphChunk *c = arena->open;
  if (c == nullptr || c->size - c->used < bytes) {
    size_t size = bytes > arena->next ? bytes : arena->next;
    if (size > SIZE_MAX - sizeof(GraphChunk)) size = SIZE_MAX - sizeof(GraphChunk);  // fails below
    GraphChunk *fresh = (GraphChunk *)MyMalloc(sizeof(GraphChunk) + size);
    if (fresh == nullptr) return nullptr;
    fresh->live = 1;
    fresh->used = 0;
    fresh->size = size;
    if (arena->next < arena->most) arena->next *= 2;
    CloseArena(arena);
    arena->open = c = fresh;
  }
  void *p = ChunkData(c) + c->used;
  c->used += bytes;
  __atomic_add_fetch(&c->live, 1, __ATOMIC_RELAXED);
  *chunk = c;
  return p;
}

// Makes a graph in the arena: the record, nodes, order and child slots zero-filled, and
// the label vectors (when ownLabels) left for the caller. Null when out of memory.
static doag *CarveDOAG(GraphArena *arena, int nNodes, int FanOut, int LDim, int TDim,
                       const char *name, bool ownLabels) {
  if (name == nullptr) name = "";
  size_t n = nNodes > 0 ? (size_t)nNodes : 0, fan = FanOut > 0 ? (size_t)FanOut : 0;
  size_t labels = ownLabels && LDim > 0 ? VelkSize(n, (size_t)LDim, sizeof(float)) : 0;
  const size_t parts[] = {sizeof(GraphHead), Aligned(sizeof(doag)), Aligned(VelkSize(n, sizeof(NODE))),
                          Aligned(VelkSize(n, sizeof(NODE *))), Aligned(VelkSize(n, fan, sizeof(NODE *))),
                          Aligned(labels), Aligned(strlen(name) + 1)};
  size_t total = 0;
  for (size_t part : parts)
    if (__builtin_add_overflow(total, part, &total)) total = SIZE_MAX;
  GraphChunk *chunk = nullptr;
  char *p = (char *)Carve(arena, total, &chunk);
  if (p == nullptr) return nullptr;
  size_t zeroed = total - parts[5] - parts[6];  // everything up to the label vectors
  memset(p, 0, zeroed);
  ((GraphHead *)p)->chunk = chunk;
  char *at = p + parts[0];
  doag *g = (doag *)at;
  at += parts[1];
  g->node = (NODE *)at;
  at += parts[2];
  g->order = (NODE **)at;
  at += parts[3];
  NODE **slots = (NODE **)at;
  at += parts[4];
  float *label = (float *)at;
  at += parts[5];
  g->name = at;
  memcpy(g->name, name, strlen(name) + 1);
  g->nNodes = nNodes;
  g->FanOut = FanOut;
  g->LDim = LDim;
  g->TDim = TDim;
  for (size_t i = 0; i < n; i++) {
    g->node[i].child = slots + i * fan;
    if (ownLabels) g->node[i].L = label + i * (size_t)LDim;
  }
  return g;
}

doag *NewDOAG(int nNodes, int FanOut, int LDim, int TDim, const char *name) {
  GraphArena own;  // a chunk of its own, released with the graph
  own.next = 0;
  doag *g = CarveDOAG(&own, nNodes, FanOut, LDim, TDim, name, true);
  CloseArena(&own);
  return g;
}

// A hollow copy of a checked graph: the record and its name, no nodes.
static doag *CarveHollow(GraphArena *arena, const doag *g) {
  size_t nameBytes = strlen(g->name) + 1;
  size_t total = sizeof(GraphHead) + Aligned(sizeof(doag)) + Aligned(nameBytes);
  GraphChunk *chunk = nullptr;
  char *p = (char *)Carve(arena, total, &chunk);
  if (p == nullptr) return nullptr;
  ((GraphHead *)p)->chunk = chunk;
  doag *h = (doag *)(p + sizeof(GraphHead));
  *h = *g;
  h->node = nullptr;
  h->order = nullptr;
  h->root = nullptr;
  h->gG = nullptr;
  h->XDim = 0;
  h->next = nullptr;
  h->name = (char *)h + Aligned(sizeof(doag));
  memcpy(h->name, g->name, nameBytes);
  return h;
}

static void ReleaseList(doag *list) {
  while (list != nullptr) {
    doag *next = list->next;
    DeleteDOAG(list);
    list = next;
  }
}

namespace {

// One thread's share of NewHollowDOAGs: records from .. to-1, chained, from chunks of its
// own. Failed when memory ran out (the records made so far stay chained).
struct HollowPart {
  size_t from = 0, to = 0;
  doag *first = nullptr, *last = nullptr;
  bool failed = false;
};

// Below this many records a part is not worth a thread.
const size_t kHollowsPerThread = 4096;

}  // namespace

static void MakeHollows(HollowPart *part, const char *const *names, void (*fill)(size_t, doag *, void *),
                        void *ctx) {
  GraphArena arena;
  for (size_t i = part->from; i < part->to; i++) {
    doag blank;
    memset(&blank, 0, sizeof blank);
    blank.name = (char *)names[i];
    blank.node = nullptr;  // no nodes: hollow
    doag *h = CarveHollow(&arena, &blank);
    if (h == nullptr) {
      part->failed = true;
      break;
    }
    fill(i, h, ctx);
    (part->last != nullptr ? part->last->next : part->first) = h;
    part->last = h;
  }
  CloseArena(&arena);
}

doag *NewHollowDOAGs(size_t n, const char *const *names, void (*fill)(size_t, doag *, void *), void *ctx,
                     int threads) {
  // Most of the time goes to the first touch of fresh memory: each part touches its own.
  size_t count = std::min(n / kHollowsPerThread, (size_t)std::max(threads, 1));
  if (count < 1) count = 1;
  std::unique_ptr<HollowPart[]> parts(new (std::nothrow) HollowPart[count]);
  if (parts == nullptr) return nullptr;
  for (size_t k = 0; k < count; k++) {
    parts[k].from = k * (n / count) + std::min(k, n % count);
    parts[k].to = parts[k].from + n / count + (k < n % count ? 1 : 0);
  }
  RunOnThreads((int)count, [&](int k) { MakeHollows(&parts[k], names, fill, ctx); });

  bool failed = false;
  for (size_t k = 0; k < count; k++) failed = failed || parts[k].failed;
  if (failed) {
    for (size_t k = 0; k < count; k++) ReleaseList(parts[k].first);
    return nullptr;
  }
  for (size_t k = 0; k + 1 < count; k++) parts[k].last->next = parts[k + 1].first;
  return parts[0].first;
}

void DeleteDOAG(doag *graph) {
  if (graph == nullptr) return;
  if (!IsHollow(graph))
    for (int i = 0; i < graph->nNodes; i++) free(graph->node[i].T);
  ReleaseChunk(((GraphHead *)graph - 1)->chunk);
}

void SetTargetTable(doag *first, int n, unsigned char *symbols, float **code) {
  if (first == nullptr) return;
  unsigned char *oldSymbols = first->TSymbols;
  float **oldCode = first->TCode;
  for (doag *g = first; g != nullptr; g = g->next) {
    g->nTSymbols = n;
    g->TSymbols = symbols;
    g->TCode = code;
  }
  if (oldCode != code) {
    if (oldCode != nullptr) free(oldCode[0]);
    free(oldCode);
  }
  if (oldSymbols != symbols) free(oldSymbols);
}

void DeleteGraphs(doag *first) {
  if (first == nullptr) return;
  SetTargetTable(first, 0, nullptr, nullptr);
  if (first->LCode != nullptr) free(first->LCode[0]);
  free(first->LCode);
  free(first->LSymbols);
  ReleaseList(first);
}

int CountGraphs(const doag *first) {
  int n = 0;
  for (const doag *g = first; g != nullptr; g = g->next) n++;
  return n;
}

// The evaluation order of a graph whose levels are set: deepest level first, node number
// within a level (a stable counting sort); 1, or 0 when out of memory.
static int SortByLevel(doag *graph, int maxLevel, std::vector<int> &start) {
  const int n = graph->nNodes;
  NODE *nodes = graph->node;
  try {
    start.assign((size_t)maxLevel + 2, 0);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  for (int i = 0; i < n; i++) start[maxLevel - nodes[i].level + 1]++;
  for (int l = 1; l <= maxLevel + 1; l++) start[l] += start[l - 1];
  for (int i = 0; i < n; i++) graph->order[start[maxLevel - nodes[i].level]++] = &nodes[i];
  graph->MaxLevel = maxLevel;
  return 1;
}

// Levels are the longest path from a root. The walk takes every node out once, after all
// of its parents (counted with multiplicity), which gives the same levels as re-queueing a
// node once per path but in time linear in the links, whatever the number of paths.
int CheckDOAG(doag *graph) {
  // Work arrays kept from graph to graph: checking a set allocates only while they grow.
  // One set per thread, as the parts of a graph file are checked on their own threads.
  static thread_local std::vector<NODE *> fifo;
  static thread_local std::vector<int> pending, start;
  const int n = graph->nNodes, fan = graph->FanOut;
  try {
    if (fifo.size() < (size_t)n) {
      fifo.resize((size_t)n);
      pending.resize((size_t)n);
    }
  } catch (const std::bad_alloc &) {
    return 0;
  }
  NODE *nodes = graph->node;
  // Most files list a node before the nodes it links to (a tree written from its root):
  // then the file order is an evaluation order from the roots, node 0 is a root, and one
  // pass in that order gives the levels. A link back (or to the node itself) needs the walk.
  bool forward = true;
  for (int i = 0; i < n; i++) nodes[i].level = 0;
  for (int i = 0; i < n && forward; i++) {
    const int next = nodes[i].level + 1;
    for (int k = 0; k < fan; k++) {
      NODE *c = nodes[i].child[k];
      if (c == nullptr) continue;
      if (c <= &nodes[i]) forward = false;
      if (c->level < next) c->level = next;
    }
  }
  int maxLevel = 0;
  if (forward && n > 0) {
    for (int i = 0; i < n; i++) maxLevel = std::max(maxLevel, nodes[i].level);
    return SortByLevel(graph, maxLevel, start);
  }

  for (int i = 0; i < n; i++) pending[i] = 0;
  for (int i = 0; i < n; i++)
    for (int k = 0; k < fan; k++)
      if (nodes[i].child[k] != nullptr) pending[nodes[i].child[k] - nodes]++;
  size_t head = 0, tail = 0;
  for (int i = 0; i < n; i++) {
    nodes[i].level = 0;
    if (pending[i] == 0) fifo[tail++] = &nodes[i];
  }
  if (tail == 0) return -1;

  // Each node enters the queue once, when its last parent has been taken out; a queue
  // therefore never holds more than n nodes.
  while (head < tail) {
    NODE *node = fifo[head++];
    if (node->level > maxLevel) maxLevel = node->level;
    for (int k = 0; k < fan; k++) {
      NODE *c = node->child[k];
      if (c == nullptr) continue;
      if (c->level < node->level + 1) c->level = node->level + 1;
      if (--pending[c - nodes] == 0) fifo[tail++] = c;
    }
  }
  if (tail < (size_t)n) return -1;  // the nodes left over lie on or below a cycle
  return SortByLevel(graph, maxLevel, start);
}

void GetGraphInfo(doag *first, GRAPHINFO *info) {
  info->nGraphs = 0;
  if (first == nullptr) return;
  info->FanOut = first->FanOut;
  info->LDim = first->LDim;
  info->TDim = first->TDim;
  info->MinLevel = info->MaxLevel = first->MaxLevel;
  info->MinNodes = info->MaxNodes = first->nNodes;
  info->MinSupervised = info->MaxSupervised = first->nSupervised;
  info->nGraphs = 1;
  for (doag *g = first->next; g != nullptr; g = g->next) {
    info->nGraphs++;
    if (g->MaxLevel < info->MinLevel) info->MinLevel = g->MaxLevel;
    if (g->MaxLevel > info->MaxLevel) info->MaxLevel = g->MaxLevel;
    if (g->nNodes < info->MinNodes) info->MinNodes = g->nNodes;
    if (g->nNodes > info->MaxNodes) info->MaxNodes = g->nNodes;
    if (g->nSupervised < info->MinSupervised) info->MinSupervised = g->nSupervised;
    if (g->nSupervised > info->MaxSupervised) info->MaxSupervised = g->nSupervised;
  }
}

void PrintGraphInfo(FILE *out, doag *first) {
  GRAPHINFO info;
  GetGraphInfo(first, &info);
  fprintf(out, "Graphs      : %d\n", info.nGraphs);
  if (first == nullptr) return;
  fprintf(out, "Label size  : %d\n", info.LDim);
  fprintf(out, "Target size : %d\n", info.TDim);
  fprintf(out, "Fan out     : %d\n", info.FanOut);
  fprintf(out, "Depth       : [%d,%d]\n", info.MinLevel + 1, info.MaxLevel + 1);
  fprintf(out, "Nodes       : [%d,%d]\n", info.MinNodes, info.MaxNodes);
  fprintf(out, "Supervised  : [%d,%d]\n", info.MinSupervised, info.MaxSupervised);
}

// ---- Graph file reader -----------------------------------------------------------------

char _DOAG_ErrorMsg[256];
int _DOAG_Ecode = 14;
char _DOAG_Aux[256];

static const char *_DOAG_Errors[15] = {
    "cannot open file",
    "cannot get enough memory",
    "unexpected end of file",
    "graph size \"(nodes,fan out)\" not specified",
    "incorrect value",
    "incorrect link index",
    "missing value",
    "undefined node label",
    "undefined node target",
    "missing keyword",
    "graph is cyclic",
    "symbol \"*\" cannot be used as target",
    "node index is not correct",
    "internal error",
    "No errors",
};

// Added to an error code inside the reader when the reader's detail text belongs to the
// message.
static const int kDetail = 32768;
static const int kOk = 14;
// Outcomes of reading graph blocks that are not failures.
static const int kEnd = -1;    // the end of the file, where a graph line could come
static const int kLimit = -2;  // the next graph line lies in the next part of the file
static const int kCut = -3;    // given up: an earlier part failed or missed the next one

// The code tables of the header, and for symbol labels the row of the set's shared label
// table per symbol. They are filled before the graph blocks are read; while the blocks are
// read (by several threads at once) they are only read.
static float *LabelTbl[256];   // label code per symbol character
static float *TargetTbl[256];  // target code per symbol character
static float *LabelRow[256];
static const char *FileName = "";
static int FileLine;           // the line the last message names

static const size_t kBlock = (size_t)1 << 18;
// The least number of bytes of graph blocks worth a thread of their own.
static size_t PartBytes = (size_t)1 << 20;

void SetReaderPartBytes(size_t bytes) { PartBytes = bytes > 0 ? bytes : 1; }

static const size_t kLineCap = 4195;
// Bytes kept after the fetched ones: the NUL that ends a line read in place may lie there.
static const size_t kPad = 1;

// One reading of the file: the header and (by one thread) the graph blocks through the
// stream, or one part of the graph blocks of a regular file, fetched with pread from the
// part's own offset. Each has its own buffer, line and counts, so that parts of a file
// can be read at once.
struct Reader {
  FILE *file = nullptr;  // the stream; null for a part
  int fd = -1;           // a part's file
  size_t fetchAt = 0;    // a part: the file offset of the next byte to fetch
  // buf[pos..end) is fetched but not read yet. A stream that cannot be measured gets its
  // bytes taken ahead into the same buffer to check a declared size (FitsInFile).
  std::vector<char> buf;
  size_t pos = 0, end = 0;
  bool eof = false;
  long fileSize = -1;    // bytes in the file; -1 when it cannot be measured
  size_t consumed = 0;   // file offset after the lines read so far
  size_t lineStart = 0;  // file offset of the line read last
  int line = 0;          // lines read, blank and comment lines included
  bool nulLine = false;  // the line read last holds a NUL byte
  size_t nulAt = SIZE_MAX;  // file offset of the first NUL byte fetched; SIZE_MAX: none yet
  // The line read last: a copy in lineA, or (a node line) where it lies in the buffer,
  // ended by a NUL written over the byte after it (kept in held until the next fetch or
  // read restores it). One read takes at most kLineCap characters.
  char lineA[kLineCap + 1];
  char *text = nullptr;
  size_t lineLen = 0;
  size_t heldAt = SIZE_MAX;
  char held = 0;
  char *cursor = nullptr;    // where the next token search starts in text
  char *tokenEnd = nullptr;  // the end of the token NextToken returned last
  char aux[256] = "";        // the detail of the failure, for its message
};

// Separator sets. A line end is '\n', and '\r' too so that CRLF files read like LF files.
struct Separators {
  bool is[256];
  explicit Separators(const char *chars) {
    for (bool &b : is) b = false;
    for (const char *c = chars; *c != '\0'; c++) is[(unsigned char)*c] = true;
  }
};
static const Separators kHeadSeps(" =\t\n\r");
static const Separators kFirstValueSeps(" =[,\t\n\r");
static const Separators kValueSeps(" ,\n\t\r");
static const Separators kNodeSeps(" \t\n\r");
static const Separators kLinkSeps(" \t");  // the graph line and the links: the line end stays attached

// Writes the message of code at line into _DOAG_ErrorMsg, cut to 255 characters; aux is
// the detail of a code that carries one.
static void WriteMessage(int code, int line, const char *aux) {
  bool detail = (code & kDetail) != 0;
  code &= ~kDetail;
  if (code < 0 || code > 14) code = 13;
  _DOAG_Ecode = code;
  FileLine = line;
  snprintf(_DOAG_Aux, sizeof _DOAG_Aux, "%s", detail ? aux : "");
  std::string text = std::string("File ") + FileName + " (" + std::to_string(FileLine) +
                     ") : " + _DOAG_Errors[code];
  if (detail) text += std::string(" ") + _DOAG_Aux;
  text += " (error=" + std::to_string(code) + ")";
  snprintf(_DOAG_ErrorMsg, sizeof _DOAG_ErrorMsg, "%s", text.c_str());
}

static int WithDetail(Reader &r, int code, const char *word) {
  snprintf(r.aux, sizeof r.aux, "[%s]", word);
  return code | kDetail;
}

// Gives back the byte the NUL after a line read in place replaced.
static void RestoreHeld(Reader &r) {
  if (r.heldAt != SIZE_MAX) r.buf[r.heldAt] = r.held;
  r.heldAt = SIZE_MAX;
}

// Fetches more of the file into the buffer, keeping the bytes not read yet; false when
// nothing more comes (end of file, a read error, or no memory for the buffer).
static bool FillBuffer(Reader &r, size_t want) {
  RestoreHeld(r);
  if (r.eof) return false;
  if (r.pos > 0) {
    memmove(r.buf.data(), r.buf.data() + r.pos, r.end - r.pos);
    r.end -= r.pos;
    r.pos = 0;
  }
  try {
    if (r.buf.size() < r.end + want + kPad) r.buf.resize(r.end + want + kPad);
  } catch (const std::bad_alloc &) {
    return false;
  }
  char *to = r.buf.data() + r.end;
  size_t room = r.buf.size() - kPad - r.end, got;
  if (r.file != nullptr) {
    got = fread(to, 1, room, r.file);
  } else {
    ssize_t n;
    do n = pread(r.fd, to, room, (off_t)r.fetchAt);
    while (n < 0 && errno == EINTR);
    got = n > 0 ? (size_t)n : 0;
    r.fetchAt += got;
  }
  if (got == 0) r.eof = true;
  // One look for a NUL byte per fetch instead of one per line: buf[pos] lies at consumed.
  if (r.nulAt == SIZE_MAX && got > 0) {
    const char *nul = (const char *)memchr(to, '\0', got);
    if (nul != nullptr) r.nulAt = r.consumed + (size_t)(nul - r.buf.data()) - r.pos;
  }
  r.end += got;
  return got > 0;
}

// Reads one line as fgets does: up to and with its line end, at most kLineCap bytes (the
// rest of a longer line is the next line), into lineA or (inPlace) where it lies; false at
// end of file.
static bool ReadRawLine(Reader &r, bool inPlace) {
  const size_t cap = kLineCap;
  RestoreHeld(r);
  for (;;) {
    const char *start = r.buf.data() + r.pos;
    size_t avail = r.end - r.pos, look = avail < cap ? avail : cap;
    const char *nl = look > 0 ? (const char *)memchr(start, '\n', look) : nullptr;
    if (nl == nullptr && avail < cap && FillBuffer(r, kBlock)) continue;
    start = r.buf.data() + r.pos;  // a fill that failed may still have moved the bytes
    size_t n = nl != nullptr ? (size_t)(nl - start) + 1 : look;
    if (n == 0) return false;
    if (inPlace) {
      r.text = r.buf.data() + r.pos;
      r.heldAt = r.pos + n;  // within the buffer's padding at worst
      r.held = r.buf[r.heldAt];
      r.buf[r.heldAt] = '\0';
    } else {
      memcpy(r.lineA, start, n);
      r.lineA[n] = '\0';
      r.text = r.lineA;
    }
    r.lineLen = n;
    r.pos += n;
    r.lineStart = r.consumed;
    r.consumed += n;
    return true;
  }
}

// Reads the next line that is neither empty nor a comment; false at end of file, and for
// a line that holds a NUL byte (nulLine tells which).
static bool ReadLine(Reader &r, bool inPlace = false) {
  while (ReadRawLine(r, inPlace)) {
    r.line++;
    if (r.nulAt >= r.lineStart && r.nulAt < r.lineStart + r.lineLen) {
      r.nulLine = true;
      return false;
    }
    const char *p = r.text;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '#') continue;
    const char *q = p;
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r') q++;
    if (*q == '\0') continue;
    r.cursor = r.text;
    return true;
  }
  return false;
}

// The failure of a line that could not be read: a NUL byte in it, or the end of the file.
static int EndCode(Reader &r) {
  if (!r.nulLine) return 2;
  snprintf(r.aux, sizeof r.aux, "[NUL byte]");
  return 4 | kDetail;
}

// The next token of the current line, cut out in place as strtok does: the separator that
// ends a token is consumed, whatever set the following call uses.
static char *NextToken(Reader &r, const Separators &seps) {
  char *p = r.cursor;
  while (*p != '\0' && seps.is[(unsigned char)*p]) p++;
  if (*p == '\0') {
    r.cursor = p;
    return nullptr;
  }
  char *end = p;
  while (*end != '\0' && !seps.is[(unsigned char)*end]) end++;
  r.cursor = *end != '\0' ? end + 1 : end;
  *end = '\0';
  r.tokenEnd = end;
  return p;
}

// Decimal integer at the start of text (as "%d" reads it); values beyond the int range
// are clamped, so that they fail every range check instead of wrapping.
static bool ReadInt(const char *text, int *value, char **end = nullptr) {
  // The common case, a few plain digits, without the library call.
  int v = 0, k = 0;
  while (k < 9 && text[k] >= '0' && text[k] <= '9') v = v * 10 + (text[k++] - '0');
  if (k > 0 && !(text[k] >= '0' && text[k] <= '9')) {
    if (end != nullptr) *end = (char *)text + k;
    *value = v;
    return true;
  }
  char *e;
  long l = strtol(text, &e, 10);
  if (end != nullptr) *end = e;
  if (e == text) return false;
  *value = l > INT_MAX ? INT_MAX : l < INT_MIN ? INT_MIN : (int)l;
  return true;
}

// The powers of ten a float holds exactly.
static const float kExactPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// A value as the scanner's "%f" reads it from the start of the token (the end of the token
// is end, where the token's NUL is); a value that is not a finite float (nan, inf, beyond
// the float range) is refused. Short decimals are read by ReadShortDecimal; other plain
// decimal numbers go through from_chars, which rounds as the scanner does; whatever it
// does not take whole (a sign '+', hexadecimal, underflow) goes to the scanner itself.
// A short decimal at the start of text: an optional '-', digits with at most 10 after the
// point, no exponent, a significand below 2^24. Both the significand and the power of ten
// are exact floats, so one division rounds the value correctly, to the float from_chars
// and the scanner give. False for anything else; *end is where the number ends.
static inline bool ReadShortDecimal(const char *text, float *value, const char **end) {
  const char *p = text + (text[0] == '-'), *whole = p;
  uint64_t m = 0;
  while ((unsigned char)(*p - '0') < 10 && p - whole < 8) m = m * 10 + (uint64_t)(*p++ - '0');
  int digits = (int)(p - whole), frac = 0;
  if (*p == '.') {
    const char *fraction = ++p;
    while ((unsigned char)(*p - '0') < 10 && p - fraction < 11) m = m * 10 + (uint64_t)(*p++ - '0');
    frac = (int)(p - fraction);
    digits += frac;
  }
  char next = *p;
  if (digits == 0 || frac > 10 || m >= (1u << 24) || (unsigned char)(next - '0') < 10 || next == 'e' ||
      next == 'E' || next == 'x' || next == 'X')
    return false;
  float v = (float)m / kExactPow10[frac];
  *value = text[0] == '-' ? -v : v;
  *end = p;
  return true;
}

static bool ReadOtherFloat(const char *text, float *value, const char *end);
static inline bool ReadFloat(const char *text, float *value, const char *end) {
  const char *stop;
  if (ReadShortDecimal(text, value, &stop)) return true;
  return ReadOtherFloat(text, value, end);
}

// The values the short-decimal path of ReadFloat does not take.
__attribute__((noinline)) static bool ReadOtherFloat(const char *text, float *value, const char *end) {
  float v;
  char c = text[0];
  bool scanned = false;
  if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
    std::from_chars_result r = std::from_chars(text, end, v);
    scanned = r.ec == std::errc() && *r.ptr != 'x' && *r.ptr != 'X';
  }
  if (!scanned && sscanf(text, "%f", &v) != 1) return false;
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

// A header line "Keyword n" with 1 <= n <= max, on the current line.
static int ParseCount(Reader &r, const char *keyword, int max, int *value) {
  char *tok = NextToken(r, kHeadSeps);
  if (tok == nullptr || strcmp(tok, keyword) != 0) return WithDetail(r, 9, keyword);
  if ((tok = NextToken(r, kHeadSeps)) == nullptr) return 6;
  if (!ReadInt(tok, value) || *value < 1 || *value > max) return 4;
  return kOk;
}

// Reads n code lines "symbol = [v1,...,vdim]" into table. A symbol defined twice is refused:
// the declared count would no longer match the table.
static int ReadCoding(Reader &r, float **table, int n, int dim) {
  for (int i = 0; i < n; i++) {
    if (!ReadLine(r)) return EndCode(r);
    char *tok = NextToken(r, kHeadSeps);
    if (tok == nullptr) return WithDetail(r, 6, "table reading");
    unsigned char sym = (unsigned char)tok[0];
    float *code = (float *)MyMalloc(VelkSize(dim, sizeof(float)));
    if (code == nullptr) return 1;
    int rc = kOk;
    for (int j = 0; j < dim && rc == kOk; j++) {
      tok = NextToken(r, j == 0 ? kFirstValueSeps : kValueSeps);
      if (tok == nullptr)
        rc = j == 0 ? WithDetail(r, 6, "table reading") : 6;
      else if (!ReadFloat(tok, &code[j], r.tokenEnd))
        rc = WithDetail(r, 4, "table reading");
    }
    if (rc == kOk && table[sym] != nullptr) rc = WithDetail(r, 4, "table reading");
    if (rc != kOk) {
      free(code);
      return rc;
    }
    table[sym] = code;
  }
  return kOk;
}

// The dimensions and the reader mode (1, 2 or 4) every graph of a file has.
struct Layout {
  int LDim = 0, TDim = 0;
  char mode = 0;
};

// Reads the header.
static int ReadHeader(Reader &r, Layout *lay) {
  int rc, nLabels = 0, nTargets = 0;
  if (!ReadLine(r)) return EndCode(r);
  bool symbols = strstr(r.text, "Symbols") != nullptr;
  if (symbols) {
    if ((rc = ParseCount(r, "Symbols", 256, &nLabels)) != kOk) return rc;
    if (!ReadLine(r)) return EndCode(r);
    if ((rc = ParseCount(r, "Coding", 1000, &lay->LDim)) != kOk) return rc;
    if ((rc = ReadCoding(r, LabelTbl, nLabels, lay->LDim)) != kOk) return rc;
  } else if ((rc = ParseCount(r, "Dimension", 1000, &lay->LDim)) != kOk) {
    return rc;
  }
  if (!ReadLine(r)) return EndCode(r);
  bool targets = strstr(r.text, "Targets") != nullptr;
  if (targets) {
    if ((rc = ParseCount(r, "Targets", 256, &nTargets)) != kOk) return rc;
    if (!ReadLine(r)) return EndCode(r);
  }
  if ((rc = ParseCount(r, "Outputs", 1000, &lay->TDim)) != kOk) return rc;
  if (targets && (rc = ReadCoding(r, TargetTbl, nTargets, lay->TDim)) != kOk) return rc;
  // Label symbols without target symbols: the labels are given as numbers after all.
  lay->mode = !targets ? 4 : symbols ? 1 : 2;
  return kOk;
}

// The symbols of a code table in ascending character code, with their codes copied into
// one block of rows.
struct SymbolTable {
  int n = 0;
  unsigned char *symbols = nullptr;
  float **code = nullptr;
};

static void FreeSymbolTable(SymbolTable *t) {
  if (t->code != nullptr) free(t->code[0]);
  free(t->code);
  free(t->symbols);
  *t = SymbolTable();
}

static int BuildSymbolTable(float **table, int dim, SymbolTable *t) {
  int n = 0;
  for (int c = 0; c < 256; c++)
    if (table[c] != nullptr) n++;
  unsigned char *symbols = (unsigned char *)MyMalloc(VelkSize(n, 1));
  float **code = (float **)MyMalloc(VelkSize(n, sizeof(float *)));
  float *block = (float *)MyMalloc(VelkSize(n, dim, sizeof(float)));
  if (symbols == nullptr || code == nullptr || block == nullptr) {
    free(symbols);
    free(code);
    free(block);
    return 1;
  }
  int k = 0;
  for (int c = 0; c < 256; c++) {
    if (table[c] == nullptr) continue;
    symbols[k] = (unsigned char)c;
    code[k] = block + (size_t)k * dim;
    memcpy(code[k], table[c], VelkSize(dim, sizeof(float)));
    k++;
  }
  t->n = n;
  t->symbols = symbols;
  t->code = code;
  return kOk;
}

// False when a block of this size could not possibly be described by the rest of the
// file: each of its node lines holds `tokens` tokens (the node number or label symbol,
// the target, the label values, the links), and every token takes at least one byte and
// the separator or line end after it. The label and target vectors a node gets are
// therefore paid for by the bytes of its line.
static bool FitsInFile(Reader &r, int nodes, size_t tokens) {
  // Small blocks cost little to allocate; a short file declaring one fails where its node
  // lines run out, as any truncated file does.
  const size_t kTrustedBytes = (size_t)1 << 17;
  size_t need = VelkSize((size_t)nodes, tokens, 2);
  if (need <= kTrustedBytes) return true;
  need--;  // the last line of the file may lack its line end
  // A stream that cannot be measured: its bytes are taken ahead and kept for ReadLine;
  // holding them costs less than the graph they would describe.
  if (r.fileSize < 0) {
    while (r.end - r.pos < need)
      if (!FillBuffer(r, need - (r.end - r.pos))) return false;
    return true;
  }
  size_t left = r.consumed < (size_t)r.fileSize ? (size_t)r.fileSize - r.consumed : 0;
  return need <= left;
}

// "graph name (nodes,fanout)" on the current line.
static int ParseGraphLine(Reader &r, const char **name, int *nodes, int *fanOut) {
  char *tok = NextToken(r, kLinkSeps);
  if (tok == nullptr || strcmp(tok, "graph") != 0) return WithDetail(r, 9, "graph");
  if ((*name = NextToken(r, kLinkSeps)) == nullptr) return 3;
  if ((tok = NextToken(r, kLinkSeps)) == nullptr || *tok != '(') return 3;
  char *end;
  if (!ReadInt(tok + 1, nodes, &end) || *end != ',' || !ReadInt(end + 1, fanOut)) return 3;
  if (*nodes < 1 || *fanOut < 1) return 4;
  return kOk;
}

// Reads n values of a node line; first, when given, is the first value's token. A short
// decimal that makes up its whole token is read where it stands, and the cursor moves past
// it and the one separator after it, as NextToken would.
static int ReadValues(Reader &r, float *v, int n, const char *first) {
  for (int j = 0; j < n; j++) {
    if (j > 0 || first == nullptr) {
      const char *p = r.cursor, *stop;
      while (kNodeSeps.is[(unsigned char)*p]) p++;
      if (*p != '\0' && ReadShortDecimal(p, &v[j], &stop) && (*stop == '\0' || kNodeSeps.is[(unsigned char)*stop])) {
        r.cursor = (char *)stop + (*stop != '\0');
        continue;
      }
    }
    const char *tok = j == 0 && first != nullptr ? first : NextToken(r, kNodeSeps);
    if (tok == nullptr) return 6;
    if (!ReadFloat(tok, &v[j], r.tokenEnd)) return 4;
  }
  return kOk;
}

// Reads the node line of node k (mode 1) or of the node it names (modes 2 and 4).
static int ReadNode(Reader &r, doag *g, int k, char mode) {
  if (!ReadLine(r, true)) return EndCode(r);
  char *tok = NextToken(r, kNodeSeps);
  if (tok == nullptr) return 6;
  NODE *node;
  if (mode == 1) {
    node = &g->node[k];
    node->LSym = (unsigned char)tok[0];
    // The label is the symbol's row of the set's code table, shared by its nodes.
    if ((node->L = LabelRow[node->LSym]) == nullptr) return 7;
  } else {
    int idx;
    // level marks the nodes already named; CheckDOAG sets it afresh
    if (!ReadInt(tok, &idx) || idx < 0 || idx >= g->nNodes || g->node[idx].level != 0) return 12;
    node = &g->node[idx];
    node->level = 1;
    node->LSym = '*';
  }

  if ((tok = NextToken(r, kNodeSeps)) == nullptr) return 6;
  if (mode == 4) {
    node->TSym = '*';
    if (tok[0] != '*') {
      if ((node->T = (float *)MyMalloc(VelkSize(g->TDim, sizeof(float)))) == nullptr) return 1;
      int rc = ReadValues(r, node->T, g->TDim, tok);
      if (rc != kOk) return rc;
      node->TSym = '-';
      g->nSupervised++;
    }
  } else {
    node->TSym = (unsigned char)tok[0];
    if (node->TSym != '*') {
      const float *code = TargetTbl[node->TSym];
      if (code == nullptr) return 8;
      if ((node->T = (float *)MyMalloc(VelkSize(g->TDim, sizeof(float)))) == nullptr) return 1;
      memcpy(node->T, code, VelkSize(g->TDim, sizeof(float)));
      g->nSupervised++;
    }
  }

  if (mode != 1) {
    int rc = ReadValues(r, node->L, g->LDim, nullptr);
    if (rc != kOk) return rc;
  }

  for (int s = 0; s < g->FanOut; s++) {
    if ((tok = NextToken(r, kLinkSeps)) == nullptr) return 6;
    if (tok[0] == '-') continue;
    int idx;
    if (!ReadInt(tok, &idx) || idx < 0 || idx >= g->nNodes) return 5;
    node->child[s] = &g->node[idx];
  }
  return kOk;
}

// Reads the next graph block into *out: kOk, kEnd at the end of the file, kLimit when the
// next graph line starts at or after limit (the line is left uncounted), or the code of a
// failure (the graph is released then).
static int LoadDOAG(Reader &r, GraphArena *arena, const Layout &lay, size_t limit, doag **out) {
  *out = nullptr;
  if (!ReadLine(r)) return r.nulLine ? EndCode(r) : kEnd;
  if (r.lineStart >= limit) {
    r.line--;
    return kLimit;
  }
  const char *name = nullptr;
  int nodes = 0, fanOut = 0;
  doag *g = nullptr;
  int rc = ParseGraphLine(r, &name, &nodes, &fanOut);
  size_t tokens = 2 + (size_t)fanOut + (lay.mode == 1 ? 0 : (size_t)lay.LDim);
  if (rc == kOk && !FitsInFile(r, nodes, tokens)) rc = 1;
  if (rc == kOk && (g = CarveDOAG(arena, nodes, fanOut, lay.LDim, lay.TDim, name, lay.mode != 1)) == nullptr)
    rc = 1;
  for (int k = 0; rc == kOk && k < nodes; k++) rc = ReadNode(r, g, k, lay.mode);
  if (rc != kOk) {
    DeleteDOAG(g);
    return rc;
  }
  *out = g;
  return kOk;
}

// What every reader of the graph blocks shares, read only: the layout, the set's symbol
// tables and the sink.
struct Shared {
  Layout lay;
  SymbolTable labels, targets;
  GraphSink *sink = nullptr;
};

// The graph blocks of the whole file, or of one part of it, and what reading them gave.
struct Part {
  Reader *r = nullptr;
  GraphArena arena;
  GraphArena hollows;       // with a sink, the hollow records, apart from the graphs the
                            // sink releases so that their chunks go as the reading goes on
  size_t limit = SIZE_MAX;  // where the next part starts
  doag *list = nullptr;     // the checked graphs (or their hollow records), the last first
  doag *oldest = nullptr;   // the first graph read: the end of list
  int rc = kEnd;            // kEnd, kLimit, kCut or the code of a failure
};

// Puts a checked graph (or its hollow record) at the head of the part's list.
static void Keep(Part &p, doag *g) {
  g->next = p.list;
  p.list = g;
  if (p.oldest == nullptr) p.oldest = g;
}

// The first part that is no longer needed, lowered by the part that finds the later ones
// useless.
static void CutFrom(std::atomic<int> *cut, int part) {
  int c = cut->load();
  while (part < c && !cut->compare_exchange_weak(c, part)) {
  }
}

// Reads graph blocks until the end of the file, a failure, or the next part's first line
// (part `index` of a file read in parts: cut tells when the rest is wasted work).
static void ReadBlocks(Part &p, const Shared &sh, int index, std::atomic<int> *cut) {
  if (sh.sink != nullptr) p.arena.next = p.arena.most = kSinkChunk;
  for (;;) {
    if (cut != nullptr && cut->load(std::memory_order_relaxed) <= index) {
      p.rc = kCut;
      return;
    }
    doag *g;
    int rc = LoadDOAG(*p.r, &p.arena, sh.lay, p.limit, &g);
    if (rc == kOk) {
      // The set's tables, which the list owns once it is complete.
      g->nLSymbols = sh.labels.n;
      g->LSymbols = sh.labels.symbols;
      g->LCode = sh.labels.code;
      g->nTSymbols = sh.targets.n;
      g->TSymbols = sh.targets.symbols;
      g->TCode = sh.targets.code;
      int check = CheckDOAG(g);
      if (check == 1 && sh.sink == nullptr) {
        Keep(p, g);
        continue;
      }
      if (check == 1) {
        doag *h = CarveHollow(&p.hollows, g);
        if (h != nullptr) Keep(p, h);
        if (h != nullptr && sh.sink->Take(index, g)) continue;
        if (h == nullptr) DeleteDOAG(g);  // else the sink has it all the same
        rc = 1;
      } else {
        rc = check < 0 ? WithDetail(*p.r, 10, g->name) : 1;
        DeleteDOAG(g);
      }
    }
    p.rc = rc;
    if (cut != nullptr) {
      if (rc >= 0)
        CutFrom(cut, index + 1);  // a failure: what follows it does not count
      else if (rc == kEnd ? p.limit != SIZE_MAX : p.r->lineStart != p.limit)
        CutFrom(cut, 0);  // the next part does not start at a graph line: read again
    }
    return;
  }
}

// What reading the graph blocks gave: the list (the last graph of the file first), and on
// failure the code, its line and detail.
struct Blocks {
  doag *list = nullptr;
  int rc = kOk;
  int line = 0;
  char aux[256] = "";
};

// Tells the sink how many nodes and graphs together the bytes [from, to) of graph blocks
// can hold at most: a node line has at least 3 tokens (a link), plus the label values when
// they are numbers, each token at least one byte and a separator or line end; a graph line
// has at least 14 bytes ("graph g (1,1)" and its line end). The last line may lack its end.
static void GiveRoom(const Shared &sh, size_t from, size_t to) {
  if (sh.sink == nullptr || to <= from) return;
  const size_t tokens = 3 + (sh.lay.mode == 1 ? 0 : (size_t)sh.lay.LDim);
  sh.sink->Room((to - from + 1) / std::min<size_t>(2 * tokens, 14));
}

// Reads the graph blocks on this thread, the sink taking them as one part.
static void ReadAllBlocks(Reader &r, const Shared &sh, Blocks *out) {
  if (sh.sink != nullptr && !sh.sink->Begin(1)) {
    out->rc = 1;
    out->line = r.line;
    return;
  }
  if (r.fileSize >= 0) GiveRoom(sh, r.consumed, (size_t)r.fileSize);
  Part whole;
  whole.r = &r;
  ReadBlocks(whole, sh, 0, nullptr);
  CloseArena(&whole.arena);
  CloseArena(&whole.hollows);
  out->list = whole.list;
  out->rc = whole.rc == kEnd ? kOk : whole.rc;
  out->line = r.line;
  memcpy(out->aux, r.aux, sizeof out->aux);
}

// The first line start at or after from (a byte right after a line end) whose first token
// after blanks and tabs is "graph", followed by a blank or a tab; SIZE_MAX when none comes
// before the end of the file. It is only a guess of where a graph block starts: the part
// before confirms it by stopping exactly there.
static size_t FindGraphLine(int fd, size_t from) {
  const size_t kWindow = (size_t)1 << 16;
  std::vector<char> w;
  try {
    w.resize(kWindow);
  } catch (const std::bad_alloc &) {
    return SIZE_MAX;
  }
  size_t at = from - 1;  // the byte before from tells whether from starts a line
  for (;;) {
    ssize_t got;
    do got = pread(fd, w.data(), kWindow, (off_t)at);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return SIZE_MAX;
    const char *b = w.data(), *e = b + got, *p = b;
    size_t next = at + (size_t)got;
    while ((p = (const char *)memchr(p, '\n', (size_t)(e - p))) != nullptr) {
      const char *q = p + 1;
      while (q < e && (*q == ' ' || *q == '\t')) q++;
      if (e - q < 6) {  // the line runs past the window: look again from its line end
        if ((size_t)got == kWindow && p > b) next = at + (size_t)(p - b);
        break;
      }
      if (memcmp(q, "graph", 5) == 0 && (q[5] == ' ' || q[5] == '\t')) return at + (size_t)(p - b) + 1;
      p++;
    }
    at = next;
  }
}

// Reads the graph blocks after the header in parts, on up to `threads` threads. False
// when the file is not read in parts (a stream, a small file, one thread) or the parts
// do not join up (a part's first line is no graph line to the reader before it); nothing
// the parts read is kept then.
static bool ReadBlocksInParts(Reader &head, const Shared &sh, int threads, Blocks *out) {
  if (threads < 2 || head.fileSize < 0) return false;
  const size_t from = head.consumed, size = (size_t)head.fileSize;
  if (size <= from || (size - from) / PartBytes < 2) return false;
  size_t n = (size - from) / PartBytes;
  if (n > (size_t)threads) n = (size_t)threads;
  const int fd = fileno(head.file);
  std::vector<size_t> starts;
  std::unique_ptr<Reader[]> readers;
  std::unique_ptr<Part[]> parts;
  try {
    starts.push_back(from);
    for (size_t k = 1; k < n; k++) {
      size_t nominal = from + (size - from) / n * k;
      size_t start = FindGraphLine(fd, nominal > starts.back() ? nominal : starts.back() + 1);
      if (start == SIZE_MAX) break;
      starts.push_back(start);
    }
    n = starts.size();
    if (n < 2) return false;
    readers.reset(new Reader[n]);
    parts.reset(new Part[n]);
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (size_t k = 0; k < n; k++) {
    Reader &r = readers[k];
    r.fd = fd;
    r.fetchAt = r.consumed = r.lineStart = starts[k];
    r.fileSize = head.fileSize;
    parts[k].r = &r;
    parts[k].limit = k + 1 < n ? starts[k + 1] : SIZE_MAX;
  }

  std::atomic<int> cut((int)n);
  if (sh.sink != nullptr && !sh.sink->Begin((int)n)) return false;
  RunOnThreads((int)n, [&](int k) { ReadBlocks(parts[k], sh, k, &cut); });

  // Parts join up when each stops at the first line of the next; the first failure in
  // file order is the outcome.
  bool joined = false;
  int line = head.line;
  for (size_t k = 0; k < n; k++) {
    Part &p = parts[k];
    Reader &r = *p.r;
    if (p.rc == kLimit && r.lineStart == p.limit) {
      line += r.line;
      continue;
    }
    if (p.rc == kEnd && k + 1 == n) {
      joined = true;
      out->rc = kOk;
    } else if (p.rc >= 0) {
      joined = true;
      out->rc = p.rc;
      memcpy(out->aux, r.aux, sizeof out->aux);
    }
    out->line = line + r.line;
    break;
  }
  for (size_t k = 0; k < n; k++) {
    CloseArena(&parts[k].arena);
    CloseArena(&parts[k].hollows);
  }
  if (!joined || out->rc != kOk) {
    for (size_t k = 0; k < n; k++) ReleaseList(parts[k].list);
    return joined;
  }
  // Each part's list ends in the lists of the parts before it.
  doag *list = nullptr;
  for (size_t k = 0; k < n; k++) {
    if (parts[k].list == nullptr) continue;
    parts[k].oldest->next = list;
    list = parts[k].list;
  }
  out->list = list;
  return true;
}

static void ClearCodeTables() {
  for (int c = 0; c < 256; c++) {
    free(LabelTbl[c]);
    free(TargetTbl[c]);
    LabelTbl[c] = TargetTbl[c] = nullptr;
  }
}

// The size of a regular file; -1 for anything else (a pipe, a device), which is measured
// by reading ahead.
static long MeasureFile(FILE *file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return (long)st.st_size;
}

// What LoadGraphs and LoadGraphShare share before the graph blocks: the file opened (head.file;
// null when it cannot be, with the message written), the header read and the symbol tables
// built. Returns kOk or the header's failure.
static int OpenGraphFile(const char *path, Reader &head, Shared &sh) {
  FileName = path != nullptr ? path : "";
  _DOAG_Aux[0] = '\0';
  ClearCodeTables();
  FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
  if (file == nullptr) {
    WriteMessage(0, 0, "");
    return 0;
  }
  head.file = file;
  head.fileSize = MeasureFile(file);
  const Layout &lay = sh.lay;
  SymbolTable &labels = sh.labels, &targets = sh.targets;
  int rc = ReadHeader(head, &sh.lay);
  if (rc == kOk && TargetTbl[(unsigned char)'*'] != nullptr) rc = 11;
  if (rc == kOk && lay.mode == 1) rc = BuildSymbolTable(LabelTbl, lay.LDim, &labels);
  if (rc == kOk && lay.mode != 4) rc = BuildSymbolTable(TargetTbl, lay.TDim, &targets);
  for (int k = 0; k < labels.n; k++) LabelRow[labels.symbols[k]] = labels.code[k];
  return rc;
}

// The header's failure as the outcome of the graph blocks.
static void HeaderFailed(const Reader &head, int rc, Blocks *blocks) {
  blocks->rc = rc;
  blocks->line = head.line;
  memcpy(blocks->aux, head.aux, sizeof blocks->aux);
}

// Ends a load: the message, the list (or its release with the tables on failure), the
// file closed and the code tables cleared.
static doag *EndLoad(Reader &head, Shared &sh, Blocks &blocks) {
  doag *list = blocks.list;
  WriteMessage(blocks.rc, blocks.line, blocks.aux);
  if (blocks.rc != kOk || list == nullptr) {  // else the list owns the tables
    ReleaseList(list);
    list = nullptr;
    FreeSymbolTable(&sh.labels);
    FreeSymbolTable(&sh.targets);
  }
  ClearCodeTables();
  fclose(head.file);
  for (float *&row : LabelRow) row = nullptr;
  return list;
}

// A load: the header, then the graph blocks as readBlocks(head, shared, blocks) reads them.
template <typename F>
static doag *Load(const char *path, GraphSink *sink, F readBlocks) {
  Reader head;
  Shared sh;
  sh.sink = sink;
  int rc = OpenGraphFile(path, head, sh);
  if (head.file == nullptr) return nullptr;
  Blocks blocks;
  if (rc != kOk)
    HeaderFailed(head, rc, &blocks);
  else
    readBlocks(head, sh, &blocks);
  return EndLoad(head, sh, blocks);
}

doag *LoadGraphs(const char *path, int threads, GraphSink *sink) {
  return Load(path, sink, [threads](Reader &head, const Shared &sh, Blocks *blocks) {
    if (!ReadBlocksInParts(head, sh, threads, blocks)) {
      *blocks = Blocks();
      ReadAllBlocks(head, sh, blocks);
    }
  });
}

// ---- Shares of a graph file -------------------------------------------------------------

long GraphBlocksStart(const char *path) {
  Reader head;
  Shared sh;
  int rc = OpenGraphFile(path, head, sh);
  if (head.file == nullptr) return -1;
  Blocks blocks;
  HeaderFailed(head, rc, &blocks);
  const long start = rc == kOk ? (long)head.consumed : -1;
  blocks.rc = rc;
  EndLoad(head, sh, blocks);
  return start;
}

namespace {
// A window onto a file read with pread, for the scan of its graph lines.
struct ScanWindow {
  int fd = -1;
  std::vector<char> buf;
  unsigned long long base = 0;
  size_t len = 0;
  bool atEnd = false;  // the window reaches the end of the file
  bool failed = false;
  // Every byte from at on that the window holds, after a refill from at when it holds fewer
  // than want (no more than the window) before the end of the file; 0 at the end, or after
  // a read error (failed then).
  size_t Have(unsigned long long at, size_t want) {
    if (at < base || at > base + len || (at + want > base + len && !atEnd)) {
      base = at;
      len = 0;
      atEnd = false;
      while (len < buf.size()) {
        ssize_t n = pread(fd, buf.data() + len, buf.size() - len, (off_t)(at + len));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) {
          atEnd = true;
          break;
        }
        len += (size_t)n;
      }
    }
    return (size_t)(base + len - at);
  }
  const char *At(unsigned long long at) const { return buf.data() + (at - base); }
  // The start of the line after the one at or around at; the end of the file when none.
  unsigned long long NextLine(unsigned long long at) {
    for (;;) {
      size_t n = Have(at, 1);
      if (n == 0) return at;
      const char *nl = (const char *)memchr(At(at), '\n', n);
      if (nl != nullptr) return at + (unsigned long long)(nl - At(at)) + 1;
      at += n;
    }
  }
};

// The node count of a graph line "graph name (n,..." held in [p, e); false for any other line.
bool GraphLineNodes(const char *p, const char *e, int *nodes) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (p < e && blank(*p)) p++;
  if (e - p < 6 || memcmp(p, "graph", 5) != 0 || !blank(p[5])) return false;
  p += 5;
  while (p < e && blank(*p)) p++;
  while (p < e && !blank(*p) && *p != '\n' && *p != '\r') p++;  // the name
  while (p < e && blank(*p)) p++;
  *nodes = 0;
  if (p == e || *p != '(') return true;  // the reader says what is wrong with it
  long n = 0;
  for (p++; p < e && *p >= '0' && *p <= '9' && n <= INT_MAX; p++) n = n * 10 + (*p - '0');
  *nodes = n <= INT_MAX ? (int)n : 0;
  return true;
}
}  // namespace

bool ScanGraphLines(const char *path, unsigned long long from, unsigned long long to,
                    std::vector<GraphSpan> *spans) {
  ScanWindow w;
  w.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (w.fd < 0) return false;
  bool ok = true;
  try {
    w.buf.resize((size_t)1 << 20);
    // A graph line's head (its keyword, name and node count) within this many bytes.
    const size_t kHead = 4096;
    unsigned long long at = from;
    if (from > 0 && !(w.Have(from - 1, 1) >= 1 && *w.At(from - 1) == '\n')) at = w.NextLine(from);
    while (at < to && !w.failed) {
      size_t n = std::min(w.Have(at, kHead), kHead);
      if (n == 0) break;
      int nodes;
      if (GraphLineNodes(w.At(at), w.At(at) + n, &nodes)) spans->push_back(GraphSpan{at, nodes});
      at = w.NextLine(at);
    }
    ok = !w.failed;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    ok = false;
  }
  int err = errno;
  close(w.fd);
  errno = err;
  return ok;
}

// The number of lines that end before byte at: the line number of a share's first line.
static int LinesBefore(int fd, unsigned long long at) {
  ScanWindow w;
  w.fd = fd;
  w.buf.resize((size_t)1 << 16);
  int lines = 0;
  for (unsigned long long p = 0; p < at;) {
    size_t n = (size_t)std::min<unsigned long long>(w.Have(p, 1), at - p);
    if (n == 0) break;
    lines += (int)std::count(w.At(p), w.At(p) + n, '\n');
    p += n;
  }
  return lines;
}

// Reads the graph blocks of a share on this thread, the sink taking them as one part.
static void ReadShareBlocks(Reader &head, const Shared &sh, unsigned long long from, unsigned long long to,
                            Blocks *out) {
  if (sh.sink != nullptr && !sh.sink->Begin(1)) {
    out->rc = 1;
    out->line = head.line;
    return;
  }
  const int fd = fileno(head.file);
  Reader r;
  r.fd = fd;
  r.fetchAt = r.consumed = r.lineStart = std::max<unsigned long long>(from, head.consumed);
  if (head.fileSize >= 0) GiveRoom(sh, r.consumed, (size_t)std::min<unsigned long long>(to, (unsigned long long)head.fileSize));
  r.fileSize = head.fileSize;
  Part share;
  share.r = &r;
  share.limit = to;
  ReadBlocks(share, sh, 0, nullptr);
  CloseArena(&share.arena);
  CloseArena(&share.hollows);
  int rc = share.rc;
  // The share ends where the next one starts, at a graph line to the reader.
  if (rc == kLimit) rc = r.lineStart == to ? kOk : 3;
  if (rc == kEnd) rc = to == SIZE_MAX || r.consumed < to ? (share.list != nullptr ? kOk : 2) : 3;
  out->rc = rc;
  out->list = share.list;
  memcpy(out->aux, r.aux, sizeof out->aux);
  out->line = rc == kOk ? r.line : LinesBefore(fd, r.lineStart) + 1;
  if (rc != kOk) {
    ReleaseList(share.list);
    out->list = nullptr;
  }
}

doag *LoadGraphShare(const char *path, unsigned long long from, unsigned long long to, GraphSink *sink) {
  return Load(path, sink, [from, to](Reader &head, const Shared &sh, Blocks *blocks) {
    ReadShareBlocks(head, sh, from, to, blocks);
  });
}

// ---- Graph printer ---------------------------------------------------------------------

// "C[v0,v1,...] "; with a map the elements are v[map[0]], v[map[1]], ...
static void PrintVector(FILE *file, char letter, const float *v, int n, const int *map = nullptr) {
  fprintf(file, "%c[", letter);
  for (int i = 0; i < n; i++) fprintf(file, i + 1 < n ? "%g," : "%g] ", v[map != nullptr ? map[i] : i]);
  if (n <= 0) fputs("] ", file);
}

void SaveDOAG(doag *graph, FILE *file, int flags, int nOutputs, int *OutMap) {
  fprintf(file, "graph %s (%d,%d)\n", graph->name, graph->nNodes, graph->FanOut);
  for (int i = 0; !IsHollow(graph) && i < graph->nNodes; i++) {
    const NODE *node = &graph->node[i];
    if ((flags & 256) && node->T == nullptr) continue;
    if (!(flags & 256)) {
      fprintf(file, "%c %c ", node->LSym, node->TSym);
      for (int k = 0; k < graph->FanOut; k++) {
        const NODE *c = node->child[k];
        // the leaf node that fills empty slots while linked has no child array
        if (c == nullptr || c->child == nullptr)
          fputs("  - ", file);
        else
          fprintf(file, "%3d ", (int)(c - graph->node));
      }
    }
    if (flags & 2) PrintVector(file, 'L', node->L, graph->LDim);
    if (flags & 4) {
      if (node->T != nullptr) {
        PrintVector(file, 'T', node->T, graph->TDim);
      } else {
        fputs("T[", file);
        for (int k = 0; k < graph->TDim; k++) fputs(k + 1 < graph->TDim ? "*," : "*] ", file);
        if (graph->TDim <= 0) fputs("] ", file);
      }
    }
    if ((flags & 8) && node->X != nullptr) PrintVector(file, 'X', node->X, graph->XDim);
    if ((flags & 32) && node->X != nullptr) PrintVector(file, 'O', node->X, nOutputs, OutMap);
    if ((flags & 16) && node->Y != nullptr) PrintVector(file, 'Y', node->Y, graph->XDim);
    fputs("\n", file);
  }
}
