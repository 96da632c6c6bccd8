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

static float Output(const doag *g, int j) { return g->root->X[_VELK_OutMap[j]]; }

// Squared distance of two points given as root outputs, rounded to single precision.
static float RootDistance2(const doag *a, const doag *b) {
  long double sum = 0.0L;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    long double e = (long double)Output(a, j) - Output(b, j);
    sum += e * e;
  }
  return (float)sum;
}

static float CentreDistance2(const float *centre, const doag *g) {
  long double sum = 0.0L;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    long double e = (long double)centre[j] - Output(g, j);
    sum += e * e;
  }
  return (float)sum;
}

// A root output that is not a finite number would drop its pairs silently (every test on
// its distance fails): the cost becomes not a number instead, and the loops stop on it.
static bool RootsFinite(const doag *graphs) {
  for (const doag *g = graphs; g != nullptr; g = g->next)
    for (int j = 0; j < _VELK_nOutputs; j++)
      if (!std::isfinite(Output(g, j))) return false;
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

// The frame of both full repulsions: per output j (unit u), the sensitivity passes of every
// graph, then `terms(A, j, u, &s)` adds the pair terms to the accumulator A and the sum s.
template <class Terms>
static void Repel(doag *graphs, Terms terms) {
  GradientTarget target;
  float *A = target.Accumulator();
  float s = 0.0f;
  _VELK_Cost = 0.0f;
  if (!RootsFinite(graphs)) {
    _VELK_Cost = NAN;
    return;
  }
  for (int j = 0; j < _VELK_nOutputs; j++) {
    for (doag *g = graphs; g != nullptr; g = g->next) SensitivityPass(g, j);
    terms(A, j, _VELK_OutMap[j], &s);
  }
  _VELK_Cost = s / (float)_VELK_nOutputs;
}

void ComputeRepulsion(doag *graphs) {
  Repel(graphs, [graphs](float *A, int, int u, float *s) {
    for (doag *g1 = graphs; g1 != nullptr; g1 = g1->next) {
      const NODE *ra = g1->root;
      for (doag *g2 = g1->next; g2 != nullptr; g2 = g2->next) {
        const NODE *rb = g2->root;
        float h = RootDistance2(g1, g2);
        if (!(h > 0)) continue;
        float c;
        if (_VELK_Train_lvq != 0 && ra->TSym == rb->TSym) {
          *s += h;
          c = ra->X[u] - rb->X[u];
        } else {
          *s += 1.0f / h;
          c = (rb->X[u] - ra->X[u]) / (h * h);
        }
        AddDifference(A, c, g1->gG, g2->gG);
      }
    }
  });
}

void ComputeRepulsionLVQ(doag *graphs) {
  Repel(graphs, [graphs](float *A, int j, int u, float *s) {
    for (int c = 0; c < _KMEAN_K; c++) {
      const CLUSTER *cl = &_KMEAN_CBase[c];
      for (doag *g = graphs; g != nullptr; g = g->next) {
        const NODE *r = g->root;
        float h = CentreDistance2(cl->center, g);
        if (cl->symbol == r->TSym || !(h >= kOnCentre)) continue;
        *s += 1.0f / h;
        float e = (r->X[u] - cl->center[j]) / (h * h);
        for (int p = 0; p < _VELK_nParameters; p++) A[p] -= e * g->gG[p];
      }
    }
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

int ComputeRepulsionFast(doag *graphs) {
  GradientTarget target;
  float *A = target.Accumulator();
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
  if (!RootsFinite(graphs)) {
    _VELK_Cost = NAN;
    return 1;
  }
  int *index = work.index;
  int i = 0;
  for (doag *g = graphs; g != nullptr; g = g->next, i++) {
    for (int j = 0; j < _VELK_nOutputs; j++) matrix[i][j] = Output(g, j);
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
    const int u = _VELK_OutMap[j];
    for (int k = 0; k < 2 * work.used; k++) SensitivityPass(pairs[k], j);
    for (int k = 0; k < work.used; k++) {
      doag *g1 = pairs[2 * k], *g2 = pairs[2 * k + 1];
      const NODE *ra = g1->root, *rb = g2->root;
      float d = dists[k];
      // A coincident pair (only the sweep's starting pair can be one) would add 1/0.
      if (!(d > 0) || (_VELK_Train_lvq != 0 && ra->TSym == rb->TSym)) continue;
      s += 1.0f / d;
      float c = (rb->X[u] - ra->X[u]) / (d * d);
      AddDifference(A, c, g1->gG, g2->gG);
    }
  }
  _VELK_Cost = s / (float)_VELK_nOutputs;
  return 1;
}

// ---- LVQ injections -----------------------------------------------------------------------

void InitYLVQ3(doag *g) { InjectClusters(g); }

void RunBackwardLVQ(doag *g) {
  float cost = 0.0f;
  ClearErrors(g);
  if (_VELK_Train_lvq == 2) {
    NODE *r = g->root;
    for (int c = 0; c < _KMEAN_K; c++) {
      const CLUSTER *cl = &_KMEAN_CBase[c];
      float h = CentreDistance2(cl->center, g);
      if (cl->symbol == r->TSym || !(h >= kOnCentre)) continue;
      cost += 1.0f / h;
      for (int j = 0; j < _VELK_nOutputs; j++) {
        const int u = _VELK_OutMap[j];
        r->Y[u] -= (r->X[u] - cl->center[j]) / (h * h);
      }
    }
  }
  PropagateBackward(g);
  _VELK_Cost = cost;
}
