// The training objective: what an epoch minimises and how the training loops compute it.
// The trainer's options set the mode selectors (_VELK_Unsup, _VELK_Kmean, _VELK_Train_lvq);
// SettleObjective applies the two rules that tie them together, and from then on the loops
// and the trainer ask the objective's row of one table instead of the flags: its passes (a
// batch pass, the re-initialisation search's pass, the backward pass of one graph for online
// training), whether it clusters, may shuffle, runs on the fast engine, repels pairs or
// trains on the graph file's targets, and how validation measures it.
//
// The rows, with the selectors that choose them (the first that fits):
//   repulsion          _VELK_Unsup 1 ("-u")        forward passes, then ComputeRepulsion
//   fast repulsion     _VELK_Unsup 2 ("-U", or an LVQ mode without "-kmean")
//                                                  forward passes, then ComputeRepulsionFast
//   K-means class codes  _VELK_Kmean, LVQ 0        supervised on the clusters' class codes,
//                                                  clustered once before training
//   LVQ 1              _VELK_Kmean, LVQ 1          supervised towards the cluster centres
//   LVQ 2              _VELK_Kmean, LVQ 2          roots repelled from other symbols' centres
//   LVQ 3              _VELK_Kmean, LVQ 3          LVQ 2 plus the cluster injection at the roots
//   LVQ without injection  _VELK_Kmean, LVQ > 3    forward passes only: no cost, no gradient
//   supervised         otherwise                   the graph file's targets
// The LVQ rows cluster before training and again after every step. With a fast engine set
// (SetFastEngines) every row's batch and search passes run on it: the supervised row on
// a cost-only engine, the others on an engine of the linked list, from the outputs of
// the roots of its forward pass (the errors the exact operations would compute, injected
// at the roots for one backward pass).
#ifndef VELK_OBJECTIVE_H
#define VELK_OBJECTIVE_H

#include "doag.h"

struct FastEngine;

enum ObjectiveKind {
  kSupervised,
  kClassCodes,
  kRepulsion,
  kFastRepulsion,
  kLvq1,
  kLvq2,
  kLvq3,
  kLvqNoInjection,
};

// When an objective's targets come from the K-means clusters of the root outputs.
enum Clustering { kNoClusters, kClusterOnce, kClusterAfterEveryStep };

// The validation measure of an objective (the accuracy check): from the validation set's
// targets, by the nearest training root, or none.
enum ValidationMeasure { kTargetMeasure, kNearestNeighbourMeasure, kNoMeasure };

struct Objective {
  ObjectiveKind kind;
  const char *name;
  // The cost of one pass over the graphs, its gradient added into the accumulator (the
  // caller clears it first). False when the pass could not get its work memory (the two
  // out-of-memory lines are printed); the cost is set all the same.
  bool (*batch)(const Objective &o, doag *graphs, float *cost);
  // The same for a pass of the re-initialisation search, which has no LVQ path of its own.
  bool (*search)(const Objective &o, doag *graphs, float *cost);
  // One graph's backward pass after its forward pass, with its cost in _VELK_Cost: the pass
  // of online training and of the per-graph passes above. Null: no online training.
  void (*graph)(doag *g);
  // Run by the batch loop before its first pass; false when it cannot get its memory.
  // Null: nothing to prepare.
  bool (*start)(doag *graphs);
  Clustering clusters;
  bool shuffles;     // "-random" may reorder the graphs before an epoch
  bool fastEngine;   // the fast engine serves its passes and its validation
  bool pairs;        // it repels pairs of training graphs (it needs at least two)
  bool fileTargets;  // it learns the graph file's targets
  // Its passes read the training graphs' records (roots, symbols, cluster targets): on the
  // fast engine it trains on an engine built from the linked list, beside the records, not
  // on a cost-only engine of the reader's.
  bool records;
  ValidationMeasure measure;
  const char *exactReason;  // why "-fast" trains on the exact engine; null when it does not
};

// The row of the mode selectors as they are.
const Objective &CurrentObjective(void);

// Applies the rules of the options to the mode selectors, once, before training: an LVQ mode
// given without "-u", "-U" or "-kmean" trains with the fast repulsion of one pair
// (_VELK_Unsup 2, _TRAIN_Accuracy 1), and "-kmean" switches the repulsion off. Returns the
// row of the selectors then.
const Objective &SettleObjective(void);

// ---- Fast engine ----------------------------------------------------------------------
// Runs supervised batch evaluation on `training` and the validation measures on
// `validation` (either may be null: the exact engine); null for both restores it. Only the
// objectives that the fast engine serves use them.
void SetFastEngines(FastEngine *training, FastEngine *validation);
// The validation engine, when the current objective runs on it; null otherwise.
FastEngine *FastValidationEngine(void);
// Whether the current objective's training passes run on the fast engine.
bool OnFastEngine(void);
// For an objective that runs on the records (Objective::records) on the fast engine: its
// forward pass over the training graphs with the current parameters and the outputs of
// their level-0 nodes, _VELK_nOutputs floats each, for every graph in list order its own in
// evaluation order. Null when the objective does not run so, or (with *failed set) when
// memory runs out.
const float *FastLevelZeroOutputs(doag *graphs, bool *failed);
// After FastLevelZeroOutputs: the outputs of node n of graph g there (a node of level 0, or
// the root of a graph without one); null for another node or graph.
const float *FastLevelZeroRow(const doag *g, const NODE *n);

#endif
