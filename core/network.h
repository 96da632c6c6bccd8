// Network model: the unit table, the flat parameter tables and the ".net" text file. The
// unit record NEURON comes with neurons.h, beside the functions its units run.
#ifndef VELK_NETWORK_H
#define VELK_NETWORK_H

#include <cstdio>

#include "neurons.h"

struct NETWORK {
  int nNeurons;
  int nParameters;
  NEURON *Neuron;
  float *parameter;
  int *channel;         // -2 bias, -1 label input, 0 same node, k k-th child
  int *sender;          // source unit, or label component
  float *OldParameter;
  float *LastStep;      // only for the momentum and quickprop rules, else null
  float *G;             // gradient accumulator
  float *OldG;
  int MaxInput;         // largest label/bias sender
  int MaxCh;            // largest state-input channel
  int nStateMap;
  int *StateMap;        // state units (ascending) followed by OutMap
  int nCh0;             // number of channel-0 entries
  int nOutputs;
  int *OutMap;
  float *x0;            // initial state (outputs of a missing child)
  float **xCh;          // MaxCh+1 slots, borrowed pointers
  float **yCh;
  float *XRows;         // state block while linked (owned), else null
  float *YRows;
  float *ARows;
};

// Creates a record with every table allocated; null (after releasing) on failure.
NETWORK *NewNetwork(int nNeurons, int nParameters, int nOutputs, int nChannelSlots);
// Releases every table and the record; null is ignored.
void DeleteNetwork(NETWORK *net);

// Loads a network file; null on failure with the message in LoadNetError.
// codes: where the type code of each unit (one digit: 0 tanh, 4 linear, 6 logistic) is
// written as the unit is read, without a separator or newline; the programs pass standard
// output, where their results start with the codes. Null: nowhere.
NETWORK *LoadNet(const char *path, FILE *codes = nullptr);
extern char LoadNetError[256];

// Prints the summary of a network: units, outputs, channels, inputs, channel-0
// connections and the state map.
void PrintNetSummary(FILE *out, const NETWORK *net);

// Writes the network file; 1 on success, 0 when the file cannot be written.
int SaveNet(const char *path, NETWORK *net);

// Switch the type of every output unit to linear (4) or tanh (0).
void SetLinearOutput(NETWORK *net);
void SetOutputToTanh(NETWORK *net);

#endif
