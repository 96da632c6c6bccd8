// K-means clustering of real vectors (the root outputs of a graph set), and the +1/-1
// class codes that the clusters carry.
#ifndef VELK_KMEAN_H
#define VELK_KMEAN_H

// One vector of a list to be clustered. The list is linked through next; the member
// chain of a cluster through nextMember (rebuilt by every assignment pass).
struct VECTOR {
  float *data;          // the components, a private copy
  float dist;           // initialisation: squared distance to the nearest centre so far
  VECTOR *next;
  int cluster;          // the cluster of the last assignment pass
  VECTOR *nextMember;
};

// One cluster; clusters live in one array of K records, which owns code, center and
// newCenter (not the member vectors).
struct CLUSTER {
  VECTOR *members;      // head of the member chain, null when empty
  int *code;            // the class code of the cluster's index (SetClass)
  unsigned char symbol; // 'a' + index, low 8 bits
  int nMembers;
  float spread;         // mean squared distance of the members to the centre
  float *center;
  float *newCenter;     // work vector of the update step
};

// The current clustering, read by the backward pass and the repulsion operations. Set by
// every clustering that succeeds; releasing an array does not clear them.
extern int _KMEAN_K;
extern CLUSTER *_KMEAN_CBase;

// Squared Euclidean distance of two vectors of n floats, summed in extended precision and
// returned in single precision; 0 for n <= 0.
float _KMEAN_distance(const float *p, const float *q, int n);

// A new head for list holding a copy of the dim floats of data; null (list unchanged)
// when memory runs out.
VECTOR *_KMEAN_AddVector(VECTOR *list, const float *data, int dim);
// Releases every record of the list with its data; null does nothing.
void _KMEAN_DeleteVectors(VECTOR *list);

// Clusters the list into K clusters (farthest-first start, then at most 100 rounds of
// assignment and update, then a final assignment). The result is the current array;
// null when the list is empty or memory ran out (the current clustering stays).
CLUSTER *_KMEAN_(VECTOR *list, int dim, int K);
// A new array of K clusters of dimension dim with their codes and symbols, to cluster into
// with _KMEAN_Into (released by _KMEAN_DeleteClusters); null when memory runs out or K or
// dim is below 1. Makes nothing current.
CLUSTER *_KMEAN_NewArray(int dim, int K);
// As _KMEAN_, into the array c made by _KMEAN_NewArray(dim, K): the same clustering
// without allocating. Null (nothing changed) when c or the list is null.
CLUSTER *_KMEAN_Into(CLUSTER *c, VECTOR *list, int dim, int K);
// When clusters is the module's current array, leaves the module without clusters.
void _KMEAN_Forget(const CLUSTER *clusters);
// Clusters a new list of the same dimension starting from the current centres; returns
// the largest squared centre movement of the last update.
float _Do_KMEAN_(VECTOR *list);
// The largest number of clusters (1 to 99) whose two closest centres lie at least acc
// apart, with the clustering stored through out; 0 and null when the list is empty or
// memory ran out.
int _KMEAN_MinClusters(CLUSTER **out, VECTOR *list, int dim, float acc);
// Index of the cluster whose centre is nearest to p (the lowest among equals); 0 for K < 2.
int _KMEAN_GetCluster(const float *p, const CLUSTER *clusters, int K, int dim);
// Releases each record's code, newCenter and center, then the array; null does nothing.
// When the array is the module's current one, the module is left without clusters.
void _KMEAN_DeleteClusters(CLUSTER *clusters, int K);

// ---- Class codes -----------------------------------------------------------------------
// Codes of dimension n, numbered 0 ... 2^n - 1: first the code without +1, then the codes
// with one +1, then with two, ...; within a group in the order of the combination step.

// The code of class k in a new array of n integers (the caller owns it); class k < 0 gives
// class 0. Ends the program (status 1) when k >= 2^n; null when memory runs out.
int *SetClass(int n, int k);
// Writes the code that lies *steps combination steps after the first code of group m
// (m entries +1) into code and returns code, with *steps = -1; null when the group runs
// out first, with the group's last code in code and the steps still to make, less one, in
// *steps (the count to hand to group m + 1).
int *GetClass(int *code, int n, int m, int *steps);

#endif
