// The engine: support helpers (allocation, queue, file names), set-up and linking of a
// network to a graph set, the forward pass, the cost, the backward pass and the
// confusion table.
#ifndef VELK_COMPUTE_H
#define VELK_COMPUTE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "doag.h"
#include "network.h"

// ---- Messages -------------------------------------------------------------------------
// Banner, settings and progress; standard error unless "-quiet" points it at /dev/null.
extern FILE *msg;

// ---- Allocation ------------------------------------------------------------------------
// Each prints its two-line report on standard error when the heap is exhausted.
void *MyMalloc(size_t size);        // uninitialised; null on failure
void *MyCalloc(size_t size);        // zero-filled; null on failure
void *FailsafeMalloc(size_t size);  // zero-filled; ends the program (status 1) on failure

// Multiplies counts for an allocation size; SIZE_MAX when the product overflows, so that
// the allocation fails cleanly instead of wrapping.
size_t VelkSize(size_t a, size_t b, size_t c = 1);

// ---- Queue -----------------------------------------------------------------------------
struct QNODE {
  void *data;
  QNODE *next;
};

struct QUEUE {
  int nElements;
  QNODE *head;
  QNODE *tail;
};

QUEUE *InitQueue(void);
QNODE *QueueInsert(void *element, QUEUE *queue);
void *QueueExtract(QUEUE *queue);
void DeleteQueue(QUEUE *queue);

// ---- File names ------------------------------------------------------------------------
// Copies src into dst and appends ext unless src already ends with it (dst may be src).
void AddNameExtension(char *dst, const char *src, const char *ext);

// ---- Read-ahead ------------------------------------------------------------------------
// Drops the bytes of `ahead` before `*pos`, then reads from the file until `ahead` holds
// `want` bytes; false at end of file or when memory runs out. The loaders measure streams
// that cannot be measured otherwise this way, and read on from the bytes kept.
bool ReadAhead(FILE *file, std::string *ahead, size_t *pos, size_t want);

// ---- Mode selectors (set by the trainer's options) -------------------------------------
extern int _VELK_Train_Method;  // 0 plain, 1 momentum, 2 RProp, 3 quickprop
extern int _VELK_Unsup;         // 0 supervised, 1 repulsion, 2 fast repulsion
extern int _VELK_Kmean;         // number of K-means clusters, 0 off
extern int _VELK_Train_lvq;     // LVQ mode
extern int _VELK_permut;        // shuffle the graphs before each epoch
extern int _VELK_Seed;          // seed of the random generator

// ---- Engine globals --------------------------------------------------------------------
extern int _VELK_nNeurons;
extern int _VELK_nParameters;
extern int _VELK_nOutputs;
extern int *_VELK_OutMap;
extern NEURON *_VELK_NeuBase;
extern NEURON *_VELK_NeuLimit;
extern int _VELK_MaxCh;
extern float *_VELK_parameter;
extern int *_VELK_channel;
extern int *_VELK_sender;
extern float *_VELK_G;
extern float **_VELK_xCh;
extern float **_VELK_yCh;
extern NEURON *_VELK_pNeu;   // the unit being evaluated
extern float *_VELK_A;       // the current node's net inputs
extern float *_VELK_L;       // the current node's label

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
// hollowRoots: what ChooseRoot found for the hollow graphs of the set (read through a sink),
// which come first in the list.
int DOAGNetLink(doag *graphs, NETWORK *net, const RootFindings *hollowRoots = nullptr);
// Chooses the roots of the set and prints the warnings (the totals since the program
// started); more than one level-0 node with a target ends the program.
void InitGraphRootPointer(doag *graphs, const RootFindings *hollowRoots = nullptr);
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
