// The simulator's modes and reports: each runs a linked network over every graph of a
// set and prints on standard output. The caller links the set first and prints the
// report headings.
#ifndef VELK_SIMMODES_H
#define VELK_SIMMODES_H

#include <cstdio>
#include <vector>

#include "doag.h"
#include "network.h"
#include "outputs.h"  // GetOutputs, distance, NearestCode

struct FastEngine;
// Under "-fast" the modes take their passes from the engine, which runs each pass over the
// whole set once and hands every graph its results; null: the exact engine.
void UseFastEngine(FastEngine *engine);
// The line on standard error when a result of the fast engine is not a finite number and
// the simulation goes on on the exact engine.
extern const char kFastNotFinite[];
// The forward pass, and the backward pass after it, of one graph on the engine in use.
void SimForward(doag *graph);
void SimBackward(doag *graph);

// Targets and network outputs of every graph, its cost E and normalised cost En, and
// the averages over the set.
void OutSim(doag *graphs, NETWORK *net);
// Labels and the outputs of all units of every graph.
void FullSim(doag *graphs, NETWORK *net);
// The back-propagated errors of every graph after a backward pass.
void BPSim(doag *graphs, NETWORK *net);

// Confusion table of the nearest-code decisions; a decision farther than threshold
// from its code is rejected.
void ErrorSim(doag *graphs, NETWORK *net, float threshold);
// One line per node whose nearest-code decision differs from its target symbol.
void ErrorScan(doag *graphs, NETWORK *net);
// Every graph whose cost exceeds threshold, then the summary of selected and all graphs.
void PrintWorst(doag *graphs, NETWORK *net, float threshold);

// Writes one tab-separated line per graph, in file order, after a header line: the name,
// the root's outputs, its target with the squared and the absolute error, and for a set
// with target codes the target symbol and the nearest code's symbol ("rejected" when reject
// is set and that code is farther than threshold). "*" stands for what a graph without a
// target at its root lacks. False when a write failed.
bool WritePredictions(FILE *out, doag *graphs, NETWORK *net, bool reject, float threshold);

// A set read for the fast engine alone, without graph records (its list is hollow), and the
// network's outputs at the nodes the sink kept (the roots and the nodes with targets) after
// the forward pass (FastForwardAtTargets). The reports and the predictions below read it as
// their namesakes above read a linked set after its forward passes, and print the same.
class FastReportSink;
struct StreamedSet {
  const doag *list = nullptr;  // the hollow records, in list order (the reverse of the file's)
  const FastReportSink *sink = nullptr;
  std::vector<float> out;      // nOutputs per node of the sink's ReportNodes
};
void ErrorSim(const StreamedSet &set, NETWORK *net, float threshold);
void ErrorScan(const StreamedSet &set, NETWORK *net);
void PrintWorst(const StreamedSet &set, NETWORK *net, float threshold);
bool WritePredictions(FILE *out, const StreamedSet &set, NETWORK *net, bool reject, float threshold);

// Writes the n values with "%g," between them and "]" after the last.
void PrintFloatList(FILE *out, const float *v, int n);

// The summary of a loaded graph set (PrintGraphInfo) and the description of its labels
// and targets, which the driver writes on msg after loading.
void PrintGraphSummary(FILE *out, const doag *graphs);

#endif
