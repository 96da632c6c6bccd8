// VELKSim: loads a network and a graph set, prints their summaries, links them and runs
// one simulation mode over every graph. A network name ending in "_" runs the numbered
// series name1, name2, ... until the next network does not exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "network.h"
#include "outfile.h"
#include "simmodes.h"

namespace {

const char kVersion[] = "1.0a";
const char kCredit1[] = "(c) the VELK developers 1998";
const char kCredit2[] = "- 1999";

const char kUsageHead[] =
    "\n\tV E L K S i m\n\tVersion %s\n"
    "\tLast modified: with release 1.0a\n"
    "\n"
    "\tWritten and maintained by the VELK developers.\n"
    "\tQuestions and bug reports go to the maintainers of your copy.\n"
    "\tThe simulator is distributed with the VELK toolkit, in source form,\n"
    "\ttogether with the trainer VELKTrain and the generator VELKNetGen.\n"
    "\n";

enum Mode { kOutSim = 0, kFullSim = 1, kConfusion = 2, kBPSim = 3, kScan = 4, kWorst = 5 };

// What an option's value must satisfy.
enum Value { kNoValue, kAboveZero, kZeroOrMore, kFileName, kFastFlag, kThreadCount, kNoCodesFlag };

struct SimOption {
  const char *name;
  int mode;      // the mode it selects; -1 for the options that select none
  Value value;
  const char *help;
};

// Drives both the parsing and the usage text, in the order of the usage text.
const SimOption kOptions[] = {
    {"-x", kFullSim, kNoValue, "  -x          : show neuron outputs"},
    {"-e", kConfusion, kAboveZero, "  -e <RJTThr> : print confusion table [RJTThr>0]"},
    {"-err", kWorst, kZeroOrMore, "  -err <TEThr>: Print all pattern with target error > TEThr"},
    {"-es", kScan, kNoValue, "  -es         : check graphs for target errors"},
    {"-bp", kBPSim, kNoValue, "  -bp         : show neuron BP"},
    {"-quiet", -1, kNoValue, "  -quiet      : Suppress startup banner and status messages."},
    {"-predict", -1, kFileName,
     "  -predict <file>: write one line of predictions per graph to <file> (- : stdout)"},
    {"-fast", -1, kFastFlag, "  -fast       : run on the fast engine (float sums, vector units, threads)"},
    {"-threads", -1, kThreadCount, "  -threads <n>: threads of the fast engine (default 1)"},
    {"-nocodes", -1, kNoCodesFlag, "  -nocodes    : leave the units' type codes out of standard output"},
};

struct Settings {
  int mode = kOutSim;
  float rejection = 0.0f;   // "-e"
  float errorThr = 0.0f;    // "-err"
  bool quiet = false;
  std::string predict;      // "-predict": the predictions file, "-" for standard output
  bool fast = false;        // "-fast"
  int threads = 1;          // "-threads"
  bool codes = true;        // the units' type codes on standard output; "-nocodes": not
  std::string netArg;       // the file names exactly as given
  std::string graphArg;
};

void PrintUsage(const char *prog) {
  printf(kUsageHead, kVersion);
  printf("Usage : %s [Options] netfile graphfile\nOptions are:\n", prog);
  for (const SimOption &o : kOptions) printf("%s\n", o.help);
}

// What the command line asks for.
enum Request { kRun, kHelp, kShowVersion, kInvalid };

// Reads the options and the two file names; kInvalid after a bad or missing number, an
// unknown option, too few names or an argument after the two names. A call without
// arguments and "-h" or "--help" ask for the usage text.
// The value after an option: null, with a message, when it is missing.
static const char *OptionValue(int argc, char **argv, int *i) {
  const char *name = argv[*i];
  if (++*i >= argc || argv[*i][0] == '\0') {
    fprintf(stderr, "Error: option '%s' needs a value\n", name);
    return nullptr;
  }
  return argv[*i];
}

static Request InvalidValue(const char *name, const char *value) {
  fprintf(stderr, "Error: invalid value '%s' for option '%s'\n", value, name);
  return kInvalid;
}

Request ParseOptions(int argc, char **argv, Settings *s) {
  if (argc <= 1) return kHelp;
  int i = 1;
  for (; i < argc; i++) {
    if (IsHelpRequest(argv[i])) return kHelp;
    if (IsVersionRequest(argv[i])) return kShowVersion;
    if (strcmp(argv[i], "--") == 0) {  // the names follow, even if they start with '-'
      i++;
      break;
    }
    const SimOption *opt = nullptr;
    for (const SimOption &o : kOptions)
      if (strcmp(argv[i], o.name) == 0) opt = &o;
    if (opt == nullptr) {
      if (!LooksLikeOption(argv[i])) break;
      fprintf(stderr, "Error: unknown option '%s'\n", argv[i]);
      return kInvalid;
    }
    if (opt->value == kFileName) {
      const char *value = OptionValue(argc, argv, &i);
      if (value == nullptr) return kInvalid;
      s->predict = value;
      continue;
    }
    if (opt->value == kFastFlag) {
      s->fast = true;
      continue;
    }
    if (opt->value == kNoCodesFlag) {
      s->codes = false;
      continue;
    }
    if (opt->value == kThreadCount) {
      const char *value = OptionValue(argc, argv, &i);
      if (value == nullptr) return kInvalid;
      if (!ParseIntArg(value, &s->threads) || s->threads < 1 || s->threads > kFastMaxThreads)
        return InvalidValue(opt->name, value);
      continue;
    }
    if (opt->mode < 0) {
      s->quiet = true;
      continue;
    }
    s->mode = opt->mode;
    if (opt->value == kNoValue) continue;
    const char *value = OptionValue(argc, argv, &i);
    if (value == nullptr) return kInvalid;
    float v;
    if (!ParseFloatArg(value, &v) || (opt->value == kAboveZero ? !(v > 0.0f) : !(v >= 0.0f)))
      return InvalidValue(opt->name, value);
    (opt->mode == kConfusion ? s->rejection : s->errorThr) = v;
  }
  if (argc - i < 2) return kInvalid;
  if (argc - i > 2) {
    fprintf(stderr, "Error: argument '%s' after the two file names\n", argv[i + 2]);
    return kInvalid;
  }
  s->netArg = argv[i];
  s->graphArg = argv[i + 1];
  return kRun;
}

// The name with ext appended unless it already ends with it.
std::string WithExtension(const std::string &name, const char *ext) {
  std::vector<char> buf(name.size() + strlen(ext) + 1);
  AddNameExtension(buf.data(), name.c_str(), ext);
  return std::string(buf.data());
}

// The two file-name lines under a report heading, the names as given.
void PrintFileLines(const Settings &s) {
  printf("  Network             : %s\n", s.netArg.c_str());
  printf("  Data file           : %s\n", s.graphArg.c_str());
}

// Standard output as the predictions stream under "-predict -"; null otherwise.
FILE *PredictOut = nullptr;
bool PredictFailed = false;

// Under "-predict -" the printout of the outputs or of all units goes to the null device:
// those modes read nothing then.
bool PrintsToNowhere(const Settings &s) { return PredictOut != nullptr && (s.mode == kOutSim || s.mode == kFullSim); }

// Runs the mode on the linked set; the reports that can read a streamed set read it when
// there is one (and the modes that print to nowhere have nothing to do then).
void RunMode(const Settings &s, doag *graphs, NETWORK *net, const StreamedSet *streamed) {
  if (streamed != nullptr && PrintsToNowhere(s)) return;
  bool classes = graphs->TCode != nullptr;
  switch (s.mode) {
    case kOutSim:
      OutSim(graphs, net);
      break;
    case kFullSim:
      FullSim(graphs, net);
      break;
    case kConfusion:
      if (!classes) {
        printf("No target table!\nThis is a regression learning problem\n");
        break;
      }
      printf("************ Confusion Table ************\n\n");
      PrintFileLines(s);
      printf("  Rejection threshold : %g\n\n", s.rejection);
      if (streamed != nullptr)
        ErrorSim(*streamed, net, s.rejection);
      else
        ErrorSim(graphs, net, s.rejection);
      break;
    case kBPSim:
      BPSim(graphs, net);
      break;
    case kScan:
      if (!classes) {
        printf("No classification errors since this is a regression learning problem.\n");
        break;
      }
      printf("************ Scan for errors ************\n\n");
      PrintFileLines(s);
      printf("\n");
      if (streamed != nullptr)
        ErrorScan(*streamed, net);
      else
        ErrorScan(graphs, net);
      break;
    case kWorst:
      printf("*** Patterns with summed square target error exceeding %g ***\n\n", s.errorThr);
      PrintFileLines(s);
      printf("\n");
      if (streamed != nullptr)
        PrintWorst(*streamed, net, s.errorThr);
      else
        PrintWorst(graphs, net, s.errorThr);
      break;
  }
}

// The engine of "-fast", made by build(); a network it does not cover runs on the exact
// engine, with one line on standard error that says so.
template <typename Build>
FastEngine *StartFastEngine(const Settings &s, NETWORK *net, Build build) {
  if (const char *why = FastUnsupported(net)) {
    fprintf(stderr, "Fast engine: this network (%s) runs on the exact engine.\n", why);
    return nullptr;
  }
  FastEngine *fast = build();
  if (fast == nullptr) {
    fprintf(stderr, "Fast engine: out of memory; the simulation runs on the exact engine.\n");
    return nullptr;
  }
  if (FastThreads(fast) < s.threads)
    fprintf(stderr, "Fast engine: a process or thread limit let %d of %d threads start; it runs on those.\n",
            FastThreads(fast), s.threads);
  return fast;
}

// The predictions file of run number run: for a numbered series the run number goes
// before the extension (preds.tsv: preds1.tsv, preds2.tsv, ...).
std::string PredictionsName(const std::string &file, bool series, int run) {
  if (!series) return file;
  size_t slash = file.rfind('/');
  size_t dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return file + std::to_string(run);
  return file.substr(0, dot) + std::to_string(run) + file.substr(dot);
}

// Why the predictions may not go to file (the error line), or empty: the files read are
// never replaced by the table, nor the file that standard output or error writes to, which
// would lose what they hold.
std::string PredictionsRefusal(const std::string &file, const std::string &netFile, const std::string &graphFile) {
  if (PredictOut != nullptr) return "";
  const char *name = file.c_str();
  if (SameFile(name, netFile.c_str()) || SameFile(name, graphFile.c_str()))
    return "Error: the predictions file " + file + " is the " +
           (SameFile(name, netFile.c_str()) ? "network" : "graph") + " file of the run: not replaced\n";
  if (IsFileOf(name, STDOUT_FILENO) || IsFileOf(name, STDERR_FILENO))
    return "Error: the predictions file " + file + " is the program's standard " +
           (IsFileOf(name, STDOUT_FILENO) ? "output" : "error") +
           ": not replaced (-predict - writes the table to standard output)\n";
  return "";
}

// Writes the predictions with write(stream); a failure is reported and makes the program
// end with status 1.
template <typename Write>
void Predict(const std::string &file, const std::string &netFile, const std::string &graphFile, Write write) {
  std::string refusal = PredictionsRefusal(file, netFile, graphFile);
  if (!refusal.empty()) {
    fputs(refusal.c_str(), stderr);
    PredictFailed = true;
    return;
  }
  bool ok;
  if (PredictOut != nullptr) {
    ok = write(PredictOut) && fflush(PredictOut) == 0;
    if (!ok) fprintf(stderr, "Error: cannot write the predictions to standard output\n");
  } else {
    ok = ReplaceFile(file.c_str(), write);
    if (!ok)
      fprintf(stderr, "Error: cannot write the predictions to %s%s%s\n", file.c_str(),
              errno != 0 ? ": " : "", errno != 0 ? strerror(errno) : "");
  }
  if (!ok) PredictFailed = true;
}

// The mode, then the predictions, on the linked set or (streamed not null) on the outputs
// of the set read into the sink.
void RunModeAndPredict(const Settings &s, doag *graphs, NETWORK *net, const StreamedSet *streamed,
                       const std::string &predictFile, const std::string &netFile, const std::string &graphFile) {
  RunMode(s, graphs, net, streamed);
  if (s.predict.empty()) return;
  const bool reject = s.mode == kConfusion;
  Predict(predictFile, netFile, graphFile, [&](FILE *f) {
    return streamed != nullptr ? WritePredictions(f, *streamed, net, reject, s.rejection)
                               : WritePredictions(f, graphs, net, reject, s.rejection);
  });
}

// The mode and the predictions on the linked set of graph records, on the fast engine
// under "-fast".
void SimulateRecords(const Settings &s, doag *graphs, NETWORK *net, const std::string &predictFile,
                     const std::string &netFile, const std::string &graphFile) {
  FastEngine *fast = s.fast ? StartFastEngine(s, net, [&] { return NewFastEngine(net, graphs, s.threads); }) : nullptr;
  UseFastEngine(fast);
  RunModeAndPredict(s, graphs, net, nullptr, predictFile, netFile, graphFile);
  UseFastEngine(nullptr);
  DeleteFastEngine(fast);
}

// Whether a run under "-fast" reads the set for the engine alone, without graph records: the
// reports that print no values but those at the nodes with targets, and the predictions
// beside them, read the outputs at those nodes and at the roots, and nothing else of them.
bool Streams(const Settings &s, const NETWORK *net) {
  return s.fast && (s.mode == kConfusion || s.mode == kScan || s.mode == kWorst || PrintsToNowhere(s)) &&
         FastUnsupported(net) == nullptr;
}

// Whether the mode or the predictions read outputs of the graphs.
bool ReadsOutputs(const Settings &s, const doag *graphs, const std::string &predictFile, const std::string &netFile,
                  const std::string &graphFile) {
  if (s.mode == kWorst || ((s.mode == kConfusion || s.mode == kScan) && graphs->TCode != nullptr)) return true;
  return !s.predict.empty() && PredictionsRefusal(predictFile, netFile, graphFile).empty();
}

// The set read again as graph records and linked in place of the hollow list, for the exact
// engine: what the first linking printed is not printed again, and the roots it found
// (roots: the sink's findings) are not counted again in the linking's running totals. False,
// with the reason on standard error, when that fails (*graphs is then the hollow list,
// unlinked).
bool RelinkAsRecords(const Settings &s, doag **graphs, NETWORK *net, const std::string &graphFile,
                     const RootFindings &roots) {
  doag *records = LoadGraphs(graphFile.c_str(), s.threads);
  DOAGNetUnLink(*graphs, net);
  if (records == nullptr) {
    fprintf(stderr, "%s\n", _DOAG_ErrorMsg);
    return false;
  }
  // Standard error (and msg, which is standard error or the null device) goes to the null
  // device meanwhile.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO), null = open("/dev/null", O_WRONLY);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  // The records' roots add to the totals what the hollow list's findings added: taken back
  // here, they add nothing.
  RootFindings takenBack;
  takenBack.misplaced = -roots.misplaced;
  takenBack.defaulted = -roots.defaulted;
  takenBack.extraUnlabeled = -roots.extraUnlabeled;
  takenBack.extraLabeled = -roots.extraLabeled;
  const bool linked = DOAGNetLink(records, net, &takenBack) != 0;
  fflush(stderr);
  if (saved >= 0 && null >= 0) dup2(saved, STDERR_FILENO);
  if (saved >= 0) close(saved);
  if (null >= 0) close(null);
  if (!linked) {
    fprintf(stderr, "Problems while linking network to DOAGs\n");
    PrintIndented(stderr, DOAGNetLinkError());
    DeleteGraphs(records);
    return false;
  }
  DeleteGraphs(*graphs);
  *graphs = records;
  return true;
}

// The mode and the predictions on the linked set read into the sink: the engine's forward
// pass gives the outputs they read. Where the engine cannot give them (no memory, a result
// beyond the float range) the set is read again as graph records for the exact engine,
// whose results the run then has, as without the sink. roots: what the sink found of the
// roots, for the linking. False when that fails.
bool SimulateStreamed(const Settings &s, doag **graphs, NETWORK *net, FastReportSink *sink, const RootFindings &roots,
                      const std::string &predictFile, const std::string &netFile, const std::string &graphFile) {
  StreamedSet set;
  set.list = *graphs;
  set.sink = sink;
  FastEngine *fast = StartFastEngine(s, net, [&] { return sink->Gather() ? NewFastEngine(net, sink, s.threads) : nullptr; });
  bool exact = fast == nullptr;
  if (!exact && ReadsOutputs(s, *graphs, predictFile, netFile, graphFile)) {
    // The engine's nodes with targets are those the sink kept (a shorter list would be a set
    // taken in part).
    const size_t rows = FastTargetNodes(fast);
    bool room = rows == sink->ReportNodes().size();
    try {
      if (room) set.out.resize(rows * (size_t)net->nOutputs);
    } catch (const std::exception &) {
      room = false;
    }
    if (!room) {
      fprintf(stderr, "Fast engine: out of memory; the simulation runs on the exact engine.\n");
      exact = true;
    } else if (!FastForwardAtTargets(fast, set.out.data())) {
      fputs(kFastNotFinite, stderr);
      exact = true;
    }
  }
  DeleteFastEngine(fast);
  if (exact && !RelinkAsRecords(s, graphs, net, graphFile, roots)) return false;
  RunModeAndPredict(s, *graphs, net, exact ? nullptr : &set, predictFile, netFile, graphFile);
  return true;
}

// How the simulation of one network of the series went.
enum Outcome {
  kSimulated,   // loaded, linked and simulated
  kNotDone,     // the graphs failed to load or to link: a failure, the series goes on
  kNetMissing,  // no file of the network's name
  kNetFailed,   // the name exists (a file, a directory, a dangling link) but does not load
  kEnded,       // a graph with more than one supervised root: the program ends (status 255)
};

// Loads, summarises, links and simulates one network.
Outcome SimulateOne(const Settings &s, const std::string &netFile, const std::string &predictFile) {
  fprintf(msg, "Loading net %s :\n\n", netFile.c_str());
  NETWORK *net = LoadNet(netFile.c_str(), s.codes ? stdout : nullptr);
  if (net == nullptr) {
    fprintf(stderr, "%s\n", LoadNetError);
    // Missing means no such name at all: a link to a network that is gone is a failure.
    struct stat st;
    return lstat(netFile.c_str(), &st) != 0 && errno == ENOENT ? kNetMissing : kNetFailed;
  }
  PrintNetSummary(msg, net);

  Outcome outcome = kNotDone;
  std::string graphFile = WithExtension(s.graphArg, ".gph");
  fprintf(msg, "Loading DOAGs from %s :\n", graphFile.c_str());
  // The runs that read only the outputs at the roots and the nodes with targets never hold
  // the set as graph records on the fast engine: the reader hands each graph to the engine's
  // sink, and the list keeps hollow records.
  std::unique_ptr<FastReportSink> sink(Streams(s, net) ? new FastReportSink(net) : nullptr);
  doag *graphs = LoadGraphs(graphFile.c_str(), s.threads, sink.get());
  if (graphs == nullptr) {
    fprintf(stderr, "%s\n", _DOAG_ErrorMsg);
  } else {
    PrintGraphSummary(msg, graphs);
    WarnUnreadGraphData(stderr, net, graphs, sink ? sink->ChildrenInUse() : -1);
    const RootFindings roots = sink ? sink->Roots() : RootFindings();
    if (!DOAGNetLink(graphs, net, sink ? &roots : nullptr)) {
      if (DOAGNetLinkEndsRun()) {
        outcome = kEnded;
      } else {
        fprintf(stderr, "Problems while linking network to DOAGs\n");
        PrintIndented(stderr, DOAGNetLinkError());
      }
    } else {
      fprintf(msg, "\n");
      if (sink == nullptr) {
        SimulateRecords(s, graphs, net, predictFile, netFile, graphFile);
        outcome = kSimulated;
      } else if (SimulateStreamed(s, &graphs, net, sink.get(), roots, predictFile, netFile, graphFile)) {
        outcome = kSimulated;
      }
      DOAGNetUnLink(graphs, net);
    }
  }
  DeleteNetwork(net);
  DeleteGraphs(graphs);
  return outcome;
}

// Runs the network or the numbered series; returns the exit status. A series ends
// normally at the first missing network after at least one that loaded.
int RunSeries(const Settings &s) {
  bool series = !s.netArg.empty() && s.netArg.back() == '_';
  bool failed = false;
  for (int run = 1;; run++) {
    std::string netFile = s.netArg;
    if (series) {
      if (run > 1) {
        fflush(stdout);
        fprintf(stderr, "Hit enter to continue:");
        getchar();  // end of input simply goes on
      }
      netFile += std::to_string(run);
    } else if (run > 1) {
      break;
    }
    std::string predictFile = PredictionsName(s.predict, series, run);
    Outcome o = SimulateOne(s, WithExtension(netFile, ".net"), predictFile);
    if (o == kNetMissing && series && run > 1) break;
    if (o == kNetMissing || o == kNetFailed) return kExitFailed;
    if (o == kEnded) return kExitMinusOne;
    if (o == kNotDone) failed = true;
    if (run == INT_MAX) break;
  }
  return failed ? kExitFailed : kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  WriteFailsAtFileSizeLimit();
  Settings s;
  const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "VELKSim";
  switch (ParseOptions(argc, argv, &s)) {
    case kRun:
      break;
    case kHelp:
      PrintUsage(prog);
      return FinalStatus(kExitOk);
    case kShowVersion:
      PrintVersion("VELKSim");
      return FinalStatus(kExitOk);
    case kInvalid:
      PrintUsage(prog);
      return FinalStatus(kExitUsage);
  }
  if (s.predict == "-") {
    // Standard output carries the predictions alone: everything else written there (the
    // unit type codes of the loader, the mode's printout) goes to the null device.
    fflush(stdout);
    int fd = dup(1);
    PredictOut = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (PredictOut == nullptr || freopen("/dev/null", "w", stdout) == nullptr) {
      fprintf(stderr, "Error: cannot write the predictions to standard output\n");
      return kExitFailed;
    }
  }
  if (s.quiet) {
    FILE *null = fopen("/dev/null", "w");
    if (null != nullptr) msg = null;
  }
  fprintf(msg, "VELK v %s %s %s\n", kVersion, kCredit1, kCredit2);
  fprintf(msg, "The Simulator\n");
  int status = RunSeries(s);
  if (msg != stderr) fclose(msg);
  msg = stderr;
  if (PredictOut != nullptr && fclose(PredictOut) != 0 && !PredictFailed) {
    fprintf(stderr, "Error: cannot write the predictions to standard output\n");
    PredictFailed = true;
  }
  return FinalStatus(PredictFailed ? kExitFailed : status);
}
