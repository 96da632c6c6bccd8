// Neuron kinds: the unit record and the output (O) and back-propagation (BP) functions of
// one unit at one node. They take no arguments and work on the engine state declared here,
// which the passes of compute.h set.
#ifndef VELK_NEURONS_H
#define VELK_NEURONS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <immintrin.h>
#endif

// One unit. Its entries are three contiguous runs: biases, state inputs, label inputs.
struct NEURON {
  int nBias;      // bias entries (channel -2)
  int BiasBase;   // first bias entry
  int nXIn;       // state inputs (channel 0 or more)
  int XInBase;    // first state input
  int nLIn;       // label inputs (channel -1)
  int LInBase;    // first label input
  float (*O)(void);   // output function; reads the engine globals
  void (*BP)(void);   // back-propagation function
  int Type;       // 0 tanh, 4 linear, 6 logistic
  int Index;      // position in the unit table and in every per-node vector
};

// ---- The engine state the unit functions work on -----------------------------------------
// Set by the engine (compute.h) before each unit runs: the unit, the current node's net
// inputs and label, the channel tables (0 the node itself, 1..MaxCh its children), the
// parameter tables and the gradient accumulator the BP functions add into.
extern NEURON *_VELK_pNeu;
extern float *_VELK_A;
extern float *_VELK_L;
extern float **_VELK_xCh;
extern float **_VELK_yCh;
extern float *_VELK_parameter;
extern int *_VELK_channel;
extern int *_VELK_sender;
extern float *_VELK_G;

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

// tanh(z) in double precision, within 2^-46 |tanh z| (the tests measure it against the
// extended tanhl): expm1(2|z|) by a reduction to |r| <= ln2/2 and a polynomial of degree 12,
// then expm1 / (expm1 + 2). A NaN gives the NaN; beyond |z| = 30 the value is that of 30.
inline double TanhApprox(double z) {
  double az = z < 0 ? -z : z;
  double y = az <= 30.0 ? 2.0 * az : 60.0;  // a NaN too: it is returned at the end
  const double ln2Hi = 6.93147180369123816490e-01, ln2Lo = 1.90821492927058770002e-10;
  double kd = (y * 1.44269504088896338700 + 0x1.8p52) - 0x1.8p52;  // nearest integer
  double r = (y - kd * ln2Hi) - kd * ln2Lo;
  double q = 1.0 / 479001600;
  q = q * r + 1.0 / 39916800;
  q = q * r + 1.0 / 3628800;
  q = q * r + 1.0 / 362880;
  q = q * r + 1.0 / 40320;
  q = q * r + 1.0 / 5040;
  q = q * r + 1.0 / 720;
  q = q * r + 1.0 / 120;
  q = q * r + 1.0 / 24;
  q = q * r + 1.0 / 6;
  q = q * r + 0.5;
  double p = r + r * r * q;  // expm1(r)
  int64_t k = (int64_t)kd;
  uint64_t bits = (uint64_t)(k + 1023) << 52;
  double scale;
  memcpy(&scale, &bits, sizeof scale);
  double em1 = k == 0 ? p : scale * p + (scale - 1.0);
  double t = em1 / (em1 + 2.0);
  return z != z ? z : z < 0 ? -t : t;
}

// True when every double within `bound` of v rounds to the float that v rounds to: v is finite,
// of a magnitude between 2^-100 and 2^100, and farther than `bound` from the midpoints
// between its float and the floats next to it.
inline bool RoundsSafely(double v, double bound) {
  double av = v < 0 ? -v : v;
  if (!(av >= 0x1p-100 && av <= 0x1p100)) return false;
  float f = (float)av;
  uint32_t b;
  memcpy(&b, &f, sizeof b);
  uint32_t bu = b + 1, bd = b - 1;
  float up, down;
  memcpy(&up, &bu, sizeof up);
  memcpy(&down, &bd, sizeof down);
  double midUp = ((double)f + up) * 0.5, midDown = ((double)f + down) * 0.5;
  return midUp - av > bound && av - midDown > bound;
}

// The argument of tanh in FOrderOutput for the tanh (0) and logistic (6) types.
inline double TanhArgument(int type, long double a) { return type == 6 ? (double)(0.5L * a) : (double)a; }

// FOrderOutput(type, a) for the tanh and logistic types, given t = TanhApprox(TanhArgument(
// type, a)), without glibc's tanh where the approximation decides the float: its error and
// glibc's (both far below 2^-40 |tanh z|) cannot move the value across a float rounding
// midpoint. Elsewhere, and for the other types, FOrderOutput itself.
inline float FOrderOutputFrom(int type, long double a, double t) {
  if (type == 0) {
    if (RoundsSafely(t, (t < 0 ? -t : t) * 0x1p-40)) return (float)t;
  } else if (type == 6) {
    double v = 0.5 * t + 0.5;
    if (RoundsSafely(v, (t < 0 ? -t : t) * 0x1p-41 + 0x1p-52)) return (float)v;
  }
  return FOrderOutput(type, a);
}

