// VELKTrain: reads the options, loads a network and a graph set (and a validation set),
// links them, trains in batch or online mode and saves the network under the reason the
// training stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "compute.h"
#include "dirlock.h"
#include "doag.h"
#include "fast.h"
#include "fast_cache.h"
#include "handler.h"
#include "network.h"
#include "outfile.h"
#include "processes.h"
#include "steprules.h"
#include "repulsion.h"
#include "train.h"
#include "train_state.h"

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
  std::string dir;             // "-dir": where every output file goes; empty: here
  FILE *quiet = nullptr;       // the null device under "-quiet"
  bool fast = false;           // "-fast": the fast engine
  int threads = 1;             // "-threads": its threads
  std::string cache;           // "-cache": the training set's cache; empty without
  bool cacheFailed = false;    // the cache could not be written: the run ends with status 1
  std::string result;          // "-o": the final network's name as given; empty without
  bool sumTarget = false;      // "-t" given
  bool meanTarget = false;     // "-tmean" given
  bool checkpoint = false;     // "-checkpoint": the state beside every safety copy and stop
  std::string resume;          // "-resume": the state the run goes on from; empty without
};
static Driver D;

// ---- Value scanning --------------------------------------------------------------------

// A value is the whole argument: "-e 1e40" or "-r 1," is no number at all. Not-a-number
// and values beyond the float or int range are refused.
static bool ScanFloat(const char *s, float *v) { return ParseFloatArg(s, v); }
static bool ScanInt(const char *s, int *v) { return ParseIntArg(s, v); }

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

// "inc,dec", or "inc" alone, which keeps the decrease factor. A rejected epoch must lower
// the rate and an accepted one must not lower it: 0 < dec < 1 and inc >= 1.
static bool OptAdapt(const char *v) {
  std::string text(v);
  size_t comma = text.find(',');
  float inc, dec = _TRAIN_DecAdapt;
  if (!ScanFloat(text.substr(0, comma).c_str(), &inc)) return false;
  if (comma != std::string::npos && !ScanFloat(text.substr(comma + 1).c_str(), &dec)) return false;
  if (!IncreaseFactorValid(inc) || !DecreaseFactorValid(dec)) return false;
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
static bool OptProgress(const char *v) { return OptIntAtLeast(v, &_TRAIN_Progress, 1); }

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

static bool OptMinCost(const char *v) { return D.sumTarget = ScanFloat(v, &_TRAIN_MinCost); }
static bool OptMinMeanCost(const char *v) { return D.meanTarget = ScanFloat(v, &_TRAIN_MinMeanCost); }
static bool OptPatience(const char *v) { return OptIntAtLeast(v, &_TRAIN_Patience, 1); }

static bool OptResult(const char *v) {
  if (v[0] == '\0') return false;
  D.result = v;
  return true;
}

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

static bool OptDir(const char *v) {
  if (v[0] == '\0') return false;
  D.dir = v;
  return true;
}

static bool OptFast(const char *) { return D.fast = true, true; }
static bool OptCheckpoint(const char *) { return D.checkpoint = true, true; }

static bool OptResume(const char *v) {
  if (v[0] == '\0') return false;
  D.resume = v;
  D.checkpoint = true;  // a resumed run can be stopped and resumed again
  return true;
}

static bool OptThreads(const char *v) {
  int n;
  if (!OptIntAtLeast(v, &n, 1) || n > kFastMaxThreads) return false;
  D.threads = n;
  return true;
}

static bool OptCache(const char *v) {
  if (v[0] == '\0') return false;
  D.cache = v;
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

// A whole argument part as one finite double.
static bool ParseDoublePart(const std::string &text, double *value) {
  char *end;
  errno = 0;
  double d = strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(d)) return false;
  *value = d;
  return true;
}

// "-betas b1,b2": Adam's decay factors of the two moments, each in [0, 1).
static bool OptBetas(const char *v) {
  std::string text(v);
  size_t comma = text.find(',');
  double b1, b2;
  if (comma == std::string::npos || !ParseDoublePart(text.substr(0, comma), &b1) ||
      !ParseDoublePart(text.substr(comma + 1), &b2) || !(b1 >= 0 && b1 < 1) || !(b2 >= 0 && b2 < 1))
    return false;
  _TRAIN_AdamBeta1 = b1;
  _TRAIN_AdamBeta2 = b2;
  return true;
}
// "-nocodes": the loader's type codes stay off standard output.
static bool UnitCodes = true;
static bool OptNoCodes(const char *) { return UnitCodes = false, true; }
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
    {"-progress", kValue, OptProgress,
     "  -progress <n> : a line of progress on standard error every n epochs.\n"},
    {"-dir", kValue, OptDir, "  -dir <dir>    : write every output file into <dir> (made if missing).\n"},
    // The rules beyond the first four.
    {"-irprop", kFlag, OptIRprop,
     "  -irprop       : Apply iRprop+ learning rule (initial step from -r).\n"},
    {"-adam", kFlag, OptAdam,
     "  -adam         : Apply Adam learning rule (rate from -r, fixed).\n"},
    {"-betas", kValue, OptBetas, "  -betas <b1,b2>: sets Adam's moment decays (0.9,0.999).\n"},
    {"-fast", kFlag, OptFast,
     "  -fast         : train on the fast engine (float sums, vector units, threads).\n"},
    {"-threads", kValue, OptThreads, "  -threads <n>  : threads of the fast engine (default 1).\n"},
    {"-cache", kValue, OptCache,
     "  -cache <file> : with -fast, keep the training set in <file> and read it from\n"
     "                  there while the graph file stays the same.\n"},
    {"-o", kValue, OptResult,
     "  -o <file>     : save the final network as <file> (.net added), whatever\n"
     "                  stopped training.\n"},
    {"-tmean", kValue, OptMinMeanCost,
     "  -tmean <cost> : sets target cost per training graph; without -t it replaces\n"
     "                  the target cost, with -t the first reached stops.\n"},
    {"-patience", kValue, OptPatience,
     "  -patience <n> : with -v, stop when n validations in a row found no better\n"
     "                  network; the best validated network is the result.\n"},
    {"-nocodes", kFlag, OptNoCodes, "  -nocodes      : leave the units' type codes out of standard output.\n"},
    {"-checkpoint", kFlag, OptCheckpoint,
     "  -checkpoint   : beside every safety copy and stop network, save the run's\n"
     "                  state (temp1.state, SigExit.state, ...) to resume from.\n"},
    {"-resume", kValue, OptResume,
     "  -resume <file>: go on with the run saved in the state <file> exactly as it\n"
     "                  would have gone on; the same network, graphs and options.\n"},
};

