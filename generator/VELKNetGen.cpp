// VELKNetGen: collects an architecture and its sizes from the command line or from questions,
// then writes a new network file with seeded uniform random weights.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphsizes.h"
#include "netgen.h"
#include "outfile.h"

#ifndef VELK_VERSION
#define VELK_VERSION "unknown"
#endif

const char *fname = nullptr;  // output name from the command line
const char *likeName = nullptr;  // the graph file of -like, as given

const char *const _PROG_Header =
    "  #########################################\n"
    " #### \tThis is VELKNetGen version 1.2\t####\n"
    "####  \t   %s \t ####\n"
    " #### \t  %s\t####\n"
    "  #########################################\n";

namespace {

// The architecture switches, in the order they are tested.
struct ARCHSWITCH {
  const char *text;
  bool exact;  // else a prefix test
  int architecture;
};

const ARCHSWITCH kArchSwitches[] = {
    {"-one", false, ARCH_ONE_LAYER},        {"-two", false, ARCH_TWO_LAYERS},
    {"-three", false, ARCH_THREE_LAYERS},   {"-rcc", false, ARCH_RCC_LIKE},
    {"-single", false, ARCH_SINGLE_LAYER},  {"-double", false, ARCH_DOUBLE_LAYER},
    {"-channel", true, ARCH_CHANNEL_ORDER}, {"-input_switched", false, ARCH_INPUT_SWITCHED},
};

const char *const kHelp[] = {
    "\nValid options are:\n",
    "\t-one             : Select a one-layer network\n",
    "\t-two             : Select a two-layer network\n",
    "\t-three           : Select a three-layer network\n",
    "\t-single          : Select a single-layer network\n",
    "\t-double          : Select a double-layer network\n",
    "\t-channel         : \n",
    "\t-input_switched  : \n",
    "\t-seed <n>        : Set a seed value.\n",
    "\t-upper           : Upper limit for seed values.\n",
    "\t-lower           : Lower limit for seed values.\n",
    "\t-inputs          : No. of input nodes.\n",
    "\t-channels        : Number of children.\n",
    "\t-states          : Number of state neurons.\n",
    "\t-outputs         : Number of output neurons.\n",
    "\t-hiddens         : Number of hidden neurons.\n",
    "\t-like <file>     : Take inputs, channels, outputs from a graph file.\n",
    "\t-extended        : Use the extended MLP model.\n",
    "\t-rbf             : Use a RBF network.\n",
    "\t-usedefaults     : Use default values if possible.\n\n",
    "\t-out             : Write network to <file>.\n\n",
};

// The size questions, in the order they are asked, with the option each one fills.
struct QUESTION {
  int option;
  const char *text;
};

const QUESTION kSizeQuestions[] = {
    {OPT_INPUTS, "  Inputs   : "},
    {OPT_CHANNELS, "  Channels : "},
    {OPT_STATES, "  States   : "},
    {OPT_OUTPUTS, "  Outputs  : "},
};

const char kNameSeparators[] = " \t\n;&";
const int kAnswerSize = 64;
const int kNameAnswerSize = 128;

bool Prefix(const char *arg, const char *text) { return strncasecmp(arg, text, strlen(text)) == 0; }
bool Exact(const char *arg, const char *text) { return strcasecmp(arg, text) == 0; }

int Opt(int k) { return options[k].value; }

// Exit statuses: a failed run ends with 1; a run whose command line had a missing or
// invalid value or an invalid option ends with 2 (the run itself goes on as for any
// command-line mistake: the value is asked for); the end of input during a question keeps
// its own status, -1.
const int kFailed = 1;
const int kInvalidCommandLine = 2;

// The command-line mistakes reported so far.
int CommandLineMistakes = 0;

// The sizes taken from the graph file of -like, in place of options not given (or given a
// value that does not fit the file).
bool FromFile[N_OPTIONS] = {};

// True, with a message on standard error, when standard output cannot be written.
bool StdoutFailed() {
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout)) return false;
  fprintf(stderr, "Error: cannot write to standard output (%s)\n",
          errno != 0 ? strerror(errno) : "write error");
  return true;
}

