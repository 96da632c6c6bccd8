// The neuron kinds: first order (tanh, linear, logistic), radial basis and product units.
// Each works on the unit under _VELK_pNeu at the node the channel tables point at; sums and
// products run in long double, stored values are floats.
#include "neurons.h"

#include <cmath>

// The engine state the units read (set by the passes).
float *_VELK_parameter = nullptr;
int *_VELK_channel = nullptr;
int *_VELK_sender = nullptr;
float *_VELK_G = nullptr;
float **_VELK_xCh = nullptr;
float **_VELK_yCh = nullptr;
NEURON *_VELK_pNeu = nullptr;
float *_VELK_A = nullptr;
float *_VELK_L = nullptr;

// The value that state input i reads, and the error cell it sends back to.
static inline float StateIn(int i) { return _VELK_xCh[_VELK_channel[i]][_VELK_sender[i]]; }
static inline float &StateErr(int i) { return _VELK_yCh[_VELK_channel[i]][_VELK_sender[i]]; }
static inline float LabelIn(int i) { return _VELK_L[_VELK_sender[i]]; }

static inline void AddTo(float &cell, long double v) { cell = (float)(cell + v); }

float FOrderO(void) {
  const NEURON *u = _VELK_pNeu;
  const float *w = _VELK_parameter;
  long double a = u->nBias > 0 ? w[u->BiasBase] : 0.0f;
  for (int i = u->XInBase, e = i + u->nXIn; i < e; i++) a += (long double)w[i] * StateIn(i);
  for (int i = u->LInBase, e = i + u->nLIn; i < e; i++) a += (long double)w[i] * LabelIn(i);
  _VELK_A[u->Index] = (float)a;
  return FOrderOutput(u->Type, a);
}

void FOrderBP(void) {
  const NEURON *u = _VELK_pNeu;
  const float *w = _VELK_parameter;
  float *G = _VELK_G;
  long double y = _VELK_xCh[0][u->Index];
  float &dOut = _VELK_yCh[0][u->Index];
  if (u->Type == 0)
    dOut = (float)(dOut * (1.0L - y * y));
  else if (u->Type == 6)
    dOut = (float)(dOut * y * (1.0L - y));
  float d = dOut;
  for (int i = u->XInBase, e = i + u->nXIn; i < e; i++) {
    G[i] = AddProduct(G[i], d, StateIn(i));
    float &err = StateErr(i);
    err = AddProduct(err, d, w[i]);
  }
  for (int i = u->LInBase, e = i + u->nLIn; i < e; i++) G[i] = AddProduct(G[i], d, LabelIn(i));
  if (u->nBias > 0) G[u->BiasBase] = AddProduct(G[u->BiasBase], d, 1.0f);
}

// The width is the first bias entry; a unit without one has width 1.
static long double Width(const NEURON *u) {
  return u->nBias > 0 ? (long double)_VELK_parameter[u->BiasBase] : 1.0L;
}

float RBFExpO(void) {
  const NEURON *u = _VELK_pNeu;
  const float *w = _VELK_parameter;
  long double s = 0.0L;
  for (int i = u->XInBase, e = i + u->nXIn; i < e; i++) {
    long double t = (long double)w[i] - StateIn(i);
    s += t * t;
  }
  for (int i = u->LInBase, e = i + u->nLIn; i < e; i++) {
    long double t = (long double)w[i] - LabelIn(i);
    s += t * t;
  }
  long double sigma = Width(u);
  s = s / (sigma * sigma);
  _VELK_A[u->Index] = (float)s;
  return (float)exp(-(double)s);
}

void RBFExpBP(void) {
  const NEURON *u = _VELK_pNeu;
  const float *w = _VELK_parameter;
  float *G = _VELK_G;
  float &dOut = _VELK_yCh[0][u->Index];
  dOut = (float)(-(long double)_VELK_xCh[0][u->Index] * dOut);
  long double d = dOut;
  long double sigma = Width(u);
  long double v = 2.0L * d / (sigma * sigma);
  for (int i = u->XInBase, e = i + u->nXIn; i < e; i++) {
    long double q = v * ((long double)w[i] - StateIn(i));
    AddTo(StateErr(i), -q);
    AddTo(G[i], q);
  }
  for (int i = u->LInBase, e = i + u->nLIn; i < e; i++) AddTo(G[i], v * ((long double)w[i] - LabelIn(i)));
  if (u->nBias > 0) AddTo(G[u->BiasBase], -(2.0L * d * _VELK_A[u->Index] / sigma));
}

float ProdLinO(void) {
  const NEURON *u = _VELK_pNeu;
  long double p = 1.0L;
  for (int i = u->XInBase, e = i + u->nXIn; i < e; i++) p *= StateIn(i);
  for (int i = u->LInBase, e = i + u->nLIn; i < e; i++) p *= LabelIn(i);
  _VELK_A[u->Index] = (float)p;
  return (float)p;
}

void ProdLinBP(void) {
  const NEURON *u = _VELK_pNeu;
  long double d = _VELK_yCh[0][u->Index];
  long double before = 1.0L;  // the labels and the state inputs before the current one
  for (int i = u->LInBase, e = i + u->nLIn; i < e; i++) before *= LabelIn(i);
  for (int i = u->XInBase, e = i + u->nXIn; i < e; i++) {
    long double after = 1.0L;
    for (int j = i + 1; j < e; j++) after *= StateIn(j);
    AddTo(StateErr(i), d * before * after);
    before *= StateIn(i);
  }
}
