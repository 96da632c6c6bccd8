// The network outputs of a node, distances between output vectors and the nearest-code
// decision: one home for what the simulator's reports, the accuracy measures and the
// clustering share.
#ifndef VELK_OUTPUTS_H
#define VELK_OUTPUTS_H

#include "doag.h"
#include "network.h"

// The node's network outputs in output order: o[k] = X[OutMap[k]] for k < nOutputs.
void GetOutputs(const NODE *node, const NETWORK *net, float *o);

// The sum over i < n of (a[i] - b[i])^2, accumulated in extended precision in index order;
// 0 for n <= 0. Every distance of the toolkit is this sum with its own rounding.
long double SquaredDistanceSum(const float *a, const float *b, int n);

// The Euclidean distance: the square root of that sum, rounded to single precision.
float distance(const float *a, const float *b, int n);

// The nearest of count candidates (count >= 1): dist(k) is taken for k = 0 ... count - 1 in
// order and held in single precision; only a strictly smaller distance moves the answer,
// so the lowest index wins a tie. The smallest distance goes to *best when best is set.
template <typename Dist>
inline int NearestOf(int count, Dist dist, float *best) {
  int decided = 0;
  float smallest = dist(0);
  for (int k = 1; k < count; k++) {
    float d = dist(k);
    if (d < smallest) {
      smallest = d;
      decided = k;
    }
  }
  if (best != nullptr) *best = smallest;
  return decided;
}

// The position in TSymbols of the target code nearest to the outputs o (by distance), with
// that distance in best; a tie goes to the symbol listed first. The set has at least one
// target code.
int NearestCode(const doag *graphs, const float *o, int nOutputs, float *best);

#endif
