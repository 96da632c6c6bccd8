// The engine: set-up and linking of a network to a graph set, the forward pass, the cost,
// the backward pass and the confusion table. The support helpers (messages, allocation,
// queue, file names, read-ahead, mode selectors) come with support.h.
#ifndef VELK_COMPUTE_H
#define VELK_COMPUTE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "doag.h"
#include "network.h"
#include "neurons.h"
#include "support.h"

// ---- Engine globals --------------------------------------------------------------------
// With those the units read (the unit, the node's vectors, the channel and parameter tables
// and the gradient accumulator), declared in neurons.h.
extern int _VELK_nNeurons;
extern int _VELK_nParameters;
extern int _VELK_nOutputs;
extern int *_VELK_OutMap;
extern NEURON *_VELK_NeuBase;
extern NEURON *_VELK_NeuLimit;
extern int _VELK_MaxCh;

// Cost of the last graph (or graph set) handled.
extern float _VELK_Cost;

// ---- Linking ---------------------------------------------------------------------------
extern int num_graphs;
extern NODE _DOAG_LeafNode;     // stands for every missing child while linked
extern float *_VELK_gG;         // per-graph gradients (unsupervised and K-means modes)
extern float **matrix;          // per-graph output rows (unsupervised mode)
extern doag **GraphArray;       // graphs in list order (unsupervised mode)

void VELKSetup(NETWORK *net);
// The passes use AVX2 kernels where the processor has them; false keeps them on the SSE2
// ones (both give the same values; the tests run both). Takes effect at the next VELKSetup.
void SetWideKernels(bool allowed);
// What choosing the roots of graphs found, for the warnings of the linking: graphs whose
// root is not the last node in evaluation order (with the warning about the first of them
// in list order), graphs without a node of level 0, and graphs with more than one node of
// level 0, the others without a target or (an error) with one.
struct RootFindings {
  int misplaced = 0, defaulted = 0, extraUnlabeled = 0, extraLabeled = 0;
  std::string firstMisplaced;
};
// Chooses a graph's root (its node of level 0, the one with a target if there are several)
// and adds what it found; a hollow graph keeps no root and adds nothing. Reads only the
// graph and `found`: graphs may be taken on several threads, each with its own findings.
void ChooseRoot(doag *graph, RootFindings *found);
// Links the network to the set: 1, or 0 with the reasons in DOAGNetLinkError.
// hollowRoots: what ChooseRoot found for the hollow graphs of the set (read through a sink),
// which come first in the list.
int DOAGNetLink(doag *graphs, NETWORK *net, const RootFindings *hollowRoots = nullptr);
// Why the last DOAGNetLink failed, one reason a line (each line ends with a newline): labels
// with fewer components than the network reads, a fan-out below its channels, targets with
// fewer components than its outputs (each that holds, with both numbers; for a set whose
// graphs differ, the graph that falls short last in the list, the first in its file, and
// how many do), no set, a network already linked, or memory. Empty after a linking that
// succeeded.
const char *DOAGNetLinkError(void);
// Whether the last DOAGNetLink failed on graphs with more than one level-0 node with a
// target: the error is printed then (on standard error), and the program ends with status
// 255 (-1) without the linking's usual message.
bool DOAGNetLinkEndsRun(void);
// Chooses the roots of the set and prints the warnings (the totals since the program
// started); false, after its error message, when a graph has more than one level-0 node
// with a target (DOAGNetLink then fails, and DOAGNetLinkEndsRun says so).
bool InitGraphRootPointer(doag *graphs, const RootFindings *hollowRoots = nullptr);
void DOAGNetUnLink(doag *graphs, NETWORK *net);
void AllocOutputNodeMatrix(int nRows, int nCols);
void SetLeafState(int value);
void SetLeafXState(float *values, int *unitIndex, int n);

// ---- Passes ----------------------------------------------------------------------------
void RunForward(doag *graph);
long double ComputeCost(doag *graph);
long double ComputeAbsoluteError(doag *graph);
// The error injection the mode asks for, then the propagation.
void RunBackward(doag *graph);
// The propagation alone: the errors in the graph's Y vectors, from the roots down to the
// leaves, into the parameters' gradient at _VELK_G and the children's errors.
void PropagateBackward(doag *graph);
// The LVQ-3 injection at the roots (output minus the centre of every cluster of the root's
// symbol); sets _VELK_Cost to the sum of the squared distances.
void InjectClusters(doag *graph);

// ---- Confusion table -------------------------------------------------------------------
int **NewConfusionTbl(int n);
void ConfusionTblPrint(FILE *file, int **table, int n, const unsigned char *symbols);
void ConfusionTblDelete(int **table);

#endif
