// The train module: update rules, gradient preparation, the batch and online training
// loops with their cost log, safety copies, script and stop conditions, graph shuffling,
// and the accuracy measures of cross validation.
#include "train.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compute.h"
#include "fast.h"
#include "handler.h"
#include "kmean.h"
#include "outfile.h"
#include "repulsion.h"
#include "outputs.h"
#include "steprules.h"
#include "train_state.h"

// ---- Settings and state ----------------------------------------------------------------

float _TRAIN_LrnRate = 0.1f;
float _TRAIN_IncAdapt = 1.1f;
float _TRAIN_DecAdapt = 0.5f;
float _TRAIN_CostBonus = 0.01f;
float _TRAIN_MinCost = 0.1f;
float _TRAIN_MinMeanCost = -INFINITY;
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
int _TRAIN_Patience = 0;
int _EXEC_ScriptRate = 0;
char *_EXEC_Script = nullptr;
int _INIT_Repeats = 0;
int _INIT_Loops = 0;

int _TRAIN_EpochNo = 0;
float _TRAIN_Cost = 0.0f;
NETWORK *_TRAIN_Net = nullptr;
char _TRAIN_ExitMsg[256] = "";
std::string _TRAIN_SavedAs;
std::string _TRAIN_ResultName;
int _TRAIN_Failed = 0;
int _TRAIN_ScriptFailed = 0;
int _TRAIN_Progress = 0;
const TrainEmbedding *_TRAIN_Embedding = nullptr;

// The sets shared out among processes (SetTrainShares); null: one process.
static TrainShares *Shares = nullptr;

// Whether this process is the one that writes for the processes sharing out the sets.
static bool FirstProcess(void) { return Shares == nullptr || Shares->Writes(); }

// Whether the loops write their files and set their signal handlers (see TrainEmbedding);
// of processes that share out the sets the first alone writes.
static bool WritesFiles(void) {
  return (_TRAIN_Embedding == nullptr || _TRAIN_Embedding->files) && FirstProcess();
}
static bool SetsSignals(void) { return _TRAIN_Embedding == nullptr || _TRAIN_Embedding->signals; }
static bool Logs(void) { return _TRAIN_LogTrain && WritesFiles(); }

// ---- Output directory --------------------------------------------------------------------

static std::string TrainDir;  // empty: the working directory
static std::string ClusterReport = "clusters.dat";

void SetTrainDir(const char *dir) {
  TrainDir = dir != nullptr ? dir : "";
  while (TrainDir.size() > 1 && TrainDir.back() == '/') TrainDir.pop_back();
  static std::string logFile;
  logFile = TrainPath(_TRAIN_LogDFile);
  _TRAIN_LogFile = &logFile[0];
  ClusterReport = TrainPath("clusters.dat");
}

const std::string &ClusterReportPath() { return ClusterReport; }

const char *const kTrainOutputs[] = {_TRAIN_LogDFile, "CVbest.net",    "temp0.net",     "temp1.net",
                                     "temp.net",      "MinCost.net",   "TooEpochs.net", "SmallG.net",
                                     "SmallRate.net", "SigExit.net",   "NonFinite.net", "NoMemory.net",
                                     "ScriptError.net", "clusters.dat", "temp0.state", "temp1.state",
                                     "MinCost.state", "TooEpochs.state", "SmallG.state",
                                     "SmallRate.state", "SigExit.state", "CVbest.state"};
const int kTrainOutputCount = (int)(sizeof kTrainOutputs / sizeof kTrainOutputs[0]);
const char *const kTrainWorkFiles[] = {_TRAIN_LogDFile, "CVbest.net",  "temp0.net",  "temp1.net",
                                       "clusters.dat",  "temp0.state", "temp1.state"};
const int kTrainWorkFileCount = (int)(sizeof kTrainWorkFiles / sizeof kTrainWorkFiles[0]);

std::string TrainPath(const char *name) {
  if (TrainDir.empty() || name[0] == '/') return name;
  return TrainDir == "/" ? "/" + std::string(name) : TrainDir + "/" + name;
}

// ---- Sets shared out among processes -----------------------------------------------------

void SetTrainShares(TrainShares *shares) { Shares = shares; }

// The training graphs of every share.
static int AllGraphs(const doag *graphs) {
  const int n = CountGraphs(graphs);
  return Shares != nullptr ? (int)Shares->Sum(n) : n;
}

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
  if (OwnStepRule(method)) return LargestGradient(net);  // raw gradient, unchanged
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

// ---- Cluster targets in the loops ----------------------------------------------------------
// The loops hold the current cluster array and the one a new clustering replaced, and
// cluster into the latter next time, so that re-clustering after every update allocates
// nothing after the first two; both are released when the loop ends.
namespace {
struct HeldClusters {
  CLUSTER *current = nullptr;
  ClusterReuse reuse;  // reuse.spare: the replaced array
  HeldClusters() = default;
  HeldClusters(const HeldClusters &) = delete;
  HeldClusters &operator=(const HeldClusters &) = delete;
  ~HeldClusters() {
    _KMEAN_DeleteClusters(reuse.spare, _VELK_Kmean);
    _KMEAN_DeleteClusters(current, _VELK_Kmean);
  }
};
}  // namespace

// Clusters the roots anew (ObtainClusters) and makes the result the held array. False,
// with the reason in _TRAIN_ExitMsg and the run failed, when no clustering came out.
static bool Recluster(NETWORK *net, doag *graphs, HeldClusters *held) {
  CLUSTER *c = ObtainClusters(net, graphs, &held->reuse);
  if (c == nullptr) {
    snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: no clusters to train on");
    _TRAIN_Failed = 1;
    return false;
  }
  if (c != held->current) {
    if (c != held->reuse.spare) _KMEAN_DeleteClusters(held->reuse.spare, _VELK_Kmean);
    // The first clustering also makes the array the second one goes into (without it,
    // the next clustering makes a new one).
    held->reuse.spare = held->current != nullptr ? held->current : _KMEAN_NewArray(net->nOutputs, _VELK_Kmean);
    held->current = c;
  }
  return true;
}

// ---- Shared bookkeeping of the two loops -------------------------------------------------

static inline bool Multiple(int epoch, int rate) { return rate > 0 && epoch % rate == 0; }

// Saves a safety or best copy; a failure is reported and fails the run, training goes on.
// Nonzero when the copy was written.
static int SaveChecked(const char *name, NETWORK *net) {
  if (!WritesFiles()) return 0;
  std::string file = TrainPath(name);
  int ok = SaveNet(file.c_str(), net);
  if (!ok) {
    fprintf(stderr, "\nWarning: cannot write the network to %s\n", file.c_str());
    _TRAIN_Failed = 1;  // training goes on, but the run does not end as a success
  }
  return ok;
}

