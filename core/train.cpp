// The train module: update rules, gradient preparation, the batch training loop with its
// cost log, safety copies, script and stop conditions, and graph shuffling.
#include "train.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compute.h"
#include "handler.h"

// ---- Settings and state ----------------------------------------------------------------

float _TRAIN_LrnRate = 0.1f;
float _TRAIN_IncAdapt = 1.1f;
float _TRAIN_DecAdapt = 0.5f;
float _TRAIN_CostBonus = 0.01f;
float _TRAIN_MinCost = 0.1f;
int _TRAIN_MaxEpochs = 100000;
float _TRAIN_MinGradient = 1e-30f;
float _TRAIN_MinLrnRate = 1e-30f;
float _TRAIN_MaxLrnRate = 1.0f;
int _TRAIN_SaveRate = 50;
int _TRAIN_LogTrain = 1;
char _TRAIN_LogDFile[] = "train.cst";
char *_TRAIN_LogFile = _TRAIN_LogDFile;
int _TRAIN_LogReset = 50000;
int _TRAIN_VRate = 5;
float _TRAIN_VThreshold = 0.5f;
int _TRAIN_Accuracy = 1;
int _EXEC_ScriptRate = 0;
char *_EXEC_Script = nullptr;
int _INIT_Repeats = 0;
int _INIT_Loops = 0;

int _TRAIN_EpochNo = 0;
float _TRAIN_Cost = 0.0f;
NETWORK *_TRAIN_Net = nullptr;
char _TRAIN_ExitMsg[256] = "";

// ---- Update rules ----------------------------------------------------------------------

void UpdateWeights(float rate, NETWORK *net) {
  float *p = net->parameter, *old = net->OldParameter;
  const float *g = net->G;
  for (int i = 0; i < net->nParameters; i++) {
    old[i] = p[i];
    p[i] = (float)((long double)p[i] - (long double)rate * g[i]);
  }
}

// The momentum step s = 0.1 * LastStep - rate * G, rounded to single precision.
static inline float MomentumStep(float last, float rate, float g) {
  return (float)(0.1 * (long double)last - (long double)rate * g);
}

void UpdateWeightsMomentum(float rate, NETWORK *net) {
  float *p = net->parameter, *old = net->OldParameter, *last = net->LastStep;
  const float *g = net->G;
  for (int i = 0; i < net->nParameters; i++) {
    float s = MomentumStep(last[i], rate, g[i]);
    last[i] = s;
    old[i] = p[i];
    p[i] = (float)((long double)p[i] + s);
  }
}

// A rejected momentum epoch retakes the step from the restored parameters with the same
// memory: LastStep and OldParameter keep the values of the last accepted epoch.
static void RetryMomentum(float rate, NETWORK *net) {
  float *p = net->parameter;
  const float *last = net->LastStep, *g = net->G;
  for (int i = 0; i < net->nParameters; i++)
    p[i] = (float)((long double)p[i] + MomentumStep(last[i], rate, g[i]));
}

void FirstQuickpropStep(float rate, NETWORK *net) {
  float *p = net->parameter, *last = net->LastStep;
  const float *g = net->G;
  for (int i = 0; i < net->nParameters; i++) {
    long double s = (long double)rate * g[i];
    last[i] = (float)-s;
    p[i] = (float)(p[i] - s);
  }
}

void UpdateWeightsQuickprop(float rate, NETWORK *net) {
  float *p = net->parameter, *last = net->LastStep;
  const float *gs = net->G, *ps = net->OldG;
  for (int i = 0; i < net->nParameters; i++) {
    float g = gs[i], prev = ps[i];
    long double s;
    if (g == prev)
      s = 0.001f;
    else
      s = g * (1.0L / ((long double)prev - g)) * last[i];
    if ((g > 0 && prev > 0) || (g < 0 && prev < 0)) {
      s *= rate;
      if (s > 0.75L) s = 0.75L;
      if (s < -0.75L) s = -0.75L;
    }
    p[i] = (float)(p[i] + s);
    last[i] = (float)s;
  }
}

void InitWeights(NETWORK *net) {
  for (int i = 0; i < net->nParameters; i++) net->parameter[i] = (float)(drand48() - 0.5);
}

