// VELKTrain: reads the options, loads a network and a graph set (and a validation set),
// links them, trains in batch or online mode and saves the network under the reason the
// training stopped.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "network.h"
#include "steprules.h"
#include "train.h"

static const char *const kVersion = "1.0a";

static const char _PROG_Header[] =
    "  #########################################\n"
    " #### \t This is VELK version %s\t####\n"
    "####  \t %s \t ####\n"
    " #### \t %s\t####\n"
    "  #########################################\n";

static const char kCredit1[] = "Recursive networks on DOAGs";
static const char kCredit2[] = "Trainer with adaptive rate";

// The usage text up to its option lines, which follow from the option table.
static const char _PROG_Usg[] =
    "\n\tV E L K T r a i n\n"
    "\tVersion %s\n"
    "\tLast modified: 1999\n"
    "\tTrains recursive neural networks on labelled directed ordered acyclic graphs.\n"
    "\n"
    "Usage : %s [Options] netfile graphfile\n"
    "Options are:\n";

// ---- Driver settings -------------------------------------------------------------------

struct Driver {
  bool online = false;
  std::string validationFile;  // empty without "-v"
  std::string script;          // the command of "-x"
  FILE *quiet = nullptr;       // the null device under "-quiet"
};
static Driver D;

// ---- Value scanning --------------------------------------------------------------------

// A float as the scanner's "%g" reads it from the start of the text; not-a-number and
// values beyond the float range are refused.
static bool ScanFloat(const char *s, float *v) {
  float f;
  if (sscanf(s, "%g", &f) != 1 || !std::isfinite(f)) return false;
  *v = f;
  return true;
}

// An integer as "%d" reads it from the start of the text; values beyond int are refused.
static bool ScanInt(const char *s, int *v) {
  char *end;
  errno = 0;
  long l = strtol(s, &end, 10);
  if (end == s || errno == ERANGE || l < INT_MIN || l > INT_MAX) return false;
  *v = (int)l;
  return true;
}

// The colon-separated parts of a value; an empty part counts as missing.
static std::vector<std::string> SplitColons(const char *s) {
  std::vector<std::string> parts;
  std::string cur;
  for (; *s != '\0'; s++) {
    if (*s == ':') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += *s;
    }
  }
  parts.push_back(cur);
  return parts;
}

static bool HasParts(const std::vector<std::string> &parts, size_t n) {
  if (parts.size() < n) return false;
  for (size_t i = 0; i < n; i++)
    if (parts[i].empty()) return false;
  return true;
}

// ---- Options ---------------------------------------------------------------------------

static bool OptAdapt(const char *v) {
  float inc = 0, dec = _TRAIN_DecAdapt;
  // Only the increase factor given: the decrease factor stays as it is.
  int n = sscanf(v, "%g,%g", &inc, &dec);
  if (n < 1 || !std::isfinite(inc) || !std::isfinite(dec) || inc <= 0 || dec <= 0) return false;
  _TRAIN_IncAdapt = inc;
  _TRAIN_DecAdapt = dec;
  return true;
}

static bool OptPositiveFloat(const char *v, float *setting) {
  float f;
  if (!ScanFloat(v, &f) || f <= 0) return false;
  *setting = f;
  return true;
}

static bool OptIntAtLeast(const char *v, int *setting, int least) {
  int i;
  if (!ScanInt(v, &i) || i < least) return false;
  *setting = i;
  return true;
}

static bool OptBonus(const char *v) { return OptPositiveFloat(v, &_TRAIN_CostBonus); }
static bool OptRate(const char *v) { return OptPositiveFloat(v, &_TRAIN_LrnRate); }
static bool OptEpochs(const char *v) { return OptIntAtLeast(v, &_TRAIN_MaxEpochs, 1); }
static bool OptSave(const char *v) { return OptIntAtLeast(v, &_TRAIN_SaveRate, 1); }
static bool OptKmean(const char *v) { return OptIntAtLeast(v, &_VELK_Kmean, 1); }

static bool OptAccuracy(const char *v) {
  if (!OptIntAtLeast(v, &_TRAIN_Accuracy, 1)) return false;
  _VELK_Unsup = 2;
  return true;
}

static bool OptSeed(const char *v) {
  if (!OptIntAtLeast(v, &_VELK_Seed, 1)) return false;
  srand48(_VELK_Seed);
  return true;
}

