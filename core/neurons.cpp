// The neuron kinds: first order (tanh, linear, logistic), radial basis and product units.
#include "neurons.h"

#include "compute.h"

float FOrderO(void) { return 0.0f; }
void FOrderBP(void) {}
float RBFExpO(void) { return 0.0f; }
void RBFExpBP(void) {}
float ProdLinO(void) { return 0.0f; }
void ProdLinBP(void) {}
