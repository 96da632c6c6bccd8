// Update rules with per-weight memory of their own: iRprop+ (per-weight step sizes with
// sign-change backtracking) and Adam (bias-corrected first and second moments). Both work
// on the raw gradient that the backward passes accumulate in G, keep their state in a
// RULESTATE record that is sized only when one of them is chosen, and choose their own step
// sizes: the batch loop accepts every epoch and leaves the rate alone under them.
#ifndef VELK_STEPRULES_H
#define VELK_STEPRULES_H

#include <vector>

#include "network.h"

// The rule numbers of _VELK_Train_Method, after the four of the train module.
enum { kRuleIRprop = 4, kRuleAdam = 5 };

// iRprop+ constants: step factors after an agreeing and after a changed sign, and the
// limits of a step.
extern const long double kIRpropIncrease;  // 1.2
extern const long double kIRpropDecrease;  // 0.5
extern const float kIRpropMinStep;         // 1e-6
extern const float kIRpropMaxStep;         // 50

// Adam settings (option "-betas"); the rate is the learning rate. Kept in double precision
// because 1 - beta2 would lose four digits in a float.
extern double _TRAIN_AdamBeta1;   // 0.9
extern double _TRAIN_AdamBeta2;   // 0.999
extern const long double kAdamEpsilon;  // 1e-8, added to the root of the second moment

// The memory of the two rules, one float per parameter in each vector.
struct RULESTATE {
  std::vector<float> Step;    // iRprop+: the current step size of each weight
  std::vector<float> PrevG;   // iRprop+: the gradient of the last step (0 after a sign change)
  std::vector<float> Change;  // iRprop+: the change applied by the last step
  std::vector<float> M, V;    // Adam: first and second moment estimates
  long Steps = 0;             // Adam: steps taken, for the bias correction
};

// Nonzero for the rules of this module, which set their own step sizes: no acceptance
// test, no rate adaptation, raw gradient.
int OwnStepRule(int method);

// Sizes and resets the state for the rule: iRprop+ steps start at rate, everything else at
// 0; the vectors of the other rule are released. False when memory runs out.
bool InitRuleState(RULESTATE *s, int method, int nParameters, float rate);

// One iRprop+ step on every parameter, from the raw gradient G. costRose: the cost just
// evaluated is above that of the step before, so a weight whose gradient changed sign
// takes its last change back.
void UpdateWeightsIRprop(NETWORK *net, RULESTATE *s, int costRose);

// One Adam step with the learning rate on every parameter, from the raw gradient G.
void UpdateWeightsAdam(float rate, NETWORK *net, RULESTATE *s);

// The gradient measure of both rules: the largest magnitude of a raw gradient component.
float LargestGradient(const NETWORK *net);

#endif