static bool OptMinCost(const char *v) { return ScanFloat(v, &_TRAIN_MinCost); }

static bool OptInit(const char *v) {
  std::vector<std::string> p = SplitColons(v);
  int n, m;
  if (!HasParts(p, 2) || !ScanInt(p[0].c_str(), &n) || n < 0 || !ScanInt(p[1].c_str(), &m) || m < 0)
    return false;
  _INIT_Repeats = n;
  _INIT_Loops = m;
  return true;
}

// "-lvq" takes a value only when the next argument begins with a digit.
static bool OptLvq(const char *v) {
  if (v == nullptr) {
    _VELK_Train_lvq = 1;
    return true;
  }
  return OptIntAtLeast(v, &_VELK_Train_lvq, 0);
}

static bool OptValidation(const char *v) {
  std::vector<std::string> p = SplitColons(v);
  float t;
  int r;
  if (!HasParts(p, 3) || !ScanFloat(p[0].c_str(), &t) || !ScanInt(p[1].c_str(), &r) || r < 1)
    return false;
  _TRAIN_VThreshold = t;
  _TRAIN_VRate = r;
  D.validationFile = p[2];
  return true;
}

static bool OptScript(const char *v) {
  std::vector<std::string> p = SplitColons(v);
  int r;
  if (!HasParts(p, 2) || !ScanInt(p[0].c_str(), &r)) return false;
  _EXEC_ScriptRate = r;
  D.script = p[1];
  _EXEC_Script = &D.script[0];
  return true;
}

static bool OptQuiet(const char *) {
  if (D.quiet == nullptr) D.quiet = fopen("/dev/null", "w");
  if (D.quiet != nullptr) msg = D.quiet;
  return true;
}

static bool OptVelk(const char *) { return _VELK_Train_Method = 0, true; }
static bool OptMomentum(const char *) { return _VELK_Train_Method = 1, true; }
static bool OptRprop(const char *) { return _VELK_Train_Method = 2, true; }
static bool OptQuickprop(const char *) { return _VELK_Train_Method = 3, true; }
static bool OptIRprop(const char *) { return _VELK_Train_Method = kRuleIRprop, true; }
static bool OptAdam(const char *) { return _VELK_Train_Method = kRuleAdam, true; }

// "-betas b1,b2": Adam's decay factors of the two moments, each in [0, 1).
static bool OptBetas(const char *v) {
  double b1, b2;
  if (sscanf(v, "%lg,%lg", &b1, &b2) != 2 || !(b1 >= 0 && b1 < 1) || !(b2 >= 0 && b2 < 1)) return false;
  _TRAIN_AdamBeta1 = b1;
  _TRAIN_AdamBeta2 = b2;
  return true;
}
static bool OptBatch(const char *) { return D.online = false, true; }
static bool OptOnline(const char *) { return D.online = true, true; }
static bool OptRandom(const char *) { return _VELK_permut = 1, true; }
static bool OptNoRandom(const char *) { return _VELK_permut = 0, true; }
static bool OptUnsup(const char *) { return _VELK_Unsup = 1, true; }
static bool OptNoUnsup(const char *) { return _VELK_Unsup = 0, true; }

enum ValueKind { kFlag, kValue, kOptionalDigit };

struct Option {
  const char *name;
  ValueKind kind;
  bool (*apply)(const char *value);
  const char *usage;  // its lines in the usage text; null for an unlisted option
};

