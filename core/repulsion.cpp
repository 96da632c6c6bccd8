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

// Where the repulsions read the roots: the exact engine's walk the list (a graph is its
// record, its root outputs in the root's own rows); the fast engine's go through the
// compact rows of its pass (a graph is its list position). Distances are summed in Wide.
struct GraphRoots {
  using Graph = doag *;
  using Wide = long double;
  explicit GraphRoots(doag *graphs) : first(graphs) {}
  doag *first;
  Graph First() const { return first; }
  Graph Next(Graph g) const { return g->next; }
  bool End(Graph g) const { return g == nullptr; }
  float Out(Graph g, int j) const { return g->root->X[_VELK_OutMap[j]]; }
  unsigned char Symbol(Graph g) const { return g->root->TSym; }
  doag *Record(Graph g) const { return g; }
  Graph Of(doag *g) const { return g; }
};
struct CompactRoots {
  using Graph = int;
  using Wide = double;  // exact for the square of a float difference; rounded once more
  const RootRows &rows;
  Graph First() const { return 0; }
  Graph Next(Graph i) const { return i + 1; }
  bool End(Graph i) const { return i >= rows.n; }
  float Out(Graph i, int j) const { return rows.out[(size_t)rows.at[i] * (size_t)_VELK_nOutputs + (size_t)j]; }
  float *Err(Graph i) const { return rows.err + (size_t)rows.at[i] * (size_t)_VELK_nOutputs; }
  unsigned char Symbol(Graph i) const { return rows.symbol[i]; }
  doag *Record(Graph i) const { return rows.list[i]; }
  Graph Of(const doag *g) const { return rows.indexOf->at(g); }
};

}  // namespace

// Squared distance of two points given as root outputs, rounded to single precision.
template <class Roots, class G = typename Roots::Graph>
static float RootDistance2(const Roots &R, G a, G b) {
  typename Roots::Wide sum = 0;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    typename Roots::Wide e = (typename Roots::Wide)R.Out(a, j) - R.Out(b, j);
    sum += e * e;
  }
  return (float)sum;
}

template <class Roots, class G = typename Roots::Graph>
static float CentreDistance2(const Roots &R, const float *centre, G g) {
  typename Roots::Wide sum = 0;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    typename Roots::Wide e = (typename Roots::Wide)centre[j] - R.Out(g, j);
    sum += e * e;
  }
  return (float)sum;
}