// Ends the program; a write error on standard output (the banner and the summary) turns
// a success into a failure, and a command-line mistake turns it into status 2.
[[noreturn]] void Quit(int status) {
  free(_NET_x0);
  if (status == 0 && StdoutFailed()) status = kFailed;
  if (status == 0 && CommandLineMistakes > 0) status = kInvalidCommandLine;
  exit(status);
}

// Reads a decimal integer from the start of text (leading blanks and a sign allowed);
// false when there is none or it does not fit an int. An answer may go on after the digits;
// an option's parameter (whole) must be the number alone: "-inputs 1.5" is no count.
bool ScanInt(const char *text, int *value, bool whole = false) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX || (whole && *end != '\0'))
    return false;
  *value = (int)v;
  return true;
}

// Reads a finite float from the start of text; infinities and NaN would poison every weight.
bool ScanFloat(const char *text, float *value, bool whole = false) {
  char *end;
  float v = strtof(text, &end);
  if (end == text || !std::isfinite(v) || (whole && *end != '\0')) return false;
  *value = v;
  return true;
}

[[noreturn]] void EndOfInput() {
  fputs("\nEnd of input while waiting for an answer.\n", stderr);
  Quit(-1);
}

// Reads one answer of at most size - 1 characters into buf (the rest of a longer line is the
// next answer); ends the program when standard input runs out.
void ReadAnswer(char *buf, int size) {
  fflush(stdout);
  if (fgets(buf, size, stdin) == nullptr) EndOfInput();
}

// Asks the question until the option holds a value of at least 1.
void AskCount(int option, const char *question) {
  char buf[kAnswerSize];
  while (options[option].value < 1) {
    fputs(question, stdout);
    ReadAnswer(buf, sizeof buf);
    ScanInt(buf, &options[option].value);
  }
}

void AskArchitecture() {
  printf("\nArchitecture:\n\n");
  for (int a = 0; a < N_ARCHITECTURES; a++) printf("  [%d] %s\n", a + 1, _NET_ArchGen[a].name);
  printf("\n");
  char buf[kAnswerSize];
  int choice;
  do {
    fputs("Your choice : ", stdout);
    ReadAnswer(buf, sizeof buf);
  } while (!ScanInt(buf, &choice) || choice < 1 || choice > N_ARCHITECTURES);
  _NET_Architecture = choice - 1;
}

bool NeedsHiddens(int architecture) {
  return architecture == ARCH_TWO_LAYERS || architecture == ARCH_THREE_LAYERS ||
         architecture == ARCH_DOUBLE_LAYER || architecture == ARCH_INPUT_SWITCHED;
}

// What each template reads besides the inputs, channels and states (menu order).
struct USES {
  bool outputs, extended, rbf;
};
const USES kUses[N_ARCHITECTURES] = {
    {true, true, true},    // One-Layer
    {true, true, true},    // Two-Layers
    {true, true, true},    // Three-Layer
    {false, true, false},  // Single Layer: its outputs are its states; -rbf has its own warning
    {true, true, true},    // Double Layer
    {true, false, false},  // Channel-Order
    {true, false, false},  // Input Switched MLP
    {true, true, true},    // RCC-like
};

