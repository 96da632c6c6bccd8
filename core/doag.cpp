// The doag module: graph records, the structural check, the graph file reader and the
// graph printer.
#include "doag.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <new>
#include <string>
#include <vector>

#include "compute.h"

// ---- Graph storage -----------------------------------------------------------------------
// The records of one graph (the record itself, its nodes, the evaluation order, the child
// slots, the label vectors and the name) lie together in one piece of a chunk, and the
// reader takes the pieces of a whole set from the same chunks: a set costs a few large
// allocations instead of several per node. A chunk counts the graphs living in it (plus
// one while the reader still fills it) and is released with the last of them. Only a
// node's target vector is allocated on its own, as its owner may replace it.

struct alignas(std::max_align_t) GraphChunk {
  size_t live;  // graphs in the chunk, plus one while it is being filled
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
  if (c != nullptr && --c->live == 0) free(c);
}

// The chunks one set is carved from. The open chunk holds the reader's own reference.
struct GraphArena {
  GraphChunk *open = nullptr;
  size_t next = (size_t)1 << 16;  // size of the next chunk; doubles up to kMaxChunk
};
static const size_t kMaxChunk = (size_t)1 << 23;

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
    if (arena->next < kMaxChunk) arena->next *= 2;
    CloseArena(arena);
    arena->open = c = fresh;
  }
  void *p = ChunkData(c) + c->used;
  c->used += bytes;
  c->live++;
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
  while (first != nullptr) {
    doag *next = first->next;
    DeleteDOAG(first);
    first = next;
  }
}

int CountGraphs(const doag *first) {
  int n = 0;
  for (const doag *g = first; g != nullptr; g = g->next) n++;
  return n;
}

// Levels are the longest path from a root. The walk takes every node out once, after all
// of its parents (counted with multiplicity), which gives the same levels as re-queueing a
// node once per path but in time linear in the links, whatever the number of paths.
int CheckDOAG(doag *graph) {
  // Work arrays kept from graph to graph: checking a set allocates only while they grow.
  static std::vector<NODE *> fifo;
  static std::vector<int> pending, start;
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
  int maxLevel = 0;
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

  // Deepest level first, node number within a level: a stable counting sort.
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

// Added to an error code inside the reader when _DOAG_Aux holds a detail for the message.
static const int kDetail = 32768;
static const int kOk = 14;

static float *LabelTbl[256];   // label code per symbol character
static float *TargetTbl[256];  // target code per symbol character
static float *LabelRow[256];   // the row of the set's shared label table per symbol
static const char *FileName = "";
static int FileLine;
static char LineA[4196];       // one read takes at most 4195 characters
static size_t LineLen;         // bytes in LineA
static char *Cursor;           // where the next token search starts in LineA
static char *TokenEnd;         // the end of the token NextToken returned last
static bool NulLine;           // the line read last holds a NUL byte

// The file is read in large blocks into Buf; Buf[BufPos..BufEnd) is not read yet. A
// stream that cannot be measured gets its bytes taken ahead into the same buffer to check
// a declared size (FitsInFile).
static std::vector<char> Buf;
static size_t BufPos, BufEnd;
static bool BufEof;
static long FileSize;          // bytes in the file; -1 when it cannot be measured
static size_t Consumed;        // bytes of the file taken by the lines read so far
static const size_t kBlock = (size_t)1 << 18;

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

// Writes the message of code into _DOAG_ErrorMsg, cut to 255 characters.
static void WriteMessage(int code) {
  bool detail = (code & kDetail) != 0;
  code &= ~kDetail;
  if (code < 0 || code > 14) code = 13;
  _DOAG_Ecode = code;
  std::string text = std::string("File ") + FileName + " (" + std::to_string(FileLine) +
                     ") : " + _DOAG_Errors[code];
  if (detail) text += std::string(" ") + _DOAG_Aux;
  text += " (error=" + std::to_string(code) + ")";
  snprintf(_DOAG_ErrorMsg, sizeof _DOAG_ErrorMsg, "%s", text.c_str());
}

static int WithDetail(int code, const char *word) {
  snprintf(_DOAG_Aux, sizeof _DOAG_Aux, "[%s]", word);
  return code | kDetail;
}

// Reads more of the file into Buf, keeping the bytes not read yet; false when nothing
// more comes (end of file, a read error, or no memory for the buffer).
static bool FillBuffer(FILE *file, size_t want) {
  if (BufEof) return false;
  if (BufPos > 0) {
    memmove(Buf.data(), Buf.data() + BufPos, BufEnd - BufPos);
    BufEnd -= BufPos;
    BufPos = 0;
  }
  try {
    if (Buf.size() < BufEnd + want) Buf.resize(BufEnd + want);
  } catch (const std::bad_alloc &) {
    return false;
  }
  size_t got = fread(Buf.data() + BufEnd, 1, Buf.size() - BufEnd, file);
  if (got == 0) BufEof = true;
  BufEnd += got;
  return got > 0;
}

// Reads one line into LineA as fgets does: up to and with its line end, at most 4195
// bytes (the rest of a longer line is the next line); false at end of file.
static bool ReadRawLine(FILE *file) {
  const size_t cap = sizeof LineA - 1;
  for (;;) {
    const char *start = Buf.data() + BufPos;
    size_t avail = BufEnd - BufPos, look = avail < cap ? avail : cap;
    const char *nl = look > 0 ? (const char *)memchr(start, '\n', look) : nullptr;
    if (nl == nullptr && avail < cap && FillBuffer(file, kBlock)) continue;
    start = Buf.data() + BufPos;  // a fill that failed may still have moved the bytes
    size_t n = nl != nullptr ? (size_t)(nl - start) + 1 : look;
    if (n == 0) return false;
    memcpy(LineA, start, n);
    LineA[n] = '\0';
    LineLen = n;
    BufPos += n;
    Consumed += n;
    return true;
  }
}

// Reads the next line that is neither empty nor a comment; false at end of file, and for
// a line that holds a NUL byte (NulLine tells which).
static bool ReadLine(FILE *file) {
  while (ReadRawLine(file)) {
    FileLine++;
    if (memchr(LineA, '\0', LineLen) != nullptr) {
      NulLine = true;
      return false;
    }
    const char *p = LineA;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '#') continue;
    const char *q = p;
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r') q++;
    if (*q == '\0') continue;
    Cursor = LineA;
    return true;
  }
  return false;
}