// Saves the network that ends training, under the result name when there is one; a
// failure is reported with the file's name and makes the run fail (an older file of that
// name is left as it was).
static std::string FinalPath(const char *name) {
  return TrainPath(_TRAIN_ResultName.empty() ? name : _TRAIN_ResultName.c_str());
}

static int SaveFinal(const char *name, NETWORK *net) {
  if (!WritesFiles()) return 1;
  std::string file = FinalPath(name);
  int ok = SaveNet(file.c_str(), net);
  if (ok) {
    _TRAIN_SavedAs = file;
  } else {
    fprintf(stderr, "\nError: cannot write the network to %s\n", file.c_str());
    _TRAIN_Failed = 1;
  }
  return ok;
}

// Writes the run's state beside a network file when the run is checkpointed (train_state.h);
// the stage says where a resumed run picks up. Defined with the loops' state below.
static void SaveState(const std::string &networkFile, int stage);

// stage: where a run resumed from this stop would pick up; kStageNone for a stop that
// leaves no state.
static int StopTraining(NETWORK *net, const char *reason, const char *file, int stage = kStageNone) {
  snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "%s", reason);
  int saved = SaveFinal(file, net);
  SaveState(FinalPath(file), stage);
  return saved;
}

// The cost log stops at its first failed write: the failure is reported once on standard
// error, fails the run, and the log keeps only complete lines.
static bool LogBroken = false;
// The length and content hash of what the log holds, which a saved state records.
static uint64_t LogBytes = 0, LogHash = kLogHashStart;

static void LogRestarts(void) {
  LogBytes = 0;
  LogHash = kLogHashStart;
}

// Creates or empties the cost log; false when it cannot be written.
static bool EmptyLog(void) {
  LogBroken = false;
  LogRestarts();
  int fd = OpenForWriting(_TRAIN_LogFile, O_CREAT | O_TRUNC, 0666);
  if (fd >= 0 && close(fd) == 0) return true;
  // Standard error, so that the reason shows under -quiet as well.
  fprintf(stderr, "Error: cannot create the cost log %s (%s)\n", _TRAIN_LogFile, strerror(errno));
  return false;
}

static void LogFailed(int err) {
  if (LogBroken) return;
  LogBroken = true;
  _TRAIN_Failed = 1;
  fprintf(stderr, "\nError: cannot write the cost log %s (%s); epoch %ld and later are not logged\n",
          _TRAIN_LogFile, err != 0 ? strerror(err) : "short write", (long)_TRAIN_EpochNo);
}

// Appends one line with a single write; opened and closed per line so that the log is
// complete on disk at any moment. A write that does not take the whole line is cut back,
// so the log never ends in the middle of a line.
static void WriteLogLine(float h, bool validating, float accuracy, float second) {
  if (LogBroken || !WritesFiles()) return;
  char line[256];
  int len = snprintf(line, sizeof line, "%lu %-10Lg %-10Lg %-10Lg", (unsigned long)_TRAIN_EpochNo,
                     (long double)_TRAIN_Cost, (long double)h, (long double)_TRAIN_LrnRate);
  if (validating)
    len += snprintf(line + len, sizeof line - (size_t)len, " %-10Lg %-10Lg", (long double)accuracy,
                    (long double)second);
  line[len++] = '\n';
  int fd = OpenForWriting(_TRAIN_LogFile, O_APPEND | O_CREAT, 0666);
  if (fd < 0) return LogFailed(errno);
  struct stat st;
  off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  // A write cut short (at a file-size limit, say) is followed by one for the rest, which
  // says why it cannot be written.
  ssize_t n = 0;
  int err = 0;
  while (n < len) {
    ssize_t m = write(fd, line + n, (size_t)(len - n));
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) {
      err = m < 0 ? errno : 0;
      break;
    }
    n += m;
  }
  if (n != len && before >= 0 && ftruncate(fd, before) != 0) {
  }
  if (close(fd) != 0 && n == len) n = -1, err = errno;
  if (n != len) return LogFailed(err);
  LogBytes += (uint64_t)len;
  LogHash = LogHashAdd(LogHash, line, (size_t)len);
}

// Every _TRAIN_LogReset epochs the log starts afresh; the part it held is kept beside it
// as "<log>.1", "<log>.2", ... (the part number is the epoch divided by the reset rate).
// A part that cannot be kept stays in the log, which then simply goes on.
static void StartLogPart(void) {
  if (LogBroken || !WritesFiles() || !Multiple(_TRAIN_EpochNo, _TRAIN_LogReset)) return;
  int part = _TRAIN_EpochNo / _TRAIN_LogReset;
  if (part == 0) return;  // epoch 0 of the online loop: the log was just removed
  std::string kept = std::string(_TRAIN_LogFile) + "." + std::to_string(part);
  if (rename(_TRAIN_LogFile, kept.c_str()) != 0 && errno != ENOENT)
    fprintf(stderr, "\nWarning: cannot keep the cost log as %s (%s); it goes on in %s\n",
            kept.c_str(), strerror(errno), _TRAIN_LogFile);
  else
    LogRestarts();
}

// The number of training graphs, which the mean cost divides by; set as a loop starts.
static int TrainingGraphs = 0;

// The stop tests common to both loops, in their order; null when training goes on.
static const char *StopReason(float h, const char **file, bool epochLimit = true) {
  if (h < _TRAIN_MinGradient) {
    *file = "SmallG.net";
    return "\nGradient too small!";
  }
  if (_TRAIN_Cost < _TRAIN_MinCost) {
    *file = "MinCost.net";
    return "\nMinimum cost reached!";
  }
  if (TrainingGraphs > 0 && (long double)_TRAIN_Cost / TrainingGraphs < _TRAIN_MinMeanCost) {
    *file = "MinCost.net";
    return "\nMinimum mean cost reached!";
  }
  if (epochLimit && (_TRAIN_EpochNo > _TRAIN_MaxEpochs || _TRAIN_EpochNo == INT_MAX)) {  // the count ends
    *file = "TooEpochs.net";
    return "\nToo many epochs!";
  }
  return nullptr;
}

// The safety copies the loop wrote, by number.
static bool SafetyWritten[2] = {false, false};

// Saves the alternating safety copies temp1.net, temp0.net, temp1.net, ...
static void SafetyCopy(NETWORK *net, int *toggle) {
  if (!Multiple(_TRAIN_EpochNo, _TRAIN_SaveRate)) return;
  *toggle = !*toggle;
  char name[32];
  snprintf(name, sizeof name, "temp%d.net", *toggle);
  if (SaveChecked(name, net)) SafetyWritten[*toggle] = true;
  SaveState(TrainPath(name), kStageScript);
}

