// The doag module: graph records, the structural check, the graph file reader and the
// graph printer.
#include "doag.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compute.h"

doag *NewDOAG(int nNodes, int FanOut, int LDim, int TDim, const char *name) {
  doag *g = (doag *)MyCalloc(sizeof(doag));
  if (g == nullptr) return nullptr;
  g->LDim = LDim;
  g->TDim = TDim;
  g->FanOut = FanOut;
  g->name = strdup(name != nullptr ? name : "");
  g->node = (NODE *)MyCalloc(VelkSize(nNodes, sizeof(NODE)));
  g->order = (NODE **)MyCalloc(VelkSize(nNodes, sizeof(NODE *)));
  if (g->name == nullptr || g->node == nullptr || g->order == nullptr) {
    DeleteDOAG(g);
    return nullptr;
  }
  g->nNodes = nNodes;
  for (int i = 0; i < nNodes; i++) {
    NODE *n = &g->node[i];
    n->L = (float *)MyMalloc(VelkSize(LDim, sizeof(float)));
    n->child = (NODE **)MyCalloc(VelkSize(FanOut, sizeof(NODE *)));
    if (n->L == nullptr || n->child == nullptr) {
      DeleteDOAG(g);
      return nullptr;
    }
  }
  return g;
}

void DeleteDOAG(doag *graph) {
  if (graph == nullptr) return;
  if (graph->node != nullptr) {
    for (int i = 0; i < graph->nNodes; i++) {
      free(graph->node[i].child);
      free(graph->node[i].L);
      free(graph->node[i].T);
    }
  }
  free(graph->node);
  free(graph->order);
  free(graph->name);
  free(graph);
}

void DeleteGraphs(doag *first) {
  if (first == nullptr) return;
  if (first->TCode != nullptr) free(first->TCode[0]);
  free(first->TCode);
  if (first->LCode != nullptr) free(first->LCode[0]);
  free(first->LCode);
  free(first->LSymbols);
  free(first->TSymbols);
  while (first != nullptr) {
    doag *next = first->next;
    DeleteDOAG(first);
    first = next;
  }
}

