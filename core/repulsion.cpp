// Repulsion costs, the fast repulsion over the sweep's pairs and the LVQ injections.
#include "repulsion.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compute.h"
#include "kmean.h"
#include "outputs.h"
#include "sweep.h"

int _TRAIN_Accuracy = 1;

// Below this squared distance a root counts as on a cluster centre (2^-63).
static const float kOnCentre = 1.0842022e-19f;

namespace {

// Where the repulsions read the root outputs: graph i of the list (its list position) from
// its root's own rows (the exact engine's pass), or from the compact rows of the fast
// engine's pass.
struct GraphRoots {
  float Out(const doag *g, int, int j) const { return g->root->X[_VELK_OutMap[j]]; }
  int Index(const doag *) const { return 0; }
};
struct CompactRoots {
  const RootRows &rows;
  const float *Row(int i) const { return rows.out + (size_t)rows.at[i] * (size_t)_VELK_nOutputs; }
  float Out(const doag *, int i, int j) const { return Row(i)[j]; }
  float *Err(int i) const { return rows.err + (size_t)rows.at[i] * (size_t)_VELK_nOutputs; }
  int Index(const doag *g) const { return rows.indexOf->at(g); }
};

}  // namespace

// Squared distance of two points given as root outputs, rounded to single precision.
template <class Roots>
static float RootDistance2(const Roots &R, const doag *a, int ia, const doag *b, int ib) {
  long double sum = 0.0L;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    long double e = (long double)R.Out(a, ia, j) - R.Out(b, ib, j);
    sum += e * e;
  }
  return (float)sum;
}

template <class Roots>
static float CentreDistance2(const Roots &R, const float *centre, const doag *g, int i) {
  long double sum = 0.0L;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    long double e = (long double)centre[j] - R.Out(g, i, j);
    sum += e * e;
  }
  return (float)sum;
}

// A root output that is not a finite number would drop its pairs silently (every test on
// its distance fails): the cost becomes not a number instead, and the loops stop on it.
template <class Roots>
static bool RootsFinite(const Roots &R, const doag *graphs) {
  int i = 0;
  for (const doag *g = graphs; g != nullptr; g = g->next, i++)
    for (int j = 0; j < _VELK_nOutputs; j++)
      if (!std::isfinite(R.Out(g, i, j))) return false;
  return true;
}

static void ClearErrors(doag *g) {
  for (int i = 0; i < g->nNodes; i++) memset(g->node[i].Y, 0, sizeof(float) * (size_t)_VELK_nNeurons);
}

void SensitivityPass(doag *g, int j) {
  ClearErrors(g);
  g->root->Y[_VELK_OutMap[j]] = 1.0f;
  memset(g->gG, 0, sizeof(float) * (size_t)_VELK_nParameters);
  _VELK_G = g->gG;
  PropagateBackward(g);
}

namespace {
// The accumulator that _VELK_G points to when a repulsion starts: the sensitivity passes
// point _VELK_G at each graph's own vector meanwhile, and it points at the accumulator again
// whichever way the repulsion returns.
class GradientTarget {
 public:
  GradientTarget() : accumulator_(_VELK_G) {}
  ~GradientTarget() { _VELK_G = accumulator_; }
  GradientTarget(const GradientTarget &) = delete;
  GradientTarget &operator=(const GradientTarget &) = delete;
  float *Accumulator() const { return accumulator_; }

 private:
  float *const accumulator_;
};
}  // namespace

// A[p] += c * (a[p] - b[p]) over the parameters.
static void AddDifference(float *A, float c, const float *a, const float *b) {
  for (int p = 0; p < _VELK_nParameters; p++) A[p] += c * (a[p] - b[p]);
}

// The frame of both full repulsions: the cost is not a number when a root output is not;
// otherwise `terms(j, &s)` adds the terms of output j to the sum s, output by output, and
// the cost is s over the outputs.
template <class Roots, class Terms>
static void Repel(const Roots &R, doag *graphs, Terms terms) {
  float s = 0.0f;
  _VELK_Cost = 0.0f;
  if (!RootsFinite(R, graphs)) {
    _VELK_Cost = NAN;
    return;
  }
  for (int j = 0; j < _VELK_nOutputs; j++) terms(j, &s);
  _VELK_Cost = s / (float)_VELK_nOutputs;
}

// The pair terms of output j: add(g1, i1, g2, i2, c) for every pair whose gradient term of
// output j is c times the difference of the roots' derivatives (g1's minus g2's).
template <class Roots, class Add>
static void PairTerms(const Roots &R, doag *graphs, int j, float *s, Add add) {
  int i1 = 0;
  for (doag *g1 = graphs; g1 != nullptr; g1 = g1->next, i1++) {
    const NODE *ra = g1->root;
    int i2 = i1 + 1;
    for (doag *g2 = g1->next; g2 != nullptr; g2 = g2->next, i2++) {
      const NODE *rb = g2->root;
      float h = RootDistance2(R, g1, i1, g2, i2);
      if (!(h > 0)) continue;
      float c;
      if (_VELK_Train_lvq != 0 && ra->TSym == rb->TSym) {
        *s += h;
        c = R.Out(g1, i1, j) - R.Out(g2, i2, j);
      } else {
        *s += 1.0f / h;
        c = (R.Out(g2, i2, j) - R.Out(g1, i1, j)) / (h * h);
      }
      add(g1, i1, g2, i2, c);
    }
  }
}

