// The eight architecture templates. Each writes its network file in one pass, drawing every
// random weight from drand48 at the moment its line is written, so a seed fixes the file.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "netgen.h"

// The menu, the options and the settings the templates read (the generator and the
// library's API set them).
ARCHGEN _NET_ArchGen[N_ARCHITECTURES] = {
    {"One-Layer", OneLayer},          {"Two-Layers", TwoLayers},
    {"Three-Layer", ThreeLayers},     {"Single Layer", SingleLayer},
    {"Double Layer", DoubleLayer},    {"Channel-Order", ChannelOrder},
    {"Input Switched MLP", InputSwitchedMLP}, {"RCC-like", RCClike},
};

OPTION options[N_OPTIONS] = {
    {"-inputs", 3, -1}, {"-channels", 3, -1}, {"-states", 3, -1},   {"-outputs", 3, -1},
    {"-hiddens", 3, -1}, {"-extended", 4, 0}, {"-rbf", 4, 0},       {"-usedefaults", 4, 0},
};

int _NET_Architecture = -1;
float _NET_WMin = -0.5f;
float _NET_WMax = 0.5f;
float *_NET_x0 = nullptr;
FILE *_NET_TitleOut = stdout;

namespace {

int Opt(int k) { return options[k].value; }

// Saturating arithmetic for the size checks: sizes are never negative.
long long Add(long long a, long long b) {
  long long r;
  return __builtin_add_overflow(a, b, &r) ? LLONG_MAX : r;
}
long long Mul(long long a, long long b) {
  long long r;
  return __builtin_mul_overflow(a, b, &r) ? LLONG_MAX : r;
}

// Product units per label component of Channel-Order: S to the power C, truncated.
long long ProductsPerInput(long long S, long long C) {
  double p = std::pow((double)S, (double)C);
  return p >= (double)LLONG_MAX ? LLONG_MAX : (long long)p;
}

float W() { return uniform(_NET_WMin, _NET_WMax); }

void Bias(FILE *f) { fprintf(f, "%g 0 -2\n", W()); }

// A random state input from neuron n of child c (c = 0: the same node).
void Conn(FILE *f, int n, int c) { fprintf(f, "%g %d %d\n", W(), n, c); }

// A random label input from component i.
void Input(FILE *f, int i) { fprintf(f, "%g %d -1\n", W(), i); }

// The bias of a unit that may be radial basis: with R set, 1 + r (K - 1) for one draw r.
void MaybeRadialBias(FILE *f, int R, double K) {
  if (!R) {
    Bias(f);
    return;
  }
  double r = drand48();
  fprintf(f, "%g 0 -2\n", (float)(1.0 + r * (K - 1.0)));
}

// The extended connections of a state neuron: from n neurons base.. of the same node.
void Extended(FILE *f, int n, int base) {
  for (int t = 0; t < n; t++) Conn(f, base + t, 0);
}

// n initial values that are the same fixed text.
void Constants(FILE *f, int n, const char *line) {
  for (int k = 0; k < n; k++) fputs(line, f);
}

void StateValues(FILE *f) {
  fprintf(f, "%g - state\n", _NET_x0[0]);
  for (int j = 1; j < Opt(OPT_STATES); j++) fprintf(f, "%g\n", _NET_x0[j]);
}

// A unit that reads the first M neurons from base of every child, then `ext` extended
// connections from extBase of the same node, then the whole label.
void RecursiveUnit(FILE *f, int R, double K, int M, int base, int ext, int extBase,
                   const char *label, int number) {
  int C = Opt(OPT_CHANNELS), I = Opt(OPT_INPUTS);
  fprintf(f, "%d 1 %d %d - %s %d\n", R, C * M + ext, I, label, number);
  MaybeRadialBias(f, R, K);
  for (int c = 1; c <= C; c++)
    for (int m = 0; m < M; m++) Conn(f, base + m, c);
  Extended(f, ext, extBase);
  for (int i = 0; i < I; i++) Input(f, i);
}

// A unit of the given type that reads nIn neurons from base of its own node; `ext` more state
// inputs are counted in its unit line for the caller to write after these.
void FeedUnit(FILE *f, int type, int nIn, int base, int ext, const char *label, int number) {
  fprintf(f, "%d 1 %d 0 - %s %d\n", type, nIn + ext, label, number);
  Bias(f);
  for (int u = 0; u < nIn; u++) Conn(f, base + u, 0);
}

// O sigmoid outputs, each reading nIn neurons from base.
void SigmoidOutputs(FILE *f, int nIn, int base) {
  for (int o = 0; o < Opt(OPT_OUTPUTS); o++) FeedUnit(f, 6, nIn, base, 0, "out", o);
}

void OutputTable(FILE *f, int n, int base) {
  fprintf(f, "%d - outputs\n", n);
  for (int o = 0; o < n; o++) fprintf(f, "%d\n", base + o);
}

void Title(const char *title) {
  if (_NET_TitleOut == nullptr) return;
  fputs(title, _NET_TitleOut);
  fputc('\n', _NET_TitleOut);
}

const char kOneLayerTitle[] = "\nOne Layer [tanh() states - sigm() out]\n";

int Counts(int architecture, int extended, int *nParameters) {
  NETDIM d = NetDimensions(architecture, extended);
  *nParameters = (int)d.nParameters;
  return (int)d.nNeurons;
}

// One-Layer and RCC-like differ only in their header's name and in how many child states a
// state neuron sees: all of them, or those up to its own number.
int StateLayerNetwork(FILE *f, int extended, int architecture, const char *tag) {
  Title(kOneLayerTitle);
  int I = Opt(OPT_INPUTS), C = Opt(OPT_CHANNELS), S = Opt(OPT_STATES), O = Opt(OPT_OUTPUTS);
  int nParameters, nNeurons = Counts(architecture, extended, &nParameters);
  fprintf(f, "%d %d - %s (I%d,C%d,S%d,O%d)\n", nNeurons, nParameters, tag, I, C, S, O);
  fputs("1 - x0\n", f);
  StateValues(f);
  Constants(f, O, "0\n");
  for (int s = 0; s < S; s++)
    RecursiveUnit(f, Opt(OPT_RBF), (double)C * I, architecture == ARCH_ONE_LAYER ? S : s + 1, 0,
                  extended ? s : 0, 0, "state", s + 1);
  SigmoidOutputs(f, S, 0);
  OutputTable(f, O, S);
  return 1;
}

// The hidden and state blocks shared by Two-Layers, Three-Layer and Double Layer.
void HiddenAndStates(FILE *f, int extended) {
  int I = Opt(OPT_INPUTS), S = Opt(OPT_STATES), H = Opt(OPT_HIDDENS);
  for (int k = 1; k <= H; k++) RecursiveUnit(f, Opt(OPT_RBF), I, S, H, 0, 0, "hidden", k);
  for (int s = 0; s < S; s++) {
    int ext = extended ? s : 0;
    FeedUnit(f, 0, H, 0, ext, "state", s);
    Extended(f, ext, H);
  }
}

// Initial values of networks whose hidden neurons come first.
void HiddenFirstInitialState(FILE *f, int nAfter) {
  fputs("1 - x0\n", f);
  Constants(f, Opt(OPT_HIDDENS), "0\n");
  StateValues(f);
  Constants(f, nAfter, "0\n");
}

}  // namespace