inline float FOrderOutputFast(int type, long double a) {
  if (type != 0 && type != 6) return FOrderOutput(type, a);
  return FOrderOutputFrom(type, a, TanhApprox(TanhArgument(type, a)));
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

// cell[j] = AddProduct(cell[j], d, v[j]) for j < n, one by one (kept out of the loops below).
__attribute__((noinline)) inline void AddProductsOneByOne(float *cell, float d, const float *v, int n) {
  for (int j = 0; j < n; j++) cell[j] = AddProduct(cell[j], d, v[j]);
}

// cell[j] = AddProduct(cell[j], d, v[j]) for j < n (cell and v do not overlap), four cells at
// a time on SSE2. A group of four takes the double path when none of its sums needs the
// extended one, tested on the 32-bit halves of the doubles: a low half is a midpoint when its
// 29 bits below the float's last bit are 1000...0; a high half's exponent lies in the range
// of normal floats (897..1150, or beyond: too large a sum overflows on both paths) when,
// moved by 0x47F00000, it is at most 0xC7D00000 as a signed number; or the exponent is 0
// (moved: 0x47F00000): a zero sum, a signed zero on both paths, as in AddProduct.
inline void AddProducts(float *cell, float d, const float *v, int n) {
  int j = 0;
#ifdef __SSE2__
  const __m128d dd = _mm_set1_pd(d);
  const __m128i mask = _mm_set_epi32(0x7FF00000, 0x1FFFFFFF, 0x7FF00000, 0x1FFFFFFF);
  const __m128i shift = _mm_set_epi32(0x47F00000, 0, 0x47F00000, 0);
  const __m128i mid = _mm_set_epi32(1, 0x10000000, 1, 0x10000000);
  const __m128i top = _mm_set_epi32((int)0xC7D00000, INT32_MAX, (int)0xC7D00000, INT32_MAX);
  const __m128i zero = _mm_set1_epi32(0x47F00000);  // a low half never shows it
  for (; j + 4 <= n; j += 4) {
    __m128 c4 = _mm_loadu_ps(cell + j), v4 = _mm_loadu_ps(v + j);
    __m128d lo = _mm_add_pd(_mm_cvtps_pd(c4), _mm_mul_pd(dd, _mm_cvtps_pd(v4)));
    __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(c4, c4)),
                            _mm_mul_pd(dd, _mm_cvtps_pd(_mm_movehl_ps(v4, v4))));
    __m128i tl = _mm_add_epi32(_mm_and_si128(_mm_castpd_si128(lo), mask), shift);
    __m128i th = _mm_add_epi32(_mm_and_si128(_mm_castpd_si128(hi), mask), shift);
    __m128i outl = _mm_andnot_si128(_mm_cmpeq_epi32(tl, zero), _mm_cmpgt_epi32(tl, top));
    __m128i outh = _mm_andnot_si128(_mm_cmpeq_epi32(th, zero), _mm_cmpgt_epi32(th, top));
    __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(tl, mid), outl),
                               _mm_or_si128(_mm_cmpeq_epi32(th, mid), outh));
    if (__builtin_expect(_mm_movemask_epi8(bad) == 0, 1))
      _mm_storeu_ps(cell + j, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    else
      AddProductsOneByOne(cell + j, d, v + j, 4);
  }
#endif
  for (; j < n; j++) cell[j] = AddProduct(cell[j], d, v[j]);
}

#ifdef __SSE2__
// AddProducts on AVX2 with FMA (the product of two floats is exact in double, so the fused
// and the separate multiply-add round alike): four sums per register, eight per test. Call
// it only where the processor has both (AddProductsFit).
// The lanes of four sums that need AddProduct's extended path (the test of AddProducts).
__attribute__((target("avx2,fma"), always_inline)) inline __m256i WideNeedsExtended(__m256d s) {
  const __m256i mask = _mm256_set_epi32(0x7FF00000, 0x1FFFFFFF, 0x7FF00000, 0x1FFFFFFF, 0x7FF00000,
                                        0x1FFFFFFF, 0x7FF00000, 0x1FFFFFFF);
  const __m256i shift = _mm256_set_epi32(0x47F00000, 0, 0x47F00000, 0, 0x47F00000, 0, 0x47F00000, 0);
  const __m256i mid = _mm256_set_epi32(1, 0x10000000, 1, 0x10000000, 1, 0x10000000, 1, 0x10000000);
  const __m256i top = _mm256_set_epi32((int)0xC7D00000, INT32_MAX, (int)0xC7D00000, INT32_MAX,
                                       (int)0xC7D00000, INT32_MAX, (int)0xC7D00000, INT32_MAX);
  const __m256i zero = _mm256_set1_epi32(0x47F00000);
  __m256i t = _mm256_add_epi32(_mm256_and_si256(_mm256_castpd_si256(s), mask), shift);
  __m256i out = _mm256_andnot_si256(_mm256_cmpeq_epi32(t, zero), _mm256_cmpgt_epi32(t, top));
  return _mm256_or_si256(_mm256_cmpeq_epi32(t, mid), out);
}