void RemoveSafetyCopies(void) {
  for (int k = 0; k < 2; k++) {
    if (!SafetyWritten[k]) continue;
    SafetyWritten[k] = false;
    std::string file = TrainPath(k == 0 ? "temp0.net" : "temp1.net");
    for (const std::string &f : {file, StatePath(file)})
      if (unlink(f.c_str()) != 0 && errno != ENOENT)
        fprintf(stderr, "Warning: cannot remove the safety copy %s (%s)\n", f.c_str(), strerror(errno));
  }
}

// Runs the script of "-x" at its epochs. A command that died of the interrupt or the
// termination signal counts as that request, which the poll that follows handles. Any other
// failure saves the current network as "ScriptError.net" and ends training: true, with
// _TRAIN_ScriptFailed set (the program then ends with -1).
static bool RunScript(NETWORK *net) {
  if (_EXEC_ScriptRate <= 0 || _EXEC_Script == nullptr || !Multiple(_TRAIN_EpochNo, _EXEC_ScriptRate))
    return false;
  // The writing process alone runs it; every process ends when it failed.
  bool failed = false;
  if (FirstProcess()) {
    fprintf(msg, "\r\t\t(executing script...)");
    fflush(msg);
    fflush(stdout);
    failed = RunCommand(_EXEC_Script) == kCommandFailed;
  }
  if (Shares != nullptr) failed = Shares->Any(failed);
  if (failed) {
    fprintf(stderr, "\nScript execution error\n");
    if (SaveFinal("ScriptError.net", net)) fprintf(msg, "Network saved as %s\n", _TRAIN_SavedAs.c_str());
    _TRAIN_ScriptFailed = 1;
    return true;
  }
  return false;
}

// Whether the loop writes the epoch counter: only to a terminal, where it overwrites itself
// (a file or a pipe would keep every number); under "-progress" the progress lines take its
// place. Set as a loop starts.
static bool CounterShown = false;

long _TRAIN_Passes = 0;

// The epoch number, overwriting itself on one line; called once per pass.
static void ShowEpoch(void) {
  _TRAIN_Passes++;
  if (!CounterShown) return;
  fprintf(msg, "\r\t\t                     ");
  fprintf(msg, "\rEpoch %ld", (long)_TRAIN_EpochNo);
}

// The progress lines of "-progress n": when the loop started, and at which epoch.
static std::chrono::steady_clock::time_point ProgressStart;
static int ProgressFirstEpoch = 0;

static void StartProgress(void) {
  ProgressStart = std::chrono::steady_clock::now();
  ProgressFirstEpoch = _TRAIN_EpochNo;
}

// Every _TRAIN_Progress accepted epochs, one full line on standard error: the epoch, its
// cost, gradient measure and rate, the last validation figures, the time so far and the
// time the epochs left to the limit would take at the pace so far.
static void ReportProgress(float h, bool validating, float accuracy, float second) {
  if (_TRAIN_Progress <= 0 || !Multiple(_TRAIN_EpochNo, _TRAIN_Progress)) return;
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ProgressStart).count();
  fprintf(stderr, "Epoch %d  cost %-10Lg gradient %-10Lg rate %-10Lg", _TRAIN_EpochNo,
          (long double)_TRAIN_Cost, (long double)h, (long double)_TRAIN_LrnRate);
  if (validating) fprintf(stderr, " validation %-10Lg %-10Lg", (long double)accuracy, (long double)second);
  fprintf(stderr, " elapsed %.2f s", elapsed);
  int done = _TRAIN_EpochNo - ProgressFirstEpoch + 1;
  long left = (long)_TRAIN_MaxEpochs + 1 - _TRAIN_EpochNo;
  if (done > 0 && left > 0) fprintf(stderr, ", about %.2f s to epoch %d", elapsed / done * left, _TRAIN_MaxEpochs);
  fputc('\n', stderr);
}

// Runs a pending signal request; true when training must stop.
// Processes that share out the sets stop together, when any of them was asked to.
static bool PollSignals(void) {
  if (_SIGHANDLER_Req) _SIGHANDLER_Action();
  return Shares != nullptr ? Shares->Any(_SIGHANDLER_Exit != 0) : _SIGHANDLER_Exit != 0;
}

static int CountSupervised(const doag *graphs) {
  int n = 0;
  for (const doag *g = graphs; g != nullptr; g = g->next) {
    if (IsHollow(g)) n += g->nSupervised;  // counted by the reader
    for (int i = 0; !IsHollow(g) && i < g->nNodes; i++)
      if (g->node[i].TSym != '*') n++;
  }
  return n;
}

// Validation and the best network so far. The classification and nearest-neighbour
// measures are best when largest; the regression measure is an error, best when smallest.
// A set without supervised nodes has no measure and never makes "CVbest.net".
// Under "-patience" the first validation is the best so far whatever its figure (a
// classification measure of 0 included), the best network's parameters are kept, and the
// validations since the best one are counted.
struct Validation {
  doag *graphs = nullptr;
  bool regression = false;
  bool measurable = false;
  bool haveBest = false;
  float best = 0;
  float accuracy = 0;
  float second = 0;
  int stale = 0;     // validations since the best one
  int bestEpoch = 0;
  std::vector<float> bestParameters;  // under "-patience"
};

static void StartValidation(Validation *v, doag *validation) {
  v->graphs = validation;
  if (validation == nullptr) return;
  v->regression = IsRegressionSet(validation) != 0;
  const int supervised = CountSupervised(validation);
  v->measurable = (Shares != nullptr ? Shares->Sum(supervised) : supervised) > 0;
}

static void Validate(Validation *v, doag *graphs, NETWORK *net) {
  if (v->graphs == nullptr || !Multiple(_TRAIN_EpochNo, _TRAIN_VRate)) return;
  v->accuracy = (float)ComputeAccuracy(graphs, v->graphs, net, _TRAIN_VThreshold, &v->second);
  if (!v->measurable) return;
  const bool first = !v->haveBest && _TRAIN_Patience > 0;
  bool better = v->regression ? (!v->haveBest || v->accuracy < v->best) : first || v->accuracy > v->best;
  if (!better) {
    v->stale++;
    return;
  }
  v->best = v->accuracy;
  v->haveBest = true;
  v->stale = 0;
  v->bestEpoch = _TRAIN_EpochNo;
  if (_TRAIN_Patience > 0) v->bestParameters.assign(net->parameter, net->parameter + net->nParameters);
  // The line break ends the self-overwriting epoch counter, where there is one.
  if (SaveChecked("CVbest.net", net))
    fprintf(msg, "%s%s saved at epoch %d: validation %g %g\n", CounterShown ? "\n" : "",
            TrainPath("CVbest.net").c_str(), _TRAIN_EpochNo, v->accuracy, v->second);
}