float PrepareGradient(NETWORK *net, int method) {
  float *g = net->G;
  const int n = net->nParameters;
  if (method == 2) {
    int nonzero = 0;
    for (int i = 0; i < n; i++) {
      if (g[i] < 0) {
        g[i] = -1.0f;
        nonzero++;
      } else if (g[i] > 0) {
        g[i] = 1.0f;
        nonzero++;
      }
    }
    return (float)nonzero;
  }
  if (method == 3) {
    long double sum = 0;
    for (int i = 0; i < n; i++) sum += std::fabs((long double)g[i]);
    return (float)sum;
  }
  float m = 0;
  for (int i = 0; i < n; i++)
    if (std::fabs(g[i]) > m) m = std::fabs(g[i]);
  if (m != 0) {
    long double scale = 1.0L / m;
    for (int i = 0; i < n; i++) g[i] = (float)(g[i] * scale);
  }
  return m;
}

// ---- Operations of the modes still to come -----------------------------------------------
// The re-initialisation search, the cluster targets and the repulsion costs arrive with
// their own modules; these hooks mark where the loops call them. VELKTrain refuses "-i",
// "-kmean", "-lvq", "-u" and "-U" until then, and the loops refuse to start in those
// modes (ModesBuilt), so the hooks are never reached.

static bool ModesBuilt(void) {
  return _INIT_Repeats == 0 && _VELK_Kmean == 0 && _VELK_Unsup == 0;
}
static int BetterInitHook(NETWORK *, doag *) { return 0; }
static void ObtainClustersHook(NETWORK *, doag *) {}
static void RepulsionHook(doag *) { _VELK_Cost = 0; }
static void RepulsionFastHook(doag *) { _VELK_Cost = 0; }
static void RepulsionLVQHook(doag *) { _VELK_Cost = 0; }

static bool RefuseUnbuiltModes(void) {
  if (ModesBuilt()) return false;
  snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg,
           "Train error: this training mode is not available in this version");
  return true;
}

// ---- Bookkeeping of the training loops -------------------------------------------------

static inline bool Multiple(int epoch, int rate) { return rate > 0 && epoch % rate == 0; }

// Saves the network; a failure is reported and otherwise ignored, training goes on.
static int SaveChecked(const char *file, NETWORK *net) {
  int ok = SaveNet(file, net);
  if (!ok) fprintf(stderr, "\nWarning: cannot write the network to %s\n", file);
  return ok;
}

static int StopTraining(NETWORK *net, const char *reason, const char *file) {
  snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "%s", reason);
  return SaveChecked(file, net);
}

