// Supervised training: the update rules, the batch and online training loops, graph
// shuffling and the accuracy measures of cross validation, with the training settings
// and the training state they share.
#ifndef VELK_TRAIN_H
#define VELK_TRAIN_H

#include <string>
#include <vector>

#include "doag.h"
#include "kmean.h"
#include "network.h"
#include "objective.h"  // the objectives and the fast engines of the loops
#include "repulsion.h"  // _TRAIN_Accuracy, the pairs of the fast repulsion

// ---- Settings (defaults in train.cpp; the options and the interrupt menu change them) --
extern float _TRAIN_LrnRate;      // learning rate, adapted every batch epoch
extern float _TRAIN_IncAdapt;     // rate factor after an accepted epoch
extern float _TRAIN_DecAdapt;     // rate factor after a rejected epoch
extern float _TRAIN_CostBonus;    // tolerated cost increase, fraction of the last cost
extern float _TRAIN_MinCost;      // stop below this cost; -inf: no such test
extern float _TRAIN_MinMeanCost;  // stop below this cost per training graph; -inf: no such test
extern int _TRAIN_MaxEpochs;      // stop when the epoch number exceeds this
extern float _TRAIN_MinGradient;  // stop below this gradient measure
extern float _TRAIN_MinLrnRate;   // stop when a decreased rate falls below this
extern float _TRAIN_MaxLrnRate;   // the rate grows only while below this
extern int _TRAIN_SaveRate;       // safety copy every that many epochs
extern int _TRAIN_LogTrain;       // write the cost log (nonzero)
extern char _TRAIN_LogDFile[];    // "train.cst"
extern char *_TRAIN_LogFile;      // name of the cost log
extern int _TRAIN_LogReset;       // empty the cost log every that many epochs
extern int _TRAIN_VRate;          // validate every that many epochs
extern float _TRAIN_VThreshold;   // rejection threshold of the classification measure
extern int _TRAIN_Patience;       // stop after that many validations without a better one; 0 never
extern int _EXEC_ScriptRate;      // run the script every that many epochs; <= 0 never
extern char *_EXEC_Script;        // command line of the script, or null
extern int _INIT_Repeats;         // tries of the re-initialisation search; 0 none
extern int _INIT_Loops;           // last epoch of a try

// ---- Output directory --------------------------------------------------------------------
// Every file the trainer writes (cost log, safety copies, final and best networks, the
// cluster report, the lock) goes through TrainPath: the name inside the directory set by
// SetTrainDir, or the name itself (the working directory) while none is set. Absolute
// names stay as they are. SetTrainDir also points _TRAIN_LogFile into the directory.
void SetTrainDir(const char *dir);
std::string TrainPath(const char *name);
// The names of the files a run may write in its directory, besides the networks the user
// names in the interrupt menu: the cost log (with its kept parts, the log's name and ".N"),
// the networks of every stop, the safety copies, the best validated network, the cluster
// report.
extern const char *const kTrainOutputs[];
extern const int kTrainOutputCount;
// Those of them a run writes whatever name its final network gets: the cost log, the best
// validated network, the safety copies and the cluster report.
extern const char *const kTrainWorkFiles[];
extern const int kTrainWorkFileCount;
// TrainPath("clusters.dat"), kept up to date by SetTrainDir.
const std::string &ClusterReportPath();

// ---- State ------------------------------------------------------------------------------
extern int _TRAIN_EpochNo;        // current epoch; counts accepted epochs
extern float _TRAIN_Cost;         // cost of the current epoch
extern NETWORK *_TRAIN_Net;       // the network in training (saved by the interrupt menu)
extern char _TRAIN_ExitMsg[256];  // why the loop ended
extern std::string _TRAIN_SavedAs;  // the file the final network went to; empty if none
// The name the final network is saved under, whatever stopped training (TrainPath applies;
// the trainer's "-o"); empty: the name of the stop (MinCost.net, TooEpochs.net, ...).
extern std::string _TRAIN_ResultName;
extern int _TRAIN_ScriptFailed;   // nonzero: the "-x" command failed and ended training; the
                                  // network is saved as ScriptError.net, the program ends with -1
extern long _TRAIN_Passes;  // passes over the set since the loop started: epoch 0, the accepted
                            // epochs and the retried ones (what benchmarks divide by)
extern int _TRAIN_Failed;         // nonzero: a final save or the cost log failed; the run fails
extern int _TRAIN_Progress;       // a progress line every that many epochs; 0: none

