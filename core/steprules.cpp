// iRprop+ and Adam: flat loops over the parameter table and the rule's own vectors, in
// extended precision, every stored value rounded to single precision.
#include "steprules.h"

#include <cmath>
#include <new>

const long double kIRpropIncrease = 1.2L;
const long double kIRpropDecrease = 0.5L;
const float kIRpropMinStep = 1e-6f;
const float kIRpropMaxStep = 50.0f;

double _TRAIN_AdamBeta1 = 0.9;
double _TRAIN_AdamBeta2 = 0.999;
const long double kAdamEpsilon = 1e-8L;

int OwnStepRule(int method) { return method == kRuleIRprop || method == kRuleAdam; }

static void Release(std::vector<float> &v) { std::vector<float>().swap(v); }

bool InitRuleState(RULESTATE *s, int method, int nParameters, float rate) {
  const size_t n = nParameters > 0 ? (size_t)nParameters : 0;
  s->Steps = 0;
  try {
    if (method == kRuleIRprop) {
      Release(s->M);
      Release(s->V);
      s->Step.assign(n, rate);
      s->PrevG.assign(n, 0.0f);
      s->Change.assign(n, 0.0f);
    } else if (method == kRuleAdam) {
      Release(s->Step);
      Release(s->PrevG);
      Release(s->Change);
      s->M.assign(n, 0.0f);
      s->V.assign(n, 0.0f);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

static inline int Sign(float x) { return (x > 0) - (x < 0); }

void UpdateWeightsIRprop(NETWORK *net, RULESTATE *s, int costRose) {
  float *p = net->parameter;
  const float *g = net->G;
  float *step = s->Step.data(), *prev = s->PrevG.data(), *change = s->Change.data();
  for (int i = 0; i < net->nParameters; i++) {
    const int agree = Sign(prev[i]) * Sign(g[i]);
    if (agree < 0) {
      // The sign changed: the last step jumped over a minimum. Shrink the step, take the
      // last change back if the cost rose, and skip the next sign test.
      long double d = step[i] * kIRpropDecrease;
      step[i] = (float)(d < kIRpropMinStep ? kIRpropMinStep : d);
      if (costRose) {
        change[i] = -change[i];
        p[i] = (float)((long double)p[i] + change[i]);
      } else {
        change[i] = 0;
      }
      prev[i] = 0;
      continue;
    }
    if (agree > 0) {
      long double d = step[i] * kIRpropIncrease;
      step[i] = (float)(d > kIRpropMaxStep ? kIRpropMaxStep : d);
    }
    change[i] = (float)(-Sign(g[i]) * (long double)step[i]);
    p[i] = (float)((long double)p[i] + change[i]);
    prev[i] = g[i];
  }
}

void UpdateWeightsAdam(float rate, NETWORK *net, RULESTATE *s) {
  float *p = net->parameter, *m = s->M.data(), *v = s->V.data();
  const float *g = net->G;
  const long double b1 = _TRAIN_AdamBeta1, b2 = _TRAIN_AdamBeta2;
  s->Steps++;
  // The moments start at 0 and so lean towards 0 for the first steps; dividing by these
  // factors takes that bias out.
  const long double c1 = 1.0L - std::pow(b1, (long double)s->Steps);
  const long double c2 = 1.0L - std::pow(b2, (long double)s->Steps);
  for (int i = 0; i < net->nParameters; i++) {
    const long double gi = g[i];
    m[i] = (float)(b1 * m[i] + (1.0L - b1) * gi);
    v[i] = (float)(b2 * v[i] + (1.0L - b2) * gi * gi);
    const long double mh = m[i] / c1, vh = v[i] / c2;
    p[i] = (float)((long double)p[i] - rate * mh / (std::sqrt(vh) + kAdamEpsilon));
  }
}

float LargestGradient(const NETWORK *net) {
  float m = 0;
  for (int i = 0; i < net->nParameters; i++)
    if (std::fabs(net->G[i]) > m) m = std::fabs(net->G[i]);
  return m;
}