// "-patience": the validations since the best one reached the patience.
static bool PatienceSpent(const Validation &v) {
  return _TRAIN_Patience > 0 && v.haveBest && v.stale >= _TRAIN_Patience;
}

// Ends training with the network of the best validation, saved as "CVbest.net" again (or
// under the result name), so that the result is there even if a save of it failed.
static int StopPatience(NETWORK *net, const Validation &v) {
  SaveState(FinalPath("CVbest.net"), kStageTail);  // the run as it stands, before the best is put back
  std::copy(v.bestParameters.begin(), v.bestParameters.end(), net->parameter);
  char reason[sizeof _TRAIN_ExitMsg];
  snprintf(reason, sizeof reason,
           "\nValidation has not improved for %d check%s: training stops.\n"
           "The result is the best validated network, of epoch %d.",
           _TRAIN_Patience, _TRAIN_Patience == 1 ? "" : "s", v.bestEpoch);
  return StopTraining(net, reason, "CVbest.net");
}

// Hands the figures of an accepted epoch to the embedding program; true when it stops training.
static bool CallerStops(float h, bool validating, float accuracy, float second) {
  if (_TRAIN_Embedding == nullptr || _TRAIN_Embedding->epoch == nullptr) return false;
  const EpochFigures f = {_TRAIN_EpochNo, _TRAIN_Cost, h, _TRAIN_LrnRate, validating, accuracy, second};
  return _TRAIN_Embedding->epoch(_TRAIN_Embedding->context, f);
}

// An accepted epoch's bookkeeping in both loops: the validation, the log line, the progress
// line and the stop tests. True when training stops, with the stop's result in *result.
static bool EpochStops(NETWORK *net, doag *graphs, Validation *v, float h, int *result) {
  Validate(v, graphs, net);
  const bool validating = v->graphs != nullptr;
  if (Logs()) {
    StartLogPart();
    WriteLogLine(h, validating, v->accuracy, v->second);
  }
  ReportProgress(h, validating, v->accuracy, v->second);
  const bool callerStops = CallerStops(h, validating, v->accuracy, v->second);
  const char *file = nullptr;
  if (const char *reason = StopReason(h, &file)) {
    *result = StopTraining(net, reason, file, kStageTail);
    return true;
  }
  if (PatienceSpent(*v)) {
    *result = StopPatience(net, *v);
    return true;
  }
  if (callerStops) {
    *result = StopTraining(net, "\nTraining stopped by the caller.", "SigExit.net");
    return true;
  }
  return false;
}

// What every loop sets as it starts: the counter, the graphs the mean cost divides by and
// the safety copies written.
static void StartLoop(doag *graphs) {
  CounterShown = _TRAIN_Progress <= 0 && isatty(fileno(msg));
  _TRAIN_Passes = 0;
  TrainingGraphs = AllGraphs(graphs);
  SafetyWritten[0] = SafetyWritten[1] = false;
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

// The forward pass of one validation graph: on the fast engine a copy of what its pass
// over the whole set (run by ComputeAccuracy) left for the graph.
static void ValidationForward(doag *g) {
  if (FastEngine *fast = FastValidationEngine())
    FastCopyToGraph(fast, g, false);
  else
    RunForward(g);
}

// A cost that is not a finite number (an overflow, or a not-a-number reached through the
// weights) ends training: the last parameters whose cost was finite are put back and saved,
// and the run fails. Without such parameters (the very first evaluation) nothing is saved.
static int StopNonFinite(NETWORK *net, const std::vector<float> &good, bool haveGood) {
  _TRAIN_Failed = 1;
  fprintf(stderr, "\nError: the cost of epoch %ld is not a finite number (%g)\n", (long)_TRAIN_EpochNo,
          (double)_TRAIN_Cost);
  if (OnFastEngine())
    fprintf(stderr, "The fast engine sums in single precision: without -fast the sums are wider and may stay finite.\n");
  if (!haveGood) {
    snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "\nCost is not a finite number! No network saved.");
    return 0;
  }
  CopyVector(net->parameter, good.data(), net->nParameters);
  return StopTraining(net, "\nCost is not a finite number! The last network of finite cost is saved.",
                      "NonFinite.net");
}

// The fast repulsion ran out of memory (its two lines are printed): training stops with
// the parameters of the last evaluated epoch saved, and the run fails.
static int StopNoMemory(NETWORK *net, const std::vector<float> &good, bool haveGood) {
  _TRAIN_Failed = 1;
  if (haveGood) CopyVector(net->parameter, good.data(), net->nParameters);
  return StopTraining(net, "\nOut of memory in the fast repulsion! The last network is saved.", "NoMemory.net");
}

// ---- The steps of the batch loop, shared with the re-initialisation search ----------------

// iRprop+ and Adam keep their own memory, sized when one of them is chosen.
static RULESTATE rules;

// The first evaluation of a run (or of a try) takes no step: it only becomes the
// reference of the next epoch.
static void StartFromFirstEpoch(NETWORK *net, float *old) {
  *old = _TRAIN_Cost;
  CopyVector(net->OldG, net->G, net->nParameters);
  CopyVector(net->OldParameter, net->parameter, net->nParameters);
  _TRAIN_EpochNo++;
}

// Whether the epoch's cost is accepted against the last accepted cost: quickprop from its
// second step on and the rules that choose their own steps accept every epoch.
static bool Accepted(int method, float old) {
  bool always = (method == 3 && _TRAIN_EpochNo >= 2) || OwnStepRule(method);
  return always || !(_TRAIN_Cost - old > old * _TRAIN_CostBonus);
}

// A rejected epoch: the step is undone and retaken with a smaller rate (RetakeStep), and
// the epoch is evaluated again under the same number. Returns the reason to stop (with its
// file) when the rate fell too low or an exit was requested, before the step is retaken.
static const char *RejectEpoch(NETWORK *net, const char **file) {
  CopyVector(net->parameter, net->OldParameter, net->nParameters);
  CopyVector(net->G, net->OldG, net->nParameters);
  _TRAIN_LrnRate *= _TRAIN_DecAdapt;
  if (_TRAIN_LrnRate < _TRAIN_MinLrnRate) {
    *file = "SmallRate.net";
    return "\nLearning rate is too small!";
  }
  if (PollSignals()) {
    *file = "SigExit.net";
    return "\nKill signal intercepted!";
  }
  return nullptr;
}

// The step of a rejected epoch from the restored parameters: `retake`, or quickprop's
// first step in epoch 1.
static void RetakeStep(NETWORK *net, int method, void (*retake)(float, NETWORK *)) {
  if (method == 3 && _TRAIN_EpochNo == 1)
    FirstQuickpropStep(_TRAIN_LrnRate, net);
  else
    retake(_TRAIN_LrnRate, net);
}