float uniform(float a, float b) {
  double r = drand48();
  return (float)((double)a + r * ((double)b - (double)a));
}

NETDIM NetDimensions(int architecture, int extended) {
  long long I = Opt(OPT_INPUTS), C = Opt(OPT_CHANNELS), S = Opt(OPT_STATES);
  long long O = Opt(OPT_OUTPUTS), H = Opt(OPT_HIDDENS);
  long long ext = extended ? Mul(S, S - 1) / 2 : 0;
  // A unit reading every child state and the label, with its bias.
  long long recurrent = Add(Add(I, Mul(C, S)), 1);
  NETDIM d = {0, 0};
  switch (architecture) {
    case ARCH_ONE_LAYER:
      d.nNeurons = S + O;
      d.nParameters = Add(Mul(S, recurrent), Mul(S + 1, O));
      break;
    case ARCH_TWO_LAYERS:
      d.nNeurons = Add(H, S + O);
      d.nParameters = Add(Mul(H, recurrent), Mul(H + 1, S + O));
      break;
    case ARCH_THREE_LAYERS:
      d.nNeurons = Add(H, S + O);
      d.nParameters = Add(Add(Mul(H, recurrent), Mul(H + 1, S)), Mul(S + 1, O));
      break;
    case ARCH_SINGLE_LAYER:
      d.nNeurons = S;
      d.nParameters = Mul(S, recurrent);
      break;
    case ARCH_DOUBLE_LAYER:
      d.nNeurons = H + S;
      d.nParameters = Add(Mul(H, recurrent), Mul(H + 1, S));
      break;
    case ARCH_CHANNEL_ORDER: {
      long long U = Mul(ProductsPerInput(S, C), I);
      d.nNeurons = Add(Add(U, S), O);
      d.nParameters = Add(Add(Mul(C + 1, U), Mul(Add(U, 1), S)), Mul(S + 1, O));
      ext = 0;
      break;
    }
    case ARCH_INPUT_SWITCHED: {
      long long A = Mul(Mul(C, S), I), B = Mul(H, I);
      d.nNeurons = Add(Add(Add(A, H), B), S + O);
      d.nParameters = Add(Add(Add(Mul(2, A), Mul(Add(A, 1), H)), Add(Mul(2, B), Mul(Add(B, 1), S))),
                          Mul(S + 1, O));
      ext = 0;
      break;
    }
    case ARCH_RCC_LIKE:
      d.nNeurons = S + O;
      d.nParameters = Add(Add(Mul(S, I + O + 1), O), Mul(C, Mul(S, S + 1) / 2));
      break;
  }
  d.nParameters = Add(d.nParameters, ext);
  return d;
}

