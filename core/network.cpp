// The network module: the record, its creation and release, and the ".net" file.
#include "network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support.h"
#include "neurons.h"
#include "outfile.h"

NETWORK *NewNetwork(int nNeurons, int nParameters, int nOutputs, int nChannelSlots) {
  NETWORK *net = (NETWORK *)MyCalloc(sizeof(NETWORK));
  if (net == nullptr) return nullptr;
  net->nNeurons = nNeurons;
  net->nParameters = nParameters;
  net->nOutputs = nOutputs;
  size_t np = (size_t)nParameters;
  bool ok = (net->Neuron = (NEURON *)MyMalloc(VelkSize(nNeurons, sizeof(NEURON)))) != nullptr &&
            (net->parameter = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->channel = (int *)MyMalloc(VelkSize(np, sizeof(int)))) != nullptr &&
            (net->sender = (int *)MyMalloc(VelkSize(np, sizeof(int)))) != nullptr &&
            (net->OldParameter = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->G = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->OldG = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->OutMap = (int *)MyMalloc(VelkSize(nOutputs, sizeof(int)))) != nullptr &&
            (net->x0 = (float *)MyMalloc(VelkSize(nNeurons, sizeof(float)))) != nullptr &&
            (net->xCh = (float **)MyMalloc(VelkSize(nChannelSlots, sizeof(float *)))) != nullptr &&
            (net->yCh = (float **)MyMalloc(VelkSize(nChannelSlots, sizeof(float *)))) != nullptr;
  if (ok && (_VELK_Train_Method == 1 || _VELK_Train_Method == 3))
    ok = (net->LastStep = (float *)MyCalloc(VelkSize(np, sizeof(float)))) != nullptr;
  if (!ok) {
    DeleteNetwork(net);
    return nullptr;
  }
  return net;
}

void DeleteNetwork(NETWORK *net) {
  if (net == nullptr) return;
  free(net->Neuron);
  free(net->parameter);
  free(net->channel);
  free(net->sender);
  free(net->OldParameter);
  free(net->LastStep);
  free(net->G);
  free(net->OldG);
  free(net->StateMap);
  free(net->OutMap);
  free(net->x0);
  free(net->xCh);
  free(net->yCh);
  free(net->XRows);
  free(net);
}

// ---- Loading ---------------------------------------------------------------------------

char LoadNetError[256];

static const char *const ErrorMsg[] = {
    "cannot open file",
    "cannot get enough memory",
    "incorrect initial state load mode",
    "incorrect numerical value",
    "data field not specified",
    "incorrect delay value",
    "connection is not of expected type",
    "incorrect presynaptic index",
    "unknown neuron type",
    "incorrect output table dimension",
    "incorrect network dimensions",
    "initialization interval not specified",
    "incorrect total number of parameters",
};

// Declared counts that are always allocated without measuring the file first.
static const size_t kTrustedCount = (size_t)1 << 20;

// Reading state of the file being loaded.
static char lineA[256];     // the current line
static std::string FName;   // the file name being read
static FILE *Codes;         // where the units' type codes go, or null
static int FileLine;        // lines read so far
// Bytes taken from the stream ahead of the reading, to check a declared size; ReadLine
// serves them before the stream. Consumed counts the bytes ReadLine has used.
static std::string Ahead;
static size_t AheadPos;
static size_t Consumed;

// Formats the message of error `code` into LoadNetError; returns 0 for the caller to pass on.
static int Fail(int code) {
  snprintf(LoadNetError, sizeof LoadNetError, "File %s (%d): %s (error=%d)", FName.c_str(),
           FileLine, ErrorMsg[code], code);
  return 0;
}

// Reads the next line into lineA as fgets would with 256 bytes: at most 255 characters,
// the rest of a longer line is left for the next read. End of file leaves lineA empty.
static void ReadLine(FILE *file) {
  FileLine++;
  size_t n = 0;
  while (n < sizeof lineA - 1) {
    int c = AheadPos < Ahead.size() ? (unsigned char)Ahead[AheadPos++] : getc_unlocked(file);
    if (c == EOF) break;
    lineA[n++] = (char)c;
    if (c == '\n') break;
  }
  lineA[n] = '\0';
  Consumed += n;
}