// One table drives both the scan and the usage text, in the order of the usage text.
static const Option kOptions[] = {
    {"-a", kValue, OptAdapt, "  -a <inc,dec>  : sets adaptive rates.\n"},
    {"-b", kValue, OptBonus, "  -b <bonus>    : sets cost bonus.\n"},
    {"-velk", kFlag, OptVelk, "  -velk         : Apply VELK learning rule (default)\n"},
    {"-batch", kFlag, OptBatch, "  -batch        : Batch mode learning (default)\n"},
    {"-e", kValue, OptEpochs, "  -e <epochs>   : sets maximum number of epochs.\n"},
    {"-i", kValue, OptInit, "  -i n:m        : re-initialize network before training.\n"},
    {"-kmean", kValue, OptKmean,
     "  -kmean <n>    : Activate K-means assisted unsupervised learning using\n"
     "                  <n> clusters.\n"},
    {"-lvq", kOptionalDigit, OptLvq, "  -lvq <n>      : LVQ-mode. Activate mode <n>\n"},
    {"-momentum", kFlag, OptMomentum, "  -momentum     : Apply VELK with momentum learning rule.\n"},
    {"-norandom", kFlag, OptNoRandom,
     "  -norandom     : do not randomize the sequence of graphs before every\n"
     "                  iteration.\n"},
    {"-nu", kFlag, OptNoUnsup, "  -nu           : do not train the network unsupervised.\n"},
    {"-nU", kFlag, OptNoUnsup, nullptr},
    {"-online", kFlag, OptOnline, "  -online       : online mode learning.\n"},
    {"-random", kFlag, OptRandom,
     "  -random       : randomize sequence of graphs before each iteration.\n"},
    {"-quickprop", kFlag, OptQuickprop, "  -quickprop    : Apply quickprop learning rule.\n"},
    {"-quiet", kFlag, OptQuiet, "  -quiet        : Quiet mode. Print nothing but errors.\n"},
    {"-r", kValue, OptRate, "  -r <rate>     : sets learning rate.\n"},
    {"-rprop", kFlag, OptRprop, "  -rprop        : Apply Rprop learning rule rather than VELK.\n"},
    {"-s", kValue, OptSave, "  -s <save>     : sets network save rate.\n"},
    {"-seed", kValue, OptSeed,
     "  -seed <n>     : set seed value for randum number generator. This is\n"
     "                  useful in combination with option -i .\n"},
    {"-t", kValue, OptMinCost, "  -t <cost>     : sets target cost value.\n"},
    {"-u", kFlag, OptUnsup, "  -u            : train network unsupervised.\n"},
    {"-U", kValue, OptAccuracy,
     "  -U <acc>      : train network unsupervised fast using accurace acc.\n"
     "                  The higher acc the slower but more exact the results.\n"},
    {"-v", kValue, OptValidation,
     "  -v t:r:file   : activates cross validation using file every r epochs\n"
     "                  using threshold t to test accuracy.\n"},
    {"-x", kValue, OptScript,
     "  -x r:file     : execute <file> every r epochs. <file> may be a script\n"
     "                  or an executeable.\n"},
    // The rules beyond the first four.
    {"-irprop", kFlag, OptIRprop,
     "  -irprop       : Apply iRprop+ learning rule (initial step from -r).\n"},
    {"-adam", kFlag, OptAdam,
     "  -adam         : Apply Adam learning rule (rate from -r, fixed).\n"},
    {"-betas", kValue, OptBetas, "  -betas <b1,b2>: sets Adam's moment decays (0.9,0.999).\n"},
};

[[noreturn]] static void Usage(const char *prog) {
  fprintf(stderr, _PROG_Usg, kVersion, prog);
  for (const Option &o : kOptions)
    if (o.usage != nullptr) fputs(o.usage, stderr);
  exit(0);
}

static const Option *FindOption(const char *arg) {
  for (const Option &o : kOptions)
    if (strcmp(o.name, arg) == 0) return &o;
  return nullptr;
}

