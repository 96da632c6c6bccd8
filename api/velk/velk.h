// The C++ API of VELK: networks, graph sets, training and prediction as objects, with
// errors as exceptions. A program includes <velk/velk.h> and links Velk::core.
//
//   velk::GraphSet train = velk::GraphSet::load("trees.gph");
//   velk::GenerateSettings g;
//   g.architecture = velk::Architecture::TwoLayers;
//   g.states = 4;
//   g.hiddens = 6;
//   velk::Network net = velk::Network::generate(g, &train);   // sizes like the set's
//   velk::TrainSettings s;
//   s.min_cost = 0.5f;
//   velk::TrainResult r = net.train(train, s);
//   velk::Matrix out = net.predict(train);                     // one row per graph
//
// Errors throw velk::Error with the message the programs print for the same fault: the
// file and line of a faulty file, why a network does not fit a set, a setting out of range.
// The library never ends the process, never writes on standard output, and writes its
// messages (warnings, the trainer's texts) only to the stream the caller names
// (SetMessages, TrainSettings::messages): by default nowhere.
//
// Sessions. The exact engine keeps its state (the linked network, the training settings
// and loop state) in globals of the process. Every train() and predict() holds that state
// for its length: one such session at a time per process. A call made while another runs
// (from another thread, or from a training callback) throws velk::SessionBusy and changes
// nothing. Networks and graph sets are independent objects; each belongs to one thread
// at a time.
#ifndef VELK_VELK_H
#define VELK_VELK_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct NETWORK;
struct doag;

namespace velk {

// A faulty file, setting or combination; what() is the message.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string &what) : std::runtime_error(what) {}
};

// A second session while one runs (see the header comment).
class SessionBusy : public Error {
 public:
  explicit SessionBusy(const std::string &what) : Error(what) {}
};

// A rows x cols matrix of floats, row by row.
struct Matrix {
  size_t rows = 0, cols = 0;
  std::vector<float> values;
  float operator()(size_t r, size_t c) const { return values[r * cols + c]; }
};

// Where the library's messages go during every call (its notes and warnings, the
// trainer's texts): the stream, or nowhere for null (the default). TrainSettings::messages
// chooses another stream for one training.
void SetMessages(FILE *stream);

// ---- Graph sets -------------------------------------------------------------------------

// One graph to build in memory. Nodes are numbered 0 .. nodes-1; the root is the node no
// other node points to (the first such node with a target when there are several).
struct GraphData {
  std::string name;            // empty: "g<index>" (index in the list given, from 1)
  int nodes = 0;
  std::vector<float> labels;   // nodes x label_dim, row by row
  std::vector<int> children;   // nodes x fan_out, row by row; -1: no child in that slot
  std::vector<float> targets;  // nodes x target_dim, or empty for a graph without targets;
                               // a row whose first value is NaN: that node has no target
};

// A label or target symbol of a graph file and its code.
struct Symbol {
  char symbol;
  std::vector<float> code;
};

class GraphSet {
 public:
  // Reads a graph file (".gph" is not added); threads: the most threads the reader uses.
  static GraphSet load(const std::string &path, int threads = 1);
  // Builds a set of graphs with numeric labels and targets. Throws on a child index out of
  // range, a cycle, sizes that do not match the dimensions, or no graph at all.
  static GraphSet build(const std::vector<GraphData> &graphs, int label_dim, int fan_out,
                        int target_dim);

  GraphSet(GraphSet &&other) noexcept;
  GraphSet &operator=(GraphSet &&other) noexcept;
  GraphSet(const GraphSet &) = delete;
  GraphSet &operator=(const GraphSet &) = delete;
  ~GraphSet();

  size_t size() const;                   // graphs
  std::vector<std::string> names() const;  // in file (or build) order
  int label_dim() const;
  int target_dim() const;
  int fan_out() const;                   // the largest of the set
  long nodes() const;                    // over every graph
  long supervised() const;               // nodes with a target
  std::vector<Symbol> label_symbols() const;   // empty for numeric labels
  std::vector<Symbol> target_symbols() const;  // empty for numeric targets
  // The target of every graph's root, one row per graph in file order (NaN: none).
  Matrix root_targets() const;

  doag *graphs() const { return graphs_; }  // the library's list (reverse file order)

 private:
  explicit GraphSet(doag *graphs) : graphs_(graphs) {}
  doag *graphs_ = nullptr;
};

// ---- Networks ---------------------------------------------------------------------------

// The generator's eight architectures (VELKNetGen -one, -two, ...).
enum class Architecture {
  OneLayer,
  TwoLayers,
  ThreeLayers,
  SingleLayer,
  DoubleLayer,
  ChannelOrder,
  InputSwitched,
  RccLike,
};