// The failure of a line that could not be read: a NUL byte in it, or the end of the file.
static int EndCode(void) {
  if (!NulLine) return 2;
  snprintf(_DOAG_Aux, sizeof _DOAG_Aux, "[NUL byte]");
  return 4 | kDetail;
}

// The next token of the current line, cut out in place as strtok does: the separator that
// ends a token is consumed, whatever set the following call uses.
static char *NextToken(const Separators &seps) {
  char *p = Cursor;
  while (*p != '\0' && seps.is[(unsigned char)*p]) p++;
  if (*p == '\0') {
    Cursor = p;
    return nullptr;
  }
  char *end = p;
  while (*end != '\0' && !seps.is[(unsigned char)*end]) end++;
  Cursor = *end != '\0' ? end + 1 : end;
  *end = '\0';
  TokenEnd = end;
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

// A value as the scanner's "%f" reads it from the start of the token (the end of the token
// is TokenEnd); a value that is not a finite float (nan, inf, beyond the float range) is
// refused. Plain decimal numbers go through from_chars, which rounds as the scanner does;
// whatever it does not take whole (a sign '+', hexadecimal, underflow) goes to the
// scanner itself.
static bool ReadFloat(const char *text, float *value, const char *end) {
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
static int ParseCount(const char *keyword, int max, int *value) {
  char *tok = NextToken(kHeadSeps);
  if (tok == nullptr || strcmp(tok, keyword) != 0) return WithDetail(9, keyword);
  if ((tok = NextToken(kHeadSeps)) == nullptr) return 6;
  if (!ReadInt(tok, value) || *value < 1 || *value > max) return 4;
  return kOk;
}

// Reads n code lines "symbol = [v1,...,vdim]" into table. A symbol defined twice is refused:
// the declared count would no longer match the table.
static int ReadCoding(FILE *file, float **table, int n, int dim) {
  for (int i = 0; i < n; i++) {
    if (!ReadLine(file)) return EndCode();
    char *tok = NextToken(kHeadSeps);
    if (tok == nullptr) return WithDetail(6, "table reading");
    unsigned char sym = (unsigned char)tok[0];
    float *code = (float *)MyMalloc(VelkSize(dim, sizeof(float)));
    if (code == nullptr) return 1;
    int rc = kOk;
    for (int j = 0; j < dim && rc == kOk; j++) {
      tok = NextToken(j == 0 ? kFirstValueSeps : kValueSeps);
      if (tok == nullptr)
        rc = j == 0 ? WithDetail(6, "table reading") : 6;
      else if (!ReadFloat(tok, &code[j], TokenEnd))
        rc = WithDetail(4, "table reading");
    }
    if (rc == kOk && table[sym] != nullptr) rc = WithDetail(4, "table reading");
    if (rc != kOk) {
      free(code);
      return rc;
    }
    table[sym] = code;
  }
  return kOk;
}

// Reads the header; mode becomes 1, 2 or 4.
static int ReadHeader(FILE *file, char *mode, int *LDim, int *TDim) {
  int rc, nLabels = 0, nTargets = 0;
  if (!ReadLine(file)) return EndCode();
  bool symbols = strstr(LineA, "Symbols") != nullptr;
  if (symbols) {
    if ((rc = ParseCount("Symbols", 256, &nLabels)) != kOk) return rc;
    if (!ReadLine(file)) return EndCode();
    if ((rc = ParseCount("Coding", 1000, LDim)) != kOk) return rc;
    if ((rc = ReadCoding(file, LabelTbl, nLabels, *LDim)) != kOk) return rc;
  } else if ((rc = ParseCount("Dimension", 1000, LDim)) != kOk) {
    return rc;
  }
  if (!ReadLine(file)) return EndCode();
  bool targets = strstr(LineA, "Targets") != nullptr;
  if (targets) {
    if ((rc = ParseCount("Targets", 256, &nTargets)) != kOk) return rc;
    if (!ReadLine(file)) return EndCode();
  }
  if ((rc = ParseCount("Outputs", 1000, TDim)) != kOk) return rc;
  if (targets && (rc = ReadCoding(file, TargetTbl, nTargets, *TDim)) != kOk) return rc;
  // Label symbols without target symbols: the labels are given as numbers after all.
  *mode = !targets ? 4 : symbols ? 1 : 2;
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
static bool FitsInFile(FILE *file, int nodes, size_t tokens) {
  // Small blocks cost little to allocate; a short file declaring one fails where its node
  // lines run out, as any truncated file does.
  const size_t kTrustedBytes = (size_t)1 << 17;
  size_t need = VelkSize((size_t)nodes, tokens, 2);
  if (need <= kTrustedBytes) return true;
  need--;  // the last line of the file may lack its line end
  // A stream that cannot be measured: its bytes are taken ahead and kept for ReadLine;
  // holding them costs less than the graph they would describe.
  if (FileSize < 0) {
    while (BufEnd - BufPos < need)
      if (!FillBuffer(file, need - (BufEnd - BufPos))) return false;
    return true;
  }
  size_t left = Consumed < (size_t)FileSize ? (size_t)FileSize - Consumed : 0;
  return need <= left;
}

// "graph name (nodes,fanout)" on the current line.
static int ParseGraphLine(const char **name, int *nodes, int *fanOut) {
  char *tok = NextToken(kLinkSeps);
  if (tok == nullptr || strcmp(tok, "graph") != 0) return WithDetail(9, "graph");
  if ((*name = NextToken(kLinkSeps)) == nullptr) return 3;
  if ((tok = NextToken(kLinkSeps)) == nullptr || *tok != '(') return 3;
  char *end;
  if (!ReadInt(tok + 1, nodes, &end) || *end != ',' || !ReadInt(end + 1, fanOut)) return 3;
  if (*nodes < 1 || *fanOut < 1) return 4;
  return kOk;
}

static int ReadValues(float *v, int n, const char *first) {
  for (int j = 0; j < n; j++) {
    const char *tok = j == 0 && first != nullptr ? first : NextToken(kNodeSeps);
    if (tok == nullptr) return 6;
    if (!ReadFloat(tok, &v[j], TokenEnd)) return 4;
  }
  return kOk;
}

// Reads the node line of node k (mode 1) or of the node it names (modes 2 and 4).
static int ReadNode(FILE *file, doag *g, int k, char mode) {
  if (!ReadLine(file)) return EndCode();
  char *tok = NextToken(kNodeSeps);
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

  if ((tok = NextToken(kNodeSeps)) == nullptr) return 6;
  if (mode == 4) {
    node->TSym = '*';
    if (tok[0] != '*') {
      if ((node->T = (float *)MyMalloc(VelkSize(g->TDim, sizeof(float)))) == nullptr) return 1;
      int rc = ReadValues(node->T, g->TDim, tok);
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
    int rc = ReadValues(node->L, g->LDim, nullptr);
    if (rc != kOk) return rc;
  }

  for (int s = 0; s < g->FanOut; s++) {
    if ((tok = NextToken(kLinkSeps)) == nullptr) return 6;
    if (tok[0] == '-') continue;
    int idx;
    if (!ReadInt(tok, &idx) || idx < 0 || idx >= g->nNodes) return 5;
    node->child[s] = &g->node[idx];
  }
  return kOk;
}

// The next graph block, or null: with _DOAG_Ecode 14 at end of file, otherwise a failure
// whose message is written.
static doag *LoadDOAG(FILE *file, GraphArena *arena, int LDim, int TDim, char mode) {
  _DOAG_Ecode = kOk;
  if (!ReadLine(file)) {
    if (NulLine) WriteMessage(EndCode());
    return nullptr;
  }
  const char *name = nullptr;
  int nodes = 0, fanOut = 0;
  doag *g = nullptr;
  int rc = ParseGraphLine(&name, &nodes, &fanOut);
  size_t tokens = 2 + (size_t)fanOut + (mode == 1 ? 0 : (size_t)LDim);
  if (rc == kOk && !FitsInFile(file, nodes, tokens)) rc = 1;
  if (rc == kOk && (g = CarveDOAG(arena, nodes, fanOut, LDim, TDim, name, mode != 1)) == nullptr) rc = 1;
  for (int k = 0; rc == kOk && k < nodes; k++) rc = ReadNode(file, g, k, mode);
  if (rc != kOk) {
    DeleteDOAG(g);
    WriteMessage(rc);
    return nullptr;
  }
  return g;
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

// Forgets the buffered bytes of the last file; the buffer's memory goes too.
static void ResetBuffer(void) {
  std::vector<char>().swap(Buf);
  BufPos = BufEnd = 0;
  BufEof = false;
  Consumed = 0;
  NulLine = false;
}

doag *LoadGraphs(const char *path, int threads, GraphSink *sink) {
  (void)threads;
  FileLine = 0;
  FileName = path != nullptr ? path : "";
  _DOAG_Aux[0] = '\0';
  ClearCodeTables();
  FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
  if (file == nullptr) {
    WriteMessage(0);
    return nullptr;
  }
  FileSize = MeasureFile(file);
  ResetBuffer();

  char mode = 0;
  int LDim = 0, TDim = 0;
  SymbolTable labels, targets;
  doag *list = nullptr;
  int rc = ReadHeader(file, &mode, &LDim, &TDim);
  if (rc == kOk && TargetTbl[(unsigned char)'*'] != nullptr) rc = 11;
  if (rc == kOk && mode == 1) rc = BuildSymbolTable(LabelTbl, LDim, &labels);
  if (rc == kOk && mode != 4) rc = BuildSymbolTable(TargetTbl, TDim, &targets);
  if (rc != kOk) WriteMessage(rc);
  for (int k = 0; k < labels.n; k++) LabelRow[labels.symbols[k]] = labels.code[k];

  if (rc == kOk && sink != nullptr && !sink->Begin(1)) WriteMessage(rc = 1);

  // With a sink, the hollow records lie in chunks of their own, so that the chunks of the
  // graphs the sink releases are freed as the reading goes on.
  GraphArena arena, hollowArena;
  while (rc == kOk) {
    doag *g = LoadDOAG(file, &arena, LDim, TDim, mode);
    if (g == nullptr) {
      rc = _DOAG_Ecode;
      break;
    }
    g->nLSymbols = labels.n;
    g->LSymbols = labels.symbols;
    g->LCode = labels.code;
    int check = CheckDOAG(g);
    if (check == 1 && sink != nullptr) {
      doag *h = CarveHollow(&hollowArena, g);
      if (h != nullptr) {
        h->next = list;
        list = h;
      }
      g->nTSymbols = targets.n;
      g->TSymbols = targets.symbols;
      g->TCode = targets.code;
      if (h != nullptr && sink->Take(0, g)) continue;
      if (h == nullptr) DeleteDOAG(g);
      WriteMessage(rc = 1);
      break;
    }
    if (check == 1) {
      g->next = list;
      list = g;
      continue;
    }
    rc = check < 0 ? WithDetail(10, g->name) : 1;
    DeleteDOAG(g);
    WriteMessage(rc);
    rc = _DOAG_Ecode;
  }

  if (rc == kOk) {
    WriteMessage(kOk);
    if (list == nullptr) {
      FreeSymbolTable(&labels);
      FreeSymbolTable(&targets);
    } else {
      SetTargetTable(list, targets.n, targets.symbols, targets.code);
    }
  } else {
    while (list != nullptr) {
      doag *next = list->next;
      DeleteDOAG(list);
      list = next;
    }
    FreeSymbolTable(&labels);
    FreeSymbolTable(&targets);
  }
  CloseArena(&arena);
  CloseArena(&hollowArena);
  ClearCodeTables();
  fclose(file);
  ResetBuffer();
  for (float *&row : LabelRow) row = nullptr;
  return list;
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