// A root output that is not a finite number would drop its pairs silently (every test on
// its distance fails): the cost becomes not a number instead, and the loops stop on it.
template <class Roots>
static bool RootsFinite(const Roots &R) {
  for (auto g = R.First(); !R.End(g); g = R.Next(g))
    for (int j = 0; j < _VELK_nOutputs; j++)
      if (!std::isfinite(R.Out(g, j))) return false;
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
static void Repel(const Roots &R, Terms terms) {
  float s = 0.0f;
  _VELK_Cost = 0.0f;
  if (!RootsFinite(R)) {
    _VELK_Cost = NAN;
    return;
  }
  for (int j = 0; j < _VELK_nOutputs; j++) terms(j, &s);
  _VELK_Cost = s / (float)_VELK_nOutputs;
}

// The pair terms of output j: add(a, b, c) for every pair whose gradient term of output j
// is c times the difference of the roots' derivatives (a's minus b's).
template <class Roots, class Add>
static void PairTerms(const Roots &R, int j, float *s, Add add) {
  for (auto a = R.First(); !R.End(a); a = R.Next(a)) {
    for (auto b = R.Next(a); !R.End(b); b = R.Next(b)) {
      float h = RootDistance2(R, a, b);
      if (!(h > 0)) continue;
      float c;
      if (_VELK_Train_lvq != 0 && R.Symbol(a) == R.Symbol(b)) {
        *s += h;
        c = R.Out(a, j) - R.Out(b, j);
      } else {
        *s += 1.0f / h;
        c = (R.Out(b, j) - R.Out(a, j)) / (h * h);
      }
      add(a, b, c);
    }
  }
}

// The centre terms of output j: add(g, e) for every root and cluster of another symbol,
// whose gradient term of output j is -e times the root's derivative.
template <class Roots, class Add>
static void CentreTerms(const Roots &R, int j, float *s, Add add) {
  for (int c = 0; c < _KMEAN_K; c++) {
    const CLUSTER *cl = &_KMEAN_CBase[c];
    for (auto g = R.First(); !R.End(g); g = R.Next(g)) {
      float h = CentreDistance2(R, cl->center, g);
      if (cl->symbol == R.Symbol(g) || !(h >= kOnCentre)) continue;
      *s += 1.0f / h;
      add(g, (R.Out(g, j) - cl->center[j]) / (h * h));
    }
  }
}

// The exact engine's frame: per output the sensitivity passes of every graph, then
// terms(R, A, j, s) adds the terms of output j to the accumulator A and the sum s.
template <class Terms>
static void RepelOnGraphs(doag *graphs, Terms terms) {
  GradientTarget target;
  float *A = target.Accumulator();
  const GraphRoots R(graphs);
  Repel(R, [&](int j, float *s) {
    for (doag *g = graphs; g != nullptr; g = g->next) SensitivityPass(g, j);
    terms(R, A, j, s);
  });
}

void ComputeRepulsion(doag *graphs) {
  RepelOnGraphs(graphs, [](const GraphRoots &R, float *A, int j, float *s) {
    PairTerms(R, j, s, [A](doag *a, doag *b, float c) { AddDifference(A, c, a->gG, b->gG); });
  });
}

void ComputeRepulsionLVQ(doag *graphs) {
  RepelOnGraphs(graphs, [](const GraphRoots &R, float *A, int j, float *s) {
    CentreTerms(R, j, s, [A](doag *g, float e) {
      for (int p = 0; p < _VELK_nParameters; p++) A[p] -= e * g->gG[p];
    });
  });
}

// The pairs of the fast engine's rows, each once: the distance once for all outputs, in
// double, and the cost summed in double (the exact operation sums it output by output).
void RepulsionErrors(const RootRows &rows) {
  const CompactRoots R{rows};
  const int nOut = _VELK_nOutputs;
  _VELK_Cost = 0.0f;
  if (!RootsFinite(R)) {
    _VELK_Cost = NAN;
    return;
  }
  double s = 0;
  for (int a = 0; a < rows.n; a++) {
    const float *oa = rows.out + (size_t)rows.at[a] * (size_t)nOut;
    float *ea = R.Err(a);
    const bool lvq = _VELK_Train_lvq != 0;
    for (int b = a + 1; b < rows.n; b++) {
      const float *ob = rows.out + (size_t)rows.at[b] * (size_t)nOut;
      float *eb = R.Err(b);
      double wide = 0;
      for (int j = 0; j < nOut; j++) wide += ((double)oa[j] - ob[j]) * ((double)oa[j] - ob[j]);
      const float h = (float)wide;
      if (!(h > 0)) continue;
      if (lvq && rows.symbol[a] == rows.symbol[b]) {
        s += h;
        for (int j = 0; j < nOut; j++) {
          const float c = oa[j] - ob[j];
          ea[j] += c;
          eb[j] -= c;
        }
      } else {
        const float inverse = 1.0f / h, inverse2 = inverse * inverse;
        s += inverse;
        for (int j = 0; j < nOut; j++) {
          const float c = (ob[j] - oa[j]) * inverse2;
          ea[j] += c;
          eb[j] -= c;
        }
      }
    }
  }
  _VELK_Cost = (float)s;
}

void RepulsionLVQErrors(const RootRows &rows) {
  const CompactRoots R{rows};
  Repel(R, [&R](int j, float *s) { CentreTerms(R, j, s, [&R, j](int g, float e) { R.Err(g)[j] -= e; }); });
}

// ---- Fast repulsion -----------------------------------------------------------------------

namespace {

// Work arrays of the fast repulsion, kept from one call to the next.
struct FastWork {
  int *index = nullptr;
  SortSlot *slots = nullptr;  // the sort's scratch, one per graph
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
    SortSlot *slots = (SortSlot *)MyMalloc(VelkSize((size_t)nGraphs, sizeof(SortSlot)));
    if (slots == nullptr) {
      free(index);
      return 0;
    }
    free(work.index);
    free(work.slots);
    work.index = index;
    work.slots = slots;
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
  free(work.slots);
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
static int RepelNearest(const Roots &R, Pass pass, Add add) {
  _VELK_Cost = 0.0f;
  if (_TRAIN_Accuracy != work.reported) work.wanted = _TRAIN_Accuracy;  // a new request
  int n = 0;
  for (auto g = R.First(); !R.End(g); g = R.Next(g)) n++;
  if (n < 2) return 1;  // no pair
  if (matrix == nullptr || GraphArray == nullptr || n > num_graphs) {
    fprintf(stderr, "Error: the fast repulsion needs its graphs linked in unsupervised mode\n");
    return 0;
  }
  const int wanted = CappedPairs(n, work.wanted);
  if (!RepulsionFastReserve(n, wanted)) return 0;
  work.used = 0;
  if (!RootsFinite(R)) {
    _VELK_Cost = NAN;
    return 1;
  }
  int *index = work.index;
  int i = 0;
  for (auto g = R.First(); !R.End(g); g = R.Next(g), i++) {
    for (int j = 0; j < _VELK_nOutputs; j++) matrix[i][j] = R.Out(g, j);
    GraphArray[i] = R.Record(g);
    index[i] = i;
  }
  SortPoints(matrix, n, index, work.slots);
  const int P = NCleanSweep(matrix, _VELK_nOutputs, n, wanted, work.pairs, work.dists, index);
  work.used = P > 0 ? P : 0;
  _TRAIN_Accuracy = work.reported = P;

  doag **pairs = work.pairs;
  const float *dists = work.dists;
  float s = 0.0f;
  for (int j = 0; j < _VELK_nOutputs; j++) {
    pass(j);
    for (int k = 0; k < work.used; k++) {
      const auto a = R.Of(pairs[2 * k]), b = R.Of(pairs[2 * k + 1]);
      float d = dists[k];
      // A coincident pair (only the sweep's starting pair can be one) would add 1/0.
      if (!(d > 0) || (_VELK_Train_lvq != 0 && R.Symbol(a) == R.Symbol(b))) continue;
      s += 1.0f / d;
      float c = (R.Out(b, j) - R.Out(a, j)) / (d * d);
      add(a, b, c, j);
    }
  }
  _VELK_Cost = s / (float)_VELK_nOutputs;
  return 1;
}

int ComputeRepulsionFast(doag *graphs) {
  GradientTarget target;
  float *A = target.Accumulator();
  return RepelNearest(
      GraphRoots(graphs),
      [](int j) {
        for (int k = 0; k < 2 * work.used; k++) SensitivityPass(work.pairs[k], j);
      },
      [A](doag *a, doag *b, float c, int) { AddDifference(A, c, a->gG, b->gG); });
}

int RepulsionFastErrors(const RootRows &rows) {
  const CompactRoots R{rows};
  return RepelNearest(
      R, [](int) {},
      [&R](int a, int b, float c, int j) {
        R.Err(a)[j] += c;
        R.Err(b)[j] -= c;
      });
}

// ---- LVQ injections -----------------------------------------------------------------------

void InitYLVQ3(doag *g) { InjectClusters(g); }

// The centre terms of one graph in the per-graph form of LVQ mode 2: add(j, e) for every
// cluster of another symbol and output j, whose error at the root's output j is -e. Returns
// the graph's cost.
template <class Roots, class G = typename Roots::Graph, class Add>
static float GraphCentreTerms(const Roots &R, G g, Add add) {
  float cost = 0.0f;
  for (int c = 0; c < _KMEAN_K; c++) {
    const CLUSTER *cl = &_KMEAN_CBase[c];
    float h = CentreDistance2(R, cl->center, g);
    if (cl->symbol == R.Symbol(g) || !(h >= kOnCentre)) continue;
    cost += 1.0f / h;
    for (int j = 0; j < _VELK_nOutputs; j++) add(j, (R.Out(g, j) - cl->center[j]) / (h * h));
  }
  return cost;
}

void RunBackwardLVQ(doag *g) {
  float cost = 0.0f;
  ClearErrors(g);
  if (_VELK_Train_lvq == 2) {
    NODE *r = g->root;
    cost = GraphCentreTerms(GraphRoots(g), g, [r](int j, float e) { r->Y[_VELK_OutMap[j]] -= e; });
  }
  PropagateBackward(g);
  _VELK_Cost = cost;
}

float GraphLVQErrors(int i, const RootRows &rows) {
  if (_VELK_Train_lvq != 2) return 0.0f;
  const CompactRoots R{rows};
  float *err = R.Err(i);
  return GraphCentreTerms(R, i, [err](int j, float e) { err[j] -= e; });
}