// The centre terms of output j: add(g, i, e) for every root and cluster of another symbol,
// whose gradient term of output j is -e times the root's derivative.
template <class Roots, class Add>
static void CentreTerms(const Roots &R, doag *graphs, int j, float *s, Add add) {
  for (int c = 0; c < _KMEAN_K; c++) {
    const CLUSTER *cl = &_KMEAN_CBase[c];
    int i = 0;
    for (doag *g = graphs; g != nullptr; g = g->next, i++) {
      float h = CentreDistance2(R, cl->center, g, i);
      if (cl->symbol == g->root->TSym || !(h >= kOnCentre)) continue;
      *s += 1.0f / h;
      add(g, i, (R.Out(g, i, j) - cl->center[j]) / (h * h));
    }
  }
}

// The exact engine's frame: per output the sensitivity passes of every graph, then
// terms(R, A, j, s) adds the terms of output j to the accumulator A and the sum s.
template <class Terms>
static void RepelOnGraphs(doag *graphs, Terms terms) {
  GradientTarget target;
  float *A = target.Accumulator();
  const GraphRoots R;
  Repel(R, graphs, [&](int j, float *s) {
    for (doag *g = graphs; g != nullptr; g = g->next) SensitivityPass(g, j);
    terms(R, A, j, s);
  });
}

void ComputeRepulsion(doag *graphs) {
  RepelOnGraphs(graphs, [graphs](const GraphRoots &R, float *A, int j, float *s) {
    PairTerms(R, graphs, j, s,
              [A](doag *g1, int, doag *g2, int, float c) { AddDifference(A, c, g1->gG, g2->gG); });
  });
}

void ComputeRepulsionLVQ(doag *graphs) {
  RepelOnGraphs(graphs, [graphs](const GraphRoots &R, float *A, int j, float *s) {
    CentreTerms(R, graphs, j, s, [A](doag *g, int, float e) {
      for (int p = 0; p < _VELK_nParameters; p++) A[p] -= e * g->gG[p];
    });
  });
}

void RepulsionErrors(doag *graphs, const RootRows &rows) {
  const CompactRoots R{rows};
  Repel(R, graphs, [&](int j, float *s) {
    PairTerms(R, graphs, j, s, [&R, j](doag *, int i1, doag *, int i2, float c) {
      R.Err(i1)[j] += c;
      R.Err(i2)[j] -= c;
    });
  });
}

void RepulsionLVQErrors(doag *graphs, const RootRows &rows) {
  const CompactRoots R{rows};
  Repel(R, graphs, [&](int j, float *s) {
    CentreTerms(R, graphs, j, s, [&R, j](doag *, int i, float e) { R.Err(i)[j] -= e; });
  });
}

// ---- Fast repulsion -----------------------------------------------------------------------

namespace {

// Work arrays of the fast repulsion, kept from one call to the next.
struct FastWork {
  int *index = nullptr;
  int indexSize = 0;
  doag **pairs = nullptr;
  float *dists = nullptr;
  int pairSize = 0;
  int used = 0;        // pairs of the last call
  int wanted = 0;      // pairs asked for
  int reported = -1;   // what the last call left in _TRAIN_Accuracy
};

FastWork work;

int CappedPairs(int nGraphs, int pairs) {
  long long most = (long long)nGraphs * (nGraphs - 1) / 2;
  return pairs > most ? (int)most : pairs;
}

}  // namespace

int RepulsionFastReserve(int nGraphs, int pairs) {
  pairs = CappedPairs(nGraphs, pairs);
  if (nGraphs > work.indexSize) {
    int *index = (int *)MyMalloc(VelkSize((size_t)nGraphs, sizeof(int)));
    if (index == nullptr) return 0;
    free(work.index);
    work.index = index;
    work.indexSize = nGraphs;
  }
  if (pairs > work.pairSize) {
    doag **list = (doag **)MyMalloc(VelkSize((size_t)pairs, 2, sizeof(doag *)));
    if (list == nullptr) return 0;
    float *dists = (float *)MyMalloc(VelkSize((size_t)pairs, sizeof(float)));
    if (dists == nullptr) {
      free(list);
      return 0;
    }
    free(work.pairs);
    free(work.dists);
    work.pairs = list;
    work.dists = dists;
    work.pairSize = pairs;
  }
  return 1;
}

void RepulsionFastRelease(void) {
  free(work.index);
  free(work.pairs);
  free(work.dists);
  work = FastWork();
}

doag *const *RepulsionFastPairs(int *count) {
  *count = work.used;
  return work.pairs;
}

