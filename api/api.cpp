// The API's session, graph sets and networks: loading, building, generating, saving and
// prediction. Training is in api_train.cpp.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_impl.h"
#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "netgen.h"
#include "network.h"
#include "outputs.h"
#include "repulsion.h"
#include "steprules.h"
#include "support.h"
#include "train.h"

namespace velk {
namespace detail {

namespace {
// Held for the whole life of a Session, so the engine's globals have one user at a time.
std::mutex sessionMutex;
// Atomic because SetMessages stores to it without taking the session mutex, possibly while a
// Session on another thread is loading it.
std::atomic<FILE *> defaultMessages{nullptr};
}

// Everything a session may change of the library's settings, selectors and training state.
struct Session::Saved {
  // The session redirects both streams, the library's own msg and the C library's stderr, so both
  // have to be put back.
  FILE *msg, *err;
  float rate, inc, dec, bonus, minCost, minMeanCost, minGradient, minRate, maxRate, vThreshold;
  int maxEpochs, saveRate, logTrain, logReset, vRate, patience, scriptRate, initRepeats, initLoops;
  char *script;
  int epochNo, failed, scriptFailed, progress;
  std::string resultName, savedAs;
  NETWORK *net;
  int method, unsup, kmean, lvq, permut, seed, accuracy;
  double beta1, beta2;
};

// The lock is tried, not waited for: a busy engine gives SessionBusy at once. The throw comes
// before any global is touched, and since the destructor does not run for a half-built object,
// there is nothing to restore.
Session::Session(const char *what, FILE *messages) : lock_(sessionMutex, std::try_to_lock), saved_(nullptr) {
  if (!lock_.owns_lock())
    throw SessionBusy(std::string(what) + ": another session of the engine is running in this process "
                      "(one train() or predict() at a time)");
  // Aggregate initialization fills Saved in the order its fields are declared, so this list must
  // follow that order exactly. A setting added to the session needs three matching changes: the
  // field, its place here, and its line in the destructor.
  saved_ = new Saved{msg, stderr,
                     _TRAIN_LrnRate, _TRAIN_IncAdapt, _TRAIN_DecAdapt, _TRAIN_CostBonus, _TRAIN_MinCost,
                     _TRAIN_MinMeanCost, _TRAIN_MinGradient, _TRAIN_MinLrnRate, _TRAIN_MaxLrnRate,
                     _TRAIN_VThreshold, _TRAIN_MaxEpochs, _TRAIN_SaveRate, _TRAIN_LogTrain, _TRAIN_LogReset,
                     _TRAIN_VRate, _TRAIN_Patience, _EXEC_ScriptRate, _INIT_Repeats, _INIT_Loops, _EXEC_Script,
                     _TRAIN_EpochNo, _TRAIN_Failed, _TRAIN_ScriptFailed, _TRAIN_Progress, _TRAIN_ResultName,
                     _TRAIN_SavedAs, _TRAIN_Net, _VELK_Train_Method, _VELK_Unsup, _VELK_Kmean,
                     _VELK_Train_lvq, _VELK_permut, _VELK_Seed, _TRAIN_Accuracy, _TRAIN_AdamBeta1,
                     _TRAIN_AdamBeta2};
  // Opened at the first session and kept for the rest of the process, so later sessions share the
  // one stream.
  static FILE *nowhere = fopen("/dev/null", "w");
  // The choice goes from the caller's stream to the one given to SetMessages, then to /dev/null.
  // If even that could not be opened, messages stays null and both streams are left as they were.
  if (messages == nullptr) messages = defaultMessages.load();
  if (messages == nullptr) messages = nowhere;
  if (messages != nullptr) {
    msg = messages;
    // The library writes its warnings and reports on standard error; for the length of the
    // session that is the caller's stream. C's stderr is a variable of the C library here
    // (glibc), which only the library's own writes on this thread read meanwhile: the
    // interpreter and the C++ streams hold their own handles.
    stderr = messages;
  }
  // What a session of the trainer would start from: no cluster mode unless training sets one.
  _VELK_Kmean = 0;
  _VELK_Unsup = 0;
  _VELK_Train_lvq = 0;
}

// The body runs before the member lock_ is destroyed, so the globals are back to their old values
// before another session can get the mutex.
Session::~Session() {
  const Saved &s = *saved_;
  // msg is still the session's stream here. Flushing before the switch gets buffered messages out
  // by the time the call returns.
  fflush(msg);
  msg = s.msg;
  stderr = s.err;
  _TRAIN_LrnRate = s.rate;
  _TRAIN_IncAdapt = s.inc;
  _TRAIN_DecAdapt = s.dec;
  _TRAIN_CostBonus = s.bonus;
  _TRAIN_MinCost = s.minCost;
  _TRAIN_MinMeanCost = s.minMeanCost;
  _TRAIN_MinGradient = s.minGradient;
  _TRAIN_MinLrnRate = s.minRate;
  _TRAIN_MaxLrnRate = s.maxRate;
  _TRAIN_VThreshold = s.vThreshold;
  _TRAIN_MaxEpochs = s.maxEpochs;
  _TRAIN_SaveRate = s.saveRate;
  _TRAIN_LogTrain = s.logTrain;
  _TRAIN_LogReset = s.logReset;
  _TRAIN_VRate = s.vRate;
  _TRAIN_Patience = s.patience;
  _EXEC_ScriptRate = s.scriptRate;
  _INIT_Repeats = s.initRepeats;
  _INIT_Loops = s.initLoops;
  _EXEC_Script = s.script;
  _TRAIN_EpochNo = s.epochNo;
  _TRAIN_Failed = s.failed;
  _TRAIN_ScriptFailed = s.scriptFailed;
  _TRAIN_Progress = s.progress;
  _TRAIN_ResultName = s.resultName;
  _TRAIN_SavedAs = s.savedAs;
  _TRAIN_Net = s.net;
  _VELK_Train_Method = s.method;
  _VELK_Unsup = s.unsup;
  _VELK_Kmean = s.kmean;
  _VELK_Train_lvq = s.lvq;
  _VELK_permut = s.permut;
  _VELK_Seed = s.seed;
  _TRAIN_Accuracy = s.accuracy;
  _TRAIN_AdamBeta1 = s.beta1;
  _TRAIN_AdamBeta2 = s.beta2;
  delete saved_;
}

void Fail(const std::string &text) { throw Error(text); }

}  // namespace detail

// A running session has already loaded its stream, so a change made here counts from the next
// session on. The stream is kept as a bare pointer and must stay open while sessions may use it.
void SetMessages(FILE *stream) { detail::defaultMessages = stream; }

using detail::Fail;
using detail::Session;

// ---- Graph sets ---------------------------------------------------------------------------

namespace {

// The graphs of a list in file order (the list holds them in reverse).
std::vector<doag *> FileOrder(doag *list) {
  std::vector<doag *> v;
  for (doag *g = list; g != nullptr; g = g->next) v.push_back(g);
  // Copying through the reverse iterators turns the order round without touching the next links: a
  // list C, B, A comes back as A, B, C.
  return std::vector<doag *>(v.rbegin(), v.rend());
}

std::vector<Symbol> Symbols(int n, const unsigned char *symbols, float *const *code, int dim) {
  std::vector<Symbol> v;
  // A null symbol table, the case of numeric labels or targets, ends the loop before code is read
  // and gives an empty vector.
  for (int i = 0; symbols != nullptr && i < n; i++)
    v.push_back(Symbol{(char)symbols[i], std::vector<float>(code[i], code[i] + dim)});
  return v;
}

}  // namespace

GraphSet GraphSet::load(const std::string &path, int threads) {
  Session session("GraphSet::load");
  if (threads < 1 || threads > kFastMaxThreads)
    Fail("GraphSet::load: threads must be 1 to " + std::to_string(kFastMaxThreads) + ", not " + std::to_string(threads));
  doag *graphs = LoadGraphs(path.c_str(), threads);
  // The message is copied into the exception while the session is still held, so another call
  // cannot overwrite it first.
  if (graphs == nullptr) Fail(_DOAG_ErrorMsg);
  return GraphSet(graphs);
}

GraphSet GraphSet::build(const std::vector<GraphData> &data, int label_dim, int fan_out, int target_dim) {
  Session session("GraphSet::build");
  // An empty list is refused here, so on success the set holds at least one graph.
  if (data.empty()) Fail("GraphSet::build: no graphs");
  if (label_dim < 1 || fan_out < 0 || target_dim < 0)
    Fail("GraphSet::build: the label dimension must be at least 1 and the fan-out and target dimension "
         "at least 0 (given " + std::to_string(label_dim) + ", " + std::to_string(fan_out) + ", " +
         std::to_string(target_dim) + ")");
  doag *list = nullptr;
  // Any Fail below unwinds through this guard, which frees the graphs linked so far. It holds the
  // address of list, not its value, so it sees graphs added later and also the null set at the
  // end.
  struct Release {
    doag **list;
    ~Release() { DeleteGraphs(*list); }
  } release{&list};
  for (size_t i = 0; i < data.size(); i++) {
    const GraphData &d = data[i];
    // Unnamed graphs are numbered by their place in the input, counted from 1: an unnamed third
    // graph is g3 even when the first two have names.
    const std::string name = d.name.empty() ? "g" + std::to_string(i + 1) : d.name;
    const std::string where = "GraphSet::build: graph " + std::to_string(i + 1) + " (" + name + "): ";
    // A negative node count becomes 0 here instead of wrapping to a huge size_t; the next line
    // then refuses it.
    const size_t n = d.nodes > 0 ? (size_t)d.nodes : 0;
    if (d.nodes < 1) Fail(where + "it has no nodes");
    if (name.find_first_of(" \t\r\n") != std::string::npos) Fail(where + "a name has no blanks");
    // The product is taken in size_t so that large sets do not overflow int. With 3 nodes and
    // label_dim 2, exactly 6 values are expected.
    if (d.labels.size() != n * (size_t)label_dim)
      Fail(where + std::to_string(d.labels.size()) + " label values for " + std::to_string(n) + " nodes of " +
           std::to_string(label_dim) + " components");
    if (d.children.size() != n * (size_t)fan_out)
      Fail(where + std::to_string(d.children.size()) + " child slots for " + std::to_string(n) +
           " nodes of fan-out " + std::to_string(fan_out));
    // An empty target list is accepted whatever target_dim is: the graph simply has no supervised
    // nodes.
    if (!d.targets.empty() && d.targets.size() != n * (size_t)target_dim)
      Fail(where + std::to_string(d.targets.size()) + " target values for " + std::to_string(n) +
           " nodes of " + std::to_string(target_dim) + " components");
    doag *g = NewDOAG(d.nodes, fan_out, label_dim, target_dim, name.c_str());
    if (g == nullptr) Fail(where + "out of memory");
    // The graph joins the list before its contents are checked, so that the guard frees it too
    // when a later check throws.
    g->next = list;  // the list is in the reverse of the order given, as a file's
    list = g;
    for (size_t k = 0; k < n; k++) {
      NODE &node = g->node[k];
      // Both symbols start as '*'. The label symbol stays so, while the target symbol changes to
      // '-' further down for a node that gets a target.
      node.LSym = '*';
      node.TSym = '*';
      for (int j = 0; j < label_dim; j++) {
        const float v = d.labels[k * (size_t)label_dim + (size_t)j];
        if (!std::isfinite(v)) Fail(where + "node " + std::to_string(k) + " has a label that is not a finite number");
        node.L[j] = v;
      }
      for (int s = 0; s < fan_out; s++) {
        // Slots are stored row by row: with fan_out 2, slot 1 of node 3 is children[7].
        const int c = d.children[k * (size_t)fan_out + (size_t)s];
        if (c < -1 || c >= d.nodes)
          Fail(where + "node " + std::to_string(k) + " has child " + std::to_string(c) + " (nodes are 0 to " +
               std::to_string(d.nodes - 1) + ", -1 is none)");
        // Links are pointers into the graph's own node array, so a child may have a higher number
        // than its parent. A node naming itself also passes the range test; cycles are left to
        // CheckDOAG.
        node.child[s] = c >= 0 ? &g->node[c] : nullptr;
      }
      // The order of the tests matters: the target row is indexed only once targets are known to
      // exist and target_dim is not 0. A NaN in the first component skips the node, whereas a NaN
      // in a later component is refused below as not finite.
      if (d.targets.empty() || target_dim == 0 || std::isnan(d.targets[k * (size_t)target_dim])) continue;
      node.T = (float *)MyMalloc(VelkSize((size_t)target_dim, sizeof(float)));
      if (node.T == nullptr) Fail(where + "out of memory");
      for (int j = 0; j < target_dim; j++) {
        const float v = d.targets[k * (size_t)target_dim + (size_t)j];
        if (!std::isfinite(v)) Fail(where + "node " + std::to_string(k) + " has a target that is not a finite number");
        node.T[j] = v;
      }
      node.TSym = '-';
      // Nodes skipped above are not counted, so this is the number of nodes with a target, which
      // supervised() adds up over the set.
      g->nSupervised++;
    }
    // This has to wait until the last child link of the graph is set. A result of 0 means memory
    // ran out, and a negative one that the structure is not acceptable.
    const int check = CheckDOAG(g);
    if (check == 0) Fail(where + "out of memory");
    if (check < 0) Fail(where + "the graph has a cycle or no root");
  }
  doag *graphs = list;
  // Ownership passes to the returned GraphSet. Without this the guard would delete the graphs that
  // the caller is about to receive.
  list = nullptr;
  return GraphSet(graphs);
}

GraphSet::GraphSet(GraphSet &&o) noexcept : graphs_(o.graphs_) { o.graphs_ = nullptr; }
GraphSet &GraphSet::operator=(GraphSet &&o) noexcept {
  // Without the test, moving a set onto itself would delete its graphs and then keep the dangling
  // pointer.
  if (this != &o) {
    DeleteGraphs(graphs_);
    graphs_ = o.graphs_;
    o.graphs_ = nullptr;
  }
  return *this;
}
GraphSet::~GraphSet() { DeleteGraphs(graphs_); }

size_t GraphSet::size() const { return (size_t)CountGraphs(graphs_); }

std::vector<std::string> GraphSet::names() const {
  std::vector<std::string> v;
  for (doag *g : FileOrder(graphs_)) v.push_back(g->name);
  return v;
}

// Read from the head of the list, which is the last graph in file order; an empty or moved-from
// set gives 0.
int GraphSet::label_dim() const { return graphs_ != nullptr ? graphs_->LDim : 0; }
int GraphSet::target_dim() const { return graphs_ != nullptr ? graphs_->TDim : 0; }

int GraphSet::fan_out() const {
  int f = 0;
  // Fan-out is compared graph by graph, since it may differ within a set, unlike the dimensions
  // above, which are read from one graph.
  for (const doag *g = graphs_; g != nullptr; g = g->next) f = g->FanOut > f ? g->FanOut : f;
  return f;
}

long GraphSet::nodes() const {
  long n = 0;
  for (const doag *g = graphs_; g != nullptr; g = g->next) n += g->nNodes;
  return n;
}

long GraphSet::supervised() const {
  long n = 0;
  for (const doag *g = graphs_; g != nullptr; g = g->next) n += g->nSupervised;
  return n;
}

std::vector<Symbol> GraphSet::label_symbols() const {
  if (graphs_ == nullptr) return {};
  return Symbols(graphs_->nLSymbols, graphs_->LSymbols, graphs_->LCode, graphs_->LDim);
}

std::vector<Symbol> GraphSet::target_symbols() const {
  if (graphs_ == nullptr) return {};
  return Symbols(graphs_->nTSymbols, graphs_->TSymbols, graphs_->TCode, graphs_->TDim);
}

// Gives one row per graph, taken from the root that ChooseRoot picks. The choice is made on the
// graph itself, so the root it had is saved first and put back before the next graph.
Matrix GraphSet::root_targets() const {
  Matrix m;
  const std::vector<doag *> order = FileOrder(graphs_);
  m.rows = order.size();
  m.cols = (size_t)target_dim();
  // Rows start as NaN, so a graph whose root is missing or has no target needs no further work.
  m.values.assign(m.rows * m.cols, NAN);
  for (size_t r = 0; r < m.rows; r++) {
    doag *g = order[r];
    NODE *const linked = g->root;
    // ChooseRoot needs somewhere to report its findings; they are not used here.
    RootFindings ignored;
    ChooseRoot(g, &ignored);
    const NODE *root = g->root;
    g->root = linked;
    if (root != nullptr && root->T != nullptr)
      for (size_t c = 0; c < m.cols; c++) m.values[r * m.cols + c] = root->T[c];
  }
  return m;
}

// ---- Networks -----------------------------------------------------------------------------

Network Network::load(const std::string &path) {
  Session session("Network::load");
  NETWORK *net = LoadNet(path.c_str(), nullptr);
  // LoadNetError is read before the session ends, while no other load through this API can replace
  // it.
  if (net == nullptr) Fail(LoadNetError);
  return Network(net);
}

namespace {

// Used twice in generate(): to demand at least one hidden unit, and to decide whether the hiddens
// setting is passed on or replaced by -1.
bool NeedsHiddens(Architecture a) {
  return a == Architecture::TwoLayers || a == Architecture::ThreeLayers || a == Architecture::DoubleLayer ||
         a == Architecture::InputSwitched;
}

// The highest child slot in use over the set (1 for the first), at least 1: the channels
// that read every child, as "-like" takes them.
int ChildrenInUse(const doag *graphs) {
  // The inner loop starts at the highest count found so far, so slots that could not raise it are
  // skipped. A set using slots 0 and 2 of a fan-out of 5 gives 3, and a set without any child
  // gives 1.
  int most = 1;
  for (const doag *g = graphs; g != nullptr; g = g->next)
    for (int k = 0; k < g->nNodes; k++)
      for (int s = most; s < g->FanOut; s++)
        if (g->node[k].child[s] != nullptr) most = s + 1;
  return most;
}

}  // namespace

// Sizes are settled and checked first, then handed to the generator through its globals. The
// generator writes a temporary file, and LoadNet reads the network back from it.
Network Network::generate(const GenerateSettings &s, const GraphSet *like) {
  Session session("Network::generate");
  const int arch = (int)s.architecture;
  // An enum class can hold a value outside its list through a cast, and arch is used below as an
  // index into _NET_ArchGen.
  if (arch < 0 || arch >= N_ARCHITECTURES) Fail("Network::generate: no such architecture");
  int inputs = s.inputs, channels = s.channels, outputs = s.outputs, states = s.states;
  const doag *set = like != nullptr ? like->graphs() : nullptr;
  // Only sizes left at 0 are filled from the set. A negative size is kept and refused by the check
  // below.
  if (set != nullptr) {
    if (inputs == 0) inputs = set->LDim;
    if (channels == 0) channels = ChildrenInUse(set);
    if (outputs == 0) outputs = set->TDim;
    if (states == 0 && s.architecture == Architecture::SingleLayer) states = set->TDim;
  }
  // In a Single Layer network the states are the outputs, so a different outputs setting is
  // overridden here.
  if (s.architecture == Architecture::SingleLayer) outputs = states;
  const struct {
    const char *name;
    int value;
  } sizes[] = {{"inputs", inputs}, {"channels", channels}, {"outputs", outputs}, {"states", states}};
  // Sizes are tested after the set has filled the gaps, so a 0 that remains means there was no
  // set, or that the set had no such size to give.
  for (const auto &size : sizes)
    if (size.value < 1)
      Fail(std::string("Network::generate: ") + size.name + " must be at least 1 (given " +
           std::to_string(size.value) + (set == nullptr ? ", and no set to take it from)" : ")"));
  if (NeedsHiddens(s.architecture) && s.hiddens < 1)
    Fail(std::string("Network::generate: ") + _NET_ArchGen[arch].name + " needs hiddens of at least 1");
  // The comparison uses the settled states, which may have come from the set, not the number in
  // the settings.
  if (!s.initial_state.empty() && s.initial_state.size() != (size_t)states)
    Fail("Network::generate: " + std::to_string(s.initial_state.size()) + " initial state values for " +
         std::to_string(states) + " states");
  if (s.seed < 1) Fail("Network::generate: the seed must be at least 1, not " + std::to_string(s.seed));
  // Double Layer's outputs are its first states.
  if (s.architecture == Architecture::DoubleLayer && outputs > states) outputs = states;

  // NetDimensions gets no sizes as arguments, so the options must be in place before it is called
  // below.
  options[OPT_INPUTS].value = inputs;
  options[OPT_CHANNELS].value = channels;
  options[OPT_STATES].value = states;
  options[OPT_OUTPUTS].value = outputs;
  options[OPT_HIDDENS].value = NeedsHiddens(s.architecture) ? s.hiddens : -1;
  options[OPT_EXTENDED].value = s.extended;
  options[OPT_RBF].value = s.rbf;
  options[OPT_USEDEFAULTS].value = 1;
  _NET_Architecture = arch;
  NETDIM d = NetDimensions(arch, s.extended);
  // The counts are handed out as int by units() and parameters(), so anything larger is refused
  // before a file is written.
  if (d.nNeurons > INT_MAX || d.nParameters > INT_MAX)
    Fail("Network::generate: network too large: more than " + std::to_string(INT_MAX) + " neurons or parameters");
  std::vector<float> x0(s.initial_state);
  if (x0.empty()) {
    x0.assign((size_t)states, 0.0f);
    // Index 0 exists because states was checked to be at least 1. For 3 states the default is 1,
    // 0, 0.
    x0[0] = 1;
  }
  // The generator gets a bare pointer into x0, so the vector has to live until the generator has
  // run; the pointer is cleared after that.
  _NET_x0 = x0.data();
  // Bounds given the wrong way round are swapped: lower 0.5 with upper -0.5 still gives the range
  // -0.5 to 0.5.
  _NET_WMin = s.lower < s.upper ? s.lower : s.upper;
  _NET_WMax = s.lower < s.upper ? s.upper : s.lower;
  // Seeded shortly before the generator runs, so the same settings and seed give the same random
  // sequence.
  srand48(s.seed);
  _NET_TitleOut = nullptr;

  // The template writes the file VELKNetGen would write; the network is read back from it,
  // so that it has the file's digits.
  const char *tmp = getenv("TMPDIR");
  // mkstemp replaces the six X's in place, so it needs a writable buffer, and path holds the real
  // file name afterwards.
  std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/velk-net-XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) Fail("Network::generate: cannot make a temporary file " + path + ": " + strerror(errno));
  FILE *f = fdopen(fd, "w");
  bool written = f != nullptr && _NET_ArchGen[arch].generator(f, s.extended) != 0;
  // fclose stands first so that it runs even when the generator failed. Its result counts too,
  // because buffered data may fail to reach the disk only at this point. It also closes fd, which
  // is closed by hand only if fdopen gave no stream.
  if (f != nullptr) written = fclose(f) == 0 && written;
  else close(fd);
  _NET_x0 = nullptr;
  NETWORK *net = written ? LoadNet(path.c_str(), nullptr) : nullptr;
  // The reason is settled before the file is removed, and the removal comes before the throw, so
  // the file goes on success and on failure alike.
  const std::string why = written ? LoadNetError : "cannot write the temporary file " + path;
  unlink(path.c_str());
  if (net == nullptr) Fail("Network::generate: " + why);
  return Network(net);
}