// Scans the options; returns the index of the network file argument.
static int ScanOptions(int argc, char **argv) {
  int i = 1;
  while (i < argc - 1) {  // the last argument is never an option
    const Option *o = FindOption(argv[i]);
    if (o == nullptr) break;
    const char *value = nullptr;
    if (o->kind == kValue || (o->kind == kOptionalDigit && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9'))
      value = argv[++i];
    if (!o->apply(value)) Usage(argv[0]);
    i++;
  }
  if (argc - i < 2) Usage(argv[0]);
  return i;
}

// ---- The run ---------------------------------------------------------------------------

static std::string WithExtension(const char *name, const char *ext) {
  std::vector<char> buf(strlen(name) + strlen(ext) + 1);
  AddNameExtension(buf.data(), name, ext);
  return std::string(buf.data());
}

static doag *LastGraph(doag *g) {
  while (g->next != nullptr) g = g->next;
  return g;
}

// Loads a graph file and prints its summary; on failure prints the reader's message and
// returns null.
static doag *LoadGraphSet(const std::string &file) {
  doag *graphs = LoadGraphs(file.c_str());
  if (graphs == nullptr) {
    fprintf(stderr, "%s\n", _DOAG_ErrorMsg);
    return nullptr;
  }
  PrintGraphInfo(msg, graphs);
  if (graphs->TSymbols == nullptr && graphs->LSymbols == nullptr)
    fprintf(msg, "Regression learning task\n");
  return graphs;
}

static void Release(NETWORK *net, doag *training, doag *validation) {
  DeleteNetwork(net);
  // Each set owns its symbol tables through its first graph: release them one by one.
  DeleteGraphs(training);
  DeleteGraphs(validation);
}

// Releases everything and reports the processor time; the exit status of a normal end.
static int Finish(NETWORK *net, doag *training, doag *validation) {
  Release(net, training, validation);
  clock_t used = clock();
  if (used >= 0) fprintf(msg, "\rCPU time used: %3.3f sec\n", (double)used / CLOCKS_PER_SEC);
  if (D.quiet != nullptr) fclose(D.quiet);
  return 0;
}

// The modes whose training operations this version does not have yet.
static const char *UnbuiltOption(void) {
  if (_VELK_Kmean != 0) return "-kmean";
  if (_VELK_Train_lvq != 0) return "-lvq";
  if (_VELK_Unsup == 1) return "-u";
  if (_VELK_Unsup == 2) return "-U";
  if (_INIT_Repeats != 0) return "-i";
  return nullptr;
}

// Refuses, with status 0, what the online loop does not support.
static void CheckOnline(void) {
  if (!D.online) return;
  const char *what = nullptr;
  if (_VELK_Train_Method == 1)
    what = "Error: Option '-momentum' not yet supported in ";
  else if (_VELK_Train_Method == 2)
    what = "Error: Option '-rprop' not yet supported in ";
  else if (_VELK_Train_Method == 3)
    what = "Error: Option '-quickprop' not yet supported in ";
  else if (_VELK_Train_Method == kRuleIRprop)
    what = "Error: Option '-irprop' not yet supported in ";
  else if (_VELK_Train_Method == kRuleAdam)
    what = "Error: Option '-adam' not yet supported in ";
  else if (_VELK_Unsup != 0)
    what = "Error: Option '-U' and '-u' are not yet supported in ";
  if (what == nullptr) return;
  fprintf(stderr, "%s", what);
  fprintf(stderr, "online training mode.\n");
  exit(0);
}

static void PrintSettings(void) {
  static const char *const kRules[] = {"VELK", "VELK with Momentum", "RProp", "Quickprop",
                                       "iRprop+", "Adam"};
  int m = _VELK_Train_Method >= 0 && _VELK_Train_Method <= kRuleAdam ? _VELK_Train_Method : 0;
  fprintf(msg, "Updating method is: %s\n", kRules[m]);
  fprintf(msg, "%s precision is used.\n\n", "Single");
  fprintf(msg, "Learning rate : %Lg\n", (long double)_TRAIN_LrnRate);
  fprintf(msg, "Increase rate : %Lg\n", (long double)_TRAIN_IncAdapt);
  fprintf(msg, "Decay rate    : %Lg\n", (long double)_TRAIN_DecAdapt);
  fprintf(msg, "Cost bonus    : %Lg\n", (long double)_TRAIN_CostBonus);
  fprintf(msg, "Minimum cost  : %Lg\n", (long double)_TRAIN_MinCost);
  fprintf(msg, "Max epochs    : %ld\n", (long)_TRAIN_MaxEpochs);
  fprintf(msg, "Net save rate : %d epochs\n\n", _TRAIN_SaveRate);
}

int main(int argc, char **argv) {
  msg = stderr;
  int arg = ScanOptions(argc, argv);
  if (_VELK_Train_lvq != 0 && _VELK_Unsup == 0) {
    _VELK_Unsup = 2;
    _TRAIN_Accuracy = 1;
  }
  if (_VELK_Kmean != 0) _VELK_Unsup = 0;

  fprintf(msg, _PROG_Header, kVersion, kCredit1, kCredit2);
  fprintf(msg, "The Trainer (Adaptive Learning Rate)\n");
  if (_VELK_Unsup != 0 || _VELK_Kmean != 0) {
    fprintf(msg, "Training Network Unsupervised ");
    if (_VELK_Unsup == 2) fprintf(msg, " (FAST!)");
    if (_VELK_Kmean != 0) fprintf(msg, " (Kmeans assisted!)");
    fprintf(msg, "\n");
  }
  if (_VELK_permut) {
    if (!D.online) {
      fprintf(msg, "Caution: Option '-random' ");
      fprintf(msg, "useless in batch mode learning.\n");
      fprintf(msg, "Disabeling pattern randomization.\n");
      _VELK_permut = 0;
    }
    if (_VELK_Unsup != 0) {
      fprintf(msg, "Warning: Option '-random' ");
      fprintf(msg, "is not supported in unsupervised mode.\n");
      fprintf(msg, "Disabeling pattern randomization.\n");
      _VELK_permut = 0;
    }
  }
  CheckOnline();
  if (const char *option = UnbuiltOption()) {
    fprintf(stderr, "Error: Option '%s' is not available in this version of the trainer.\n", option);
    exit(2);
  }
  if (_VELK_permut) fprintf(msg, "Randomizing sequence of graphs before each iteration.\n");
  PrintSettings();

  std::string netFile = WithExtension(argv[arg], ".net");
  fprintf(msg, "Loading net %s :\n\n", netFile.c_str());
  NETWORK *net = LoadNet(netFile.c_str());
  if (net == nullptr) {
    fprintf(stderr, "%s\n", LoadNetError);
    return Finish(nullptr, nullptr, nullptr);
  }

  const int n = net->nOutputs, k = _VELK_Kmean;
  if (n < 31 && (1 << n) < k) {
    fprintf(stderr, "Error: Too many clusters or network output dimension too small\n");
    fprintf(stderr, "       Can't encode %d clusters into %d dimensional output space.\n", k, n);
    DeleteNetwork(net);
    exit(1);
  }
  if (k != 0 && n > k) {
    fprintf(msg, "Warning: Output dimension is greater than number of clusters\n");
    fprintf(msg, "         There are %d output neurons without effect\n", n - k);
  }
  PrintNetSummary(msg, net);

  std::string graphFile = WithExtension(argv[arg + 1], ".gph");
  fprintf(msg, "Loading DOAGs from %s :\n", graphFile.c_str());
  doag *training = LoadGraphSet(graphFile);
  if (training == nullptr) return Finish(net, nullptr, nullptr);

  doag *validation = nullptr;
  if (!D.validationFile.empty()) {
    std::string file = WithExtension(D.validationFile.c_str(), ".gph");
    fprintf(msg, "\nLoading Cross Validation DOAGs from %s :\n", file.c_str());
    validation = LoadGraphSet(file);
    if (validation == nullptr) return Finish(net, training, nullptr);
    if ((training->TSymbols == nullptr) != (validation->TSymbols == nullptr) ||
        (training->LSymbols == nullptr) != (validation->LSymbols == nullptr)) {
      fprintf(msg, "WARNING: Validation set is incompatible with the training set.\n");
      sleep(1);
    }
  }

  // Both sets share the network's linked state: link them as one chain.
  doag *lastTraining = LastGraph(training);
  lastTraining->next = validation;
  int linked = DOAGNetLink(training, net);
  lastTraining->next = nullptr;
  if (!linked) {
    fprintf(stderr, "Error: Problems while linking network to DOAGs\n");
    Release(net, training, validation);
    if (D.quiet != nullptr) fclose(D.quiet);
    return 0;
  }

  // The training order as loaded: shuffling relinks the list, and the chain is rebuilt
  // from this for the unlinking and the release.
  std::vector<doag *> order;
  for (doag *g = training; g != nullptr; g = g->next) order.push_back(g);

  fprintf(msg, "\nEntering train loop; press CTRL^C for menu.\n");
  if (D.online) {
    fprintf(msg, "Online mode learning\n");
    OnlineTrainLoop(net, training, validation);
  } else {
    fprintf(msg, "Batch mode learning\n");
    BatchTrainLoop(net, training, validation);
  }
  fprintf(msg, "%s\n", _TRAIN_ExitMsg);

  for (size_t i = 0; i + 1 < order.size(); i++) order[i]->next = order[i + 1];
  order.back()->next = validation;
  DOAGNetUnLink(training, net);
  order.back()->next = nullptr;
  return Finish(net, training, validation);
}