// Whether the whole file holds at least `need` bytes. Every unit and every entry takes a
// line of its own, so a declared count beyond the file's size cannot be meant, and no
// table is allocated for it. Pipes are measured too: the bytes are kept for ReadLine.
static bool InputHolds(FILE *file, size_t need) {
  // Counts up to this size cost little to allocate; a short file declaring them fails at
  // the line where its data runs out, as any truncated file does.
  if (need <= kTrustedCount) return true;
  if (Consumed + (Ahead.size() - AheadPos) >= need) return true;
  return ReadAhead(file, &Ahead, &AheadPos, need - Consumed);
}

// Scans a decimal integer as "%d" does (leading blanks, optional sign, digits) and advances p.
// Values beyond the int range are clamped to INT_MIN or INT_MAX.
static bool ScanInt(const char *&p, int *value) {
  const char *s = p;
  while (isspace((unsigned char)*s)) s++;
  bool negative = *s == '-';
  if (*s == '+' || *s == '-') s++;
  if (!isdigit((unsigned char)*s)) return false;
  const long long limit = (long long)INT_MAX + 1;
  long long v = 0;
  for (; isdigit((unsigned char)*s); s++)
    if (v < limit) v = v * 10 + (*s - '0');
  if (v > limit) v = limit;
  if (negative) v = -v;
  *value = v > INT_MAX ? INT_MAX : (int)v;
  p = s;
  return true;
}

// Scans a real value as "%lf" does and advances p.
static bool ScanReal(const char *&p, double *value) {
  int used = 0;
  if (sscanf(p, "%lf%n", value, &used) != 1) return false;
  p += used;
  return true;
}

// Scans up to n integers from the start of lineA; returns how many were found.
static int ScanInts(int *values, int n) {
  const char *p = lineA;
  int k = 0;
  while (k < n && ScanInt(p, &values[k])) k++;
  return k;
}

// Rounds a double to single precision; beyond the float range it gives an infinity, as
// the hardware does, without relying on an out-of-range conversion.
static float ToFloat(double d) {
  const double overflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (d >= overflow) return HUGE_VALF;
  if (d <= -overflow) return -HUGE_VALF;
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return (float)d;
}

// Reads one real value from its own line into x.
static int LoadValue(FILE *file, float *x) {
  ReadLine(file);
  const char *p = lineA;
  double d;
  if (!ScanReal(p, &d)) return Fail(4);
  *x = ToFloat(d);
  return 1;
}

// Reads the entry line "value sender channel" into entry `index`, checked against the run
// it belongs to: kind -2 bias, -1 label input, 1 state input.
static int LoadParameter(NETWORK *net, int index, int kind, FILE *file) {
  ReadLine(file);
  const char *p = lineA;
  double value;
  int sender, channel;
  if (!ScanReal(p, &value) || !ScanInt(p, &sender) || !ScanInt(p, &channel)) return Fail(4);
  if (kind == 1) {
    if (channel < 0) return Fail(6);
    if (sender < 0 || sender >= net->nNeurons) return Fail(7);
    net->MaxCh = std::max(net->MaxCh, channel);
    if (channel == 0) net->nCh0++;
  } else {
    if (channel != kind) return Fail(6);
    if (sender < 0) return Fail(7);
    net->MaxInput = std::max(net->MaxInput, sender);
  }
  net->parameter[index] = ToFloat(value);
  net->sender[index] = sender;
  net->channel[index] = channel;
  return 1;
}

