// The fast engine of "-fast": a second evaluation engine beside the exact one. It compiles
// a linked network and a graph set (a list, or a training set streamed into its sink by
// the reader) once into a plan of its own (unit groups with input-major weights, the
// graphs in flat arrays ordered by node height) and runs the forward and backward passes
// over whole blocks of nodes with float sums, vector kernels chosen at run time (AVX2/FMA
// where the processor has them) and optional threads.
// All of its state lives in the FastEngine record: it reads the network's parameters and
// adds into its gradient G exactly where the exact engine's backward pass adds, so every
// update rule runs on top of it unchanged. Results differ from the exact engine's only by
// rounding.
#ifndef VELK_FAST_H
#define VELK_FAST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "network.h"

struct FastEngine;

// The most threads an engine runs ("-threads").
constexpr int kFastMaxThreads = 256;

// Null when the network can run on the fast engine; otherwise a short phrase saying why
// not (only first-order units whose same-node inputs come from earlier units are covered).
const char *FastUnsupported(const NETWORK *net);

// Takes a training set from the graph reader (LoadGraphs with this sink) for a cost-only
// engine of the given network: of every graph it keeps the label components, child slots
// and targets the network reads, and the evaluation order, in flat arrays of the part the
// graph came in (each part its own, so that parts may be taken on several threads at once),
// and releases the graph at once. NewFastEngine builds the engine from it, in file order.
//
// Read as one part of a regular file (one thread), the graphs come in file order and the
// chunks of the engine are known as they come: the sink then lays out each chunk into the
// engine's arrays as soon as its last graph has come, in place of keeping the graphs.
class FastGraphSink : public GraphSink {
 public:
  // The network the engine will run: its inputs, child channels and outputs decide what is
  // kept of each graph. chunkNodes: the engine's chunk size (0: the standard size), which
  // NewFastEngine must be given as well.
  explicit FastGraphSink(const NETWORK *net, int chunkNodes = 0);
  ~FastGraphSink() override;
  FastGraphSink(const FastGraphSink &) = delete;
  FastGraphSink &operator=(const FastGraphSink &) = delete;
  bool Begin(int parts) override;
  bool Take(int part, doag *graph) override;
  void Room(size_t units) override;
  // The highest child slot in use (1 for the first, 0 without children) over the graphs
  // taken, counted over every slot of a graph, read by the network or not.
  int ChildrenInUse() const;
  // What choosing the roots of the graphs taken found, for the linking of the hollow list
  // (DOAGNetLink): as the linking would have found it on the graphs themselves.
  RootFindings Roots() const;
  // The nodes taken (and not yet built into an engine) and the bytes allocated for them.
  long Nodes() const;
  size_t Bytes() const;
  // Releases everything taken.
  void Clear();

  // What is kept, by part in file order, and its widths per node (label components, child
  // slots) and per target (components): for the engine's build.
  struct Part;
  const std::vector<Part *> &Parts() const { return parts_; }
  int LabelWidth() const { return labelWidth_; }
  int Slots() const { return slots_; }
  int TargetWidth() const { return targets_; }

 protected:
  // Take with the root chosen already (ChooseRoot on the graph; chosen: what it found).
  bool Keep(int part, doag *graph, const RootFindings *chosen);
  // Gives the graph taken last in the part a zero target at node `node` as well, after its
  // own targets. False when memory runs out.
  bool AddZeroTarget(int part, int node);

 private:
  int labelWidth_, slots_, targets_, chunkNodes_;
  const NETWORK *net_;
  std::vector<Part *> parts_;
  struct Laid;
  Laid *laid_ = nullptr;  // the chunks laid out as they come; null: kept in segments
  friend FastEngine *NewFastEngine(NETWORK *net, FastGraphSink *sink, int threads, bool portable, int chunkNodes);
};