static void GrowRate(int method) {
  if (!OwnStepRule(method) && _TRAIN_LrnRate < _TRAIN_MaxLrnRate) _TRAIN_LrnRate *= _TRAIN_IncAdapt;
}

// The step after an accepted epoch, by rule.
static void StepAccepted(NETWORK *net, int method, bool costRose) {
  const int n = net->nParameters;
  if (method == 3) {
    if (_TRAIN_EpochNo == 1)
      FirstQuickpropStep(_TRAIN_LrnRate, net);
    else
      UpdateWeightsQuickprop(_TRAIN_LrnRate, net);
    CopyVector(net->OldG, net->G, n);
    return;
  }
  CopyVector(net->OldParameter, net->parameter, n);
  CopyVector(net->OldG, net->G, n);
  if (method == kRuleIRprop)
    UpdateWeightsIRprop(net, &rules, costRose);
  else if (method == kRuleAdam)
    UpdateWeightsAdam(_TRAIN_LrnRate, net, &rules);
  else if (method == 1)
    UpdateWeightsMomentum(_TRAIN_LrnRate, net);
  else
    UpdateWeights(_TRAIN_LrnRate, net);
}

// ---- Saved state ---------------------------------------------------------------------------

static const StateIdentity *Checkpoint = nullptr;
static const TrainState *Resume = nullptr;

void SetCheckpointing(const StateIdentity *id) { Checkpoint = id; }
void SetResumeState(const TrainState *s) { Resume = s; }

// The running loop's own variables that a state holds; set while a loop runs.
struct LoopVars {
  bool online = false;
  doag **graphs = nullptr;      // the list as the loop has it now
  std::vector<doag *> loaded;   // online: the order the loop was given, which numbers the graphs
  Validation *v = nullptr;
  int *toggle = nullptr;
  std::vector<float> *good = nullptr;
  bool *haveGood = nullptr;
  float *old = nullptr;
  bool *costRose = nullptr;
};
static LoopVars Live;

// Sets Live for a loop and clears it when the loop returns, however it returns. The online
// loop (null old and costRose) numbers its graphs when a state may be saved or resumed.
struct LiveLoop {
  LiveLoop(doag **graphs, Validation *v, int *toggle, std::vector<float> *good, bool *haveGood, float *old,
           bool *costRose) {
    Live.online = old == nullptr;
    Live.graphs = graphs;
    if (Live.online && (Checkpoint != nullptr || Resume != nullptr))
      for (doag *g = *graphs; g != nullptr; g = g->next) Live.loaded.push_back(g);
    Live.v = v;
    Live.toggle = toggle;
    Live.good = good;
    Live.haveGood = haveGood;
    Live.old = old;
    Live.costRose = costRose;
  }
  ~LiveLoop() { Live = LoopVars(); }
  LiveLoop(const LiveLoop &) = delete;
  LiveLoop &operator=(const LiveLoop &) = delete;
};

// drand48's state, read without changing it (seed48 hands back the one it replaces).
static uint64_t RandomState(void) {
  unsigned short probe[3] = {0, 0, 0};
  const unsigned short *old = seed48(probe);
  unsigned short now[3] = {old[0], old[1], old[2]};
  seed48(now);
  return (uint64_t)now[0] | (uint64_t)now[1] << 16 | (uint64_t)now[2] << 32;
}

static void SetRandomState(uint64_t r) {
  unsigned short now[3] = {(unsigned short)r, (unsigned short)(r >> 16), (unsigned short)(r >> 32)};
  seed48(now);
}

static void SaveState(const std::string &networkFile, int stage) {
  if (Checkpoint == nullptr || stage == kStageNone || Live.v == nullptr || !WritesFiles()) return;
  const NETWORK *net = _TRAIN_Net;
  const int n = net->nParameters;
  TrainState s;
  s.online = Live.online;
  s.stage = stage;
  s.epoch = _TRAIN_EpochNo;
  s.cost = _TRAIN_Cost;
  s.old = Live.old != nullptr ? *Live.old : 0;
  s.costRose = Live.costRose != nullptr && *Live.costRose;
  s.rate = _TRAIN_LrnRate;
  s.inc = _TRAIN_IncAdapt;
  s.dec = _TRAIN_DecAdapt;
  s.bonus = _TRAIN_CostBonus;
  s.rng = RandomState();
  s.toggle = *Live.toggle;
  s.safety0 = SafetyWritten[0];
  s.safety1 = SafetyWritten[1];
  const Validation &v = *Live.v;
  s.haveBest = v.haveBest;
  s.stale = v.stale;
  s.bestEpoch = v.bestEpoch;
  s.best = v.best;
  s.accuracy = v.accuracy;
  s.second = v.second;
  s.bestParameters = v.bestParameters;
  s.haveGood = *Live.haveGood;
  s.good = *Live.good;
  s.logSize = LogBytes;
  s.logHash = LogHash;
  s.parameter.assign(net->parameter, net->parameter + n);
  s.oldParameter.assign(net->OldParameter, net->OldParameter + n);
  s.g.assign(net->G, net->G + n);
  s.oldG.assign(net->OldG, net->OldG + n);
  if (net->LastStep != nullptr) s.lastStep.assign(net->LastStep, net->LastStep + n);
  s.step = rules.Step;
  s.prevG = rules.PrevG;
  s.change = rules.Change;
  s.m = rules.M;
  s.v = rules.V;
  s.adamSteps = rules.Steps;
  if (Live.online) {
    // Each graph by its place in the order loaded.
    std::vector<std::pair<const doag *, int>> place;
    for (size_t i = 0; i < Live.loaded.size(); i++) place.emplace_back(Live.loaded[i], (int)i);
    std::sort(place.begin(), place.end());
    for (const doag *g = *Live.graphs; g != nullptr; g = g->next)
      s.order.push_back(std::lower_bound(place.begin(), place.end(), std::make_pair(g, 0))->second);
  }
  const std::string file = StatePath(networkFile);
  if (!WriteTrainState(file.c_str(), *Checkpoint, s)) {
    fprintf(stderr, "\nWarning: cannot write the training state to %s (%s)\n", file.c_str(),
            errno != 0 ? strerror(errno) : "write error");
    _TRAIN_Failed = 1;
  }
}