int OneLayer(FILE *f, int extended) {
  return StateLayerNetwork(f, extended, ARCH_ONE_LAYER, "OneLayer");
}

int RCClike(FILE *f, int extended) {
  return StateLayerNetwork(f, extended, ARCH_RCC_LIKE, "RCClike");
}

int TwoLayers(FILE *f, int extended) {
  Title("\nTwo Layers [tanh() hiddens - tanh() states + sigm() out]\n");
  int S = Opt(OPT_STATES), H = Opt(OPT_HIDDENS), O = Opt(OPT_OUTPUTS);
  int nParameters, nNeurons = Counts(ARCH_TWO_LAYERS, extended, &nParameters);
  fprintf(f, "%d %d - TwoLayer (I%d,C%d,S%d,H%d,O%d)\n", nNeurons, nParameters, Opt(OPT_INPUTS),
          Opt(OPT_CHANNELS), S, H, O);
  HiddenFirstInitialState(f, O);
  HiddenAndStates(f, extended);
  SigmoidOutputs(f, H, 0);
  OutputTable(f, O, H + S);
  return 1;
}

int ThreeLayers(FILE *f, int extended) {
  Title("\nThree Layers [tanh() hiddens - tanh() states - sigm() out]\n");
  int S = Opt(OPT_STATES), H = Opt(OPT_HIDDENS), O = Opt(OPT_OUTPUTS);
  int nParameters, nNeurons = Counts(ARCH_THREE_LAYERS, extended, &nParameters);
  fprintf(f, "%d %d - ThreeLayer (I%d,C%d,S%d,H%d,O%d)\n", nNeurons, nParameters,
          Opt(OPT_INPUTS), Opt(OPT_CHANNELS), S, H, O);
  HiddenFirstInitialState(f, O);
  HiddenAndStates(f, extended);
  SigmoidOutputs(f, S, H);
  OutputTable(f, O, H + S);
  return 1;
}

int SingleLayer(FILE *f, int extended) {
  Title("\nSingle Layer [tanh() states = out]\n");
  int S = Opt(OPT_STATES);
  int nParameters, nNeurons = Counts(ARCH_SINGLE_LAYER, extended, &nParameters);
  fprintf(f, "%d %d - SingleLayer (I%d,C%d,S%d)\n", nNeurons, nParameters, Opt(OPT_INPUTS),
          Opt(OPT_CHANNELS), S);
  fputs("1 - x0\n", f);
  StateValues(f);
  for (int s = 0; s < S; s++) RecursiveUnit(f, 0, 0, S, 0, extended ? s : 0, 0, "state", s + 1);
  OutputTable(f, S, 0);
  return 1;
}