Network::Network(Network &&o) noexcept : net_(o.net_) { o.net_ = nullptr; }
Network &Network::operator=(Network &&o) noexcept {
  // Same guard as for GraphSet: a self-move would otherwise delete the network it is meant to
  // keep.
  if (this != &o) {
    DeleteNetwork(net_);
    net_ = o.net_;
    o.net_ = nullptr;
  }
  return *this;
}
Network::~Network() { DeleteNetwork(net_); }

void Network::save(const std::string &path) const {
  // Cleared so that an error number left by some earlier call is not reported as the cause. If
  // SaveNet fails without setting errno, the message has no reason in brackets.
  errno = 0;
  if (!SaveNet(path.c_str(), net_))
    Fail("cannot write the network to " + path + (errno != 0 ? std::string(" (") + strerror(errno) + ")" : ""));
}

int Network::units() const { return net_->nNeurons; }
int Network::parameters() const { return net_->nParameters; }
// MaxInput is the highest index read, counted from 0: a value of 4 means 5 inputs.
int Network::inputs() const { return net_->MaxInput + 1; }
int Network::channels() const { return net_->MaxCh; }
int Network::outputs() const { return net_->nOutputs; }
// The caller gets a copy, so changing it does not change the network.
std::vector<float> Network::weights() const { return std::vector<float>(net_->parameter, net_->parameter + net_->nParameters); }