__attribute__((target("avx2,fma"))) inline void AddProductsWide(float *cell, float d, const float *v, int n) {
  const __m256d dd = _mm256_set1_pd(d);
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256d s0 = _mm256_fmadd_pd(dd, _mm256_cvtps_pd(_mm_loadu_ps(v + j)), _mm256_cvtps_pd(_mm_loadu_ps(cell + j)));
    __m256d s1 = _mm256_fmadd_pd(dd, _mm256_cvtps_pd(_mm_loadu_ps(v + j + 4)),
                                 _mm256_cvtps_pd(_mm_loadu_ps(cell + j + 4)));
    __m256i b = _mm256_or_si256(WideNeedsExtended(s0), WideNeedsExtended(s1));
    if (__builtin_expect(_mm256_testz_si256(b, b), 1)) {
      _mm_storeu_ps(cell + j, _mm256_cvtpd_ps(s0));
      _mm_storeu_ps(cell + j + 4, _mm256_cvtpd_ps(s1));
    } else {
      AddProductsOneByOne(cell + j, d, v + j, 8);
    }
  }
  for (; j + 4 <= n; j += 4) {
    __m256d s = _mm256_fmadd_pd(dd, _mm256_cvtps_pd(_mm_loadu_ps(v + j)), _mm256_cvtps_pd(_mm_loadu_ps(cell + j)));
    __m256i b = WideNeedsExtended(s);
    if (__builtin_expect(_mm256_testz_si256(b, b), 1))
      _mm_storeu_ps(cell + j, _mm256_cvtpd_ps(s));
    else
      AddProductsOneByOne(cell + j, d, v + j, 4);
  }
  for (; j < n; j++) cell[j] = AddProduct(cell[j], d, v[j]);
}

// TanhApprox of four values on AVX2, operation for operation. In code built for FMA the
// compiler may fuse a multiply and an add (here and in TanhApprox): that removes a rounding
// and keeps the error bound. Everywhere else in the passes a fused multiply-add rounds as
// the separate pair: its products (two floats, or a halving) are exact in double.
__attribute__((target("avx2,fma"))) inline __m256d TanhApprox4(__m256d z) {
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  __m256d az = _mm256_andnot_pd(sign, z);
  __m256d y = _mm256_blendv_pd(_mm256_set1_pd(60.0), _mm256_add_pd(az, az),
                               _mm256_cmp_pd(az, _mm256_set1_pd(30.0), _CMP_LE_OQ));
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  __m256d km = _mm256_add_pd(_mm256_mul_pd(y, _mm256_set1_pd(1.44269504088896338700)), magic);
  __m256d kd = _mm256_sub_pd(km, magic);
  __m256d r = _mm256_sub_pd(_mm256_sub_pd(y, _mm256_mul_pd(kd, _mm256_set1_pd(6.93147180369123816490e-01))),
                            _mm256_mul_pd(kd, _mm256_set1_pd(1.90821492927058770002e-10)));
  const double c[] = {1.0 / 39916800, 1.0 / 3628800, 1.0 / 362880, 1.0 / 40320, 1.0 / 5040,
                      1.0 / 720,      1.0 / 120,     1.0 / 24,     1.0 / 6,     0.5};
  __m256d q = _mm256_set1_pd(1.0 / 479001600);
  for (double ci : c) q = _mm256_add_pd(_mm256_mul_pd(q, r), _mm256_set1_pd(ci));
  __m256d p = _mm256_add_pd(r, _mm256_mul_pd(_mm256_mul_pd(r, r), q));
  __m256d scale = _mm256_castsi256_pd(
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(km), _mm256_set1_epi64x(1023)), 52));
  __m256d one = _mm256_set1_pd(1.0);
  __m256d em1 = _mm256_blendv_pd(_mm256_add_pd(_mm256_mul_pd(scale, p), _mm256_sub_pd(scale, one)), p,
                                 _mm256_cmp_pd(kd, zero, _CMP_EQ_OQ));
  __m256d t = _mm256_div_pd(em1, _mm256_add_pd(em1, _mm256_set1_pd(2.0)));
  t = _mm256_blendv_pd(t, _mm256_xor_pd(t, sign), _mm256_cmp_pd(z, zero, _CMP_LT_OQ));
  return _mm256_blendv_pd(t, z, _mm256_cmp_pd(z, z, _CMP_UNORD_Q));
}

// t[k] = TanhApprox(t[k]) for k < 4, on AVX2.
__attribute__((target("avx2,fma"))) inline void TanhApproxFour(double *t) {
  _mm256_storeu_pd(t, TanhApprox4(_mm256_loadu_pd(t)));
}

// Whether this processor runs AddProductsWide.
inline bool AddProductsFit(void) { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#else
inline void AddProductsWide(float *cell, float d, const float *v, int n) { AddProducts(cell, d, v, n); }
inline bool AddProductsFit(void) { return false; }
inline void TanhApproxFour(double *t) {
  for (int k = 0; k < 4; k++) t[k] = TanhApprox(t[k]);
}
#endif

#endif
