// Neuron kinds: the output (O) and back-propagation (BP) functions of one unit at one node.
// They take no arguments and work on the engine globals of compute.h.
#ifndef VELK_NEURONS_H
#define VELK_NEURONS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// cell[j] = AddProduct(cell[j], d, v[j]) for j < n (cell and v do not overlap), four cells at
// a time on SSE2. A group of four takes the double path when none of its sums needs the
// extended one, tested on the 32-bit halves of the doubles: a low half is a midpoint when its
// 29 bits below the float's last bit are 1000...0; a high half's exponent lies in the range
// of normal floats (897..1150, or beyond: too large a sum overflows on both paths) when,
// moved by 0x47F00000, it is at most 0xC7D00000 as a signed number. Zero falls outside and
// takes the extended path, which gives the same.
inline void AddProducts(float *cell, float d, const float *v, int n) {
  int j = 0;
#ifdef __SSE2__
  const __m128d dd = _mm_set1_pd(d);
  const __m128i mask = _mm_set_epi32(0x7FF00000, 0x1FFFFFFF, 0x7FF00000, 0x1FFFFFFF);
  const __m128i shift = _mm_set_epi32(0x47F00000, 0, 0x47F00000, 0);
  const __m128i mid = _mm_set_epi32(1, 0x10000000, 1, 0x10000000);
  const __m128i top = _mm_set_epi32((int)0xC7D00000, INT32_MAX, (int)0xC7D00000, INT32_MAX);
  for (; j + 4 <= n; j += 4) {
    __m128 c4 = _mm_loadu_ps(cell + j), v4 = _mm_loadu_ps(v + j);
    __m128d lo = _mm_add_pd(_mm_cvtps_pd(c4), _mm_mul_pd(dd, _mm_cvtps_pd(v4)));
    __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(c4, c4)),
                            _mm_mul_pd(dd, _mm_cvtps_pd(_mm_movehl_ps(v4, v4))));
    __m128i tl = _mm_add_epi32(_mm_and_si128(_mm_castpd_si128(lo), mask), shift);
    __m128i th = _mm_add_epi32(_mm_and_si128(_mm_castpd_si128(hi), mask), shift);
    __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(tl, mid), _mm_cmpgt_epi32(tl, top)),
                               _mm_or_si128(_mm_cmpeq_epi32(th, mid), _mm_cmpgt_epi32(th, top)));
    if (__builtin_expect(_mm_movemask_epi8(bad) == 0, 1)) {
      _mm_storeu_ps(cell + j, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    } else {
      for (int i = j; i < j + 4; i++) cell[i] = AddProduct(cell[i], d, v[i]);
    }
  }
#endif
  for (; j < n; j++) cell[j] = AddProduct(cell[j], d, v[j]);
}

#endif