// A loop's start from the state given to SetResumeState: everything the loop reads is put
// back as it was when the state was saved. Returns the stage to pick up at (kStageNone
// without a state).
static int ApplyResumeState(NETWORK *net) {
  const TrainState *s = Resume;
  Resume = nullptr;
  if (s == nullptr) return kStageNone;
  const size_t n = (size_t)net->nParameters;
  _TRAIN_EpochNo = s->epoch;
  _TRAIN_Cost = s->cost;
  if (Live.old != nullptr) *Live.old = s->old;
  if (Live.costRose != nullptr) *Live.costRose = s->costRose != 0;
  _TRAIN_LrnRate = s->rate;
  _TRAIN_IncAdapt = s->inc;
  _TRAIN_DecAdapt = s->dec;
  _TRAIN_CostBonus = s->bonus;
  SetRandomState(s->rng);
  *Live.toggle = s->toggle;
  SafetyWritten[0] = s->safety0 != 0;
  SafetyWritten[1] = s->safety1 != 0;
  Validation &v = *Live.v;
  v.haveBest = s->haveBest != 0;
  v.stale = s->stale;
  v.bestEpoch = s->bestEpoch;
  v.best = s->best;
  v.accuracy = s->accuracy;
  v.second = s->second;
  v.bestParameters = s->bestParameters;
  *Live.haveGood = s->haveGood != 0;
  *Live.good = s->good;
  LogBroken = false;
  LogBytes = s->logSize;
  LogHash = s->logHash;
  std::copy(s->parameter.begin(), s->parameter.end(), net->parameter);
  std::copy(s->oldParameter.begin(), s->oldParameter.end(), net->OldParameter);
  std::copy(s->g.begin(), s->g.end(), net->G);
  std::copy(s->oldG.begin(), s->oldG.end(), net->OldG);
  if (net->LastStep != nullptr && s->lastStep.size() == n) std::copy(s->lastStep.begin(), s->lastStep.end(), net->LastStep);
  rules.Step = s->step;
  rules.PrevG = s->prevG;
  rules.Change = s->change;
  rules.M = s->m;
  rules.V = s->v;
  rules.Steps = s->adamSteps;
  if (Live.online && s->order.size() == Live.loaded.size() && !s->order.empty()) {
    for (size_t i = 0; i + 1 < s->order.size(); i++) Live.loaded[s->order[i]]->next = Live.loaded[s->order[i + 1]];
    Live.loaded[s->order.back()]->next = nullptr;
    *Live.graphs = Live.loaded[s->order.front()];
  }
  return s->stage;
}

// ---- Re-initialisation search --------------------------------------------------------------

static long TrySeed(int t) { return (long)t * _VELK_Seed; }

// One pass of a try's shortened batch loop. Returns true while the try goes on; false at a
// stop, with the network saved and *stopped set.
static bool SearchPass(const Objective &o, NETWORK *net, doag *graphs, int t, float *old, bool *stopped) {
  const int method = _VELK_Train_Method;
  fprintf(msg, "\rInit loop %d epoch %ld      ", t, (long)_TRAIN_EpochNo);
  ClearGradient(net);
  if (!o.search(o, graphs, &_TRAIN_Cost)) {
    *stopped = true;
    StopNoMemory(net, {}, false);
    return false;
  }
  float h = PrepareGradient(net, method);
  if (_TRAIN_EpochNo == 0) {
    StartFromFirstEpoch(net, old);
    return true;
  }
  const bool costRose = _TRAIN_Cost > *old;
  const char *file = nullptr, *reason = nullptr;
  if (!Accepted(method, *old)) {
    reason = RejectEpoch(net, &file);
    if (reason == nullptr) RetakeStep(net, method, UpdateWeights);
  } else {
    printf("%4d %4ld %4.8f\n", t, (long)_TRAIN_EpochNo, (double)_TRAIN_Cost);
    fflush(stdout);
    *old = _TRAIN_Cost;
    reason = StopReason(h, &file, false);
    if (reason == nullptr) {
      GrowRate(method);
      if (PollSignals()) {
        file = "SigExit.net";
        reason = "\nKill signal intercepted!";
      }
    }
    if (reason == nullptr) {
      // The search steps plainly under the momentum rule too: its tries keep no memory.
      StepAccepted(net, method == 1 ? 0 : method, costRose);
      _TRAIN_EpochNo++;
    }
  }
  if (reason == nullptr) return true;
  StopTraining(net, reason, file);
  *stopped = true;
  return false;
}

long BetterInit(NETWORK *net, doag *graphs) {
  if (_INIT_Repeats == 0) return 0;
  const Objective &o = CurrentObjective();
  TrainingGraphs = AllGraphs(graphs);
  const float rate = _TRAIN_LrnRate;
  float best = FLT_MAX, worst = 0;
  int bestTry = 0, worstTry = 0;
  for (int t = 1; t <= _INIT_Repeats; t++) {
    srand48(TrySeed(t));
    InitWeights(net);
    _TRAIN_Net = net;
    _TRAIN_EpochNo = 0;
    VELKSetup(net);
    if (OwnStepRule(_VELK_Train_Method) && !InitRuleState(&rules, _VELK_Train_Method, net->nParameters, rate)) {
      snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: cannot get enough memory");
      _TRAIN_Failed = 1;
      return -1;
    }
    float old = 0;
    bool stopped = false;
    while (_TRAIN_EpochNo <= _INIT_Loops)
      if (!SearchPass(o, net, graphs, t, &old, &stopped)) break;
    if (stopped) return -1;
    if (_TRAIN_Cost < best) {
      best = _TRAIN_Cost;
      bestTry = t;
    }
    if (_TRAIN_Cost > worst) {
      worst = _TRAIN_Cost;
      worstTry = t;
    }
    fprintf(stderr, "\n# Loop:%d Error:%f Init: %ld (Best:%d %f)(Worst:%d %f)\n", t, (double)_TRAIN_Cost,
            TrySeed(t), bestTry, (double)best, worstTry, (double)worst);
    _TRAIN_EpochNo = 0;
    _TRAIN_LrnRate = rate;
  }
  fprintf(msg, "\r                ");
  return TrySeed(bestTry);
}

// ---- Batch training ------------------------------------------------------------------------

