// VELKNetGen: the architecture menu, the option table, and the weight range and initial
// state that the driver collects and the eight templates read.
#ifndef VELK_NETGEN_H
#define VELK_NETGEN_H

#include <cstdio>

// A template writes one complete network file to an open file; the flag is "-extended".
// It returns 0 when it could not write the file.
typedef int (*GENERATOR)(FILE *file, int extended);

struct ARCHGEN {
  const char *name;  // shown in the menu and the summary
  GENERATOR generator;
};

struct OPTION {
  const char *name;  // as typed on the command line
  int kind;          // 3: integer of at least 1; 4: flag
  int value;         // below 1 for a kind-3 entry: not given yet
};

// Indices into _NET_ArchGen, in menu order.
enum {
  ARCH_ONE_LAYER,
  ARCH_TWO_LAYERS,
  ARCH_THREE_LAYERS,
  ARCH_SINGLE_LAYER,
  ARCH_DOUBLE_LAYER,
  ARCH_CHANNEL_ORDER,
  ARCH_INPUT_SWITCHED,
  ARCH_RCC_LIKE,
  N_ARCHITECTURES
};

// Indices into options.
enum {
  OPT_INPUTS,
  OPT_CHANNELS,
  OPT_STATES,
  OPT_OUTPUTS,
  OPT_HIDDENS,
  OPT_EXTENDED,
  OPT_RBF,
  OPT_USEDEFAULTS,
  N_OPTIONS
};

extern ARCHGEN _NET_ArchGen[N_ARCHITECTURES];
extern OPTION options[N_OPTIONS];
extern int _NET_Architecture;
extern float _NET_WMin;
extern float _NET_WMax;
extern float *_NET_x0;  // one value per state neuron
// Where a template prints the title of its architecture: standard output, or null for nowhere.
extern FILE *_NET_TitleOut;

// The neuron and parameter counts of a network's header line, saturating at LLONG_MAX.
struct NETDIM {
  long long nNeurons;
  long long nParameters;
};

// The counts that the template of the given architecture writes for the current options.
NETDIM NetDimensions(int architecture, int extended);

// One weight: one drand48 value r, then a + r(b - a) in double, rounded once to float.
float uniform(float a, float b);

int OneLayer(FILE *file, int extended);
int TwoLayers(FILE *file, int extended);
int ThreeLayers(FILE *file, int extended);
int SingleLayer(FILE *file, int extended);
int DoubleLayer(FILE *file, int extended);
int ChannelOrder(FILE *file, int extended);
int InputSwitchedMLP(FILE *file, int extended);
int RCClike(FILE *file, int extended);

#endif