// Reads one unit block: its unit line and its three runs of entries from entry *next on.
static int LoadUnit(NETWORK *net, int u, int *next, FILE *file) {
  ReadLine(file);
  int f[4];
  if (ScanInts(f, 4) < 4) return Fail(4);
  NEURON *n = &net->Neuron[u];
  int nBias = f[1], nXIn = f[2], nLIn = f[3];
  if (nXIn < 0 || nLIn < 0 || nBias < 0) return Fail(3);
  n->Type = f[0];
  n->Index = u;
  if (n->Type != 0 && n->Type != 4 && n->Type != 6) return Fail(8);
  if (Codes != nullptr) fprintf(Codes, "%d", n->Type);
  n->O = FOrderO;
  n->BP = FOrderBP;
  n->nBias = nBias;
  n->nXIn = nXIn;
  n->nLIn = nLIn;
  n->BiasBase = *next;
  struct Run {
    int count, kind;
    int *base;
  } runs[] = {{nBias, -2, &n->BiasBase}, {nXIn, 1, &n->XInBase}, {nLIn, -1, &n->LInBase}};
  for (const Run &r : runs) {
    if (r.count > net->nParameters - *next) return Fail(12);
    *r.base = *next;
    for (int k = 0; k < r.count; k++, (*next)++)
      if (!LoadParameter(net, *next, r.kind, file)) return 0;
  }
  return 1;
}

// Resizes a table with realloc, keeping the old one (still owned by the record) on failure.
template <typename T>
static bool Resize(T **table, size_t count) {
  T *p = (T *)realloc(*table, VelkSize(count, sizeof(T)));
  if (p == nullptr) return false;
  *table = p;
  return true;
}

// The state units (senders of an entry from a child channel) ascending, then OutMap.
static int BuildStateMap(NETWORK *net) {
  unsigned char *mark = (unsigned char *)calloc((size_t)net->nNeurons, 1);
  if (mark == nullptr) return Fail(1);
  for (int e = 0; e < net->nParameters; e++)
    if (net->channel[e] >= 1) mark[net->sender[e]] = 1;
  size_t count = (size_t)net->nOutputs;
  for (int u = 0; u < net->nNeurons; u++) count += mark[u];
  if (count > (size_t)INT_MAX ||
      (net->StateMap = (int *)MyMalloc(VelkSize(count, sizeof(int)))) == nullptr) {
    free(mark);
    return Fail(1);
  }
  int k = 0;
  for (int u = 0; u < net->nNeurons; u++)
    if (mark[u]) net->StateMap[k++] = u;
  for (int o = 0; o < net->nOutputs; o++) net->StateMap[k++] = net->OutMap[o];
  net->nStateMap = k;
  free(mark);
  return 1;
}

// Reads the opened file from its first line; *pnet holds the network, also when partial.
static int LoadNetBody(NETWORK **pnet, FILE *file) {
  ReadLine(file);
  int dim[2];
  if (ScanInts(dim, 2) < 2 || dim[0] < 1 || dim[1] < 1) return Fail(10);
  if (!InputHolds(file, (size_t)std::max(dim[0], dim[1]))) return Fail(1);
  NETWORK *net = *pnet = NewNetwork(dim[0], dim[1], 1, 1);
  if (net == nullptr) return Fail(1);

  ReadLine(file);
  int mode;
  if (ScanInts(&mode, 1) < 1) return Fail(4);
  if (mode != 0 && mode != 1) return Fail(2);
  if (mode == 0) {
    float x;
    if (!LoadValue(file, &x)) return 0;
    std::fill(net->x0, net->x0 + net->nNeurons, x);
  } else {
    for (int u = 0; u < net->nNeurons; u++)
      if (!LoadValue(file, &net->x0[u])) return 0;
  }

  int next = 0;
  for (int u = 0; u < net->nNeurons; u++)
    if (!LoadUnit(net, u, &next, file)) return 0;
  if (next != net->nParameters) return Fail(12);

  // A channel names a child slot. A table for a channel in the millions would take
  // gigabytes for one line of file, and no graph has that many slots to link it to: it is
  // refused as an allocation the heap cannot give.
  size_t slots = (size_t)net->MaxCh + 1;
  if (slots > kTrustedCount || !Resize(&net->xCh, slots) || !Resize(&net->yCh, slots))
    return Fail(1);

  ReadLine(file);
  int nOutputs;
  if (ScanInts(&nOutputs, 1) < 1 || nOutputs < 1) return Fail(9);
  if (!InputHolds(file, (size_t)nOutputs) || !Resize(&net->OutMap, (size_t)nOutputs))
    return Fail(1);
  net->nOutputs = nOutputs;
  for (int o = 0; o < nOutputs; o++) {
    ReadLine(file);
    if (ScanInts(&net->OutMap[o], 1) < 1) return Fail(4);
    if (net->OutMap[o] < 0 || net->OutMap[o] >= net->nNeurons) return Fail(3);
  }
  if (!BuildStateMap(net)) return 0;

  // Training starts from clean tables rather than whatever the heap held.
  size_t np = (size_t)net->nParameters;
  std::fill(net->OldParameter, net->OldParameter + np, 0.0f);
  std::fill(net->G, net->G + np, 0.0f);
  std::fill(net->OldG, net->OldG + np, 0.0f);
  return 1;
}

