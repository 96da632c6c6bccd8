// K-means clustering: the current clustering, which the backward pass and the repulsion
// operations read.
#include "kmean.h"

int _KMEAN_K = 0;
CLUSTER *_KMEAN_CBase = nullptr;
