// Neuron kinds: the output (O) and back-propagation (BP) functions of one unit at one node.
// They take no arguments and work on the engine globals of compute.h.
#ifndef VELK_NEURONS_H
#define VELK_NEURONS_H

#include <cmath>
#include <cstdint>
#include <cstring>

float FOrderO(void);
void FOrderBP(void);
float RBFExpO(void);
void RBFExpBP(void);
float ProdLinO(void);
void ProdLinBP(void);

// The output of a first-order unit of the given type for the net input a.
inline float FOrderOutput(int type, long double a) {
  switch (type) {
    case 0:
      return (float)tanh((double)a);
    case 6:
      return (float)(0.5 * tanh((double)(0.5L * a)) + 0.5);
    default:
      return (float)a;
  }
}

// (float)(cell + (long double)d * x): the sum rounded to extended precision and then to a
// float, as every stored error and gradient is. The product of two floats is exact in double,
// so the sum is taken in double; the two roundings of the double and of the extended sum give
// the same float unless the double sum lies exactly on a rounding midpoint between two floats
// (or outside the range of normal floats), and only those cases take the extended path.
inline float AddProduct(float cell, float d, float x) {
  double s = (double)cell + (double)d * (double)x;
  uint64_t b;
  memcpy(&b, &s, sizeof b);
  uint32_t e = (uint32_t)(b >> 52) & 0x7FF;               // 897..1150: normal float range
  bool plain = e - 897u <= 253u && (b & 0x1FFFFFFFu) != 0x10000000u;  // not a midpoint
  if (plain || s == 0) return (float)s;
  return (float)((long double)cell + (long double)d * x);
}

#endif