// A value given for something the chosen architecture does not read would show in the
// summary as if it mattered: each one gets a warning.
void WarnIgnored() {
  const char *name = _NET_ArchGen[_NET_Architecture].name;
  const USES &u = kUses[_NET_Architecture];
  if (!NeedsHiddens(_NET_Architecture) && Opt(OPT_HIDDENS) >= 1)
    fprintf(stderr, "Warning: -hiddens %d is ignored: %s has no hidden neurons.\n", Opt(OPT_HIDDENS), name);
  if (!u.outputs && !FromFile[OPT_OUTPUTS])
    fprintf(stderr, "Warning: -outputs %d is ignored: the outputs of %s are its %d states.\n",
            Opt(OPT_OUTPUTS), name, Opt(OPT_STATES));
  if (!u.extended && Opt(OPT_EXTENDED))
    fprintf(stderr, "Warning: -extended is ignored: %s has no extended model.\n", name);
  if (!u.rbf && Opt(OPT_RBF) && _NET_Architecture != ARCH_SINGLE_LAYER)
    fprintf(stderr, "Warning: -rbf is ignored: %s has no radial-basis neurons.\n", name);
}

void PrintInitialState(const char *lead) {
  int S = Opt(OPT_STATES);
  fputs(lead, stdout);
  for (int j = 0; j < S - 1; j++) printf("%g,", _NET_x0[j]);
  printf("%g]\n", _NET_x0[S - 1]);
}

void InitialStateDialogue() {
  char buf[kAnswerSize];
  for (;;) {
    PrintInitialState("Initial state : [");
    for (;;) {
      fputs("\nChange (y/n)? ", stdout);
      ReadAnswer(buf, sizeof buf);
      if (buf[0] == 'N' || buf[0] == 'n') return;
      if (buf[0] == 'Y' || buf[0] == 'y') break;
    }
    for (int j = 0; j < Opt(OPT_STATES); j++) {
      printf("  X[%d] [%g] : ", j, _NET_x0[j]);
      ReadAnswer(buf, sizeof buf);
      ScanFloat(buf, &_NET_x0[j]);
    }
  }
}

// The first word of text, words being separated by any of kNameSeparators; empty if none.
std::string FirstToken(const std::string &text) {
  size_t start = text.find_first_not_of(kNameSeparators);
  if (start == std::string::npos) return std::string();
  return text.substr(start, text.find_first_of(kNameSeparators, start) - start);
}

// Appends ext to name unless name already ends with it.
void AddNameExtension(std::string &name, const char *ext) {
  size_t n = strlen(ext);
  if (name.size() < n || name.compare(name.size() - n, n, ext) != 0) name += ext;
}

// Reads one whole answer line, so that a long file name is not cut into pieces.
std::string ReadLineAnswer() {
  char buf[kNameAnswerSize];
  std::string line;
  fflush(stdout);
  while (line.empty() || line.back() != '\n') {
    if (fgets(buf, sizeof buf, stdin) == nullptr) {
      if (line.empty()) EndOfInput();
      break;
    }
    line += buf;
  }
  return line;
}

std::string OutputName() {
  std::string name;
  if (fname != nullptr) name = FirstToken(fname);
  while (name.empty()) {
    fputs("Write to : ", stdout);
    name = FirstToken(ReadLineAnswer());
  }
  AddNameExtension(name, ".net");
  return name;
}

void MissingParameter(const char *option) {
  fprintf(stderr, "Missing command line parameter for option '%s'\n", option);
  CommandLineMistakes++;
}
void InvalidParameter(const char *option) {
  fprintf(stderr, "Invalid command line parameter for option '%s'\n", option);
  CommandLineMistakes++;
}

int FindArchSwitch(const char *arg) {
  for (const ARCHSWITCH &s : kArchSwitches)
    if (s.exact ? Exact(arg, s.text) : Prefix(arg, s.text)) return s.architecture;
  return -1;
}

int FindOption(const char *arg) {
  for (int k = 0; k < N_OPTIONS; k++)
    if (Exact(arg, options[k].name)) return k;
  return -1;
}

// The options that take the next word, in the order they are tested, with the name that
// their messages show.
enum { PARAM_OUT, PARAM_SEED, PARAM_UPPER, PARAM_LOWER, PARAM_LIKE };
struct PARAMOPTION {
  const char *text;
  bool exact;  // else a prefix test
  const char *shown;
};
const PARAMOPTION kParamOptions[] = {
    {"-out", true, "-out"}, {"-seed", false, "-seed"},
    {"-up", false, "-upper"}, {"-lo", false, "-lower"},
    {"-like", true, "-like"},
};

