// Output vectors of the nodes and the distances between them.
#include "outputs.h"

#include <cmath>

void GetOutputs(const NODE *node, const NETWORK *net, float *o) {
  const float *X = node->X;
  const int *map = net->OutMap;
  // The values are copied, so o needs room for nOutputs floats and keeps them if X changes later.
  for (int k = 0; k < net->nOutputs; k++) o[k] = X[map[k]];
}

long double SquaredDistanceSum(const float *a, const float *b, int n) {
  long double sum = 0.0L;
  for (int i = 0; i < n; i++) {
    // Widening before the subtraction keeps the difference and its square from being rounded to,
    // or overflowing, single precision.
    long double e = (long double)a[i] - (long double)b[i];
    sum += e * e;
  }
  return sum;
}

// The root is taken before narrowing, so a sum too large for a float can still give a finite
// distance; differences 3 and 4 give 25, then 5.
float distance(const float *a, const float *b, int n) { return (float)sqrtl(SquaredDistanceSum(a, b, n)); }

int NearestCode(const doag *graphs, const float *o, int nOutputs, float *best) {
  return NearestOf(graphs->nTSymbols, [&](int k) { return distance(graphs->TCode[k], o, nOutputs); }, best);
}
