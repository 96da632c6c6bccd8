// The training objectives: one row per objective, its passes, and the rules that settle the
// mode selectors. Every pass sums its cost in single precision in list order.
#include "objective.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

#include "compute.h"
#include "fast.h"
#include "kmean.h"
#include "repulsion.h"
#include "support.h"

namespace {

FastEngine *fastTraining = nullptr, *fastValidation = nullptr;

// ---- The roots on the fast engine ------------------------------------------------------
// The nodes of the training graphs whose outputs the clusters and the repulsions read (for
// every graph in list order its level-0 nodes in evaluation order; after all of them the
// roots that are not of level 0), chosen for the engine once per list; their outputs after
// the engine's last forward pass, and the errors of its backward pass from there.
struct FastRoots {
  std::vector<doag *> list;
  std::vector<NODE *> node;          // per chosen node
  std::vector<int> levelZeroBegin;   // per graph: its level-0 nodes from here to the next's
  std::vector<int> rootAt;           // per graph: its root's place
  std::unordered_map<const doag *, int> indexOf;
  std::vector<unsigned char> symbol; // per graph: its root's target symbol
  std::vector<float> out, err;       // _VELK_nOutputs floats per chosen node
  std::vector<float> parameters;     // those of the last forward pass
  bool forwarded = false;