NETWORK *LoadNet(const char *path, FILE *codes) {
  Codes = codes;
  FileLine = 0;
  Consumed = 0;
  FName = path;
  FILE *file = fopen(path, "r");
  if (file == nullptr) {
    Fail(0);
    return nullptr;
  }
  NETWORK *net = nullptr;
  int ok = LoadNetBody(&net, file);
  fclose(file);
  std::string().swap(Ahead);
  AheadPos = 0;
  if (!ok) {
    DeleteNetwork(net);
    return nullptr;
  }
  return net;
}

// ---- Saving ----------------------------------------------------------------------------

// Writes the network in the file layout; false as soon as a write fails.
static bool WriteNet(FILE *f, const NETWORK *net) {
  if (fprintf(f, "%d %d\n", net->nNeurons, net->nParameters) < 0) return false;
  if (fprintf(f, "%d\t- initial state\n", 1) < 0) return false;
  for (int u = 0; u < net->nNeurons; u++)
    if (fprintf(f, "%.9Lg\n", (long double)net->x0[u]) < 0) return false;
  int entry = 0;
  for (int u = 0; u < net->nNeurons; u++) {
    const NEURON *n = &net->Neuron[u];
    if (fprintf(f, "%d %d %d %d\t- unit #%d\n", n->Type, n->nBias, n->nXIn, n->nLIn, u) < 0)
      return false;
    const int runs[3][2] = {{n->BiasBase, n->nBias}, {n->XInBase, n->nXIn}, {n->LInBase, n->nLIn}};
    for (const auto &r : runs)
      for (int e = r[0]; e < r[0] + r[1]; e++, entry++)
        if (fprintf(f, "%.9Lg %d %d\t- #%d\n", (long double)net->parameter[e], net->sender[e],
                    net->channel[e], entry) < 0)
          return false;
  }
  if (fprintf(f, "%d\t- outputs\n", net->nOutputs) < 0) return false;
  for (int o = 0; o < net->nOutputs; o++)
    if (fprintf(f, "%d\n", net->OutMap[o]) < 0) return false;
  return true;
}

int SaveNet(const char *path, NETWORK *net) {
  return ReplaceFile(path, [net](FILE *f) { return WriteNet(f, net); }) ? 1 : 0;
}

// ---- Output types ----------------------------------------------------------------------

void SetLinearOutput(NETWORK *net) {
  for (int o = 0; o < net->nOutputs; o++) net->Neuron[net->OutMap[o]].Type = 4;
}

void SetOutputToTanh(NETWORK *net) {
  for (int o = 0; o < net->nOutputs; o++) net->Neuron[net->OutMap[o]].Type = 0;
}

void PrintNetSummary(FILE *out, const NETWORK *net) {
  fprintf(out, " %3d Neurons\n", net->nNeurons);
  fprintf(out, " %3d outputs\n", net->nOutputs);
  fprintf(out, " %3d channels\n", net->MaxCh);
  fprintf(out, " %3lld inputs\n", (long long)net->MaxInput + 1);  // MaxInput may be INT_MAX
  fprintf(out, " %3d connections from Ch0\n", net->nCh0);
  fprintf(out, " %3d state neurons = [", net->nStateMap);
  for (int k = 0; k < net->nStateMap; k++)
    fprintf(out, k + 1 < net->nStateMap ? "%d," : "%d", net->StateMap[k]);
  fprintf(out, "]\n\n");
}