// Compiles the network, linked to the graph list, and the list into a plan run by
// `threads` threads (at least 1). The engine borrows both; the list's graphs must stay
// as they are while it lives (their order may change). Null, silently, when memory runs
// out.
// portable: use the kernels without AVX2 even where the processor has it. chunkNodes:
// the size of the chunks of whole graphs that the threads share (0: the standard size,
// 1024 nodes); the results depend on it, but not on the number of threads. costOnly: an
// engine for FastBatch alone, which keeps no outputs or errors for FastCopyToGraph (each
// thread holds those of the chunk it runs: much less memory, and they stay in cache).
FastEngine *NewFastEngine(NETWORK *net, doag *graphs, int threads, bool portable = false,
                          int chunkNodes = 0, bool costOnly = false);
// A cost-only engine (for FastBatch alone) of the graphs taken by the sink, chunked in file
// order as an engine of the same graphs in a list in file order; the chunks do not depend
// on how the reader split the file into parts. Releases what the sink holds, built or not.
// The network must be the sink's, with the output types the linking of the set gave it, and
// chunkNodes the sink's. Null, silently, when memory runs out (or the network or the chunk
// size is not the sink's).
FastEngine *NewFastEngine(NETWORK *net, FastGraphSink *sink, int threads, bool portable = false,
                          int chunkNodes = 0);
void DeleteFastEngine(FastEngine *engine);  // null is ignored

// The forward pass over every graph with the network's current parameters.
void FastForward(FastEngine *engine);
// Forward pass, error injection at the nodes with targets and backward pass over every
// graph; adds the gradient into the network's G and returns the summed squared output
// error of the set (the cost the exact engine sums graph by graph).
float FastBatch(FastEngine *engine);

// ---- Errors given at chosen nodes -------------------------------------------------------
// For the objectives whose output errors come from the outputs of all graphs together (the
// clusters, the repulsions): the outputs of chosen nodes after a forward pass, in a compact
// array, and a backward pass from the errors the caller computed from them. For an engine
// built from a list that keeps its outputs (not cost-only).

// Chooses the nodes: node nodes[k] of graphs[k] (a graph of the engine's list) for k = 0 ..
// n-1; they replace the nodes chosen before. False, with the earlier choice kept, when memory
// runs out, the engine is cost-only, or a node is not the engine's.
bool FastChooseNodes(FastEngine *engine, const doag *const *graphs, const int *nodes, size_t n);
// The network outputs of the last pass at the chosen nodes: nOutputs floats per node, in
// the order they were chosen.
void FastChosenOutputs(const FastEngine *engine, float *rows);
// The backward pass from the output errors errors[k * nOutputs + j] at the chosen nodes
// (and nowhere else), on the states of the last FastForward, which must have run with the
// network's current parameters; adds the gradient into the network's G as FastBatch does.
void FastBackwardFrom(FastEngine *engine, const float *errors);
// FastForward, FastChosenOutputs into rows and FastBackwardFrom the errors output minus
// target at the chosen nodes k whose targets[k] (nOutputs floats) is not null, in one pass
// that runs each chunk's backward pass while its states are fresh: the same gradient as
// those three calls. Returns the summed squared errors. An engine that keeps no errors
// (FastKeepNoErrors) keeps the pass's states in its threads' rows alone: its states are
// then no pass's until the next FastForward.
float FastBatchTowards(FastEngine *engine, const float *const *targets, float *rows);
// From now on the engine keeps no back-propagated errors: each thread holds those of the
// chunk it runs, as a cost-only engine's do (and the states of FastBatchTowards), and
// FastCopyToGraph copies outputs alone. For an engine whose errors nobody reads. False,
// with nothing changed, when memory runs out.
bool FastKeepNoErrors(FastEngine *engine);

// A training set shared out among processes, each engine holding a run of whole chunks of
// the set's chunk layout (FastChunkStarts) in order. The set's sum over its chunks, which
// FastBatch adds chunk by chunk in chunk order, is then passed from share to share: Receive
// gives the sum of the shares before this one (zeros for the first), FastBatch adds its own
// chunks to it, and Pass hands it on and leaves the total of the whole set in it. The sum
// is the same, bit for bit, as that of one engine of the whole set.
class FastShareSum {
 public:
  virtual ~FastShareSum() = default;
  virtual void Receive(double *sum, size_t n) = 0;
  virtual void Pass(double *sum, size_t n) = 0;
};
// Sets the engine's share sum (null: the engine holds the whole set, the default); the
// engine borrows it.
void SetFastShareSum(FastEngine *engine, FastShareSum *sum);
// The chunk layout of a set of graphs with these node counts, in the order the engine
// takes them, in chunks of the standard size: the index of every chunk's first graph.
std::vector<size_t> FastChunkStarts(const std::vector<int> &nodes);