// ---- Prediction ---------------------------------------------------------------------------

namespace detail {

// Links the network to the set (or throws with the linking's reasons).
void Link(doag *graphs, NETWORK *net, const char *what) {
  if (DOAGNetLink(graphs, net)) return;
  // The collected text may end in line breaks, which are stripped so that the exception's message
  // does not.
  std::string why = DOAGNetLinkError();
  while (!why.empty() && why.back() == '\n') why.pop_back();
  // In this case the fixed text replaces whatever the linking collected.
  if (DOAGNetLinkEndsRun()) why = "graphs with more than one labeled (root) node";
  Fail(std::string(what) + ": the network does not fit the graphs:\n" + why);
}

}  // namespace detail

Matrix Network::predict(GraphSet &set, bool fast, int threads) {
  Session session("Network::predict");
  if (threads < 1 || threads > kFastMaxThreads)
    Fail("Network::predict: threads must be 1 to " + std::to_string(kFastMaxThreads) + ", not " + std::to_string(threads));
  doag *graphs = set.graphs();
  // Linking comes before the engine is made and before any forward pass. If it throws, no engine
  // exists yet.
  detail::Link(graphs, net_, "Network::predict");
  FastEngine *engine = nullptr;
  // engine stays null when fast was not asked for, when the network is unsupported, or when
  // NewFastEngine gives nothing; prediction then runs on the exact engine without an error.
  if (fast && FastUnsupported(net_) == nullptr) engine = NewFastEngine(net_, graphs, threads);
  Matrix m;
  const std::vector<doag *> order = FileOrder(graphs);
  m.rows = order.size();
  m.cols = (size_t)net_->nOutputs;
  m.values.resize(m.rows * m.cols);
  VELKSetup(net_);
  // The fast engine computes the whole set in one go, whereas the exact engine runs graph by graph
  // inside the loop.
  if (engine != nullptr) FastForward(engine);
  for (size_t r = 0; r < m.rows; r++) {
    // The fast results are copied into the graph first, so that GetOutputs can read the root in
    // the same way for both engines.
    if (engine != nullptr)
      FastCopyToGraph(engine, order[r], false);
    else
      RunForward(order[r]);
    // Writes nOutputs values straight into row r: with 3 outputs, row 2 starts at values[6].
    GetOutputs(order[r]->root, net_, &m.values[r * m.cols]);
  }
  // The engine was built on the linked graphs, so it goes before the links do.
  DeleteFastEngine(engine);
  DOAGNetUnLink(graphs, net_);
  return m;
}

}  // namespace velk
