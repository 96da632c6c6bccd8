// The costs of unsupervised and LVQ training that do not come from targets: the repulsion of
// the graphs' root outputs from each other (all pairs, or the nearest pairs found by the
// sweep), the repulsion of the roots from the cluster centres of other symbols, and the
// LVQ injections at one graph's roots.
//
// Each repulsion operation works on the graphs of the list it is given (so the training
// graphs only, though the validation graphs are linked in the same chain), expects the
// forward pass done on them, adds half the gradient of its cost to the accumulator that
// _VELK_G points to (which it points to again on return), sets _VELK_Cost and overwrites
// the graphs' gG and Y vectors. The set must be linked with _VELK_Unsup or _VELK_Kmean set,
// so that every graph has its own rows and gradient vector.
#ifndef VELK_REPULSION_H
#define VELK_REPULSION_H

#include <unordered_map>

#include "doag.h"

// The number of nearest pairs the fast repulsion repels ("-U"); the repulsion sets it to the
// number it found.
extern int _TRAIN_Accuracy;

// Leaves in g's gG the derivative of output j at g's root with respect to every parameter.
void SensitivityPass(doag *g, int j);

// Every pair of graphs: a repelled pair adds 1/h to the cost (h the squared distance of the
// root outputs); in an LVQ mode a pair of equal root symbols is attracted instead and adds
// h. Coincident pairs are skipped.
void ComputeRepulsion(doag *graphs);

// Every root against the centres of the current clusters of other symbols: 1/h per pair,
// pairs closer than 2^-63 skipped.
void ComputeRepulsionLVQ(doag *graphs);

// The _TRAIN_Accuracy nearest pairs of root outputs only (the sweep of sweep.h): a pair at
// distance d adds 1/d to the cost; its gradient term is the output difference over d^2 (that
// of -ln d^2 / 2, not of 1/d). Coincident pairs and, in an LVQ mode, pairs of equal symbols
// add nothing. _TRAIN_Accuracy becomes the number of pairs the sweep found; the number
// asked for stays the request of the next call unless someone sets _TRAIN_Accuracy anew.
// Its work arrays are kept between calls (RepulsionFastReserve). Returns 0, with the two
// out-of-memory lines on standard error and nothing changed, when they cannot be had;
// needs at least two graphs. A root output that is not a finite number makes the cost
// not a number (and adds nothing), so that training stops on it.
int ComputeRepulsionFast(doag *graphs);

// Sizes the fast repulsion's work arrays for nGraphs graphs and up to `pairs` pairs (capped
// at the pairs the graphs allow), so that no epoch allocates. 0 when memory runs out, after
// the two out-of-memory lines.
int RepulsionFastReserve(int nGraphs, int pairs);
// Releases them.
void RepulsionFastRelease(void);
// The pairs the last fast repulsion used: pair k is (list[2k], list[2k+1]).
doag *const *RepulsionFastPairs(int *count);

// LVQ mode 3's attraction as a bare injection: clears g's Y vectors and puts at its roots the
// error of half the squared distance to the centres of the clusters of their own symbol.
void InitYLVQ3(doag *g);

// One graph's backward pass in the K-means modes whose backward pass injects nothing of its
// own (LVQ mode 2 and the modes above 3), for the passes that go graph by graph (online
// training and the re-initialisation search; objective.h): mode 2 injects the per-graph form
// of ComputeRepulsionLVQ at the root, the others inject nothing (the errors are cleared);
// then the propagation. Sets _VELK_Cost to the graph's cost. LVQ mode 3 has an injection of
// its own there, RunBackward's cluster injection at the roots.
void RunBackwardLVQ(doag *g);

// ---- On the fast engine ----------------------------------------------------------------
// The same costs from the root outputs of a forward pass of the fast engine, in a compact
// array: instead of the sensitivity passes they add each root's output errors to its row of
// err (the caller clears it), for one backward pass of the fast engine from there. Their
// gradient and cost are those of the operations above up to rounding; the pairs and
// _TRAIN_Accuracy are theirs.

// The graphs of a list by their positions i = 0 .. n-1: list[i] the graph, symbol[i] its
// root's target symbol; its root's outputs at out + at[i] * _VELK_nOutputs and its root's
// errors at err + the same; indexOf gives a graph's position.
struct RootRows {
  int n;
  doag *const *list;
  const unsigned char *symbol;
  const float *out;
  float *err;
  const int *at;
  const std::unordered_map<const doag *, int> *indexOf;
};

// As ComputeRepulsion (but that the distances are summed in double, each pair's once, and
// the cost in double), ComputeRepulsionLVQ and ComputeRepulsionFast.
void RepulsionErrors(const RootRows &rows);
void RepulsionLVQErrors(const RootRows &rows);
int RepulsionFastErrors(const RootRows &rows);
// RunBackwardLVQ's injection for the graph at position i; returns its cost.
float GraphLVQErrors(int i, const RootRows &rows);

#endif