// The rate factors that keep the adaptation sound: an accepted epoch never lowers the rate
// (increase factor at least 1), a rejected one always lowers it (decrease factor strictly
// between 0 and 1).
inline bool IncreaseFactorValid(double inc) { return inc >= 1 && inc <= 3.4e38; }
inline bool DecreaseFactorValid(double dec) { return dec > 0 && dec < 1; }

// Removes the safety copies (temp0.net, temp1.net) the last training loop wrote, once its
// final network is saved elsewhere; one that cannot be removed is said on standard error.
void RemoveSafetyCopies(void);

// ---- Embedding -------------------------------------------------------------------------
// What a program that drives the loops as a library (not the trainer) sets instead of the
// trainer's ways: the figures of every accepted epoch handed to it, with a way to stop;
// no files written; the process's signal handlers left alone.
struct EpochFigures {
  int epoch;
  float cost, gradient, rate;
  bool validated;            // a validation set is there: the next two are its figures
  float accuracy, second;    // as the cost log has them (the last validation's)
};
struct TrainEmbedding {
  // After every accepted epoch, once its figures are final (where the cost log gets its
  // line); true stops training there, with the network of that epoch, its step not taken.
  bool (*epoch)(void *context, const EpochFigures &figures) = nullptr;
  void *context = nullptr;
  bool files = true;    // false: no cost log, safety copy, best or final network, cluster report
  bool signals = true;  // false: the loops install no signal handlers and open no menu
};
// Null: the trainer's ways. Set for the length of one loop.
extern const TrainEmbedding *_TRAIN_Embedding;

// ---- Sets shared out among processes ---------------------------------------------------
// A run whose training and validation sets are shared out among processes (each holds a
// share and runs the same loop on the same parameters): what the loops need of all the
// shares. The fast engine sums the batch gradient over the shares itself (FastShareSum);
// the loops combine the counts, the validation measures, the stop requests and the script's
// outcome through this, and only the writing process writes the cost log, the networks
// and the progress lines. Null (the default): one process holds the whole sets.
class TrainShares {
 public:
  virtual ~TrainShares() = default;
  // Whether this process writes the run's files.
  virtual bool Writes() = 0;
  // Over every share: the sum, the largest value, and whether any says so.
  virtual long Sum(long local) = 0;
  virtual float Max(float local) = 0;
  virtual bool Any(bool local) = 0;
  // A float sum over the validation graphs in the order of their lists (the last share of
  // the file first): Before gives the sum over the shares before this one, After takes the
  // running sum once this share's graphs are added and gives the sum over all.
  virtual float Before() = 0;
  virtual float After(float running) = 0;
};
void SetTrainShares(TrainShares *shares);  // borrowed; null: one process

// ---- Update rules ----------------------------------------------------------------------
// One step along the prepared gradient G with the given rate; all three share a signature
// so that the batch loop holds one pointer to the rule in use.
// Plain (rule 0) and RProp (rule 2): OldParameter = parameter, parameter -= rate * G.
void UpdateWeights(float rate, NETWORK *net);
// Momentum 0.1 (rule 1): needs LastStep, which the network has for rules 1 and 3 only.
void UpdateWeightsMomentum(float rate, NETWORK *net);
// Quickprop from the second step on (rule 3): secant step from OldG, G and LastStep.
void UpdateWeightsQuickprop(float rate, NETWORK *net);
// Quickprop's first step: a plain step that leaves OldParameter alone and records
// the step in LastStep.
void FirstQuickpropStep(float rate, NETWORK *net);
// Draws every parameter as drand48() - 0.5, in index order.
void InitWeights(NETWORK *net);

// Rewrites G for the rule (0 and 1: scaled to a largest magnitude of 1; 2: signs; 3:
// unchanged) and returns the gradient measure logged and tested against
// _TRAIN_MinGradient (0, 1: the largest magnitude; 2: the count of nonzero components;
// 3: the sum of the magnitudes).
float PrepareGradient(NETWORK *net, int method);

// ---- Training loops --------------------------------------------------------------------
// Both expect the network linked to the training and the validation graphs (validation
// may be null), end on a stop condition with the reason in _TRAIN_ExitMsg and the network
// saved under the name of the reason (or _TRAIN_ResultName), and return the result of that
// save. A cost log that cannot be created ends the batch loop at once with 0.
// The stops besides the settings' limits: -inf thresholds test nothing; _TRAIN_MinMeanCost
// is the cost divided by the number of training graphs. With _TRAIN_Patience, training
// stops once that many validations in a row found no better figure than the best so far
// (the first validation is always the best so far), and the network of the best one is the
// result, saved as "CVbest.net" without a result name.
// The self-overwriting epoch counter is written only where the message stream is a terminal.
int BatchTrainLoop(NETWORK *net, doag *graphs, doag *validation);
int OnlineTrainLoop(NETWORK *net, doag *graphs, doag *validation);