static std::string WithExtension(const char *name, const char *ext);

// Whether two names are one file: the same name, or an existing file by another name.
static bool SameName(const std::string &a, const std::string &b) {
  const std::string normal = NormalPath(a.c_str());
  return (!normal.empty() && NormalPath(b.c_str()) == normal) || SameFile(a.c_str(), b.c_str());
}

// The run's own file that name is, when it is one: one of the files given (in the output
// directory), the lock or a kept part of the cost log; null otherwise.
static const char *RunFileNamed(const std::string &name, const char *const *files, int count) {
  const std::string dir = D.dir.empty() ? "." : D.dir;
  for (int k = 0; k < count; k++)
    if (SameName(name, dir + "/" + files[k])) return files[k];
  if (SameName(name, LockFileName(dir.c_str()))) return "lock file";
  // The cost log's kept parts: its name, a dot and a number.
  const std::string normal = NormalPath(name.c_str());
  const std::string log = NormalPath((dir + "/" + _TRAIN_LogDFile).c_str()) + ".";
  if (!normal.empty() && normal.compare(0, log.size(), log) == 0 && normal.size() > log.size() &&
      normal.find_first_not_of("0123456789", log.size()) == std::string::npos)
    return "cost log part";
  return nullptr;
}

// The file "-o" names: with the network extension, in the output directory unless absolute.
static std::string ResultPath(void) {
  std::string name = WithExtension(D.result.c_str(), ".net"), dir = D.dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return name[0] == '/' || dir.empty() ? name : dir == "/" ? "/" + name : dir + "/" + name;
}

// A cache named as one of the files the run writes would be overwritten by it, and every
// later run would find no cache there: the name of that file when it is one (the same
// name, or an existing file by another name), null otherwise.
static const char *CacheIsRunOutput(void) {
  if (D.cache.empty()) return nullptr;
  if (const char *file = RunFileNamed(D.cache, kTrainOutputs, kTrainOutputCount)) return file;
  if (!D.result.empty() && SameName(D.cache, ResultPath())) return "result network";
  return nullptr;
}

// The final network of "-o" must destroy neither an input of the run nor another file the
// run writes: the one it would be, or null. names: the network and graph file arguments.
static const char *ResultIsRunFile(char *const *names) {
  if (D.result.empty()) return nullptr;
  const std::string result = ResultPath();
  if (SameName(result, WithExtension(names[0], ".net"))) return "network file";
  if (SameName(result, WithExtension(names[1], ".gph"))) return "graph file";
  if (!D.validationFile.empty() && SameName(result, WithExtension(D.validationFile.c_str(), ".gph")))
    return "validation file";
  if (!D.cache.empty() && SameName(result, D.cache)) return "cache";
  return RunFileNamed(result, kTrainWorkFiles, kTrainWorkFileCount);
}

// Prints the usage text and ends with the status: 0 for a help request or a call without
// arguments, 2 for an invalid command line.

[[noreturn]] static void Usage(const char *prog, int status) {
  fprintf(stderr, _PROG_Usg, kVersion, prog);
  for (const Option &o : kOptions)
    if (o.usage != nullptr) fputs(o.usage, stderr);
  exit(FinalStatus(status));
}

// "-h", "--help" and "--version" wherever an option may stand end the program at once.
static void HelpOrVersion(const char *arg, const char *prog) {
  if (IsHelpRequest(arg)) Usage(prog, kExitOk);
  if (IsVersionRequest(arg)) {
    PrintVersion("VELKTrain");
    exit(FinalStatus(kExitOk));
  }
}

static const Option *FindOption(const char *arg) {
  for (const Option &o : kOptions)
    if (strcmp(o.name, arg) == 0) return &o;
  return nullptr;
}

