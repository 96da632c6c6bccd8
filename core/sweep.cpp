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

namespace {

// The rows and the index as QuickSort moves them, side by side.
struct RowsAndIndex {
  float **rows;
  int *index;
  struct Item {
    float *row;
    int index;
  };
  float Key(int i) const { return rows[i][0]; }
  Item Get(int i) const { return {rows[i], index[i]}; }
  static float KeyOf(const Item &item) { return item.row[0]; }
  void Put(int i, const Item &item) const {
    rows[i] = item.row;
    index[i] = item.index;
  }
  void Reverse(int lo, int hi) const {
    std::reverse(rows + lo, rows + hi + 1);
    std::reverse(index + lo, index + hi + 1);
  }
  void RotateLeft(int lo, int hi) const {  // lo..hi-1 by one
    std::rotate(rows + lo, rows + lo + 1, rows + hi);
    std::rotate(index + lo, index + lo + 1, index + hi);
  }
};

// The same moves on slots that hold the key beside the row: no row is read while sorting.
struct Slots {
  SortSlot *slot;
  using Item = SortSlot;
  float Key(int i) const { return slot[i].first; }
  Item Get(int i) const { return slot[i]; }
  static float KeyOf(const Item &item) { return item.first; }
  void Put(int i, const Item &item) const { slot[i] = item; }
  void Reverse(int lo, int hi) const { std::reverse(slot + lo, slot + hi + 1); }
  void RotateLeft(int lo, int hi) const { std::rotate(slot + lo, slot + lo + 1, slot + hi); }
};

// "Not above the pivot" is written !(key > x) so that a key that is not a number counts as
// not above: every scan then stops and the partition ends whatever the keys hold.
template <class S>
int SeparateIn(const S &s, int lo, int hi) {
  const auto p = s.Get(lo);
  const float x = S::KeyOf(p);
  int i = lo, j = hi;
  while (i < j) {
    while (s.Key(j) > x) j--;  // the element at i is never above x
    s.Put(i, s.Get(j));
    if (i >= j) break;
    while (i < j && !(s.Key(i) > x)) i++;
    s.Put(j, s.Get(i));
  }
  s.Put(i, p);
  return i;
}

template <class S>
bool AllKeysEqual(const S &s, int lo, int hi, float x) {
  for (int m = lo; m <= hi; m++)
    if (!(s.Key(m) == x)) return false;
  return true;
}

// Whether the keys of lo..hi rise (sign 1) or fall (sign -1) strictly from one to the next.
template <class S>
bool StrictlyMonotone(const S &s, int lo, int hi, int sign) {
  for (int m = lo; m < hi; m++)
    if (!(sign * s.Key(m) < sign * s.Key(m + 1))) return false;
  return true;
}

template <class S>
void QuickSortIn(const S &s, int lo, int hi) {
  while (lo < hi) {
    // Distinct keys have one sorted order, whatever the partitions: a range that is sorted
    // already, or sorted the wrong way round, is done at once instead of in a partition per
    // element (such runs come up when the outputs follow the order of the graphs).
    if (StrictlyMonotone(s, lo, hi, 1)) return;
    if (StrictlyMonotone(s, lo, hi, -1)) {
      s.Reverse(lo, hi);
      return;
    }
    int q = SeparateIn(s, lo, hi);
    // A run of equal keys would cost one partition per element: each one only moves its
    // first element to its end, so the whole run is rotated left by one at once.
    if (q == hi && AllKeysEqual(s, lo, hi - 1, s.Key(hi))) {
      s.RotateLeft(lo, hi);
      return;
    }
    if (q - lo < hi - q) {
      QuickSortIn(s, lo, q - 1);
      lo = q + 1;
    } else {
      QuickSortIn(s, q + 1, hi);
      hi = q - 1;
    }
  }
}

}  // namespace

int Separate(float **rows, int lo, int hi, int *index) { return SeparateIn(RowsAndIndex{rows, index}, lo, hi); }

void QuickSort(float **rows, int lo, int hi, int *index) { QuickSortIn(RowsAndIndex{rows, index}, lo, hi); }

void SortPoints(float **rows, int n, int *index, SortSlot *scratch) {
  for (int i = 0; i < n; i++) scratch[i] = SortSlot{rows[i][0], index[i], rows[i]};
  QuickSortIn(Slots{scratch}, 0, n - 1);
  for (int i = 0; i < n; i++) {
    rows[i] = scratch[i].row;
    index[i] = scratch[i].index;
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
