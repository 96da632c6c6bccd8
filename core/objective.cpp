// The training objectives: one row per objective, its passes, and the rules that settle the
// mode selectors. Every pass sums its cost in single precision in list order.
#include "objective.h"

#include "compute.h"
#include "fast.h"
#include "repulsion.h"
#include "support.h"

namespace {

FastEngine *fastTraining = nullptr, *fastValidation = nullptr;

void ForwardAll(doag *graphs) {
  for (doag *g = graphs; g != nullptr; g = g->next) RunForward(g);
}

// The forward and the backward pass (the row's) of each graph in turn.
bool EachGraph(const Objective &o, doag *graphs, float *cost) {
  float sum = 0;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    RunForward(g);
    o.graph(g);
    sum += _VELK_Cost;
  }
  *cost = sum;
  return true;
}

bool Supervised(const Objective &o, doag *graphs, float *cost) {
  if (fastTraining != nullptr) {
    *cost = FastBatch(fastTraining);
    return true;
  }
  return EachGraph(o, graphs, cost);
}

bool Repulsion(const Objective &, doag *graphs, float *cost) {
  ForwardAll(graphs);
  ComputeRepulsion(graphs);
  *cost = _VELK_Cost;
  return true;
}

bool FastRepulsion(const Objective &, doag *graphs, float *cost) {
  ForwardAll(graphs);
  bool ok = ComputeRepulsionFast(graphs) != 0;
  *cost = _VELK_Cost;
  return ok;
}

bool ReserveFastRepulsion(doag *graphs) { return RepulsionFastReserve(CountGraphs(graphs), _TRAIN_Accuracy) != 0; }

// LVQ 1: all forward passes, then the backward passes towards the centres.
bool Lvq1(const Objective &, doag *graphs, float *cost) {
  ForwardAll(graphs);
  float sum = 0;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    RunBackward(g);
    sum += _VELK_Cost;
  }
  *cost = sum;
  return true;
}

bool Lvq2(const Objective &, doag *graphs, float *cost) {
  ForwardAll(graphs);
  ComputeRepulsionLVQ(graphs);
  *cost = _VELK_Cost;
  return true;
}

// LVQ 3: the repulsion from the other symbols' centres, then the backward passes with the
// cluster injection; the costs add up.
bool Lvq3(const Objective &, doag *graphs, float *cost) {
  ForwardAll(graphs);
  ComputeRepulsionLVQ(graphs);
  float sum = _VELK_Cost;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    RunBackward(g);
    sum += _VELK_Cost;
  }
  *cost = sum;
  return true;
}

bool ForwardOnly(const Objective &, doag *graphs, float *cost) {
  ForwardAll(graphs);
  *cost = 0;
  return true;
}

const char kClustered[] = "K-means assisted training";
const char kUnsupervised[] = "unsupervised training";

// kind, name,
//   batch pass, search pass, one graph's backward pass, start,
//   clustering, shuffles, fast engine, pairs, file targets, validation, why not on the fast engine
constexpr Objective kObjectives[] = {
    {kSupervised, "supervised",
     Supervised, Supervised, RunBackward, nullptr,
     kNoClusters, true, true, false, true, kTargetMeasure, nullptr},
    {kClassCodes, "K-means class codes",
     EachGraph, EachGraph, RunBackward, nullptr,
     kClusterOnce, true, false, false, false, kNoMeasure, kClustered},
    {kRepulsion, "repulsion of all pairs",
     Repulsion, Repulsion, nullptr, nullptr,
     kNoClusters, false, false, true, false, kTargetMeasure, kUnsupervised},
    {kFastRepulsion, "repulsion of the nearest pairs",
     FastRepulsion, FastRepulsion, nullptr, ReserveFastRepulsion,
     kNoClusters, false, false, true, false, kTargetMeasure, kUnsupervised},
    // The search has no LVQ path: its passes are the graphs' own (for LVQ 2 and the mode
    // without injection, the per-graph LVQ cost rather than errors an earlier pass left).
    {kLvq1, "LVQ 1",
     Lvq1, EachGraph, RunBackward, nullptr,
     kClusterAfterEveryStep, true, false, false, false, kNearestNeighbourMeasure, kClustered},
    {kLvq2, "LVQ 2",
     Lvq2, EachGraph, RunBackwardLVQ, nullptr,
     kClusterAfterEveryStep, true, false, false, false, kNearestNeighbourMeasure, kClustered},
    {kLvq3, "LVQ 3",
     Lvq3, EachGraph, RunBackward, nullptr,
     kClusterAfterEveryStep, true, false, false, false, kNearestNeighbourMeasure, kClustered},
    {kLvqNoInjection, "LVQ without injection",
     ForwardOnly, EachGraph, RunBackwardLVQ, nullptr,
     kClusterAfterEveryStep, true, false, false, false, kNearestNeighbourMeasure, kClustered},
};

// The rows stand in the order of their kinds.
constexpr bool InOrder(int k = 0) {
  return k == (int)(sizeof kObjectives / sizeof kObjectives[0]) || (kObjectives[k].kind == k && InOrder(k + 1));
}
static_assert(InOrder(), "the objectives' rows follow their kinds");

}  // namespace

const Objective &CurrentObjective(void) {
  ObjectiveKind kind = kSupervised;
  if (_VELK_Unsup == 2)
    kind = kFastRepulsion;
  else if (_VELK_Unsup != 0)
    kind = kRepulsion;
  else if (_VELK_Kmean != 0)
    kind = _VELK_Train_lvq == 0   ? kClassCodes
           : _VELK_Train_lvq == 1 ? kLvq1
           : _VELK_Train_lvq == 2 ? kLvq2
           : _VELK_Train_lvq == 3 ? kLvq3
                                  : kLvqNoInjection;
  return kObjectives[kind];
}

const Objective &SettleObjective(void) {
  if (_VELK_Train_lvq != 0 && _VELK_Unsup == 0) {
    _VELK_Unsup = 2;
    _TRAIN_Accuracy = 1;
  }
  if (_VELK_Kmean != 0) _VELK_Unsup = 0;
  return CurrentObjective();
}

void SetFastEngines(FastEngine *training, FastEngine *validation) {
  fastTraining = training;
  fastValidation = validation;
}

FastEngine *FastValidationEngine(void) { return CurrentObjective().fastEngine ? fastValidation : nullptr; }
bool OnFastEngine(void) { return CurrentObjective().fastEngine && fastTraining != nullptr; }
