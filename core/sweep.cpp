// Sorting and the sweep-line closest-pair search of the fast repulsion.
#include "sweep.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "compute.h"
#include "outputs.h"

const float kNoPairDistance = FLT_MAX;

long double Distance(const float *a, const float *b, int dim) { return SquaredDistanceSum(a, b, dim); }

void SwapPoints(float *a, float *b, int dim) {
  if (a == b || dim <= 0) return;
  std::swap_ranges(a, a + dim, b);
}

// "Not above the pivot" is written !(key > x) so that a key that is not a number counts as
// not above: every scan then stops and the partition ends whatever the keys hold.
int Separate(float **rows, int lo, int hi, int *index) {
  float *p = rows[lo];
  int pIndex = index[lo];
  const float x = p[0];
  int i = lo, j = hi;
  while (i < j) {
    while (rows[j][0] > x) j--;  // the element at i is never above x
    rows[i] = rows[j];
    index[i] = index[j];
    if (i >= j) break;
    while (i < j && !(rows[i][0] > x)) i++;
    rows[j] = rows[i];
    index[j] = index[i];
  }
  rows[i] = p;
  index[i] = pIndex;
  return i;
}

static bool AllKeysEqual(float *const *rows, int lo, int hi, float x) {
  for (int m = lo; m <= hi; m++)
    if (!(rows[m][0] == x)) return false;
  return true;
}

// Whether the keys of lo..hi rise (sign 1) or fall (sign -1) strictly from one to the next.
static bool StrictlyMonotone(float *const *rows, int lo, int hi, int sign) {
  for (int m = lo; m < hi; m++)
    if (!(sign * rows[m][0] < sign * rows[m + 1][0])) return false;
  return true;
}

void QuickSort(float **rows, int lo, int hi, int *index) {
  while (lo < hi) {
    // Distinct keys have one sorted order, whatever the partitions: a range that is sorted
    // already, or sorted the wrong way round, is done at once instead of in a partition per
    // element (such runs come up when the outputs follow the order of the graphs).
    if (StrictlyMonotone(rows, lo, hi, 1)) return;
    if (StrictlyMonotone(rows, lo, hi, -1)) {
      std::reverse(rows + lo, rows + hi + 1);
      std::reverse(index + lo, index + hi + 1);
      return;
    }
    int q = Separate(rows, lo, hi, index);
    // A run of equal keys would cost one partition per element: each one only moves its
    // first element to its end, so the whole run is rotated left by one at once.
    if (q == hi && AllKeysEqual(rows, lo, hi - 1, rows[hi][0])) {
      std::rotate(rows + lo, rows + lo + 1, rows + hi);
      std::rotate(index + lo, index + lo + 1, index + hi);
      return;
    }
    if (q - lo < hi - q) {
      QuickSort(rows, lo, q - 1, index);
      lo = q + 1;
    } else {
      QuickSort(rows, q + 1, hi, index);
      hi = q - 1;
    }
  }
}

void SimpleSort(float **rows, int dim, int n, int *index) {
  for (int i = 0; i < n - 1; i++)
    for (int j = i + 1; j < n; j++)
      if (rows[j][0] < rows[i][0]) {
        SwapPoints(rows[i], rows[j], dim);
        std::swap(index[i], index[j]);
      }
}

static float PointDistance(float *const *rows, int a, int b, int dim) {
  return (float)sqrtl(Distance(rows[a], rows[b], dim));
}

static doag *GraphAt(const int *index, int position) { return GraphArray[index[position]]; }

float CleanSweep(float **rows, int dim, int n, doag **pair, int *index) {
  float b = PointDistance(rows, 0, 1, dim);
  pair[0] = GraphAt(index, 0);
  pair[1] = GraphAt(index, 1);
  int lo = 0;
  for (int k = 2; k < n; k++) {
    while (lo < k && rows[k][0] - rows[lo][0] > b) lo++;  // sorted: the outside ones come first
    for (int m = lo; m < k; m++) {
      float d = PointDistance(rows, m, k, dim);
      if (0 < d && d < b) {
        pair[0] = GraphAt(index, m);
        pair[1] = GraphAt(index, k);
        b = d;
      }
    }
  }
  return b;
}

int NCleanSweep(float **rows, int dim, int n, int count, doag **pairs, float *dists, int *index) {
  if (count == 1) {
    dists[0] = CleanSweep(rows, dim, n, pairs, index);
    return 1;
  }
  if (count <= 0) return count;
  long long most = (long long)n * (n - 1) / 2;
  if (count > most) count = (int)most;

  dists[0] = PointDistance(rows, 0, 1, dim);
  pairs[0] = GraphAt(index, 0);
  pairs[1] = GraphAt(index, 1);
  for (int s = 1; s < count; s++) {
    dists[s] = kNoPairDistance;
    pairs[2 * s] = pairs[2 * s + 1] = nullptr;
  }
  // The worst slot is always the lowest one still without a pair while there is one, so
  // the slots fill in order and the empty ones are the last.
  int filled = 1;
  float w = kNoPairDistance;
  int s = 1, lo = 0;
  for (int k = 2; k < n; k++) {
    while (lo < k && rows[k][0] - rows[lo][0] > w) lo++;
    for (int m = lo; m < k; m++) {
      float d = PointDistance(rows, m, k, dim);
      if (!(0 < d && d < w)) continue;
      if (pairs[2 * s] == nullptr) filled++;
      dists[s] = d;
      pairs[2 * s] = GraphAt(index, m);
      pairs[2 * s + 1] = GraphAt(index, k);
      if (dists[0] > 0) {
        w = dists[0];
        s = 0;
      } else {
        w = 0;
      }
      for (int t = 1; t < count; t++)
        if (dists[t] > w) {
          w = dists[t];
          s = t;
        }
    }
  }
  return filled;
}

float BruteForce(float **rows, int dim, int n, int *out) {
  long double b = kNoPairDistance;
  for (int i = 0; i < n - 1; i++)
    for (int j = i + 1; j < n; j++) {
      long double d = Distance(rows[i], rows[j], dim);
      if (0 < d && d < b) {
        out[0] = i;
        out[1] = j;
        b = d;
      }
    }
  return (float)sqrtl(b);
}