// The fast repulsion's frame: the sweep's pairs of the root outputs that R reads; then per
// output j, pass(j) (the sensitivity passes) and add(g1, g2, c, j) for every pair whose
// gradient term of output j is c times the difference of the roots' derivatives.
template <class Roots, class Pass, class Add>
static int RepelNearest(const Roots &R, doag *graphs, Pass pass, Add add) {
  _VELK_Cost = 0.0f;
  if (_TRAIN_Accuracy != work.reported) work.wanted = _TRAIN_Accuracy;  // a new request
  const int n = CountGraphs(graphs);
  if (n < 2) return 1;  // no pair
  if (matrix == nullptr || GraphArray == nullptr || n > num_graphs) {
    fprintf(stderr, "Error: the fast repulsion needs its graphs linked in unsupervised mode\n");
    return 0;
  }
  const int wanted = CappedPairs(n, work.wanted);
  if (!RepulsionFastReserve(n, wanted)) return 0;
  work.used = 0;
  if (!RootsFinite(R, graphs)) {
    _VELK_Cost = NAN;
    return 1;
  }
  int *index = work.index;
  int i = 0;
  for (doag *g = graphs; g != nullptr; g = g->next, i++) {
    for (int j = 0; j < _VELK_nOutputs; j++) matrix[i][j] = R.Out(g, i, j);
    GraphArray[i] = g;
    index[i] = i;
  }
  QuickSort(matrix, 0, n - 1, index);
  const int P = NCleanSweep(matrix, _VELK_nOutputs, n, wanted, work.pairs, work.dists, index);
  work.used = P > 0 ? P : 0;
  _TRAIN_Accuracy = work.reported = P;

  doag **pairs = work.pairs;
  const float *dists = work.dists;
  float s = 0.0f;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    pass(j);
    for (int k = 0; k < work.used; k++) {
      doag *g1 = pairs[2 * k], *g2 = pairs[2 * k + 1];
      float d = dists[k];
      // A coincident pair (only the sweep's starting pair can be one) would add 1/0.
      if (!(d > 0) || (_VELK_Train_lvq != 0 && g1->root->TSym == g2->root->TSym)) continue;
      s += 1.0f / d;
      const int i1 = R.Index(g1), i2 = R.Index(g2);
      float c = (R.Out(g2, i2, j) - R.Out(g1, i1, j)) / (d * d);
      add(g1, i1, g2, i2, c, j);
    }
  }
  _VELK_Cost = s / (float)_VELK_nOutputs;
  return 1;
}

int ComputeRepulsionFast(doag *graphs) {
  GradientTarget target;
  float *A = target.Accumulator();
  return RepelNearest(
      GraphRoots(), graphs,
      [](int j) {
        for (int k = 0; k < 2 * work.used; k++) SensitivityPass(work.pairs[k], j);
      },
      [A](doag *g1, int, doag *g2, int, float c, int) { AddDifference(A, c, g1->gG, g2->gG); });
}

int RepulsionFastErrors(doag *graphs, const RootRows &rows) {
  const CompactRoots R{rows};
  return RepelNearest(
      R, graphs, [](int) {},
      [&R](doag *, int i1, doag *, int i2, float c, int j) {
        R.Err(i1)[j] += c;
        R.Err(i2)[j] -= c;
      });
}

// ---- LVQ injections -----------------------------------------------------------------------

void InitYLVQ3(doag *g) { InjectClusters(g); }

// The centre terms of one graph (graph i of the list) in the per-graph form of LVQ mode 2:
// add(j, e) for every cluster of another symbol and output j, whose error at the root's
// output j is -e. Returns the graph's cost.
template <class Roots, class Add>
static float GraphCentreTerms(const Roots &R, const doag *g, int i, Add add) {
  float cost = 0.0f;
  for (int c = 0; c < _KMEAN_K; c++) {
    const CLUSTER *cl = &_KMEAN_CBase[c];
    float h = CentreDistance2(R, cl->center, g, i);
    if (cl->symbol == g->root->TSym || !(h >= kOnCentre)) continue;
    cost += 1.0f / h;
    for (int j = 0; j < _VELK_nOutputs; j++) add(j, (R.Out(g, i, j) - cl->center[j]) / (h * h));
  }
  return cost;
}

void RunBackwardLVQ(doag *g) {
  float cost = 0.0f;
  ClearErrors(g);
  if (_VELK_Train_lvq == 2) {
    NODE *r = g->root;
    cost = GraphCentreTerms(GraphRoots(), g, 0, [r](int j, float e) { r->Y[_VELK_OutMap[j]] -= e; });
  }
  PropagateBackward(g);
  _VELK_Cost = cost;
}

float GraphLVQErrors(const doag *g, int i, const RootRows &rows) {
  if (_VELK_Train_lvq != 2) return 0.0f;
  const CompactRoots R{rows};
  float *err = R.Err(i);
  return GraphCentreTerms(R, g, i, [err](int j, float e) { err[j] -= e; });
}