  // Chooses the nodes of the list, unless they are chosen, and reads the roots' symbols.
  // False when memory runs out.
  bool Choose(doag *graphs);
  // Chooses the nodes and runs the forward pass, unless the last one ran with the current
  // parameters. False when memory runs out.
  bool Forward(doag *graphs) { return Choose(graphs) && Refresh(); }
  // The same with the nodes chosen.
  bool Refresh();
  // Whether the last forward pass ran with the current parameters.
  bool Current() const;
  // With the nodes chosen, for a pass whose errors are the level-0 nodes' outputs minus
  // their targets: the forward pass, the outputs, and the backward pass from those errors,
  // in one pass of the engine. False when memory runs out.
  bool Towards();
  std::vector<const float *> targets;  // per chosen node: its target, or null
  RootRows Rows() {
    return RootRows{(int)list.size(), list.data(), symbol.data(), out.data(), err.data(), rootAt.data(), &indexOf};
  }
};

FastRoots fastRoots;

// Whether the list is the one of the table, its roots' symbols read into it meanwhile
// when the objective reads them (an LVQ mode). The records lie anywhere in memory and no
// pass of the engine reads them: the walk asks for the records it expects ahead (the
// table's), the root of a record when the record has come.
bool SameList(const std::vector<doag *> &list, std::vector<unsigned char> *symbol, const doag *graphs) {
  const bool symbols = _VELK_Train_lvq != 0;
  const size_t n = list.size();
  size_t i = 0;
  for (const doag *g = graphs; g != nullptr; g = g->next, i++) {
    if (i == n || list[i] != g) return false;
    if (i + 32 < n) __builtin_prefetch(&list[i + 32]->next);
    if (!symbols) continue;
    if (i + 16 < n) __builtin_prefetch(&list[i + 16]->root->TSym);
    (*symbol)[i] = g->root->TSym;
  }
  return i == n;
}

bool FastRoots::Choose(doag *graphs) {
  if (SameList(list, &symbol, graphs)) return true;
  FastRoots fresh;
  try {
    std::vector<const doag *> graphOf;
    std::vector<int> nodeOf, extra;
    auto choose = [&](doag *g, NODE *n) {
      graphOf.push_back(g);
      nodeOf.push_back((int)(n - g->node));
      fresh.node.push_back(n);
    };
    for (doag *g = graphs; g != nullptr; g = g->next) {
      fresh.indexOf[g] = (int)fresh.list.size();
      fresh.list.push_back(g);
      fresh.levelZeroBegin.push_back((int)fresh.node.size());
      int root = -1;
      for (int p = 0; p < g->nNodes; p++) {
        NODE *n = g->order[p];
        if (n->level != 0) continue;
        if (n == g->root) root = (int)fresh.node.size();
        choose(g, n);
      }
      fresh.rootAt.push_back(root);
      if (root < 0) extra.push_back((int)fresh.list.size() - 1);
    }
    fresh.levelZeroBegin.push_back((int)fresh.node.size());
    for (doag *g : fresh.list) fresh.symbol.push_back(g->root->TSym);
    for (int i : extra) {
      fresh.rootAt[(size_t)i] = (int)fresh.node.size();
      choose(fresh.list[(size_t)i], fresh.list[(size_t)i]->root);
    }
    const size_t rows = VelkSize(fresh.node.size(), (size_t)(_VELK_nOutputs > 0 ? _VELK_nOutputs : 1));
    fresh.out.assign(rows, 0.0f);
    fresh.err.assign(rows, 0.0f);
    if (!FastChooseNodes(fastTraining, graphOf.data(), nodeOf.data(), graphOf.size())) return false;
  } catch (const std::exception &) {
    return false;
  }
  *this = std::move(fresh);
  return true;
}

bool FastRoots::Current() const {
  const NETWORK *net = FastNetwork(fastTraining);
  return forwarded && memcmp(parameters.data(), net->parameter, (size_t)net->nParameters * sizeof(float)) == 0;
}

bool FastRoots::Refresh() {
  if (Current()) return true;
  const NETWORK *net = FastNetwork(fastTraining);
  try {
    parameters.assign(net->parameter, net->parameter + net->nParameters);
  } catch (const std::exception &) {
    return false;
  }
  FastForward(fastTraining);
  FastChosenOutputs(fastTraining, out.data());
  forwarded = true;
  return true;
}

bool FastRoots::Towards() {
  const NETWORK *net = FastNetwork(fastTraining);
  try {
    parameters.assign(net->parameter, net->parameter + net->nParameters);
    targets.assign(node.size(), nullptr);
  } catch (const std::exception &) {
    forwarded = false;
    return false;
  }
  const size_t levelZero = (size_t)levelZeroBegin.back();
  for (size_t k = 0; k < levelZero; k++) {
    if (k + 8 < levelZero) __builtin_prefetch(node[k + 8]);
    targets[k] = node[k]->T;
  }
  FastBatchTowards(fastTraining, targets.data(), out.data());
  // The outputs are the current parameters', the engine's states no pass's (the training
  // engine keeps those of such a pass in its threads' rows alone).
  forwarded = false;
  return true;
}

// What a pass of the fast engine injects at the roots: the errors of the operations of the
// exact engine that it stands for.
enum Injection {
  kTargetErrors = 1,     // the supervised injection at the nodes with (cluster) targets
  kClusterPull = 2,      // LVQ 3's injection of the clusters of the root's own symbol
  kAllPairs = 4,         // ComputeRepulsion
  kNearestPairs = 8,     // ComputeRepulsionFast
  kCentres = 16,         // ComputeRepulsionLVQ
  kCentresPerGraph = 32, // RunBackwardLVQ's, graph by graph
};

// The per-graph injections of graph i: at its level-0 nodes, as the exact engine's
// backward pass makes them (RunBackward, RunBackwardLVQ). Returns the graph's cost.
float GraphErrors(int inject, int i) {
  FastRoots &r = fastRoots;
  const int nOut = _VELK_nOutputs;
  float cost = 0.0f;
  for (int k = r.levelZeroBegin[(size_t)i]; k < r.levelZeroBegin[(size_t)i + 1]; k++) {
    const NODE *n = r.node[(size_t)k];
    const float *x = r.out.data() + (size_t)k * (size_t)nOut;
    float *y = r.err.data() + (size_t)k * (size_t)nOut;
    if ((inject & kTargetErrors) != 0 && n->T != nullptr)
      for (int j = 0; j < nOut; j++) {
        long double e = (long double)x[j] - n->T[j];
        y[j] = (float)(y[j] + e);
        cost = (float)(cost + e * e);
      }
    if ((inject & kClusterPull) != 0)
      for (int j = 0; j < nOut; j++) {
        float pull = 0.0f;
        for (int c = 0; c < _KMEAN_K; c++) {
          const CLUSTER *cl = &_KMEAN_CBase[c];
          if (cl->symbol != n->TSym) continue;
          long double e = (long double)x[j] - cl->center[j];
          pull = (float)(pull + e);
          cost = (float)(cost + e * e);
        }
        y[j] += pull;
      }
  }
  if ((inject & kCentresPerGraph) != 0) cost += GraphLVQErrors(i, fastRoots.Rows());
  return cost;
}

// A pass on the fast engine: its forward pass, the errors of the injections from the root
// outputs, then its backward pass from them. False when memory ran out (the fast
// repulsion's lines are printed then).
template <int Inject>
bool FastPass(const Objective &, doag *graphs, float *cost) {
  *cost = 0;
  if (Inject == 0) return true;  // no cost, no gradient: nothing to compute
  FastRoots &r = fastRoots;
  // Errors from the targets alone, on states that are not those of the current parameters:
  // the engine computes them itself while each chunk's states are fresh.
  const bool chosen = r.Choose(graphs), towards = Inject == kTargetErrors && chosen && !r.Current();
  if (!chosen || !(towards ? r.Towards() : r.Refresh())) {
    fprintf(stderr, "Error: Out of memory!\nThis error appeared in choosing the training graphs' roots for the fast engine\n");
    return false;
  }
  std::fill(r.err.begin(), r.err.end(), 0.0f);
  float sum = 0.0f;
  const RootRows rows = r.Rows();
  if ((Inject & kAllPairs) != 0) RepulsionErrors(rows);
  if ((Inject & kNearestPairs) != 0 && RepulsionFastErrors(rows) == 0) {
    *cost = _VELK_Cost;
    return false;
  }
  if ((Inject & kCentres) != 0) RepulsionLVQErrors(rows);
  if ((Inject & (kAllPairs | kNearestPairs | kCentres)) != 0) sum = _VELK_Cost;
  if ((Inject & (kTargetErrors | kClusterPull | kCentresPerGraph)) != 0) {
    for (int i = 0; i < rows.n; i++) sum += GraphErrors(Inject, i);
  }
  *cost = sum;
  // A cost that is not a number stops the loop: its gradient is not needed.
  if (!towards && std::isfinite(sum)) FastBackwardFrom(fastTraining, r.err.data());
  return true;
}

using Pass = bool (*)(const Objective &o, doag *graphs, float *cost);

// The exact engine's pass, or the fast engine's when it trains.
template <Pass Exact, Pass Fast>
bool Either(const Objective &o, doag *graphs, float *cost) {
  return fastTraining != nullptr ? Fast(o, graphs, cost) : Exact(o, graphs, cost);
}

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

constexpr int kTargetsOnly = kTargetErrors;
constexpr int kLvq3Pass = kCentres | kClusterPull;

// kind, name,
//   batch pass, search pass, one graph's backward pass, start,
//   clustering, shuffles, fast engine, pairs, file targets, records, validation, why not on the fast engine
constexpr Objective kObjectives[] = {
    {kSupervised, "supervised",
     Supervised, Supervised, RunBackward, nullptr,
     kNoClusters, true, true, false, true, false, kTargetMeasure, nullptr},
    {kClassCodes, "K-means class codes",
     Either<EachGraph, FastPass<kTargetsOnly>>, Either<EachGraph, FastPass<kTargetsOnly>>, RunBackward, nullptr,
     kClusterOnce, true, true, false, false, true, kNoMeasure, nullptr},
    {kRepulsion, "repulsion of all pairs",
     Either<Repulsion, FastPass<kAllPairs>>, Either<Repulsion, FastPass<kAllPairs>>, nullptr, nullptr,
     kNoClusters, false, true, true, false, true, kTargetMeasure, nullptr},
    {kFastRepulsion, "repulsion of the nearest pairs",
     Either<FastRepulsion, FastPass<kNearestPairs>>, Either<FastRepulsion, FastPass<kNearestPairs>>, nullptr,
     ReserveFastRepulsion,
     kNoClusters, false, true, true, false, true, kTargetMeasure, nullptr},
    // The search has no LVQ path: its passes are the graphs' own (for LVQ 2 and the mode
    // without injection, the per-graph LVQ cost rather than errors an earlier pass left).
    {kLvq1, "LVQ 1",
     Either<Lvq1, FastPass<kTargetsOnly>>, Either<EachGraph, FastPass<kTargetsOnly>>, RunBackward, nullptr,
     kClusterAfterEveryStep, true, true, false, false, true, kNearestNeighbourMeasure, nullptr},
    {kLvq2, "LVQ 2",
     Either<Lvq2, FastPass<kCentres>>, Either<EachGraph, FastPass<kCentresPerGraph>>, RunBackwardLVQ, nullptr,
     kClusterAfterEveryStep, true, true, false, false, true, kNearestNeighbourMeasure, nullptr},
    {kLvq3, "LVQ 3",
     Either<Lvq3, FastPass<kLvq3Pass>>, Either<EachGraph, FastPass<kClusterPull>>, RunBackward, nullptr,
     kClusterAfterEveryStep, true, true, false, false, true, kNearestNeighbourMeasure, nullptr},
    {kLvqNoInjection, "LVQ without injection",
     Either<ForwardOnly, FastPass<0>>, Either<EachGraph, FastPass<0>>, RunBackwardLVQ, nullptr,
     kClusterAfterEveryStep, true, true, false, false, true, kNearestNeighbourMeasure, nullptr},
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
  // No pass reads the training engine's errors (kept or not, the results are the same).
  if (training != nullptr) FastKeepNoErrors(training);
  fastTraining = training;
  fastValidation = validation;
  fastRoots = FastRoots();
}

const float *FastLevelZeroRow(const doag *g, const NODE *n) {
  const FastRoots &r = fastRoots;
  auto it = r.indexOf.find(g);
  if (it == r.indexOf.end()) return nullptr;
  const size_t i = (size_t)it->second, nOut = (size_t)_VELK_nOutputs;
  for (int k = r.levelZeroBegin[i]; k < r.levelZeroBegin[i + 1]; k++)
    if (r.node[(size_t)k] == n) return r.out.data() + (size_t)k * nOut;
  const size_t root = (size_t)r.rootAt[i];
  return r.node[root] == n ? r.out.data() + root * nOut : nullptr;
}

const float *FastLevelZeroOutputs(doag *graphs, bool *failed) {
  *failed = false;
  if (!OnFastEngine() || !CurrentObjective().records) return nullptr;
  if (fastRoots.Forward(graphs)) return fastRoots.out.data();
  *failed = true;
  return nullptr;
}

FastEngine *FastValidationEngine(void) { return CurrentObjective().fastEngine ? fastValidation : nullptr; }
bool OnFastEngine(void) { return CurrentObjective().fastEngine && fastTraining != nullptr; }