int FindParamOption(const char *arg) {
  for (int p = 0; p < (int)(sizeof kParamOptions / sizeof kParamOptions[0]); p++) {
    const PARAMOPTION &o = kParamOptions[p];
    if (o.exact ? Exact(arg, o.text) : Prefix(arg, o.text)) return p;
  }
  return -1;
}

// Stores the parameter of option p; false when it does not scan or is out of range.
bool SetParameter(int p, const char *param, int *seed) {
  int n;
  switch (p) {
    case PARAM_OUT:
      fname = param;
      return true;
    case PARAM_LIKE:
      likeName = param;
      return true;
    case PARAM_SEED:
      if (!ScanInt(param, &n, true) || n < 0) return false;
      *seed = n;
      return true;
    default:
      return ScanFloat(param, p == PARAM_UPPER ? &_NET_WMax : &_NET_WMin, true);
  }
}

bool IsHelp(const char *arg) {
  return Prefix(arg, "-?") || Prefix(arg, "-help") || Exact(arg, "--help") || Exact(arg, "-h");
}

// Whether the command line asks for the version before any help request: "--version"
// where the scan would take it as an option, not as the parameter of one.
bool VersionRequested(int argc, char **argv) {
  for (int a = 1; a < argc; a++) {
    const char *arg = argv[a];
    if (IsHelp(arg)) return false;
    if (Exact(arg, "--version")) return true;
    if (FindArchSwitch(arg) >= 0) continue;
    int k = FindOption(arg);
    if (FindParamOption(arg) >= 0 || (k >= 0 && options[k].kind == 3)) a++;
  }
  return false;
}

// Scans the command line into the globals and the seed; reports and skips what it rejects.
void ScanCommandLine(int argc, char **argv, int *seed) {
  for (int a = 1; a < argc; a++) {
    const char *arg = argv[a];
    const char *param = a + 1 < argc ? argv[a + 1] : nullptr;
    if (IsHelp(arg)) {
      // A help request ends the run with status 0 whatever came before it.
      for (const char *line : kHelp) fputs(line, stderr);
      CommandLineMistakes = 0;
      Quit(0);
    }
    int architecture = FindArchSwitch(arg);
    if (architecture >= 0) {
      _NET_Architecture = architecture;
      continue;
    }
    int p = FindParamOption(arg);
    if (p >= 0) {
      if (param == nullptr) {
        MissingParameter(kParamOptions[p].shown);
        if (p == PARAM_OUT) fname = nullptr;
        if (p == PARAM_LIKE) likeName = nullptr;
        continue;
      }
      a++;  // the parameter is consumed whether or not it is valid
      if (!SetParameter(p, param, seed)) InvalidParameter(kParamOptions[p].shown);
      continue;
    }
    int k = FindOption(arg);
    if (k >= 0) {
      OPTION &o = options[k];
      if (o.kind == 4) {
        o.value = 1;
        continue;
      }
      if (param == nullptr) {
        MissingParameter(o.name);
        continue;
      }
      a++;
      int n;
      if (ScanInt(param, &n, true) && n >= 1)
        o.value = n;
      else
        InvalidParameter(o.name);
      continue;
    }
    if (a == argc - 1) {
      fname = arg;
      continue;
    }
    fprintf(stderr, "Invalid command line option (%d %d %d %s)\n", N_OPTIONS, a, argc, arg);
    CommandLineMistakes++;
  }
}