// Scans the options; returns the index of the network file argument. An unknown option
// and an argument after the two file names make the command line invalid; "--" ends the
// options, so that a file name may start with '-'.
static int ScanOptions(int argc, char **argv) {
  if (argc <= 1) Usage(argv[0], kExitOk);
  int i = 1;
  bool names = false;  // after "--"
  while (i < argc - 1) {  // the last argument is never an option
    HelpOrVersion(argv[i], argv[0]);
    if (strcmp(argv[i], "--") == 0) {
      names = true;
      i++;
      break;
    }
    const Option *o = FindOption(argv[i]);
    if (o == nullptr) break;
    const char *name = argv[i];
    const char *value = nullptr;
    if (o->kind == kValue || (o->kind == kOptionalDigit && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9'))
      value = argv[++i];
    if (!o->apply(value)) {
      if (value != nullptr) fprintf(stderr, "Error: invalid value '%s' for option '%s'\n", value, name);
      Usage(argv[0], kExitUsage);
    }
    i++;
  }
  if (i == argc - 1 && !names) HelpOrVersion(argv[i], argv[0]);
  if (i < argc && !names && LooksLikeOption(argv[i]) && FindOption(argv[i]) == nullptr) {
    fprintf(stderr, "Error: unknown option '%s'\n", argv[i]);
    Usage(argv[0], kExitUsage);
  }
  if (argc - i < 2) Usage(argv[0], kExitUsage);
  if (argc - i > 2) {
    fprintf(stderr, "Error: argument '%s' after the two file names\n", argv[i + 2]);
    Usage(argv[0], kExitUsage);
  }
  if (!D.cache.empty() && !D.fast) {
    fprintf(stderr, "Error: option '-cache' needs '-fast'\n");
    Usage(argv[0], kExitUsage);
  }
  if (_TRAIN_Patience > 0 && D.validationFile.empty()) {
    fprintf(stderr, "Error: option '-patience' needs '-v'\n");
    Usage(argv[0], kExitUsage);
  }
  if (D.checkpoint && _VELK_Kmean != 0) {
    fprintf(stderr, "Error: option '%s' cannot be used with '-kmean': the cluster targets are not saved\n",
            D.resume.empty() ? "-checkpoint" : "-resume");
    Usage(argv[0], kExitUsage);
  }
  if (const char *file = ResultIsRunFile(argv + i)) {
    fprintf(stderr, "Error: the result %s is the run's %s: choose another name\n", ResultPath().c_str(), file);
    Usage(argv[0], kExitUsage);
  }
  if (const char *output = CacheIsRunOutput()) {
    fprintf(stderr, "Error: the cache %s is the run's %s: choose another name\n", D.cache.c_str(), output);
    Usage(argv[0], kExitUsage);
  }
  return i;
}

// ---- The run ---------------------------------------------------------------------------

static std::string WithExtension(const char *name, const char *ext) {
  std::vector<char> buf(strlen(name) + strlen(ext) + 1);
  AddNameExtension(buf.data(), name, ext);
  return std::string(buf.data());
}

// Makes the directory and its missing parents, as "mkdir -p" does; false with errno set
// when that fails or when the path names something that is not a directory.
static bool MakeDirs(const std::string &dir) {
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string part = dir.substr(0, pos);
    struct stat st;
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (stat(part.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    if (pos == std::string::npos) return true;
  }
}

static doag *LastGraph(doag *g) {
  while (g->next != nullptr) g = g->next;
  return g;
}

static void PrintSetSummary(doag *graphs) {
  PrintGraphInfo(msg, graphs);
  if (graphs->TSymbols == nullptr && graphs->LSymbols == nullptr)
    fprintf(msg, "Regression learning task\n");
}

// Loads a graph file and prints its summary; on failure prints the reader's message and
// returns null. With a sink the graphs go to it and the list is hollow.
static doag *LoadGraphSet(const std::string &file, GraphSink *sink = nullptr) {
  doag *graphs = LoadGraphs(file.c_str(), D.threads, sink);
  if (graphs == nullptr) {
    fprintf(stderr, "%s\n", _DOAG_ErrorMsg);
    return nullptr;
  }
  PrintSetSummary(graphs);
  return graphs;
}

// "-cache" in a run on the fast engine: the graph file's digest, what the cache gave, and
// whether the cache is to be written once the engine is built.
struct CacheRun {
  FileDigest digest;
  struct stat before;  // the graph file before its digest
  CachedTrainingSet read;  // its list goes to the run
  bool write = false;
  ~CacheRun() { ReleaseCachedTrainingSet(&read); }
};

// The training set from the cache when the cache describes the graph file as it is now
// (its summary printed as for a read of the file); otherwise null, and the graph file is
// to be read, after which the cache is written anew.
static doag *ReadCachedSet(const std::string &graphFile, const NETWORK *net, CacheRun *c) {
  const char *cache = D.cache.c_str();
  if (stat(graphFile.c_str(), &c->before) != 0 || !DigestFile(graphFile.c_str(), D.threads, &c->digest)) {
    if (errno == ENOENT) return nullptr;  // the reader says so
    if (errno == EINVAL)
      fprintf(stderr, "Error: cannot write the cache %s: the graph file %s is not a regular file.\n", cache,
              graphFile.c_str());
    else
      fprintf(stderr, "Error: cannot write the cache %s: cannot read the graph file %s (%s).\n", cache,
              graphFile.c_str(), strerror(errno));
    D.cacheFailed = true;
    return nullptr;
  }
  switch (ReadTrainingCache(cache, c->digest, net, D.threads, &c->read)) {
    case CacheState::kRead: {
      fprintf(msg, "Training set read from the cache %s\n", cache);
      doag *graphs = c->read.graphs;
      c->read.graphs = nullptr;
      PrintSetSummary(graphs);
      return graphs;
    }
    case CacheState::kForeign:
      fprintf(stderr, "Error: cannot write the cache %s: the file is no cache of this program; it is left "
              "as it is.\n", cache);
      D.cacheFailed = true;
      return nullptr;
    case CacheState::kMismatch:
      fprintf(msg, "Cache %s does not match: it is written anew.\n", cache);
      break;
    case CacheState::kMissing:
      break;
  }
  c->write = true;
  return nullptr;
}

// True when the file is still the one (and unchanged since) stat gave before.
static bool Unchanged(const std::string &file, const struct stat &before) {
  struct stat now;
  return stat(file.c_str(), &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Writes the cache of the training set just read; a cache that cannot be written is said on
// standard error, and the run, which trains on, ends with status 1. A graph file that
// changed since its digest was taken would leave a cache whose digest is not its content.
static void WriteCache(const CacheRun &c, const std::string &graphFile, const doag *training,
                       const RootFindings &roots, int childrenInUse, const FastEngine *engine) {
  if (!Unchanged(graphFile, c.before)) {
    fprintf(stderr, "Error: cannot write the cache %s: the graph file %s changed while it was read.\n",
            D.cache.c_str(), graphFile.c_str());
    D.cacheFailed = true;
    return;
  }
  if (WriteTrainingCache(D.cache.c_str(), c.digest, training, roots, childrenInUse, engine)) return;
  fprintf(stderr, "Error: cannot write the cache %s (%s).\n", D.cache.c_str(),
          errno != 0 ? strerror(errno) : "write error");
  D.cacheFailed = true;
}

// Unlinks both sets from the network, the training list rebuilt in its loaded order
// (shuffling relinks it) and chained to the validation set as when they were linked.
static void Unlink(NETWORK *net, doag *&training, doag *validation, const std::vector<doag *> &order) {
  for (size_t i = 0; i + 1 < order.size(); i++) order[i]->next = order[i + 1];
  training = order.front();
  order.back()->next = validation;
  DOAGNetUnLink(training, net);
  order.back()->next = nullptr;
}

static void Release(NETWORK *net, doag *training, doag *validation) {
  DeleteNetwork(net);
  // Each set owns its symbol tables through its first graph: release them one by one.
  DeleteGraphs(training);
  DeleteGraphs(validation);
}

// Releases everything and reports the processor time; returns the exit status.
static int Finish(NETWORK *net, doag *training, doag *validation, int status) {
  Release(net, training, validation);
  clock_t used = clock();
  if (used >= 0) fprintf(msg, "\rCPU time used: %3.3f sec\n", (double)used / CLOCKS_PER_SEC);
  if (D.quiet != nullptr) fclose(D.quiet);
  msg = stderr;
  return FinalStatus(status);
}

// The repulsion needs pairs of training graphs: fewer than two end the run before training.
static bool TooFewForRepulsion(const Objective &o, const GRAPHINFO &info, const std::string &file) {
  if (!o.pairs || info.nGraphs >= 2) return false;
  fprintf(stderr, "Error: unsupervised training (%s) repels pairs of graphs, but %s has %d graph%s.\n",
          o.kind == kRepulsion ? "-u" : _VELK_Train_lvq != 0 ? "-lvq" : "-U", file.c_str(), info.nGraphs,
          info.nGraphs == 1 ? "" : "s");
  return true;
}

// Refuses, with status 1, what the online loop does not support.
static void CheckOnline(const Objective &o) {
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
  else if (o.graph == nullptr)
    what = "Error: Option '-U' and '-u' are not yet supported in ";
  if (what == nullptr) return;
  fprintf(stderr, "%s", what);
  fprintf(stderr, "online training mode.\n");
  exit(kExitFailed);
}

// Why a "-fast" run trains on the exact engine, or empty when it trains on the fast one.
// Known before the graphs are read: the settings and the network decide.
static std::string ExactEngineReason(const Objective &o, const NETWORK *net) {
  std::string why = D.online ? "online training" : o.fastEngine ? "" : o.exactReason;
  if (why.empty())
    if (const char *net_why = FastUnsupported(net)) why = std::string("this network (") + net_why + ")";
  return why;
}

// The engines of "-fast" for the training set, which was read into the sink (its list is
// hollow), and the validation set. What the fast engine does not cover trains on the exact
// engine (the set was read as records then), with one line on standard error that says so.
// False when the engines cannot get their memory: the training set is there for the fast
// engine only, so the run cannot go on.
// A set read from the cache comes as the engine's arrays instead of the sink.
// An objective that reads the graph records trains on an engine of the linked list.
static bool StartFastEngines(const Objective &o, NETWORK *net, FastGraphSink *sink, FastCachedSet *cached,
                             doag *training, doag *validation, FastEngine **t, FastEngine **v) {
  const bool onRecords = o.records && ExactEngineReason(o, net).empty();
  if (sink == nullptr && !onRecords) {
    fprintf(stderr, "Fast engine: %s runs on the exact engine.\n", ExactEngineReason(o, net).c_str());
    if (!D.cache.empty())
      fprintf(stderr, "Cache %s is neither read nor written: it is for the fast engine.\n", D.cache.c_str());
    return true;
  }
  if (onRecords && !D.cache.empty())
    fprintf(stderr, "Cache %s is neither read nor written: %s trains on the graph records.\n", D.cache.c_str(), o.name);
  if (onRecords)
    *t = NewFastEngine(net, training, D.threads);
  else  // cost and gradient only
    *t = cached != nullptr ? NewFastEngine(net, cached, D.threads) : NewFastEngine(net, sink, D.threads);
  if (*t != nullptr && validation != nullptr) *v = NewFastEngine(net, validation, D.threads);
  if (*t == nullptr || (validation != nullptr && *v == nullptr)) {
    DeleteFastEngine(*t);
    *t = nullptr;
    if (onRecords) {  // the records are there: the exact engine trains on them
      fprintf(stderr, "Fast engine: out of memory; %s runs on the exact engine.\n", o.name);
      return true;
    }
    fprintf(ProcessErrors(), "Fast engine: out of memory; the training set was read for the fast engine only.\n");
    return false;
  }
  SetFastEngines(*t, *v);
  const int threads = std::min(FastThreads(*t), *v != nullptr ? FastThreads(*v) : D.threads);
  if (threads < D.threads)
    fprintf(stderr, "Fast engine: a process or thread limit let %d of %d threads start; it runs on those.\n",
            threads, D.threads);
  fprintf(msg, "Fast engine: %s kernels, %d thread%s\n", FastKernelName(*t), threads, threads == 1 ? "" : "s");
  return true;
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
  if (!std::isinf(_TRAIN_MinCost)) fprintf(msg, "Minimum cost  : %Lg\n", (long double)_TRAIN_MinCost);
  if (D.meanTarget) fprintf(msg, "Minimum mean  : %Lg per graph\n", (long double)_TRAIN_MinMeanCost);
  fprintf(msg, "Max epochs    : %ld\n", (long)_TRAIN_MaxEpochs);
  fprintf(msg, "Net save rate : %d epochs\n\n", _TRAIN_SaveRate);
}

// "-o": the final network's name for the loops, its directory made if missing, as "-dir"
// makes its own; a directory of that name ends the run, with status 1, before training.
static void PrepareResult(void) {
  const std::string path = ResultPath();
  _TRAIN_ResultName = WithExtension(D.result.c_str(), ".net");
  const size_t slash = path.find_last_of('/');
  struct stat st;
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) {
    fprintf(stderr, "Error: cannot make the directory of the result %s: %s\n", path.c_str(), strerror(errno));
    exit(kExitFailed);
  }
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "Error: cannot save the result as %s: it is a directory\n", path.c_str());
    exit(kExitFailed);
  }
}

// "-patience" needs a validation figure; why the run has none, or null. The targets are
// looked for in every share of the set.
static const char *NoValidationFigure(const Objective &o, doag *validation) {
  GRAPHINFO info;
  GetGraphInfo(validation, &info);
  if (AllProcesses(info.MaxSupervised == 0)) return "the validation set has no node with a target";
  const bool plainRegression = validation->TSymbols == nullptr && validation->LSymbols == nullptr;
  if (o.measure == kNoMeasure && !plainRegression) return "validation has no measure for this training mode";
  return nullptr;
}

// Takes the lock on the training files of the directory; false, with the reason, where
// another trainer is training: the run is refused with status 1.
static bool LockDirectory(const char *dir) {
  std::string holder;
  switch (LockTrainingFiles(dir, &holder)) {
    case kLocked:
      return true;
    case kLockHeld:
      fprintf(stderr, "Error: another VELKTrain%s%s%s is training in %s (lock %s);\n"
              "       a second one there would overwrite its cost log and networks.\n",
              holder.empty() ? "" : ", process ", holder.c_str(), holder.empty() ? "" : ",", dir,
              LockFileName(dir).c_str());
      return false;
    case kLockUnavailable:
      fprintf(stderr, "Warning: cannot create the lock file %s (%s): another trainer in %s "
              "would not be noticed.\n", LockFileName(dir).c_str(), holder.c_str(), dir);
      return true;
  }
  return true;
}

// ---- Training as several processes ------------------------------------------------------

// Refuses, with status 1 and before any work, what is not shared out among processes:
// only batch training on the fast engine is.
static void RefuseUnshared(const Objective &o) {
  const char *what = !D.fast ? "the exact engine (without -fast)" : D.online ? "online training"
                     : o.kind != kSupervised ? (o.clusters != kNoClusters ? "K-means assisted training" : "unsupervised training")
                                             : nullptr;
  if (what == nullptr) return;
  fprintf(stderr, "Error: as %d processes VELKTrain trains in batch mode on the fast engine only; %s "
          "runs as one process.\n", ProcessCount(), what);
  exit(kExitFailed);
}

// The share of a graph file this process reads (ShareOutGraphFile), with the summary of
// the share; null, with the reason, when it cannot be read or is not the share scanned.
static doag *LoadShare(const std::string &file, const GraphShare &share, GraphSink *sink) {
  doag *graphs = LoadGraphShare(file.c_str(), share.from, share.to, sink);
  if (graphs == nullptr) {
    fprintf(ProcessErrors(), "%s%s\n", ProcessRank() > 0 ? ("Process " + std::to_string(ProcessRank()) + ": ").c_str() : "",
            _DOAG_ErrorMsg);
    return nullptr;
  }
  long nodes = 0;
  for (const doag *g = graphs; g != nullptr; g = g->next) nodes += g->nNodes;
  if (!ShareAsScanned(share, CountGraphs(graphs), nodes, file)) {
    DeleteGraphs(graphs);
    return nullptr;
  }
  fprintf(msg, "Shared out among %d processes: process 0 holds %ld of the %ld graphs (%ld of %ld nodes)\n",
          ProcessCount(), share.graphs, share.allGraphs, share.nodes, share.allNodes);
  PrintSetSummary(graphs);
  return graphs;
}

// The settings a resumed run must share with the saved one: those that steer training, as
// the command line gave them (the state holds the rate and factors as adapted since). The
// stop limits, the save rate, the script, the threads and the output names may change.
static std::string StateOptions(const Objective &o, bool fastEngine) {
  static const char *const kRuleNames[] = {"velk", "momentum", "rprop", "quickprop", "irprop", "adam"};
  const int m = _VELK_Train_Method >= 0 && _VELK_Train_Method <= kRuleAdam ? _VELK_Train_Method : 0;
  char text[768];
  snprintf(text, sizeof text,
           "mode=%s rule=%s objective=%d accuracy=%d lvq=%d random=%d engine=%s rate=%.9g adapt=%.9g,%.9g "
           "bonus=%.9g betas=%.17g,%.17g validation=%.9g:%d patience=%d",
           D.online ? "online" : "batch", kRuleNames[m], (int)o.kind, _TRAIN_Accuracy, _VELK_Train_lvq, _VELK_permut,
           fastEngine ? "fast" : "exact", (double)_TRAIN_LrnRate, (double)_TRAIN_IncAdapt, (double)_TRAIN_DecAdapt,
           (double)_TRAIN_CostBonus, _TRAIN_AdamBeta1, _TRAIN_AdamBeta2, (double)_TRAIN_VThreshold,
           D.validationFile.empty() ? 0 : _TRAIN_VRate, _TRAIN_Patience);
  return text;
}

// "-checkpoint": what a saved state must match in this run; under "-resume" the state is
// read and checked and the cost log cut back to it (by the writing process). False, with
// the reason on standard error, when the run cannot go on. graphs: the training graphs of
// every process.
static bool StartCheckpointing(const Objective &o, const NETWORK *net, const std::string &graphFile,
                               long graphs, bool fastEngine, StateIdentity *id, TrainState *state) {
  id->network = NetworkShapeHash(net);
  const std::string validationFile = WithExtension(D.validationFile.c_str(), ".gph");
  const std::string *failed = !DigestFile(graphFile.c_str(), D.threads, &id->graphs) ? &graphFile
                              : !D.validationFile.empty() && !DigestFile(validationFile.c_str(), D.threads, &id->validation)
                                  ? &validationFile
                                  : nullptr;
  if (failed != nullptr) {
    fprintf(stderr, "Error: option '%s' needs the graph file %s, which it identifies the run by: %s\n",
            D.resume.empty() ? "-checkpoint" : "-resume", failed->c_str(),
            errno == EINVAL ? "it is not a regular file" : strerror(errno));
    return false;
  }
  id->options = StateOptions(o, fastEngine);
  if (!D.resume.empty()) {
    std::string why;
    if (!ReadTrainState(D.resume.c_str(), *id, net->nParameters, (int)graphs, state, &why) ||
        (_TRAIN_LogTrain && ProcessRank() == 0 && !ResumeCostLog(_TRAIN_LogFile, state->logSize, state->logHash, &why))) {
      fprintf(stderr, "Error: %s\n", why.c_str());
      return false;
    }
    fprintf(msg, "Resuming the run saved in %s at epoch %d.\n", D.resume.c_str(), state->epoch);
    SetResumeState(state);
  }
  SetCheckpointing(id);
  return true;
}

// A run replaces the cost log of an earlier run in its directory: one line says so.
static void WarnEarlierLog(void) {
  struct stat st;
  if (stat(_TRAIN_LogFile, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    fprintf(msg, "Warning: the cost log %s of an earlier run is replaced.\n", _TRAIN_LogFile);
}

int main(int argc, char **argv) {
  WriteFailsAtFileSizeLimit();
  SilenceOtherProcesses();  // under mpirun or srun, the run prints what one process prints
  msg = stderr;
  InstallStartupHandlers(RemoveTrainingLock);
  int arg = ScanOptions(argc, argv);
  if (D.meanTarget && !D.sumTarget) _TRAIN_MinCost = -INFINITY;  // the mean alone is the target
  const Objective &objective = SettleObjective();
  if (!StartProcesses(&argc, &argv)) exit(kExitFailed);
  const bool shared = ProcessCount() > 1;
  if (shared) {
    RefuseUnshared(objective);
    // Each process keeps the cache of its own share.
    if (!D.cache.empty())
      D.cache += "." + std::to_string(ProcessRank() + 1) + "of" + std::to_string(ProcessCount());
  }

  fprintf(msg, _PROG_Header, kVersion, kCredit1, kCredit2);
  fprintf(msg, "The Trainer (Adaptive Learning Rate)\n");
  if (!objective.fileTargets) {
    fprintf(msg, "Training Network Unsupervised ");
    if (objective.kind == kFastRepulsion) fprintf(msg, " (FAST!)");
    if (objective.clusters != kNoClusters) fprintf(msg, " (Kmeans assisted!)");
    fprintf(msg, "\n");
  }
  if (_VELK_permut) {
    if (!D.online) {
      fprintf(msg, "Caution: Option '-random' ");
      fprintf(msg, "useless in batch mode learning.\n");
      fprintf(msg, "Disabeling pattern randomization.\n");
      _VELK_permut = 0;
    }
    if (!objective.shuffles) {
      fprintf(msg, "Warning: Option '-random' ");
      fprintf(msg, "is not supported in unsupervised mode.\n");
      fprintf(msg, "Disabeling pattern randomization.\n");
      _VELK_permut = 0;
    }
  }
  CheckOnline(objective);
  if (_VELK_permut) fprintf(msg, "Randomizing sequence of graphs before each iteration.\n");
  PrintSettings();
  // Process 0 alone makes the directories and writes; the others only name the files.
  const bool writes = ProcessRank() == 0;
  if (!D.dir.empty()) {
    if (writes && !MakeDirs(D.dir)) {
      fprintf(stderr, "Error: cannot make the output directory %s: %s\n", D.dir.c_str(), strerror(errno));
      exit(1);
    }
    SetTrainDir(D.dir.c_str());
  }
  if (!D.result.empty()) {
    if (writes)
      PrepareResult();
    else
      _TRAIN_ResultName = WithExtension(D.result.c_str(), ".net");
  }
  if (!AllProcesses(!writes || LockDirectory(D.dir.empty() ? "." : D.dir.c_str()))) exit(kExitFailed);

  std::string netFile = WithExtension(argv[arg], ".net");
  std::string graphFile = WithExtension(argv[arg + 1], ".gph");
  const std::string validationFile =
      D.validationFile.empty() ? "" : WithExtension(D.validationFile.c_str(), ".gph");
  if (shared) {
    bool same = SameFileEverywhere("network file", netFile, D.threads);
    same = SameFileEverywhere("graph file", graphFile, D.threads) && same;
    if (!validationFile.empty()) same = SameFileEverywhere("validation file", validationFile, D.threads) && same;
    if (!same) exit(kExitFailed);
  }
  fprintf(msg, "Loading net %s :\n\n", netFile.c_str());
  NETWORK *net = LoadNet(netFile.c_str(), UnitCodes ? stdout : nullptr);
  if (net == nullptr) {
    fprintf(stderr, "%s\n", LoadNetError);
    return Finish(nullptr, nullptr, nullptr, kExitFailed);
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
  if (shared && !ExactEngineReason(objective, net).empty()) {
    fprintf(stderr, "Error: as %d processes VELKTrain trains on the fast engine only; %s runs on the exact "
            "engine.\n", ProcessCount(), ExactEngineReason(objective, net).c_str());
    DeleteNetwork(net);
    exit(kExitFailed);
  }

  // A run all on the fast engine never holds the training set as graph records: the
  // reader hands each graph to the engine's sink, and the list keeps hollow records.
  std::unique_ptr<FastGraphSink> sink;
  if (D.fast && ExactEngineReason(objective, net).empty() && !objective.records) sink.reset(new FastGraphSink(net));
  fprintf(msg, "Loading DOAGs from %s :\n", graphFile.c_str());
  // Shared out, every process finds its share first (whether its cache has it or not).
  GraphShare share;
  if (shared && !ShareOutGraphFile(graphFile, true, &share)) return Finish(net, nullptr, nullptr, kExitFailed);
  CacheRun cache;
  doag *training = sink && !D.cache.empty() ? ReadCachedSet(graphFile, net, &cache) : nullptr;
  const bool cached = training != nullptr;
  if (!cached) training = shared ? LoadShare(graphFile, share, sink.get()) : LoadGraphSet(graphFile, sink.get());
  if (shared && !AllProcesses(training != nullptr)) {
    DeleteGraphs(training);
    training = nullptr;
  }
  if (training == nullptr) return Finish(net, nullptr, nullptr, kExitFailed);
  // What the linking and the warnings need of a hollow set: from the cache or the sink.
  const int childrenInUse = cached ? cache.read.childrenInUse : sink ? sink->ChildrenInUse() : -1;
  const RootFindings hollowRoots = cached ? cache.read.roots : sink ? sink->Roots() : RootFindings();
  WarnUnreadGraphData(stderr, net, training, childrenInUse);
  GRAPHINFO info;
  GetGraphInfo(training, &info);
  if (TooFewForRepulsion(objective, info, graphFile)) return Finish(net, training, nullptr, kExitFailed);
  if (info.MaxSupervised == 0 && objective.fileTargets)
    fprintf(msg, "Warning: no node of the training graphs has a target: supervised training has "
            "nothing to learn and stops at once.\n");

  doag *validation = nullptr;
  if (!D.validationFile.empty()) {
    const std::string &file = validationFile;
    fprintf(msg, "\nLoading Cross Validation DOAGs from %s :\n", file.c_str());
    GraphShare vshare;
    if (shared && !ShareOutGraphFile(file, false, &vshare)) return Finish(net, training, nullptr, kExitFailed);
    validation = shared ? LoadShare(file, vshare, nullptr) : LoadGraphSet(file);
    if (shared && !AllProcesses(validation != nullptr)) {
      DeleteGraphs(validation);
      validation = nullptr;
    }
    if (validation == nullptr) return Finish(net, training, nullptr, kExitFailed);
    WarnUnreadGraphData(stderr, net, validation);
    if ((training->TSymbols == nullptr) != (validation->TSymbols == nullptr) ||
        (training->LSymbols == nullptr) != (validation->LSymbols == nullptr)) {
      fprintf(msg, "WARNING: Validation set is incompatible with the training set.\n");
      sleep(1);
    }
  }

  if (validation != nullptr && _TRAIN_Patience > 0)
    if (const char *why = NoValidationFigure(objective, validation)) {
      fprintf(stderr, "Error: option '-patience' watches the validation figure, but %s.\n", why);
      return Finish(net, training, validation, kExitFailed);
    }

  // Both sets share the network's linked state: link them as one chain.
  doag *lastTraining = LastGraph(training);
  lastTraining->next = validation;
  int linked = DOAGNetLink(training, net, sink ? &hollowRoots : nullptr);
  lastTraining->next = nullptr;
  if (!linked) {
    const bool ends = DOAGNetLinkEndsRun();  // its error is printed
    if (!ends) {
      fprintf(stderr, "Error: Problems while linking network to DOAGs\n");
      PrintIndented(stderr, DOAGNetLinkError());
    }
    Release(net, training, validation);
    if (D.quiet != nullptr) fclose(D.quiet);
    return ends ? FinalStatus(kExitMinusOne) : kExitFailed;
  }

  // The training order as loaded: shuffling relinks the list, and the chain is rebuilt
  // from this for the unlinking and the release.
  std::vector<doag *> order;
  for (doag *g = training; g != nullptr; g = g->next) order.push_back(g);

  FastEngine *fastTraining = nullptr, *fastValidation = nullptr;
  bool started =
      !D.fast || StartFastEngines(objective, net, sink.get(), cache.read.set, training, validation, &fastTraining,
                                   &fastValidation);
  ReleaseCachedTrainingSet(&cache.read);
  if (shared && !AllProcesses(started) && started) {  // another process ran out of memory
    SetFastEngines(nullptr, nullptr);
    DeleteFastEngine(fastTraining);
    DeleteFastEngine(fastValidation);
    fastTraining = fastValidation = nullptr;
    started = false;
  }
  if (shared && started) ShareTraining(fastTraining);
  if (!started) {
    Unlink(net, training, validation, order);
    return Finish(net, training, validation, kExitFailed);
  }
  sink.reset();  // the engine holds the training set now
  if (cache.write && fastTraining != nullptr) WriteCache(cache, graphFile, training, hollowRoots, childrenInUse, fastTraining);

  StateIdentity identity;
  TrainState resumed;
  const long allGraphs = shared ? share.allGraphs : CountGraphs(training);
  if (!AllProcesses(!D.checkpoint ||
                    StartCheckpointing(objective, net, graphFile, allGraphs, fastTraining != nullptr, &identity, &resumed))) {
    SetFastEngines(nullptr, nullptr);
    DeleteFastEngine(fastTraining);
    DeleteFastEngine(fastValidation);
    Unlink(net, training, validation, order);
    return Finish(net, training, validation, kExitFailed);
  }
  if (D.resume.empty()) WarnEarlierLog();
  fprintf(msg, "\nEntering train loop; press CTRL^C for menu.\n");
  if (D.online) {
    fprintf(msg, "Online mode learning\n");
    OnlineTrainLoop(net, training, validation);
  } else {
    fprintf(msg, "Batch mode learning\n");
    BatchTrainLoop(net, training, validation);
  }
  if (shared) ReportTraffic(_TRAIN_Passes);
  // A failed "-x" command has said what it saved: the program ends with -1 at once.
  if (!_TRAIN_ScriptFailed) {
    fprintf(msg, "%s\n", _TRAIN_ExitMsg);
    if (!_TRAIN_SavedAs.empty()) fprintf(msg, "Network saved as %s\n", _TRAIN_SavedAs.c_str());
  }

  SetCheckpointing(nullptr);
  SetFastEngines(nullptr, nullptr);
  DeleteFastEngine(fastTraining);
  DeleteFastEngine(fastValidation);
  Unlink(net, training, validation, order);
  RepulsionFastRelease();
  // A run fails when the network could not be saved or the cost log not be written.
  const int status = _TRAIN_Failed || D.cacheFailed ? kExitFailed : kExitOk;
  // The safety copies are there for a run that is killed; the result of one that ends is
  // in the file "-o" named.
  if (_TRAIN_ScriptFailed) {
    Release(net, training, validation);
    if (D.quiet != nullptr) fclose(D.quiet);
    return FinalStatus(kExitMinusOne);
  }
  if (!D.result.empty() && status == kExitOk && !_TRAIN_SavedAs.empty()) RemoveSafetyCopies();
  return Finish(net, training, validation, status);
}