// Copies the unit outputs of the last pass at the nodes of one graph of the set into the
// graph's X rows; with errors also the back-propagated errors of the last FastBatch into
// its Y rows. The exact engine's consumers (costs, printers, measures) then read them.
// A cost-only engine copies nothing; one that keeps no errors (FastKeepNoErrors) the outputs alone.
void FastCopyToGraph(const FastEngine *engine, doag *graph, bool errors);

// Whether every unit output of the last pass (with errors also every back-propagated
// error of the last FastBatch) is a finite number. The engine sums in single precision:
// near the limit of the float range a sum may overflow where the exact engine's long-double
// sums stay finite. A cost-only engine keeps no outputs: true (and the errors of an engine
// that keeps none count as finite).
bool FastResultsFinite(const FastEngine *engine, bool errors);

// The network the engine runs.
const NETWORK *FastNetwork(const FastEngine *engine);
// "avx2" or "portable": the kernels in use.
const char *FastKernelName(const FastEngine *engine);
// The threads the engine runs on: those asked for, or fewer when no more could be started
// (a process or thread limit).
int FastThreads(const FastEngine *engine);
// Bytes held by the plan and the flat arrays, and the node count of the set.
size_t FastBytes(const FastEngine *engine);
long FastNodes(const FastEngine *engine);

// ---- The simulator's reports -----------------------------------------------------------

// Takes a set for the simulator's reports on the fast engine: what FastGraphSink keeps for
// the engine and, besides it, of every graph its root and of each node with a target its
// number, target symbol, place in the evaluation order and whole target (the graph's TDim
// components). A root without a target joins the engine's nodes with targets (with a zero
// target), so that FastForwardAtTargets gives its outputs too: an engine built from this
// sink is for FastForwardAtTargets, not for FastBatch.
class FastReportSink : public FastGraphSink {
 public:
  explicit FastReportSink(const NETWORK *net);
  ~FastReportSink() override;
  bool Begin(int parts) override;
  bool Take(int part, doag *graph) override;

  // A node of a graph whose outputs the engine hands out.
  struct Node {
    int32_t number;        // in its graph
    int32_t rank;          // its place in the graph's evaluation order
    unsigned char symbol;  // its target symbol ('-': numeric); '*' for a root without a target
  };
  struct Graph {
    size_t first;   // its first node in ReportNodes()
    int count;      // its nodes there: those with targets in node order, then a root without one
    int root;       // the root's place among them
    size_t target;  // its first target component in the targets
    int targetDim;  // components per node (zeros for a root without a target)
  };
  // Gathers what the parts kept, after the load: the graphs in file order and their nodes,
  // in the order of FastForwardAtTargets's rows. False when memory runs out.
  bool Gather();
  const std::vector<Graph> &ReportGraphs() const { return graphs_; }
  const std::vector<Node> &ReportNodes() const { return nodes_; }
  // The target of node k of graph g (targetDim components).
  const float *ReportTarget(const Graph &g, int k) const {
    return targets_.data() + g.target + (size_t)k * (size_t)g.targetDim;
  }

  struct ReportPart;

 private:
  std::vector<ReportPart *> reportParts_;
  std::vector<Graph> graphs_;
  std::vector<Node> nodes_;
  std::vector<float> targets_;
  void ClearReports();
};

// The nodes with targets of the engine's set (of an engine built from a FastReportSink: also
// the roots without a target).
size_t FastTargetNodes(const FastEngine *engine);
// The forward pass over every graph; copies the network's outputs at each node with a
// target into out (nOutputs floats for each of FastTargetNodes, in the engine's order: for
// an engine built from a sink, by graph in file order and as the sink listed the graph's
// nodes). False when a unit output of the pass, at any node, is not a finite number (see
// FastResultsFinite).
bool FastForwardAtTargets(FastEngine *engine, float *out);

#endif