// ---- -like: the sizes of a graph file ----------------------------------------------------
//
// A network "like" a graph file reads all of its data and links to every graph of it: its
// inputs are the components of a label and its outputs those of a target, exactly (more
// would not link, fewer would leave data unread); its channels reach the highest child
// slot any node uses (a node whose only child is in slot 2 needs channel 2) and do not
// exceed the fan-out any graph declares (the simulator refuses a graph of a smaller
// fan-out than the network's channels). Unless -channels chooses another count within
// those bounds, the channels are the least that read every child: the highest slot in use
// (1 when no node has a child). A size given on the command line that does not fit is a
// command-line mistake: its message names both numbers, the file's size is used and the
// run ends with status 2, as for any invalid value. A file that cannot be read, or that
// is no graph file as far as its sizes go, ends the run with status 1.

graphsizes::GraphSizes Like;
std::string LikeFile;  // the file's name, with its extension

// The file's value for the option, with what the file says when a given value differs.
void TakeFromFile(int option, int value, const std::string &why) {
  OPTION &o = options[option];
  if (o.value == value) return;
  if (o.value >= 1) {
    fprintf(stderr, "Invalid command line parameter for option '%s': %d, but %s\n", o.name, o.value,
            why.c_str());
    CommandLineMistakes++;
  }
  o.value = value;
  FromFile[option] = true;
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// "t components (Outputs t, line n)".
std::string OutputsOfFile() {
  std::string t = std::to_string(Like.outputs);
  return t + " components (Outputs " + t + ", line " + std::to_string(Like.outputsLine) + ")";
}

// Reads the graph file of -like and takes its inputs, channels and outputs.
void TakeSizesFromFile() {
  LikeFile = likeName;
  AddNameExtension(LikeFile, ".gph");
  std::string error;
  if (!graphsizes::ScanGraphFile(LikeFile, &Like, &error)) {
    fprintf(stderr, "Error: %s\n", error.c_str());
    Quit(kFailed);
  }
  const graphsizes::GraphSizes &g = Like;
  TakeFromFile(OPT_INPUTS, g.inputs,
               "the labels of " + LikeFile + " have " + std::to_string(g.inputs) + " components (" +
                   g.inputsKeyword + " " + std::to_string(g.inputs) + ", line " +
                   std::to_string(g.inputsLine) + ")");
  TakeFromFile(OPT_OUTPUTS, g.outputs, "the targets of " + LikeFile + " have " + OutputsOfFile());
  int least = g.children > 1 ? g.children : 1, given = Opt(OPT_CHANNELS);
  if (given >= least && given <= g.fanOut) return;  // any count that reads the file
  std::string why;
  if (given >= 1 && given < least)
    why = "nodes of " + LikeFile + " have a child in slot " + std::to_string(g.children) + " (graph " +
          Quoted(g.childrenGraph) + ", line " + std::to_string(g.childrenLine) + ")";
  else
    why = "graph " + Quoted(g.fanOutGraph) + " of " + LikeFile + " declares a fan-out of " +
          std::to_string(g.fanOut) + " (line " + std::to_string(g.fanOutLine) + ")";
  TakeFromFile(OPT_CHANNELS, least, why);
}

// Single Layer's outputs are its states: with -like their number is the file's outputs.
void TakeStatesFromFile() {
  if (_NET_Architecture != ARCH_SINGLE_LAYER) return;
  TakeFromFile(OPT_STATES, Like.outputs,
               "the outputs of " + std::string(_NET_ArchGen[ARCH_SINGLE_LAYER].name) +
                   " are its states and the targets of " + LikeFile + " have " + OutputsOfFile());
}

// Ends the program when the chosen network would not fit the file format's 32-bit counts.
void CheckNetworkSize() {
  NETDIM d = NetDimensions(_NET_Architecture, Opt(OPT_EXTENDED));
  if (d.nNeurons > INT_MAX || d.nParameters > INT_MAX) {
    fprintf(stderr, "Network too large: more than %d neurons or parameters.\n", INT_MAX);
    Quit(kFailed);
  }
}

void PrintSummary(const std::string &name, int seed) {
  printf("\nNetwork written to %s\n", name.c_str());
  printf("  Architecture  : %s\n", _NET_ArchGen[_NET_Architecture].name);
  printf("  Inputs        : %d\n", Opt(OPT_INPUTS));
  printf("  Channels      : %d\n", Opt(OPT_CHANNELS));
  printf("  Outputs       : %d\n", Opt(OPT_OUTPUTS));
  printf("  States        : %d\n", Opt(OPT_STATES));
  if (Opt(OPT_EXTENDED)) printf("Extended model\n");
  PrintInitialState("  Initial state : [");
  printf("Weight generator :\n");
  printf("  Seed  : %ld\n", (long)seed);
  printf("  Range : [%g,%g]\n", _NET_WMin, _NET_WMax);
  printf("\nThat's all folks!!\n\n");
}

}  // namespace

