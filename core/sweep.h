// Points and the closest-pair search of the fast repulsion: the root outputs of a graph set
// are points; they are sorted along their first coordinate and a sweep keeps the nearest
// pairs. A sorted position i belongs to the graph GraphArray[index[i]].
#ifndef VELK_SWEEP_H
#define VELK_SWEEP_H

#include "doag.h"

// The largest finite single-precision value: the distance of a slot without a pair yet.
extern const float kNoPairDistance;

// Squared Euclidean distance of the first dim components, in extended precision (0 for
// dim <= 0).
long double Distance(const float *a, const float *b, int dim);

// Swaps the first dim components of a and b, unless they are one array or dim <= 0.
void SwapPoints(float *a, float *b, int dim);

// Partitions rows[lo..hi] (and index alongside) around the first row's first coordinate:
// keys not above it end on its left. Returns the pivot's final position.
int Separate(float **rows, int lo, int hi, int *index);

// Sorts rows[lo..hi] and index alongside by first coordinate, ascending, moving pointers.
// The permutation is the one of partitioning with Separate, sorting the left part and then
// the right one; the recursion takes the smaller part, so its depth stays logarithmic.
void QuickSort(float **rows, int lo, int hi, int *index);

// A point as SortPoints sorts it: its key (first coordinate), its index and its row.
struct SortSlot {
  float first;
  int index;
  float *row;
};

// Sorts rows[0..n-1] and index alongside by the very moves of QuickSort(rows, 0, n - 1,
// index), so into the same order, equal keys included; the moves are made on scratch (n
// slots) that holds each key beside its row, so that no row is read while sorting.
void SortPoints(float **rows, int n, int *index, SortSlot *scratch);

// Exchange sort by first coordinate (strictly smaller moves up), swapping row contents.
void SimpleSort(float **rows, int dim, int n, int *index);

// The closest pair of the n >= 2 sorted points: its graphs go to pair[0] and pair[1] (the
// earlier position first) and its distance is returned. Coincident points are never taken,
// except the starting pair of positions 0 and 1.
float CleanSweep(float **rows, int dim, int n, doag **pair, int *index);

// The `count` closest pairs of the n >= 2 sorted points: pair k goes to pairs[2k] and
// pairs[2k+1] with its distance in dists[k]. Slot 0 starts with the pair of positions 0 and
// 1 whatever its distance; coincident points are never taken otherwise. Returns the number
// of slots that hold a pair (count capped at n(n-1)/2, less when fewer pairs of distinct
// points exist; they are slots 0 .. result-1); count <= 0 is returned as it is, with
// nothing stored.
int NCleanSweep(float **rows, int dim, int n, int count, doag **pairs, float *dists, int *index);

// Exhaustive search for the smallest positive squared distance among the n rows: its
// positions go to out[0] and out[1] (left untouched when every pair coincides) and the
// square root is returned.
float BruteForce(float **rows, int dim, int n, int *out);

#endif