// The re-initialisation search of "-i n:m": _INIT_Repeats tries, each drawing the parameters
// from the seed (try number times _VELK_Seed) and training _INIT_Loops epochs with a
// shortened batch loop. Returns the seed of the try with the lowest final cost (0 without
// tries, or when none had a cost below the largest float); -1 when a stop condition ended
// training during the search, with the network saved under the stop's name.
long BetterInit(NETWORK *net, doag *graphs);

// Chains the graphs of a list anew in a random order (drand48, one draw per graph) and
// returns the new first graph.
doag *RandomizeGraphs(doag *list);

// ---- Interrupt menu ------------------------------------------------------------------------
// The menu on standard input and output: continue, save the network, change the
// settings, or stop. End of input, or a termination signal while the menu waits, stops
// training as option 4 does. The loops set it as the interrupt signal's action.
void IntMenu(void);
// Prints the training state and the menu.
void WriteIntMenu(void);

// ---- Cluster targets (K-means assisted training) ----------------------------------------
// The root outputs of the set (after a forward pass on every graph) are clustered into
// _VELK_Kmean clusters; every root gets its cluster's symbol and, as target, the cluster's
// code (LVQ mode 0) or centre (LVQ modes above 0); every other node loses its target.
// The cluster report "clusters.dat" (per cluster its centre and its symbol) is replaced,
// and the set's target symbol table rebuilt. Returns the new cluster array, which is also
// the current one; the caller owns it (and any earlier array). Null with a message on
// standard error when the set has no root to cluster or memory ran out; the graphs' targets
// are then not to be trained on.
CLUSTER *ObtainClusters(NETWORK *net, doag *graphs);
// What a training loop keeps between its clusterings of one set so that they allocate
// nothing after the first: an array of _VELK_Kmean clusters to cluster into (null: a new
// one is made), and the target table the last clustering set, refilled while the set still
// holds it. The caller owns spare; the table belongs to the set.
// It also keeps the set's graphs and roots as the last clustering listed them: once a
// clustering has taken the targets of every other node away, the next ones over the same
// list visit the roots alone (nothing else gives a node a target while a loop trains).
struct ClusterReuse {
  CLUSTER *spare = nullptr;
  unsigned char *symbols = nullptr;
  float **code = nullptr;
  size_t slots = 0, width = 0;
  std::vector<doag *> graphs;
  std::vector<NODE *> roots;        // the level-0 nodes, by graph in evaluation order
  std::vector<size_t> firstRoot;    // per graph its first root there, and one past the last
  bool cleared = false;  // no node of these graphs but the roots carries a target
  bool tabled = false;   // the graphs hold the target table recorded above
};
// As above; clusters into reuse->spare when it is set (the result is then that array).
CLUSTER *ObtainClusters(NETWORK *net, doag *graphs, ClusterReuse *reuse);
// Re-clusters the current root outputs starting from the current clustering (clusters,
// with _VELK_Kmean records) and gives the roots their targets again; the report then
// names each cluster by its index, and the symbol table is not rebuilt.
void RegenerateClusters(NETWORK *net, doag *graphs, CLUSTER *clusters);
// Rebuilds the set's target symbol table with nSymbols slots of dim floats from the
// targets the nodes carry, in order of first appearance (graphs in list order, nodes in
// evaluation order); unfilled slots keep the symbol byte 0 and a zero row. More distinct
// symbols than slots end the program with status 1.
void AddTargetTable(doag *graphs, int nSymbols, int dim);
// As above, refilling the table recorded in reuse when the set still holds it (same size),
// and recording the table set.
void AddTargetTable(doag *graphs, int nSymbols, int dim, ClusterReuse *reuse);

// ---- Cross validation ------------------------------------------------------------------
// The validation measure: the mean absolute error for a regression set (second value: the
// largest Euclidean output error); the fraction classified correctly for a classification
// set (second value: the fraction rejected as farther than threshold from every code);
// the nearest-neighbour vote of the K-means modes. Runs the forward pass on the graphs.
long double ComputeAccuracy(doag *training, doag *validation, NETWORK *net, float threshold,
                            float *second);
// Nonzero when graph name a has the base name of b (not symmetric).
int SameBaseName(const char *a, const char *b);
// Nonzero when the validation set is a regression set, whose measure is an error.
int IsRegressionSet(const doag *validation);

#endif