int main(int argc, char **argv) {
  WriteFailsAtFileSizeLimit();
  int seed = 1;
  if (VersionRequested(argc, argv)) {  // the version alone, without the banner's own
    printf("VELKNetGen (VELK) %s\n", VELK_VERSION);
    Quit(0);
  }
  printf(_PROG_Header, "Recursive networks on DOAGs", "Network generator");
  ScanCommandLine(argc, argv, &seed);
  if (likeName != nullptr) TakeSizesFromFile();

  if (_NET_Architecture < 0) AskArchitecture();
  if (likeName != nullptr) TakeStatesFromFile();
  for (const QUESTION &q : kSizeQuestions) AskCount(q.option, q.text);
  if (NeedsHiddens(_NET_Architecture)) AskCount(OPT_HIDDENS, "  Hiddens : ");
  CheckNetworkSize();

  int S = Opt(OPT_STATES);
  _NET_x0 = (float *)malloc((size_t)S * sizeof(float));
  if (_NET_x0 == nullptr) {
    fputs("Memory error\n", stderr);
    Quit(kFailed);
  }
  if (_NET_WMax < _NET_WMin) {
    float t = _NET_WMax;
    _NET_WMax = _NET_WMin;
    _NET_WMin = t;
  }
  srand48(seed);
  _NET_x0[0] = 1;
  for (int j = 1; j < S; j++) _NET_x0[j] = 0;
  if (!Opt(OPT_USEDEFAULTS)) InitialStateDialogue();

  if (_NET_Architecture == ARCH_SINGLE_LAYER && Opt(OPT_RBF)) {
    fputs("\nWarning: A single layer network cannot have RBF neurons.\n", stderr);
    fputs("\tIgnoring parameter -rbf.\n\n", stderr);
  }
  WarnIgnored();
  // Double Layer's outputs are its first states: more outputs than states would name
  // neurons that do not exist.
  if (_NET_Architecture == ARCH_DOUBLE_LAYER && Opt(OPT_OUTPUTS) > S) {
    fputs("\nWarning: A double layer network cannot have more outputs than states.\n", stderr);
    fprintf(stderr, "\tUsing %d outputs.\n\n", S);
    options[OPT_OUTPUTS].value = S;
  }
  printf("\n");

  // Written beside the target and renamed over it when complete: a failed or killed run
  // leaves an older file of that name as it was.
  std::string name = OutputName();
  // Standard output is the run's report: when it cannot be written the run has failed,
  // and an older file of that name stays as it was.
  if (StdoutFailed()) Quit(kFailed);
  bool opened = false;
  int written = 0;
  bool ok = ReplaceFile(name.c_str(), [&](FILE *file) {
    opened = true;
    written = _NET_ArchGen[_NET_Architecture].generator(file, Opt(OPT_EXTENDED));
    return written != 0;
  });
  if (!opened) {
    fprintf(stderr, "Cannot open file %s.\n", name.c_str());
    Quit(kFailed);
  }
  if (!ok) {
    if (written) fprintf(stderr, "Cannot write file %s.\n", name.c_str());
    Quit(kFailed);
  }
  PrintSummary(name, seed);
  Quit(0);
}
