// K-means clustering with a farthest-first start, and the class codes of the clusters.
// The module prints nothing but the class encoder's one fatal message.
#include "kmean.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outputs.h"

int _KMEAN_K = 0;
CLUSTER *_KMEAN_CBase = nullptr;
static int _KMEAN_dim = 0;
static VECTOR *_KMEAN_headV = nullptr;

// At most this many rounds of assignment and update.
static const int kMaxRounds = 100;

float _KMEAN_distance(const float *p, const float *q, int n) {
  return n <= 0 ? 0.0f : (float)SquaredDistanceSum(p, q, n);
}

VECTOR *_KMEAN_AddVector(VECTOR *list, const float *data, int dim) {
  VECTOR *v = (VECTOR *)calloc(1, sizeof(VECTOR));
  if (v == nullptr) return nullptr;
  size_t n = dim > 0 ? (size_t)dim : 0;
  v->data = (float *)malloc(n > 0 ? n * sizeof(float) : 1);
  if (v->data == nullptr) {
    free(v);
    return nullptr;
  }
  if (n > 0) memcpy(v->data, data, n * sizeof(float));
  v->next = list;
  return v;
}

void _KMEAN_DeleteVectors(VECTOR *list) {
  while (list != nullptr) {
    VECTOR *next = list->next;
    free(list->data);
    free(list);
    list = next;
  }
}

void _KMEAN_DeleteClusters(CLUSTER *clusters, int K) {
  if (clusters == nullptr) return;
  _KMEAN_Forget(clusters);  // the current array goes: the module holds none
  for (int j = 0; j < K; j++) {
    free(clusters[j].code);
    free(clusters[j].newCenter);
    free(clusters[j].center);
  }
  free(clusters);
}

static void CopyFloats(float *dst, const float *src, int n) { memcpy(dst, src, sizeof(float) * (size_t)n); }

CLUSTER *_KMEAN_NewArray(int dim, int K) {
  if (K < 1 || dim < 1) return nullptr;
  CLUSTER *c = (CLUSTER *)calloc((size_t)K, sizeof(CLUSTER));
  if (c == nullptr) return nullptr;
  for (int j = 0; j < K; j++) {
    c[j].code = SetClass(dim, j);
    c[j].symbol = (unsigned char)(97 + j);
  }
  for (int j = 0; j < K; j++) {
    c[j].center = (float *)malloc(sizeof(float) * (size_t)dim);
    c[j].newCenter = c[j].center != nullptr ? (float *)malloc(sizeof(float) * (size_t)dim) : nullptr;
    if (c[j].code == nullptr || c[j].newCenter == nullptr) {
      _KMEAN_DeleteClusters(c, K);
      return nullptr;
    }
  }
  return c;
}

// Picks the centres of the array c (K clusters of dimension dim) farthest-first from the
// list and makes c the module's current array.
static void StartClusters(CLUSTER *c, VECTOR *list, int dim, int K) {
  CopyFloats(c[0].center, list->data, dim);
  for (VECTOR *v = list; v != nullptr; v = v->next) v->dist = _KMEAN_distance(c[0].center, v->data, dim);
  for (int j = 1; j < K; j++) {
    VECTOR *pick = list;
    for (VECTOR *v = list->next; v != nullptr; v = v->next)
      if (v->dist > pick->dist) pick = v;
    CopyFloats(c[j].center, pick->data, dim);
    for (VECTOR *v = list; v != nullptr; v = v->next) {
      float d = _KMEAN_distance(v->data, c[j].center, dim);
      if (d < v->dist) v->dist = d;
    }
  }
  _KMEAN_dim = dim;
  _KMEAN_CBase = c;
  _KMEAN_headV = list;
  _KMEAN_K = K;
}

// Assigns every vector of the list to its nearest centre and measures the spreads.
static void AssignVectors(void) {
  CLUSTER *c = _KMEAN_CBase;
  const int K = _KMEAN_K, dim = _KMEAN_dim;
  for (int j = 0; j < K; j++) {
    c[j].nMembers = 0;
    c[j].members = nullptr;
    c[j].spread = 0.0f;
  }
  for (VECTOR *v = _KMEAN_headV; v != nullptr; v = v->next) {
    float d;
    int best = NearestOf(K, [&](int j) { return _KMEAN_distance(c[j].center, v->data, dim); }, &d);
    CLUSTER *b = &c[best];
    v->nextMember = b->members;
    b->members = v;
    v->cluster = best;
    b->nMembers++;
    b->spread = b->spread + d;
  }
  for (int j = 0; j < K; j++)
    if (c[j].nMembers > 0) c[j].spread = (float)(c[j].spread * (1.0L / c[j].nMembers));
}

// Moves every centre to the mean of its members (an empty cluster's stays); returns the
// largest squared movement.
static float _KMEAN_NewCenters(void) {
  CLUSTER *c = _KMEAN_CBase;
  const int dim = _KMEAN_dim;
  float m = 0.0f;
  for (int j = 0; j < _KMEAN_K; j++) {
    float *nc = c[j].newCenter;
    if (c[j].nMembers <= 0) {
      CopyFloats(nc, c[j].center, dim);
      continue;
    }
    for (int i = 0; i < dim; i++) nc[i] = 0.0f;
    for (const VECTOR *v = c[j].members; v != nullptr; v = v->nextMember)
      for (int i = 0; i < dim; i++) nc[i] = nc[i] + v->data[i];
    long double r = 1.0L / c[j].nMembers;
    for (int i = 0; i < dim; i++) nc[i] = (float)(nc[i] * r);
    float s = _KMEAN_distance(nc, c[j].center, dim);
    if (s > m) m = s;
    CopyFloats(c[j].center, nc, dim);
  }
  return m;
}