int BatchTrainLoop(NETWORK *net, doag *graphs, doag *validation) {
  static float Old;  // cost of the last accepted epoch
  StartLoop(graphs);
  const bool resuming = Resume != nullptr;
  if (_TRAIN_EpochNo == 0 || resuming) {
    if (Logs() && !resuming && !EmptyLog()) {
      snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: cannot write to cost file");
      _TRAIN_Failed = 1;
      return 0;
    }
    if (SetsSignals()) {
      // The menu reads the terminal of one process: processes that share out the sets
      // stop at the interrupt instead.
      SetInterruptMenu(Shares == nullptr ? IntMenu : nullptr);
      InstallHandlers();
    }
  }
  const int method = _VELK_Train_Method;
  if (!EnsureLastStep(net) ||
      (OwnStepRule(method) && _TRAIN_EpochNo == 0 && !resuming &&
       !InitRuleState(&rules, method, net->nParameters, _TRAIN_LrnRate))) {
    snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: cannot get enough memory");
    _TRAIN_Failed = 1;
    return 0;
  }
  VELKSetup(net);
  _TRAIN_Net = net;
  const Objective &o = CurrentObjective();
  HeldClusters held;
  if (o.clusters != kNoClusters) {
    fprintf(stderr, "Obtaining clusters\n");
    if (!Recluster(net, graphs, &held)) return 0;
  }
  if (o.start != nullptr && !o.start(graphs)) return StopNoMemory(net, {}, false);
  if (_INIT_Repeats != 0 && !resuming) {
    long seed = BetterInit(net, graphs);
    if (seed < 0) return (int)seed;
    if (seed > 0) {
      fprintf(msg, "\nRe-initializing with seed %ld\n", seed);
      srand48(seed);
      InitWeights(net);
    }
    // The last try's rule memory: the run starts its own.
    if (OwnStepRule(method) && !InitRuleState(&rules, method, net->nParameters, _TRAIN_LrnRate)) {
      snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: cannot get enough memory");
      _TRAIN_Failed = 1;
      return 0;
    }
  }

  const int n = net->nParameters;
  Validation v;
  StartValidation(&v, validation);
  int toggle = 0;
  std::vector<float> good(net->parameter, net->parameter + n);  // the last finite cost's
  bool haveGood = false;
  bool costRose = false;
  LiveLoop live(&graphs, &v, &toggle, &good, &haveGood, &Old, &costRose);
  // Where a resumed run picks up within its epoch; kStageNone: at the start of a pass.
  int stage = ApplyResumeState(net);
  StartProgress();
  for (;;) {
    if (stage == kStageNone) {
      ShowEpoch();
      if (_VELK_permut && o.shuffles) graphs = RandomizeGraphs(graphs);
      ClearGradient(net);
      if (!o.batch(o, graphs, &_TRAIN_Cost)) return StopNoMemory(net, good, haveGood);
      if (!std::isfinite(_TRAIN_Cost)) return StopNonFinite(net, good, haveGood);
      CopyVector(good.data(), net->parameter, n);
      haveGood = true;
      float h = PrepareGradient(net, method);

      if (_TRAIN_EpochNo == 0) {
        StartFromFirstEpoch(net, &Old);
        continue;
      }

      costRose = _TRAIN_Cost > Old;
      if (!Accepted(method, Old)) {
        const char *file = nullptr;
        if (const char *reason = RejectEpoch(net, &file)) return StopTraining(net, reason, file, kStageRetake);
        stage = kStageRetake;
      } else {
        Old = _TRAIN_Cost;
        int result;
        if (EpochStops(net, graphs, &v, h, &result)) return result;
        stage = kStageTail;
      }
    }
    if (stage == kStageRetake) {
      RetakeStep(net, method, method == 1 ? RetryMomentum : UpdateWeights);
      stage = kStageNone;
      continue;
    }
    if (stage == kStageTail) {
      GrowRate(method);
      SafetyCopy(net, &toggle);
    }
    if (stage != kStageStep) {
      if (RunScript(net)) return 0;
      if (PollSignals()) return StopTraining(net, "\nKill signal intercepted!", "SigExit.net", kStageStep);
    }
    StepAccepted(net, method, costRose);
    if (o.clusters == kClusterAfterEveryStep && !Recluster(net, graphs, &held)) return 0;
    _TRAIN_EpochNo++;
    stage = kStageNone;
  }
}

// ---- Online training ---------------------------------------------------------------------

int OnlineTrainLoop(NETWORK *net, doag *graphs, doag *validation) {
  StartLoop(graphs);
  const bool resuming = Resume != nullptr;
  if (_TRAIN_EpochNo == 0 || resuming) {
    LogBroken = false;
    LogRestarts();
    // Only a file is deleted (an empty directory of that name stays). Training goes on
    // without the log, and the run fails as a batch run without its log does.
    if (Logs() && !resuming && unlink(_TRAIN_LogFile) != 0 && errno != ENOENT) {
      int err = errno;
      fprintf(stderr, "errno %d (%s)\n", err, strerror(err));  // the number, and what it means
      fprintf(stderr, "Error: Can't access '%s'. ", _TRAIN_LogFile);
      fprintf(stderr, "File permission error\n");
      _TRAIN_LogTrain = 0;
      _TRAIN_Failed = 1;
      errno = 0;
    }
    if (SetsSignals()) {
      SetInterruptMenu(IntMenu);
      InstallHandlers();
    }
  }
  if (_INIT_Repeats != 0)
    fprintf(stderr, "Warning: Network re-initialization in online mode not yet implemented\n");
  VELKSetup(net);
  _TRAIN_Net = net;
  const Objective &o = CurrentObjective();
  if (o.graph == nullptr) {  // the trainer refuses it before: it has no pass per graph
    snprintf(_TRAIN_ExitMsg, sizeof _TRAIN_ExitMsg, "Train error: %s has no online training", o.name);
    _TRAIN_Failed = 1;
    return 0;
  }
  HeldClusters held;
  if (o.clusters != kNoClusters && !Recluster(net, graphs, &held)) return 0;

  // Each graph's gradient is added to what G holds (the last normalised step), so G
  // starts from zero.
  ClearGradient(net);
  Validation v;
  StartValidation(&v, validation);
  int toggle = 0;
  std::vector<float> good(net->parameter, net->parameter + net->nParameters);
  bool haveGood = false;  // only for the saved state: the online loop reads _TRAIN_EpochNo
  LiveLoop live(&graphs, &v, &toggle, &good, &haveGood, nullptr, nullptr);
  // Where a resumed run picks up within its epoch; kStageNone: at the start of an epoch.
  int stage = ApplyResumeState(net);
  StartProgress();
  for (;;) {
    if (stage == kStageNone) {
      ShowEpoch();
      if (_VELK_permut && o.shuffles) graphs = RandomizeGraphs(graphs);
      CopyVector(good.data(), net->parameter, net->nParameters);  // this epoch starts from them
      _TRAIN_Cost = 0;
      float h = 0;
      for (doag *g = graphs; g != nullptr; g = g->next) {
        RunForward(g);
        o.graph(g);
        _TRAIN_Cost += _VELK_Cost;
        h += PrepareGradient(net, 0);
        UpdateWeights(_TRAIN_LrnRate, net);
        if (o.clusters == kClusterAfterEveryStep && !Recluster(net, graphs, &held)) return 0;
      }
      if (!std::isfinite(_TRAIN_Cost)) return StopNonFinite(net, good, _TRAIN_EpochNo > 0);
      int result;
      if (EpochStops(net, graphs, &v, h, &result)) return result;
      stage = kStageTail;
    }
    if (stage == kStageTail) SafetyCopy(net, &toggle);
    if (stage != kStageStep) {
      if (RunScript(net)) return 0;
      if (PollSignals()) return StopTraining(net, "\nKill signal intercepted!", "SigExit.net", kStageStep);
    }
    _TRAIN_EpochNo++;
    stage = kStageNone;
  }
}