int DoubleLayer(FILE *f, int extended) {
  Title("\nDouble Layer [tanh() hiddens - tanh() states = out]\n");
  int S = Opt(OPT_STATES), H = Opt(OPT_HIDDENS);
  int nParameters, nNeurons = Counts(ARCH_DOUBLE_LAYER, extended, &nParameters);
  fprintf(f, "%d %d - DoubleLayer (I%d,C%d,S%d,H%d)\n", nNeurons, nParameters, Opt(OPT_INPUTS),
          Opt(OPT_CHANNELS), S, H);
  HiddenFirstInitialState(f, 0);
  HiddenAndStates(f, extended);
  OutputTable(f, Opt(OPT_OUTPUTS), H);
  return 1;
}

int ChannelOrder(FILE *f, int) {
  int I = Opt(OPT_INPUTS), C = Opt(OPT_CHANNELS), S = Opt(OPT_STATES), O = Opt(OPT_OUTPUTS);
  int U = (int)Mul(ProductsPerInput(S, C), I);
  int *d = (int *)malloc((size_t)C * sizeof(int));  // the odometer over child states
  if (d == nullptr) {
    fputs("Memory error\n", stderr);
    return 0;
  }
  int nParameters, nNeurons = Counts(ARCH_CHANNEL_ORDER, 0, &nParameters);
  fprintf(f, "%d %d - %d-Order (I%d,C%d,S%d,O%d)\n", nNeurons, nParameters, C + 1, I, C, S, O);
  fputs("1 - x0\n", f);
  Constants(f, U, "0\n");
  StateValues(f);
  Constants(f, O, "0\n");
  int k = 1;
  for (int i = 0; i < I; i++) {
    for (int c = 0; c < C; c++) d[c] = 0;
    for (;;) {
      fprintf(f, "2 0 %d 1 - * %d\n", C, k++);
      for (int c = 1; c <= C; c++) fprintf(f, "1 %d %d\n", U + d[c - 1], c);
      fprintf(f, "1 %d -1\n", i);
      int c = 0;
      while (c < C && ++d[c] == S) d[c++] = 0;
      if (c == C) break;
    }
  }
  for (int s = 0; s < S; s++) FeedUnit(f, 6, U, 0, 0, "state", s);
  SigmoidOutputs(f, S, U);
  OutputTable(f, O, U + S);
  free(d);
  return 1;
}

int InputSwitchedMLP(FILE *f, int) {
  Title("\nInput switched MLP [tanh hiddens - tanh states - sigm out]\n");
  int I = Opt(OPT_INPUTS), C = Opt(OPT_CHANNELS), S = Opt(OPT_STATES), O = Opt(OPT_OUTPUTS);
  int H = Opt(OPT_HIDDENS);
  int A = C * S * I, B = H * I;
  int nParameters, nNeurons = Counts(ARCH_INPUT_SWITCHED, 0, &nParameters);
  fprintf(f, "%d %d - Input switched MLP (I%d,C%d,S%d,H%d,O%d)\n", nNeurons, nParameters, I, C,
          S, H, O);
  fputs("1 - x0\n", f);
  Constants(f, A, "1\n");
  Constants(f, H, "0\n");
  Constants(f, B, "1\n");
  StateValues(f);
  Constants(f, O, "0\n");
  for (int c = 1; c <= C; c++)
    for (int m = 0; m < S; m++)
      for (int i = 0; i < I; i++)
        fprintf(f, "2 0 1 1 - switch %d x[%d]:%d\n1 %d %d\n1 %d -1\n", i, m, c, A + H + B + m, c,
                i);
  for (int h = 0; h < H; h++) FeedUnit(f, 0, A, 0, 0, "hidden", h + 1);
  for (int h = 0; h < H; h++)
    for (int i = 0; i < I; i++)
      fprintf(f, "2 0 1 1 - switch %d h[%d]\n1 %d 0\n1 %d -1\n", i, h, A + h, i);
  for (int s = 0; s < S; s++) FeedUnit(f, 0, B, A + H, 0, "state", s);
  SigmoidOutputs(f, S, A + H + B);
  OutputTable(f, O, A + H + B + S);
  return 1;
}