// Rounds of assignment and update on the current array until no centre moves or the
// rounds run out, then the final assignment; returns the last movement.
static float Iterate(VECTOR *list) {
  _KMEAN_headV = list;
  float m = 0.0f;
  for (int round = 0; round < kMaxRounds; round++) {
    AssignVectors();
    m = _KMEAN_NewCenters();
    if (m <= 0) break;
  }
  AssignVectors();
  return m;
}

CLUSTER *_KMEAN_(VECTOR *list, int dim, int K) {
  if (list == nullptr) return nullptr;
  CLUSTER *c = _KMEAN_NewArray(dim, K);
  if (c == nullptr) return nullptr;
  StartClusters(c, list, dim, K);
  Iterate(list);
  return c;
}

CLUSTER *_KMEAN_Into(CLUSTER *c, VECTOR *list, int dim, int K) {
  if (c == nullptr || list == nullptr || K < 1 || dim < 1) return nullptr;
  StartClusters(c, list, dim, K);
  Iterate(list);
  return c;
}

void _KMEAN_Forget(const CLUSTER *clusters) {
  if (clusters == nullptr || clusters != _KMEAN_CBase) return;
  _KMEAN_CBase = nullptr;
  _KMEAN_K = 0;
}

float _Do_KMEAN_(VECTOR *list) {
  if (_KMEAN_CBase == nullptr) return 0.0f;
  return Iterate(list);
}

int _KMEAN_MinClusters(CLUSTER **out, VECTOR *list, int dim, float acc) {
  int K = 2;
  for (;;) {
    CLUSTER *c = _KMEAN_(list, dim, K);
    *out = c;
    if (c == nullptr) return 0;
    float closest = _KMEAN_distance(c[0].center, c[1].center, dim);
    for (int i = 0; i < K; i++)
      for (int j = i + 1; j < K; j++) {
        float d = _KMEAN_distance(c[i].center, c[j].center, dim);
        if (d < closest) closest = d;
      }
    _KMEAN_DeleteClusters(c, K);
    float r = (float)sqrtf(closest);
    if (r < acc) break;
    if (++K > 99) break;
  }
  *out = _KMEAN_(list, dim, K - 1);
  return *out != nullptr ? K - 1 : 0;
}

int _KMEAN_GetCluster(const float *p, const CLUSTER *clusters, int K, int dim) {
  if (K < 2) return 0;
  return NearestOf(K, [&](int j) { return _KMEAN_distance(p, clusters[j].center, dim); }, nullptr);
}

// ---- Class codes -----------------------------------------------------------------------

// The first code of group m: +1 at positions 0 ... m - 1, -1 elsewhere.
static void FirstCode(int *code, int n, int m) {
  for (int i = 0; i < n; i++) code[i] = i < m ? 1 : -1;
}

// The combination step: the lowest +1 that has a -1 above it moves up one position and
// the +1 entries below it move down to the bottom. False for the last code of a group.
static bool NextCode(int *code, int n) {
  int c = 0;  // +1 entries passed
  for (int i = 0; i + 1 < n; i++) {
    if (code[i] != 1) continue;
    if (code[i + 1] != 1) {
      code[i + 1] = 1;
      for (int j = 0; j <= i; j++) code[j] = j < c ? 1 : -1;
      return true;
    }
    c++;
  }
  return false;
}

int *GetClass(int *code, int n, int m, int *steps) {
  FirstCode(code, n, m);
  int r = *steps - 1;
  while (r >= 0) {
    *steps = r;
    if (!NextCode(code, n)) return nullptr;
    r = *steps - 1;
  }
  *steps = r;
  return code;
}

// C(n, m), saturated at a value above every class number.
static const long long kAboveClasses = 1LL << 31;
static long long Choose(int n, int m) {
  if (m < 0 || m > n) return 0;
  if (m > n - m) m = n - m;
  long long r = 1;
  for (int i = 1; i <= m; i++) {
    r = r * (n - m + i) / i;
    if (r > kAboveClasses) return kAboveClasses;
  }
  return r;
}

// The code of group m reached after r combination steps. The steps visit the codes in
// increasing order of their value as binary numbers (position i worth 2^i), so the code
// after r steps is the one whose +1 positions p1 > p2 > ... > pm have
// C(p1, m) + C(p2, m - 1) + ... + C(pm, 1) = r: found position by position from the top.
static void CodeAfterSteps(int *code, int n, int m, long long r) {
  for (int i = 0; i < n; i++) code[i] = -1;
  int top = n - 1;
  for (int j = m; j >= 1; j--) {
    int p = top;
    while (Choose(p, j) > r) p--;
    code[p] = 1;
    r -= Choose(p, j);
    top = p - 1;
  }
}

int *SetClass(int n, int k) {
  if (n < 0) n = 0;
  int *code = (int *)malloc(sizeof(int) * (size_t)(n > 0 ? n : 1));
  if (code == nullptr) return nullptr;
  // Class k is k steps into the sequence of all codes: skip the groups it passes whole,
  // then step inside its own group (computed directly; stepping takes time in k).
  long long b = k > 0 ? k : 0;
  for (int m = 0; m <= n; m++) {
    long long size = Choose(n, m);
    if (b < size) {
      CodeAfterSteps(code, n, m, b);
      return code;
    }
    b -= size;
  }
  free(code);
  fprintf(stderr, "Error: Can't encode class\n");
  exit(1);
}
