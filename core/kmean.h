// K-means clustering of the root outputs, and the class codes of the clusters.
#ifndef VELK_KMEAN_H
#define VELK_KMEAN_H

struct VECTOR {
  float *data;
  float dist;
  VECTOR *next;
  int cluster;
  VECTOR *nextMember;
};

struct CLUSTER {
  VECTOR *members;
  int *code;
  unsigned char symbol;
  int nMembers;
  float spread;
  float *center;
  float *newCenter;
};

// The current clustering, read by the backward pass and the repulsion operations.
extern int _KMEAN_K;
extern CLUSTER *_KMEAN_CBase;

#endif