// Levels are the longest path from a root. The walk takes every node out once, after all
// of its parents (counted with multiplicity), which gives the same levels as re-queueing a
// node once per path but in time linear in the links, whatever the number of paths.
int CheckDOAG(doag *graph) {
  int n = graph->nNodes;
  for (int i = 0; i < n; i++) graph->node[i].level = 0;
  for (int i = 0; i < n; i++)
    for (int k = 0; k < graph->FanOut; k++)
      if (graph->node[i].child[k] != nullptr) graph->node[i].child[k]->level++;

  QUEUE *q = InitQueue();
  if (q == nullptr) return 0;
  int *pending = (int *)MyMalloc(VelkSize(n > 0 ? n : 1, sizeof(int)));
  if (pending == nullptr) {
    DeleteQueue(q);
    return 0;
  }
  for (int i = 0; i < n; i++) {
    pending[i] = graph->node[i].level;
    graph->node[i].level = 0;
  }
  bool fail = false;
  for (int i = 0; i < n && !fail; i++)
    if (pending[i] == 0 && QueueInsert(&graph->node[i], q) == nullptr) fail = true;
  if (fail) {
    free(pending);
    DeleteQueue(q);
    return 0;
  }
  if (q->nElements == 0) {
    free(pending);
    DeleteQueue(q);
    return -1;
  }

  int maxLevel = 0, taken = 0;
  NODE *node;
  while (!fail && (node = (NODE *)QueueExtract(q)) != nullptr) {
    taken++;
    if (node->level > maxLevel) maxLevel = node->level;
    for (int k = 0; k < graph->FanOut; k++) {
      NODE *c = node->child[k];
      if (c == nullptr) continue;
      if (c->level < node->level + 1) c->level = node->level + 1;
      if (--pending[c - graph->node] == 0 && QueueInsert(c, q) == nullptr) fail = true;
    }
  }
  free(pending);
  DeleteQueue(q);
  if (fail) return 0;
  if (taken < n) return -1;  // the nodes left over lie on or below a cycle

  // Deepest level first, node number within a level: a stable counting sort.
  int *start = (int *)MyCalloc(VelkSize((size_t)maxLevel + 2, sizeof(int)));
  if (start == nullptr) return 0;
  for (int i = 0; i < n; i++) start[maxLevel - graph->node[i].level + 1]++;
  for (int l = 1; l <= maxLevel + 1; l++) start[l] += start[l - 1];
  for (int i = 0; i < n; i++) graph->order[start[maxLevel - graph->node[i].level]++] = &graph->node[i];
  free(start);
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
static const char *FileName = "";
static int FileLine;
static char LineA[4196];       // one read takes at most 4195 characters
static char *Cursor;           // where the next token search starts in LineA
static long FileSize;          // bytes in the file; -1 when it cannot be measured
// Bytes of an unmeasurable stream taken ahead of the reading to check a declared size;
// ReadLine serves them before the stream.
static std::string Ahead;
static size_t AheadPos;

// Separator sets. A line end is '\n', and '\r' too so that CRLF files read like LF files.
static const char kHeadSeps[] = " =\t\n\r";
static const char kFirstValueSeps[] = " =[,\t\n\r";
static const char kValueSeps[] = " ,\n\t\r";
static const char kNodeSeps[] = " \t\n\r";
static const char kLinkSeps[] = " \t";  // the graph line and the links: the line end stays attached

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

// Reads one line into LineA as fgets does, the bytes taken ahead first; false at end of file.
static bool ReadRawLine(FILE *file) {
  size_t n = 0, cap = sizeof LineA - 1;
  while (AheadPos < Ahead.size() && n < cap) {
    char c = Ahead[AheadPos++];
    LineA[n++] = c;
    if (c == '\n') break;
  }
  if (n > 0 && (LineA[n - 1] == '\n' || n == cap)) {
    LineA[n] = '\0';
    return true;
  }
  if (fgets(LineA + n, (int)(sizeof LineA - n), file) == nullptr) {
    LineA[n] = '\0';
    return n > 0;
  }
  return true;
}

// Reads the next line that is neither empty nor a comment; false at end of file.
static bool ReadLine(FILE *file) {
  while (ReadRawLine(file)) {
    FileLine++;
    const char *p = LineA + strspn(LineA, " \t");
    if (*p == '#' || p[strspn(p, " \t\n\r")] == '\0') continue;
    Cursor = LineA;
    return true;
  }
  return false;
}

// The next token of the current line, cut out in place as strtok does: the separator that
// ends a token is consumed, whatever set the following call uses.
static char *NextToken(const char *seps) {
  char *p = Cursor + strspn(Cursor, seps);
  if (*p == '\0') {
    Cursor = p;
    return nullptr;
  }
  char *end = p + strcspn(p, seps);
  Cursor = *end != '\0' ? end + 1 : end;
  *end = '\0';
  return p;
}

// Decimal integer at the start of text (as "%d" reads it); values beyond the int range
// are clamped, so that they fail every range check instead of wrapping.
static bool ReadInt(const char *text, int *value, char **end = nullptr) {
  char *e;
  long v = strtol(text, &e, 10);
  if (end != nullptr) *end = e;
  if (e == text) return false;
  *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
  return true;
}

static bool ReadFloat(const char *text, float *value) { return sscanf(text, "%f", value) == 1; }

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
    if (!ReadLine(file)) return 2;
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
      else if (!ReadFloat(tok, &code[j]))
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
  if (!ReadLine(file)) return 2;
  bool symbols = strstr(LineA, "Symbols") != nullptr;
  if (symbols) {
    if ((rc = ParseCount("Symbols", 256, &nLabels)) != kOk) return rc;
    if (!ReadLine(file)) return 2;
    if ((rc = ParseCount("Coding", 1000, LDim)) != kOk) return rc;
    if ((rc = ReadCoding(file, LabelTbl, nLabels, *LDim)) != kOk) return rc;
  } else if ((rc = ParseCount("Dimension", 1000, LDim)) != kOk) {
    return rc;
  }
  if (!ReadLine(file)) return 2;
  bool targets = strstr(LineA, "Targets") != nullptr;
  if (targets) {
    if ((rc = ParseCount("Targets", 256, &nTargets)) != kOk) return rc;
    if (!ReadLine(file)) return 2;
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
// file: every node line takes at least one byte and every link a token of its own.
static bool FitsInFile(FILE *file, int nodes, int fanOut) {
  // Small blocks cost little to allocate; a short file declaring one fails where its node
  // lines run out, as any truncated file does.
  const size_t kTrustedLinks = (size_t)1 << 16;
  size_t need = VelkSize(nodes, fanOut);  // fanOut >= 1, so also at least nodes
  if (need <= kTrustedLinks) return true;
  // A stream that cannot be measured: its bytes are taken ahead and kept for ReadLine;
  // holding them costs less than the graph they would describe.
  if (FileSize < 0) return ReadAhead(file, &Ahead, &AheadPos, need);
  long pos = ftell(file);
  size_t left = pos >= 0 && pos < FileSize ? (size_t)(FileSize - pos) : 0;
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
    if (!ReadFloat(tok, &v[j])) return 4;
  }
  return kOk;
}

// Reads the node line of node k (mode 1) or of the node it names (modes 2 and 4).
static int ReadNode(FILE *file, doag *g, int k, char mode) {
  if (!ReadLine(file)) return 2;
  char *tok = NextToken(kNodeSeps);
  if (tok == nullptr) return 6;
  NODE *node;
  if (mode == 1) {
    node = &g->node[k];
    node->LSym = (unsigned char)tok[0];
    if (LabelTbl[node->LSym] == nullptr) return 7;
    memcpy(node->L, LabelTbl[node->LSym], VelkSize(g->LDim, sizeof(float)));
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
static doag *LoadDOAG(FILE *file, int LDim, int TDim, char mode) {
  _DOAG_Ecode = kOk;
  if (!ReadLine(file)) return nullptr;
  const char *name = nullptr;
  int nodes = 0, fanOut = 0;
  doag *g = nullptr;
  int rc = ParseGraphLine(&name, &nodes, &fanOut);
  if (rc == kOk && !FitsInFile(file, nodes, fanOut)) rc = 1;
  if (rc == kOk && (g = NewDOAG(nodes, fanOut, LDim, TDim, name)) == nullptr) rc = 1;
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

static long MeasureFile(FILE *file) {
  if (fseek(file, 0, SEEK_END) != 0) return -1;
  long size = ftell(file);
  if (fseek(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

doag *LoadGraphs(const char *path) {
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
  Ahead.clear();
  AheadPos = 0;

  char mode = 0;
  int LDim = 0, TDim = 0;
  SymbolTable labels, targets;
  doag *list = nullptr;
  int rc = ReadHeader(file, &mode, &LDim, &TDim);
  if (rc == kOk && TargetTbl[(unsigned char)'*'] != nullptr) rc = 11;
  if (rc == kOk && mode == 1) rc = BuildSymbolTable(LabelTbl, LDim, &labels);
  if (rc == kOk && mode != 4) rc = BuildSymbolTable(TargetTbl, TDim, &targets);
  if (rc != kOk) WriteMessage(rc);

  while (rc == kOk) {
    doag *g = LoadDOAG(file, LDim, TDim, mode);
    if (g == nullptr) {
      rc = _DOAG_Ecode;
      break;
    }
    g->nLSymbols = labels.n;
    g->LSymbols = labels.symbols;
    g->LCode = labels.code;
    g->nTSymbols = targets.n;
    g->TSymbols = targets.symbols;
    g->TCode = targets.code;
    int check = CheckDOAG(g);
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
  ClearCodeTables();
  fclose(file);
  std::string().swap(Ahead);
  AheadPos = 0;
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
  for (int i = 0; i < graph->nNodes; i++) {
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