// VELKNetGen's settings. A size of 0 is taken from the set given to generate() (inputs: its
// label components, channels: its fan-out, outputs: its target components; the states of
// a Single Layer network: its target components), as "-like" does.
struct GenerateSettings {
  Architecture architecture = Architecture::TwoLayers;
  int inputs = 0, channels = 0, outputs = 0, states = 0;
  int hiddens = 0;              // the architectures with hidden units need it
  bool extended = false, rbf = false;
  int seed = 1;
  float lower = -0.5f, upper = 0.5f;  // the range of the weights
  std::vector<float> initial_state;   // one per state; empty: 1, 0, 0, ...
};

// The update rules (VELKTrain -velk, -momentum, -rprop, -quickprop, -irprop, -adam).
enum class Rule { Velk, Momentum, Rprop, Quickprop, IRprop, Adam };

// VELKTrain's settings; the defaults are the trainer's.
struct TrainSettings {
  Rule rule = Rule::Velk;
  float rate = 0.1f;                    // -r
  float increase = 1.1f, decrease = 0.5f;  // -a inc,dec
  float bonus = 0.01f;                  // -b
  int epochs = 100000;                  // -e
  float min_cost = 0.1f;                // -t; -inf: no such stop
  float min_mean_cost = -std::numeric_limits<float>::infinity();  // -tmean; -inf: none
  int validate_every = 5;               // -v t:r:file: r
  float threshold = 0.5f;               // -v t:r:file: t
  int patience = 0;                     // -patience; 0: none (needs a validation set)
  bool online = false;                  // -online
  bool shuffle = false;                 // -random (online training only)
  double beta1 = 0.9, beta2 = 0.999;    // -betas
  int seed = 1;                         // -seed (the random generator is seeded with it)
  bool fast = false;                    // -fast
  int threads = 1;                      // -threads
  // The unsupervised and cluster modes: -u, -U acc, -kmean n, -lvq n.
  bool unsupervised = false;  // -u
  int fast_unsupervised = 0;  // -U acc; 0: off
  int kmean = 0;              // -kmean n; 0: off
  int lvq = -1;               // -lvq n; -1: off
  FILE *messages = nullptr;   // the messages of this training; null: those of SetMessages
};

// The figures of one accepted epoch, as a line of the trainer's cost log.
struct Epoch {
  int epoch = 0;
  float cost = 0, gradient = 0, rate = 0;
  bool validated = false;          // a validation set was given
  float accuracy = 0, second = 0;  // its figures, when validated
};

enum class Stop {
  MinCost,        // "Minimum cost reached!" (or the mean cost)
  Epochs,         // "Too many epochs!"
  SmallGradient,  // "Gradient too small!"
  SmallRate,      // "Learning rate is too small!"
  Patience,       // validation stopped improving: the best validated network is the result
  Caller,         // the callback asked to stop
  NonFinite,      // the cost was not a finite number: the last network of finite cost
  Failed,         // memory ran out (the reason says where)
};

struct TrainResult {
  std::vector<Epoch> history;  // one per accepted epoch, in order
  Stop stop = Stop::Epochs;
  std::string reason;          // the trainer's words for the stop
  std::string engine;          // "exact", or "fast" with its kernels and threads
};

// Called after every accepted epoch; true stops training with the network of that epoch.
using Progress = std::function<bool(const Epoch &)>;

class Network {
 public:
  // Reads a network file (".net" is not added); throws with the loader's message.
  static Network load(const std::string &path);
  // A new network with seeded random weights, as VELKNetGen writes it.
  static Network generate(const GenerateSettings &settings, const GraphSet *like = nullptr);

  Network(Network &&other) noexcept;
  Network &operator=(Network &&other) noexcept;
  Network(const Network &) = delete;
  Network &operator=(const Network &) = delete;
  ~Network();

  // Writes the network file, replaced whole; throws when it cannot be written.
  void save(const std::string &path) const;

  int units() const;
  int parameters() const;
  int inputs() const;    // label components read
  int channels() const;  // children read
  int outputs() const;
  std::vector<float> weights() const;  // the parameter table

  // Trains on the set (and validates on `validation`, which may be null) as VELKTrain does
  // with the same settings, without writing any file: the history is its cost log, and
  // the network in memory is the one it would save.
  TrainResult train(GraphSet &training, const TrainSettings &settings, GraphSet *validation = nullptr,
                    const Progress &progress = nullptr);
  // The outputs at the root of every graph, one row per graph in file order, as VELKSim's
  // predictions table has them.
  Matrix predict(GraphSet &graphs, bool fast = false, int threads = 1);

  NETWORK *record() const { return net_; }

 private:
  explicit Network(NETWORK *net) : net_(net) {}
  NETWORK *net_ = nullptr;
};

}  // namespace velk

#endif