// ---- Graph shuffling ---------------------------------------------------------------------

doag *RandomizeGraphs(doag *list) {
  // Work arrays sized once for the list and reused by every epoch that follows.
  static std::vector<doag *> graphs;
  static std::vector<int> perm;
  int n = CountGraphs(list);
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

// ---- Cross validation --------------------------------------------------------------------

// The outputs of a node, gathered into a scratch vector sized once for the network.
static const float *Outputs(const NODE *node, const NETWORK *net) {
  static std::vector<float> o;
  if (o.size() < (size_t)net->nOutputs) o.resize((size_t)net->nOutputs);
  GetOutputs(node, net, o.data());
  return o.data();
}

int IsRegressionSet(const doag *validation) {
  // A set whose targets are numbers; label symbols alone give no codes to classify by.
  return validation->TSymbols == nullptr || validation->nTSymbols <= 0 ||
         validation->TCode == nullptr;
}

static long double RegressionMeasure(doag *validation, NETWORK *net, float *second) {
  *second = 0;
  float sum = Shares != nullptr ? Shares->Before() : 0;
  long count = 0;
  for (doag *g = validation; g != nullptr; g = g->next) {
    ValidationForward(g);
    sum += ComputeAbsoluteError(g);
    for (int i = 0; i < g->nNodes; i++) {
      const NODE *node = &g->node[i];
      if (node->TSym == '*' || node->T == nullptr) continue;
      count++;
      float d = distance(Outputs(node, net), node->T, net->nOutputs);
      if (*second < d) *second = d;
    }
  }
  if (Shares != nullptr) {
    sum = Shares->After(sum);
    count = Shares->Sum(count);
    *second = Shares->Max(*second);
  }
  if (count == 0) return 0;  // nothing to measure
  return sum / count;
}

static long double ClassificationMeasure(doag *validation, NETWORK *net, float threshold,
                                         float *second) {
  int index[256];
  for (int &k : index) k = -1;  // a symbol outside the table is never correct
  for (int k = 0; k < validation->nTSymbols; k++) index[validation->TSymbols[k]] = k;
  long supervised = 0, correct = 0, rejected = 0;
  for (doag *g = validation; g != nullptr; g = g->next) {
    ValidationForward(g);
    for (int i = 0; i < g->nNodes; i++) {
      const NODE *node = &g->node[i];
      if (node->TSym == '*') continue;
      supervised++;
      float smallest;
      int best = NearestCode(validation, Outputs(node, net), net->nOutputs, &smallest);
      if (smallest > threshold)
        rejected++;
      else if (best == index[node->TSym])
        correct++;
    }
  }
  if (Shares != nullptr) {
    supervised = Shares->Sum(supervised);
    correct = Shares->Sum(correct);
    rejected = Shares->Sum(rejected);
  }
  if (supervised == 0) {  // nothing to measure
    *second = 0;
    return 0;
  }
  *second = (float)(rejected * (1.0L / supervised));
  return correct * (1.0L / supervised);
}

// The root for the nearest-neighbour measure: the last node of level 0.
static const NODE *LastRoot(const doag *g) {
  for (int i = g->nNodes - 1; i >= 0; i--)
    if (g->node[i].level == 0) return &g->node[i];
  return &g->node[g->nNodes - 1];
}

static long double NearestNeighbourMeasure(doag *training, doag *validation, NETWORK *net) {
  static std::vector<float> rows;  // the training roots' outputs, sized once
  const int dim = net->nOutputs;
  size_t m = (size_t)CountGraphs(training);
  if (rows.size() < m * (size_t)dim) rows.resize(m * (size_t)dim);
  size_t i = 0;
  bool failed = false;  // then the exact engine's passes give the rows
  const bool fast = FastLevelZeroOutputs(training, &failed) != nullptr;
  for (doag *g = training; g != nullptr; g = g->next, i++) {
    const NODE *root = LastRoot(g);
    if (const float *row = fast ? FastLevelZeroRow(g, root) : nullptr) {
      std::copy(row, row + dim, &rows[i * dim]);
      continue;
    }
    RunForward(g);
    GetOutputs(root, net, &rows[i * dim]);
  }
  long double same = 0, other = 0;
  for (doag *v = validation; v != nullptr; v = v->next) {
    ValidationForward(v);
    const float *o = Outputs(LastRoot(v), net);
    float smallest = FLT_MAX;
    int match = 0, mismatch = 0;
    i = 0;
    for (doag *g = training; g != nullptr; g = g->next, i++) {
      float d = (float)SquaredDistanceSum(o, &rows[i * dim], dim);
      if (d < smallest) {
        smallest = d;
        match = mismatch = 0;
      }
      if (d == smallest) {
        if (SameBaseName(v->name, g->name))
          match++;
        else
          mismatch++;
      }
    }
    same += match;
    other += mismatch;
  }
  if (same + other == 0) return 0;
  return same / (same + other);
}

long double ComputeAccuracy(doag *training, doag *validation, NETWORK *net, float threshold,
                            float *second) {
  if (validation == nullptr) return 0;
  if (FastEngine *fast = FastValidationEngine()) FastForward(fast);
  if (validation->TSymbols == nullptr && validation->LSymbols == nullptr)
    return RegressionMeasure(validation, net, second);
  const ValidationMeasure measure = CurrentObjective().measure;
  if (measure == kTargetMeasure) {
    if (IsRegressionSet(validation)) return RegressionMeasure(validation, net, second);
    return ClassificationMeasure(validation, net, threshold, second);
  }
  if (measure == kNearestNeighbourMeasure) return NearestNeighbourMeasure(training, validation, net);
  fprintf(stderr, "\nCross validation for this mode not available yet.\n");
  _TRAIN_VRate = INT_MAX;
  return 0;
}

static inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int SameBaseName(const char *a, const char *b) {
  while (IsDigit(*a) || *a == ':') a++;
  while (IsDigit(*b) || *b == ':') b++;
  while (*a != '\0' && *a == *b && !IsDigit(*a)) {
    a++;
    b++;
  }
  char p = *a, q = *b;
  if (p == '\0') return q == '\0' || q == '.';
  return ((IsDigit(p) || p == '.') && IsDigit(q)) || q == '.';
}
