// Network::train: the trainer's run (settings, checks, linking, the engines, the loop) on
// sets and a network in memory, with the loop's embedding hooks in place of its files,
// signal handlers and messages.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api_impl.h"
#include "compute.h"
#include "doag.h"
#include "fast.h"
#include "network.h"
#include "objective.h"
#include "repulsion.h"
#include "steprules.h"
#include "support.h"
#include "train.h"

namespace velk {
namespace detail {
// Defined in api.cpp and declared in no shared header, so the two signatures must be kept the same
// by hand.
void Link(doag *graphs, NETWORK *net, const char *what);
}

using detail::Fail;

namespace {

const char kWhat[] = "Network::train";

[[noreturn]] void Refuse(const std::string &why) { Fail(std::string(kWhat) + ": " + why); }

// The trainer's option checks, with the option's name in the message.
void CheckSettings(const TrainSettings &s, bool validating) {
  // The checks run in order and the first that fails throws, so the caller hears of one fault at a
  // time.
  auto need = [](bool ok, const std::string &why) {
    if (!ok) Refuse(why);
  };
  // A NaN fails the comparison with 0, and an infinite rate fails isfinite.
  need(s.rate > 0 && std::isfinite(s.rate), "the rate (-r) must be a positive number");
  need(IncreaseFactorValid(s.increase) && DecreaseFactorValid(s.decrease),
       "the rate factors (-a inc,dec) need inc >= 1 and 0 < dec < 1");
  need(s.bonus > 0, "the cost bonus (-b) must be positive");
  need(s.epochs >= 1, "epochs (-e) must be at least 1");
  // Only NaN is refused, since minus infinity is a valid setting that turns a cost target off.
  need(!std::isnan(s.min_cost) && !std::isnan(s.min_mean_cost), "a cost target (-t, -tmean) is not a number");
  need(s.validate_every >= 1, "validation every (-v t:r:file) r must be at least 1");
  need(s.patience >= 0, "patience (-patience) must be at least 1, or 0 for none");
  // Patience counts on validation figures, so it is refused when there is no validation set to
  // produce them.
  need(s.patience == 0 || validating, "patience (-patience) needs a validation set (-v)");
  need(s.beta1 >= 0 && s.beta1 < 1 && s.beta2 >= 0 && s.beta2 < 1, "Adam's betas (-betas) must be in [0, 1)");
  need(s.seed >= 1, "the seed (-seed) must be at least 1");
  need(s.threads >= 1 && s.threads <= kFastMaxThreads,
       "threads (-threads) must be 1 to " + std::to_string(kFastMaxThreads));
  need(s.fast_unsupervised >= 0, "the fast unsupervised accuracy (-U) must be at least 1, or 0 for off");
  need(s.kmean >= 0, "the clusters (-kmean) must be at least 1, or 0 for off");
  need(s.lvq >= -1, "the LVQ mode (-lvq) must be at least 0, or -1 for off");
  need(!s.online || (s.rule == Rule::Velk),
       "online training (-online) supports the plain VELK rule only (-velk)");
}

// Sets the trainer's settings and selectors as its options would.
void Apply(const TrainSettings &s) {
  // Indexed by the value of Rule, so the entries must stay in the order of that enum:
  // Rule::Quickprop is 3 and picks the fourth entry.
  static const int kMethods[] = {0, 1, 2, 3, kRuleIRprop, kRuleAdam};
  _VELK_Train_Method = kMethods[(int)s.rule];
  _TRAIN_LrnRate = s.rate;
  _TRAIN_IncAdapt = s.increase;
  _TRAIN_DecAdapt = s.decrease;
  _TRAIN_CostBonus = s.bonus;
  _TRAIN_MaxEpochs = s.epochs;
  _TRAIN_MinCost = s.min_cost;
  _TRAIN_MinMeanCost = s.min_mean_cost;
  _TRAIN_VRate = s.validate_every;
  _TRAIN_VThreshold = s.threshold;
  _TRAIN_Patience = s.patience;
  _TRAIN_AdamBeta1 = s.beta1;
  _TRAIN_AdamBeta2 = s.beta2;
  _VELK_Seed = s.seed;
  srand48(s.seed);
  // Shuffling without online training is not an error; the setting is simply ignored.
  _VELK_permut = s.online && s.shuffle ? 1 : 0;
  _VELK_Unsup = s.unsupervised ? 1 : 0;
  // The fast mode wins over the plain one: with unsupervised set and fast_unsupervised at 3, the
  // selector ends as 2 and the accuracy as 3.
  if (s.fast_unsupervised > 0) {
    _TRAIN_Accuracy = s.fast_unsupervised;
    _VELK_Unsup = 2;
  }
  _VELK_Kmean = s.kmean;
  _VELK_Train_lvq = s.lvq >= 0 ? s.lvq : 0;
  // What the trainer keeps fixed, and what only its files use.
  _TRAIN_SaveRate = 0;
  _TRAIN_LogTrain = 0;
  _TRAIN_Progress = 0;
  _EXEC_ScriptRate = 0;
  _EXEC_Script = nullptr;
  _INIT_Repeats = 0;
  _INIT_Loops = 0;
  _TRAIN_EpochNo = 0;
  _TRAIN_Failed = 0;
  _TRAIN_ScriptFailed = 0;
  _TRAIN_ResultName.clear();
  _TRAIN_SavedAs.clear();
  // The session does not save this buffer, so it is emptied here to keep the words of an earlier
  // run out of this result's reason.
  _TRAIN_ExitMsg[0] = '\0';
}

struct Hook {
  const Progress *progress;
  std::vector<Epoch> *history;
  bool stopped = false;
  std::exception_ptr failure;  // what the callback threw, passed on after the loop
};

// Called by the training loop through TrainEmbedding, with the Hook as its context. Returning true
// asks the loop to stop.
bool OnEpoch(void *context, const EpochFigures &f) {
  Hook &h = *(Hook *)context;
  Epoch e;
  e.epoch = f.epoch;
  e.cost = f.cost;
  e.gradient = f.gradient;
  e.rate = f.rate;
  e.validated = f.validated;
  // Without validation the two figures are reported as 0, not as whatever the loop left in them.
  e.accuracy = f.validated ? f.accuracy : 0;
  e.second = f.validated ? f.second : 0;
  // Recorded before the callback runs, so the history includes the epoch at which the caller stops
  // or throws.
  h.history->push_back(e);
  // Covers both a missing pointer and an empty std::function, which is what train() gets when no
  // callback is given.
  if (h.progress == nullptr || !*h.progress) return false;
  try {
    h.stopped = (*h.progress)(e);
  } catch (...) {
    // The exception is kept here so that it does not unwind through the training loop; train()
    // throws it again once the loop has returned.
    h.failure = std::current_exception();
    h.stopped = true;
  }
  return h.stopped;
}

// The stop, from the loop's reason.
Stop StopOf(const std::string &reason, bool callerStopped) {
  // The flag is tested before the text, so a stop asked for by the callback is reported as such
  // whatever words the loop left.
  if (callerStopped) return Stop::Caller;
  struct {
    const char *text;
    Stop stop;
  } const kStops[] = {
      {"Minimum", Stop::MinCost},           {"Too many epochs", Stop::Epochs},
      {"Gradient too small", Stop::SmallGradient}, {"Learning rate is too small", Stop::SmallRate},
      {"Validation has not improved", Stop::Patience}, {"not a finite number", Stop::NonFinite},
      {"stopped by the caller", Stop::Caller},
  };
  // Matches on part of the text and takes the first hit, so these strings must follow the
  // trainer's wording: "Too many epochs!" gives Stop::Epochs. Words that match no entry count as a
  // failure.
  for (const auto &k : kStops)
    if (reason.find(k.text) != std::string::npos) return k.stop;
  return Stop::Failed;
}

std::string Trimmed(const char *text) {
  std::string t(text);
  while (!t.empty() && (t.front() == '\n' || t.front() == ' ')) t.erase(t.begin());
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Why "-fast" trains on the exact engine, or empty when it trains on the fast one.
std::string ExactReason(const Objective &o, const NETWORK *net, bool online) {
  // The first reason that applies is the one reported. The text ends up in the middle of the "Fast
  // engine: ..." note, so it is worded as a subject.
  if (online) return "online training";
  if (!o.fastEngine) return o.exactReason != nullptr ? o.exactReason : "this training mode";
  if (const char *why = FastUnsupported(net)) return std::string("this network (") + why + ")";
  return "";
}

// The graphs of a set chained in file order, as the trainer's fast engine takes a file;
// the set's own order comes back when it ends.
struct FileOrderChain {
  std::vector<doag *> loaded;  // the list as held
  doag *first = nullptr;
  explicit FileOrderChain(doag *list) {
    for (doag *g = list; g != nullptr; g = g->next) loaded.push_back(g);
    // Turns the links round using the saved order. For a list C, B, A, the last entry A comes to
    // point to B, B to C, and C to null, and A becomes first.
    for (size_t i = loaded.size(); i-- > 0;) loaded[i]->next = i > 0 ? loaded[i - 1] : nullptr;
    first = loaded.empty() ? nullptr : loaded.back();
  }
  ~FileOrderChain() {
    // Rebuilt from the saved vector, not from the present links, so it does not matter how the
    // chain was relinked meanwhile.
    for (size_t i = 0; i < loaded.size(); i++) loaded[i]->next = i + 1 < loaded.size() ? loaded[i + 1] : nullptr;
  }
};

}  // namespace

TrainResult Network::train(GraphSet &trainingSet, const TrainSettings &s, GraphSet *validationSet,
                           const Progress &progress) {
  // Declared first and so destroyed last: the guards below finish their clean-up while the session
  // is still held and its settings are in force.
  detail::Session session(kWhat, s.messages);
  doag *training = trainingSet.graphs();
  doag *validation = validationSet != nullptr ? validationSet->graphs() : nullptr;
  if (training == nullptr) Refuse("the training set is empty");
  // The two lists are joined end to end for linking, so the same list given twice would become a
  // ring without an end.
  if (validation != nullptr && validation == training)
    Refuse("the validation set is the training set: give another set, or none");
  CheckSettings(s, validation != nullptr);
  Apply(s);
  // Takes no arguments and goes by the global selectors, so it must come after Apply.
  const Objective &objective = SettleObjective();
  if (s.online && objective.graph == nullptr) Refuse("online training (-online) supports no -u or -U");

  const int n = net_->nOutputs, k = _VELK_Kmean;
  // Each cluster needs its own binary code over the outputs: 2 outputs give 4 codes, so 5 clusters
  // are refused. The test n < 31 keeps the shift within int.
  if (n < 31 && (1 << n) < k)
    Refuse("too many clusters or network output dimension too small: can't encode " + std::to_string(k) +
           " clusters into " + std::to_string(n) + " dimensional output space");
  GRAPHINFO info;
  GetGraphInfo(training, &info);
  if (objective.pairs && info.nGraphs < 2)
    Refuse("unsupervised training repels pairs of graphs, but the training set has " + std::to_string(info.nGraphs) +
           " graph");
  // Patience needs a figure to watch, so a validation set that could not yield one is refused
  // here, before any training time is spent.
  if (validation != nullptr && s.patience > 0) {
    GRAPHINFO v;
    GetGraphInfo(validation, &v);
    if (v.MaxSupervised == 0) Refuse("patience watches the validation figure, but the validation set has no node with a target");
    const bool plainRegression = validation->TSymbols == nullptr && validation->LSymbols == nullptr;
    if (objective.measure == kNoMeasure && !plainRegression)
      Refuse("patience watches the validation figure, but validation has no measure for this training mode");
  }

  TrainResult result;
  const std::string exactWhy = s.fast ? ExactReason(objective, net_, s.online) : "";
  const bool onFast = s.fast && exactWhy.empty();
  if (s.fast && !onFast) fprintf(msg, "Fast engine: %s runs on the exact engine.\n", exactWhy.c_str());

  // Both sets share the network's linked state: they are linked as one chain. The
  // training set comes in file order for the fast engine, as the trainer reads it.
  FileOrderChain *inFileOrder = onFast ? new FileOrderChain(training) : nullptr;
  // Declared before the other guards, so the set's own order comes back after they have unlinked
  // the graphs.
  std::unique_ptr<FileOrderChain> chainOwner(inFileOrder);
  doag *first = onFast ? inFileOrder->first : training;
  doag *last = first;
  while (last->next != nullptr) last = last->next;
  last->next = validation;
  // Cuts the joined lists apart if Link throws. On the normal path it runs after Release has
  // restored the linked order, where last is the tail again, so writing null there loses no graph.
  struct Unchain {
    doag *last;
    ~Unchain() { last->next = nullptr; }
  } unchain{last};
  detail::Link(first, net_, kWhat);
  last->next = nullptr;

  // The order as linked: shuffling relinks the list; the chain is rebuilt from it for the
  // unlinking.
  std::vector<doag *> order;
  // Validation has just been cut off, so this holds the training graphs alone. It has at least one
  // entry, as an empty set was refused earlier, which is why front() and back() can be used below.
  for (doag *g = first; g != nullptr; g = g->next) order.push_back(g);
  FastEngine *fastTraining = nullptr, *fastValidation = nullptr;
  // Runs on success and on any throw below. It detaches and deletes the engines first, then
  // rebuilds the joined chain so that a single unlink covers both sets, and cuts it again.
  struct Release {
    NETWORK *net;
    std::vector<doag *> &order;
    doag *validation;
    // References, because the engines are made only after this guard; it has to see the pointers
    // as they are at the end.
    FastEngine *&t, *&v;
    ~Release() {
      SetFastEngines(nullptr, nullptr);
      DeleteFastEngine(t);
      DeleteFastEngine(v);
      for (size_t i = 0; i + 1 < order.size(); i++) order[i]->next = order[i + 1];
      order.back()->next = validation;
      DOAGNetUnLink(order.front(), net);
      order.back()->next = nullptr;
      RepulsionFastRelease();
      _TRAIN_Embedding = nullptr;
    }
  } release{net_, order, validation, fastTraining, fastValidation};
  result.engine = "exact";
  if (onFast) {
    fastTraining = NewFastEngine(net_, first, s.threads, false, 0, true);
    if (fastTraining != nullptr && validation != nullptr) fastValidation = NewFastEngine(net_, validation, s.threads);
    // With a validation set both engines are needed, and one alone is not used. Whichever was made
    // is deleted by the guard.
    if (fastTraining == nullptr || (validation != nullptr && fastValidation == nullptr))
      Refuse("the fast engine cannot get its memory");
    SetFastEngines(fastTraining, fastValidation);
    const int threads = FastThreads(fastTraining);
    result.engine = std::string("fast: ") + FastKernelName(fastTraining) + " kernels, " + std::to_string(threads) +
                    (threads == 1 ? " thread" : " threads");
  }

  // The loop reaches hook and embedding by address; both are locals that outlive the loop call.
  Hook hook{&progress, &result.history, false, nullptr};
  TrainEmbedding embedding;
  embedding.epoch = OnEpoch;
  embedding.context = &hook;
  embedding.files = false;
  embedding.signals = false;
  _TRAIN_Embedding = &embedding;
  if (s.online)
    OnlineTrainLoop(net_, first, validation);
  else
    BatchTrainLoop(net_, first, validation);
  // Cleared as soon as the loop returns, because it points to a local; the guard does the same if
  // the loop throws.
  _TRAIN_Embedding = nullptr;
  // Rethrown from here, the callback's own exception reaches the caller with its type intact, and
  // no TrainResult is returned.
  if (hook.failure) std::rethrow_exception(hook.failure);
  result.reason = Trimmed(_TRAIN_ExitMsg);
  result.stop = StopOf(result.reason, hook.stopped);
  return result;
}

}  // namespace velk