// Creates or empties the cost log; false when it cannot be written.
static bool EmptyLog(void) {
  FILE *f = fopen(_TRAIN_LogFile, "w");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// Appends one line; opened and closed per line so that the log is complete on disk at
// any moment. A log that cannot be opened skips the line.
static void WriteLogLine(float h, bool validating, float accuracy, float second) {
  FILE *f = fopen(_TRAIN_LogFile, "a");
  if (f == nullptr) return;
  fprintf(f, "%lu %-10Lg %-10Lg %-10Lg", (unsigned long)_TRAIN_EpochNo, (long double)_TRAIN_Cost,
          (long double)h, (long double)_TRAIN_LrnRate);
  if (validating) fprintf(f, " %-10Lg %-10Lg", (long double)accuracy, (long double)second);
  fputc('\n', f);
  fclose(f);
}

// The stop tests common to both loops, in their order; null when training goes on.
static const char *StopReason(float h, const char **file) {
  if (h < _TRAIN_MinGradient) {
    *file = "SmallG.net";
    return "\nGradient too small!";
  }
  if (_TRAIN_Cost < _TRAIN_MinCost) {
    *file = "MinCost.net";
    return "\nMinimum cost reached!";
  }
  if (_TRAIN_EpochNo > _TRAIN_MaxEpochs) {
    *file = "TooEpochs.net";
    return "\nToo many epochs!";
  }
  return nullptr;
}

// Saves the alternating safety copies temp1.net, temp0.net, temp1.net, ...
static void SafetyCopy(NETWORK *net, int *toggle) {
  if (!Multiple(_TRAIN_EpochNo, _TRAIN_SaveRate)) return;
  *toggle = !*toggle;
  char name[32];
  snprintf(name, sizeof name, "temp%d.net", *toggle);
  SaveChecked(name, net);
}

// Runs the script of "-x" at its epochs; a failing script ends the program.
static void RunScript(void) {
  if (_EXEC_ScriptRate <= 0 || _EXEC_Script == nullptr || !Multiple(_TRAIN_EpochNo, _EXEC_ScriptRate))
    return;
  fprintf(msg, "\r\t\t(executing script...)");
  fflush(msg);
  fflush(stdout);
  if (system(_EXEC_Script) != 0) {
    fprintf(stderr, "\nScript execution error\n");
    exit(-1);
  }
}

// Runs a pending signal request; true when training must stop.
static bool PollSignals(void) {
  if (_SIGHANDLER_Req) _SIGHANDLER_Action();
  return _SIGHANDLER_Exit != 0;
}

static void ClearGradient(NETWORK *net) {
  memset(net->G, 0, sizeof(float) * (size_t)net->nParameters);
}

static void CopyVector(float *dst, const float *src, int n) {
  memcpy(dst, src, sizeof(float) * (size_t)n);
}

// The momentum and quickprop rules keep LastStep, which the network record has only when
// it was created under one of them; a network made otherwise gets it here, zero-filled.
static bool EnsureLastStep(NETWORK *net) {
  if (net->LastStep != nullptr || (_VELK_Train_Method != 1 && _VELK_Train_Method != 3)) return true;
  net->LastStep = (float *)MyCalloc(VelkSize((size_t)net->nParameters, sizeof(float)));
  return net->LastStep != nullptr;
}

// ---- Batch training ----------------------------------------------------------------------

// The cost of one batch pass, with the gradient accumulated into G, by training mode.
static float EvaluateBatch(doag *graphs) {
  float sum = 0;
  if (_VELK_Unsup != 0) {
    for (doag *g = graphs; g != nullptr; g = g->next) RunForward(g);
    if (_VELK_Unsup == 2)
      RepulsionFastHook(graphs);
    else
      RepulsionHook(graphs);
    return _VELK_Cost;
  }
  if (_VELK_Kmean != 0 && _VELK_Train_lvq != 0) {
    for (doag *g = graphs; g != nullptr; g = g->next) RunForward(g);
    if (_VELK_Train_lvq == 2 || _VELK_Train_lvq == 3) {
      RepulsionLVQHook(graphs);
      sum = _VELK_Cost;
    }
    if (_VELK_Train_lvq == 1 || _VELK_Train_lvq == 3) {
      for (doag *g = graphs; g != nullptr; g = g->next) {
        RunBackward(g);
        sum += _VELK_Cost;
      }
    }
    return sum;
  }
  for (doag *g = graphs; g != nullptr; g = g->next) {
    RunForward(g);
    RunBackward(g);
    sum += _VELK_Cost;
  }
  return sum;
}

int BatchTrainLoop(NETWORK *net, doag *graphs, doag *validation) {
  static float Old;  // cost of the last accepted epoch
  if (RefuseUnbuiltModes()) return 0;
  if (_TRAIN_EpochNo == 0) {
    if (_TRAIN_LogTrain && !EmptyLog()) {
      snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: cannot write to cost file");
      return 0;
    }
    InstallHandlers();
  }
  const int method = _VELK_Train_Method;
  void (*update)(float, NETWORK *) = method == 3   ? UpdateWeightsQuickprop
                                     : method == 1 ? UpdateWeightsMomentum
                                                   : UpdateWeights;
  if (!EnsureLastStep(net)) {
    snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: cannot get enough memory");
    return 0;
  }
  VELKSetup(net);
  _TRAIN_Net = net;
  if (_VELK_Kmean != 0) {
    fprintf(stderr, "Obtaining clusters\n");
    ObtainClustersHook(net, graphs);
  }
  if (_INIT_Repeats != 0) {
    int seed = BetterInitHook(net, graphs);
    if (seed < 0) return seed;
    if (seed > 0) {
      fprintf(msg, "\nRe-initializing with seed %d\n", seed);
      srand48(seed);
      InitWeights(net);
    }
  }

  const int n = net->nParameters;
  const float accuracy = 0, second = 0;  // of the last validation
  int toggle = 0;
  for (;;) {
    fprintf(msg, "\r\t\t                     ");
    fprintf(msg, "\rEpoch %ld", (long)_TRAIN_EpochNo);
    if (_VELK_permut && _VELK_Unsup == 0) graphs = RandomizeGraphs(graphs);
    ClearGradient(net);
    _TRAIN_Cost = EvaluateBatch(graphs);
    float h = PrepareGradient(net, method);

    if (_TRAIN_EpochNo == 0) {  // the first evaluation takes no step
      Old = _TRAIN_Cost;
      CopyVector(net->OldG, net->G, n);
      CopyVector(net->OldParameter, net->parameter, n);
      _TRAIN_EpochNo++;
      continue;
    }

    bool always = method == 3 && _TRAIN_EpochNo >= 2;
    if (!always && _TRAIN_Cost - Old > Old * _TRAIN_CostBonus) {
      // Rejected: undo the step and retake it with a smaller rate; the epoch is evaluated
      // again under the same number.
      CopyVector(net->parameter, net->OldParameter, n);
      CopyVector(net->G, net->OldG, n);
      _TRAIN_LrnRate *= _TRAIN_DecAdapt;
      if (_TRAIN_LrnRate < _TRAIN_MinLrnRate)
        return StopTraining(net, "\nLearning rate is too small!", "SmallRate.net");
      if (PollSignals()) return StopTraining(net, "\nKill signal intercepted!", "SigExit.net");
      if (method == 3 && _TRAIN_EpochNo == 1)
        FirstQuickpropStep(_TRAIN_LrnRate, net);
      else if (method == 1)
        RetryMomentum(_TRAIN_LrnRate, net);
      else
        update(_TRAIN_LrnRate, net);
      continue;
    }

    Old = _TRAIN_Cost;
    // Cross validation on the validation set comes in here.
    if (_TRAIN_LogTrain) {
      if (Multiple(_TRAIN_EpochNo, _TRAIN_LogReset)) EmptyLog();
      WriteLogLine(h, validation != nullptr, accuracy, second);
    }
    const char *file = nullptr;
    if (const char *reason = StopReason(h, &file)) return StopTraining(net, reason, file);
    if (_TRAIN_LrnRate < _TRAIN_MaxLrnRate) _TRAIN_LrnRate *= _TRAIN_IncAdapt;
    SafetyCopy(net, &toggle);
    RunScript();
    if (PollSignals()) return StopTraining(net, "\nKill signal intercepted!", "SigExit.net");

    if (method == 3) {
      if (_TRAIN_EpochNo == 1)
        FirstQuickpropStep(_TRAIN_LrnRate, net);
      else
        UpdateWeightsQuickprop(_TRAIN_LrnRate, net);
      CopyVector(net->OldG, net->G, n);
    } else {
      CopyVector(net->OldParameter, net->parameter, n);
      CopyVector(net->OldG, net->G, n);
      update(_TRAIN_LrnRate, net);
    }
    if (_VELK_Kmean != 0 && _VELK_Train_lvq > 0) ObtainClustersHook(net, graphs);
    _TRAIN_EpochNo++;
  }
}

// ---- Graph shuffling ---------------------------------------------------------------------

doag *RandomizeGraphs(doag *list) {
  // Work arrays sized once for the list and reused by every epoch that follows.
  static std::vector<doag *> graphs;
  static std::vector<int> perm;
  int n = 0;
  for (doag *g = list; g != nullptr; g = g->next) n++;
  if (n == 0) return list;
  if ((size_t)n > graphs.size()) {
    graphs.resize((size_t)n);
    perm.resize((size_t)n);
  }
  for (int i = 0; i < n; i++) perm[i] = i;
  for (int i = 0; i < n; i++) {
    int j = (int)(drand48() * n);
    if (j >= n) j = n - 1;
    int t = perm[i];
    perm[i] = perm[j];
    perm[j] = t;
  }
  int i = 0;
  for (doag *g = list; g != nullptr; g = g->next) graphs[i++] = g;
  for (i = 0; i + 1 < n; i++) graphs[perm[i]]->next = graphs[perm[i + 1]];
  graphs[perm[n - 1]]->next = nullptr;
  return graphs[perm[0]];
}
