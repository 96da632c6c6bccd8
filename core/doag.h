// Graph data: the graph and node records, the structural check, the graph file reader
// and the graph printer.
#ifndef VELK_DOAG_H
#define VELK_DOAG_H

#include <cstddef>
#include <cstdio>
#include <vector>

struct NODE {
  // Pointers first, then the small fields: 64 bytes a node.
  NODE **child;          // FanOut slots; null = empty (the leaf node while linked)
  float *X;              // unit outputs, while linked
  float *A;              // net inputs, while linked
  float *Y;              // back-propagated errors, while linked
  float *L;              // label vector (LDim) in the graph's records; for a symbol label,
                         // the symbol's row of the set's LCode, shared by its nodes
  float *T;              // target vector (TDim), owned, or null
  int level;             // longest path from a root (0 = root)
  int SNo;
  unsigned char SSym;
  unsigned char NetSym;
  unsigned char LSym;    // '*' for a numeric label
  unsigned char TSym;    // '-' numeric target, '*' no target
};

struct doag {
  NODE *node;            // nNodes nodes in file order
  NODE **order;          // evaluation order: deepest level first
  NODE *root;            // chosen by the linking
  int nNodes;
  int MaxLevel;
  int FanOut;
  int nLSymbols;
  unsigned char *LSymbols;   // shared by the set, owned by its first graph
  float **LCode;             // rows in one block starting at LCode[0]
  int LDim;
  int nTSymbols;
  unsigned char *TSymbols;
  float **TCode;
  float *gG;             // per-graph gradient (unsupervised and K-means modes)
  int TDim;
  int XDim;              // nNeurons of the linked network, 0 when unlinked
  int nSupervised;
  char *name;
  doag *next;
};

struct GRAPHINFO {
  int FanOut, LDim, TDim;
  int MinLevel, MaxLevel;
  int MinNodes, MaxNodes;
  int nGraphs;
  int MinSupervised, MaxSupervised;
};

doag *NewDOAG(int nNodes, int FanOut, int LDim, int TDim, const char *name);
void DeleteDOAG(doag *graph);
void DeleteGraphs(doag *first);
// The number of graphs in the list that starts at first.
int CountGraphs(const doag *first);
// Gives every graph of the set the target symbol table (n symbols, their code rows in one
// block starting at code[0]) and releases the set's previous table, once, unless it is the
// same. The table is shared by the set and owned through whichever graph comes first.
void SetTargetTable(doag *first, int n, unsigned char *symbols, float **code);
// 1 acyclic (levels, order, MaxLevel set); -1 cyclic or no root; 0 out of memory.
int CheckDOAG(doag *graph);
void GetGraphInfo(doag *first, GRAPHINFO *info);
// Prints the summary of a set: its count, then (for a non-empty set) the label, target
// and fan-out sizes and the ranges of depth, nodes and supervised nodes.
void PrintGraphInfo(FILE *out, doag *first);

// Takes the graphs of a load one by one in place of the returned list (LoadGraphs).
class GraphSink {
 public:
  virtual ~GraphSink() = default;
  // Called once before the graph blocks are read, with the number of parts the load reads
  // them in (1 when one thread reads the whole file); called again (with the same or
  // another count) when the load starts the graph blocks over: everything taken before is
  // void then. False: out of memory (the load fails with code 1).
  virtual bool Begin(int parts) = 0;
  // One checked graph of part `part` (0 .. parts-1; parts follow each other in file order,
  // and within a part graphs come in file order). Different parts may call at the same
  // time from different threads; one part's calls come from one thread. The graph is the
  // sink's from now on, whatever the result: it releases it with DeleteDOAG (it may do so
  // at once). Its shared symbol tables belong to the returned list (a failed load releases
  // them).
  // False: out of memory (the load fails with code 1).
  virtual bool Take(int part, doag *graph) = 0;
  // Called after Begin(1) when the load reads its graph blocks as one part of a regular
  // file: no more than `units` nodes and graphs together can come (what their bytes can
  // hold at the fewest bytes a line). The sink may reserve room for them; nothing else
  // depends on it.
  virtual void Room(size_t units) { (void)units; }
};

// Reads a graph file; the list is in the reverse of the file order.
// threads: the most threads the reader may use; the graph blocks of a large regular file
// are then read in parts at once, with the result and every message of a read by one
// thread.
// sink: every checked graph goes to the sink, and the returned list holds in its place a
// record without nodes (a hollow record: node, order and root null) with the graph's
// name, nNodes, MaxLevel, FanOut, dimensions, symbol tables and nSupervised. DeleteGraphs,
// DeleteDOAG, GetGraphInfo, CountGraphs and PrintGraphInfo take hollow records; the
// engines' passes, CheckDOAG and the printer's node lines need the nodes.
doag *LoadGraphs(const char *path, int threads = 1, GraphSink *sink = nullptr);
// ---- Reading a share of a graph file ---------------------------------------------------
// Processes that share out a large set each read the header and symbol tables and then
// only their own byte range of the graph blocks; where the blocks lie is found by a scan
// that reads no node line.
// Where the graph blocks start (the first byte after the header); -1 with the reader's
// message in _DOAG_ErrorMsg when the header cannot be read.
long GraphBlocksStart(const char *path);
// A graph line of a file: its byte offset and the node count it declares.
struct GraphSpan {
  unsigned long long at;
  int nodes;
};
// Appends the graph lines (lines whose first token is "graph", then a name and "(n,"),
// that start at a byte in [from, to) of the file, in file order, to spans. A line starts
// at from only when from follows a line end. False when the file cannot be read or
// memory runs out (errno set).
bool ScanGraphLines(const char *path, unsigned long long from, unsigned long long to,
                    std::vector<GraphSpan> *spans);
// LoadGraphs for the graph blocks whose graph lines start in [from, to) (to: SIZE_MAX for
// the end of the file); from must be a graph line or GraphBlocksStart. The header is read
// and checked as by LoadGraphs, and messages name the lines of the whole file. The graph
// line at to (when to is not the end) must be a graph line to the reader, else the load
// fails with "graph size not specified" there. An empty range is a failure too.
doag *LoadGraphShare(const char *path, unsigned long long from, unsigned long long to, GraphSink *sink = nullptr);
// True for a record without nodes (read through a sink).
inline bool IsHollow(const doag *g) { return g->node == nullptr; }
// n hollow records, chained through next in this order and carved together as a load
// carves them (a few large allocations); each is released with DeleteDOAG. Record i has
// the name names[i] and is zero otherwise when fill(i, record, ctx) is called on it, right
// after it is made, for its other fields. Null when memory runs out (nothing is left
// allocated then).
// threads: the most threads that make the records, each a run of consecutive records (a
// few thousand at least); fill is then called from several threads at once, on different
// records. The list is the same whatever the thread count.
doag *NewHollowDOAGs(size_t n, const char *const *names, void (*fill)(size_t, doag *, void *), void *ctx,
                     int threads);
// The least number of bytes of graph blocks a part read by a thread of its own has
// (1 MB; small values let tests read small files in parts).
void SetReaderPartBytes(size_t bytes);
extern char _DOAG_ErrorMsg[256];
extern int _DOAG_Ecode;
extern char _DOAG_Aux[256];

// Prints one graph, one line per node, with the vectors selected by the flag bits.
void SaveDOAG(doag *graph, FILE *file, int flags, int nOutputs, int *OutMap);

#endif
