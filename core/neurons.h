// Neuron kinds: the output (O) and back-propagation (BP) functions of one unit at one node.
// They take no arguments and work on the engine globals of compute.h.
#ifndef VELK_NEURONS_H
#define VELK_NEURONS_H

float FOrderO(void);
void FOrderBP(void);
float RBFExpO(void);
void RBFExpBP(void);
float ProdLinO(void);
void ProdLinBP(void);

#endif
