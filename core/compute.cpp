// The engine module: linking, passes, cost and confusion table.
#include "compute.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kmean.h"
#include "neurons.h"

// ---- Engine globals --------------------------------------------------------------------

int _VELK_nNeurons = 0;
int _VELK_nParameters = 0;
int _VELK_nOutputs = 0;
int *_VELK_OutMap = nullptr;
NEURON *_VELK_NeuBase = nullptr;
NEURON *_VELK_NeuLimit = nullptr;
int _VELK_MaxCh = 0;

float _VELK_Cost = 0.0f;

int num_graphs = 0;
NODE _DOAG_LeafNode;
float *_VELK_gG = nullptr;
float **matrix = nullptr;
doag **GraphArray = nullptr;

// Units in the leaf node's X row while linked (bounds for SetLeafXState).
static int leafUnits = 0;

static void BuildPlan(NETWORK *net);
static bool ReadsUncomputed(int channel, int sender, int unit);

void VELKSetup(NETWORK *net) {
  _VELK_nNeurons = net->nNeurons;
  _VELK_nParameters = net->nParameters;
  _VELK_nOutputs = net->nOutputs;
  _VELK_OutMap = net->OutMap;
  _VELK_NeuBase = net->Neuron;
  _VELK_NeuLimit = net->Neuron + net->nNeurons;
  _VELK_MaxCh = net->MaxCh;
  _VELK_parameter = net->parameter;
  _VELK_channel = net->channel;
  _VELK_sender = net->sender;
  _VELK_G = net->G;
  _VELK_xCh = net->xCh;
  _VELK_yCh = net->yCh;
  BuildPlan(net);
}

// ---- Linking ---------------------------------------------------------------------------

// The rows of matrix, in one block; the fast repulsion's sort permutes the row pointers, so
// the block is released through this pointer, not through the first row.
static float *matrixBlock = nullptr;

static void FreeOutputNodeMatrix(void) {
  free(matrixBlock);
  matrixBlock = nullptr;
  free(matrix);
  matrix = nullptr;
}

void AllocOutputNodeMatrix(int nRows, int nCols) {
  FreeOutputNodeMatrix();
  if (nRows < 0 || nCols < 0) return;
  // At least one row and one float, so that a zero-sized request is not taken for a failure.
  size_t rows = nRows > 0 ? (size_t)nRows : 1, cols = nCols > 0 ? (size_t)nCols : 1;
  matrix = (float **)MyMalloc(VelkSize(rows, sizeof(float *)));
  if (matrix == nullptr) return;
  float *block = (float *)MyMalloc(VelkSize(rows, cols, sizeof(float)));
  if (block == nullptr) {
    free(matrix);
    matrix = nullptr;
    return;
  }
  matrixBlock = block;
  for (size_t r = 0; r < rows; r++) matrix[r] = block + r * cols;
}

void SetLeafState(int value) { _DOAG_LeafNode.SNo = value; }

void SetLeafXState(float *values, int *unitIndex, int n) {
  if (_DOAG_LeafNode.X == nullptr) return;  // not linked: there is no row to write
  for (int i = 0; i < n; i++)
    if (unitIndex[i] >= 0 && unitIndex[i] < leafUnits) _DOAG_LeafNode.X[unitIndex[i]] = values[i];
}

static bool HasTarget(const NODE *n) { return n->TSym != '*'; }

// The warning about a graph whose root is not the last node in evaluation order.
static std::string MisplacedRootWarning(const doag *g) {
  char line[256];
  int last = g->nNodes - 1;
  snprintf(line, sizeof line, "\nWarning: Root node expected at node %d but was found at", last);
  std::string text = line;
  for (int p = last; p >= 0; p--)
    if (HasTarget(g->order[p])) {
      snprintf(line, sizeof line, " node %d\n", p);
      text += line;
    }
  text += "\t Inconsistency found in graph '";
  text += g->name;
  text += "'.\n\t (This warning is reported only once)\n";
  return text;
}

void ChooseRoot(doag *g, RootFindings *found) {
  g->root = nullptr;
  if (g->nNodes <= 0 || IsHollow(g)) return;
  NODE *root = nullptr;
  for (int p = 0; p < g->nNodes; p++) {
    NODE *n = g->order[p];
    if (n->level != 0) continue;
    if (root == nullptr) {
      root = n;
    } else if (!HasTarget(root)) {
      found->extraUnlabeled++;
      if (HasTarget(n)) root = n;
    } else if (!HasTarget(n)) {
      found->extraUnlabeled++;
    } else {
      found->extraLabeled++;
    }
  }
  int last = g->nNodes - 1;
  if (root == nullptr) {
    found->defaulted++;
    root = g->order[last];
  }
  g->root = root;
  if (root != g->order[last] && found->misplaced++ == 0) found->firstMisplaced = MisplacedRootWarning(g);
}

bool InitGraphRootPointer(doag *graphs, const RootFindings *hollow) {
  // Running totals for the life of the process: a second linking reports them again.
  static RootFindings total;
  RootFindings found;
  if (hollow != nullptr) found = *hollow;
  for (doag *g = graphs; g != nullptr; g = g->next) ChooseRoot(g, &found);
  if (total.misplaced == 0 && found.misplaced != 0) fputs(found.firstMisplaced.c_str(), stderr);
  total.misplaced += found.misplaced;
  total.defaulted += found.defaulted;
  total.extraUnlabeled += found.extraUnlabeled;
  total.extraLabeled += found.extraLabeled;

  if (total.misplaced != 0)
    fprintf(stderr, "\nWarning: %d root node(s) found in unexpected position.\n", total.misplaced);
  if (total.defaulted != 0)
    fprintf(stderr, "\nWarning: Couldn't find a labeled root node in %d cases.\n\tChosing default...\n",
            total.defaulted);
  if (total.extraUnlabeled != 0)
    fprintf(stderr, "\nWarning: %d graph(s) with more than one unlabeled (root) node found\n",
            total.extraUnlabeled);
  if (total.extraLabeled != 0) {
    fprintf(stderr, "\nError: %d graph(s) with more than one labeled (root) node found\n", total.extraLabeled);
    fprintf(stderr, "\tDon't know how to proceed....exiting.\n");
    return false;
  }
  return true;
}

// Every node of every graph has its own rows when all states must stay available together.
static bool OwnRowsPerNode(void) { return _VELK_Unsup != 0 || _VELK_Kmean != 0; }

// Clears what the linking gave the graphs and the leaf node; releases the engine blocks.
static void Unlink(doag *graphs, NETWORK *net) {
  free(net->XRows);
  net->XRows = net->ARows = net->YRows = nullptr;
  free(_VELK_gG);
  _VELK_gG = nullptr;
  FreeOutputNodeMatrix();
  free(GraphArray);
  GraphArray = nullptr;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    g->XDim = 0;
    g->gG = nullptr;  // it pointed into the released block
    for (int i = 0; !IsHollow(g) && i < g->nNodes; i++) {
      NODE *n = &g->node[i];
      n->X = n->A = n->Y = nullptr;
      for (int k = 0; k < g->FanOut; k++)
        if (n->child[k] == &_DOAG_LeafNode) n->child[k] = nullptr;
    }
  }
  _DOAG_LeafNode.X = _DOAG_LeafNode.A = _DOAG_LeafNode.Y = nullptr;
  leafUnits = 0;
}

// Names every unit that reads, through channel 0, itself or a later unit of the same node:
// such an input reads 0 (see ReadsUncomputed), whatever the graphs before held.
static void WarnUncomputedReads(const NETWORK *net) {
  for (int k = 0; k < net->nNeurons; k++) {
    const NEURON *u = &net->Neuron[k];
    for (int i = u->XInBase; i < u->XInBase + u->nXIn; i++) {
      if (!ReadsUncomputed(net->channel[i], net->sender[i], k)) continue;
      fprintf(stderr, "\nWarning: unit %d reads unit %d of the same node before it is computed; that input reads 0\n",
              k, net->sender[i]);
      break;
    }
  }
}

// ---- Why a linking fails ----------------------------------------------------------------

static std::string linkError;
static const char kNoMemory[] = "out of memory\n";

const char *DOAGNetLinkError(void) { return linkError.c_str(); }

// Returns 0 with the reasons (one a line, each ending with a newline) as the error text.
static bool linkEnds = false;

bool DOAGNetLinkEndsRun(void) { return linkEnds; }

static int LinkFails(const std::string &reasons) {
  linkError = reasons;
  return 0;
}

static std::string Counted(long long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A dimension of the graphs of which the network needs at least `need`: how many graphs
// have fewer, the one to name (the last of them in list order: the first in the file, as
// the reader lists a file in reverse), and whether the whole set has one value.
struct Shortfall {
  long long need;
  size_t graphs = 0, failing = 0;
  const doag *named = nullptr;
  int namedValue = 0, least = INT_MAX, most = INT_MIN;

  explicit Shortfall(long long n) : need(n) {}
  void Take(const doag *g, int value) {
    graphs++;
    least = std::min(least, value);
    most = std::max(most, value);
    if (value >= need) return;
    failing++;
    named = g;
    namedValue = value;
  }
  // The reason as one line, empty when no graph falls short: `whole` says what the graphs
  // have when they all have one value, `one` what the named graph has when they differ;
  // `network` what the network needs.
  std::string Reason(const std::string &whole, const std::string &one, const std::string &network) const {
    if (failing == 0) return "";
    if (least == most) return whole + ", " + network + "\n";
    return one + ", " + network + " (" + std::to_string(failing) + " of the " + std::to_string(graphs) +
           " graphs " + (failing == 1 ? "has" : "have") + " fewer)\n";
  }
};

// What the three checks of the linking found: labels with fewer components than the network
// reads, a fan-out below its channels, targets with fewer components than its outputs.
static std::string DimensionReasons(const Shortfall &labels, const Shortfall &fanOut, const Shortfall &targets) {
  auto name = [](const Shortfall &s) { return std::string("'") + (s.named != nullptr && s.named->name != nullptr ? s.named->name : "") + "'"; };
  auto components = [](const Shortfall &s) { return Counted(s.namedValue, "component", "components"); };
  const std::string fan = std::to_string(fanOut.namedValue);
  return labels.Reason("the graphs' labels have " + components(labels),
                       "the labels of graph " + name(labels) + " have " + components(labels),
                       "the network reads " + std::to_string(labels.need)) +
         fanOut.Reason("the graphs have fan-out " + fan, "graph " + name(fanOut) + " has fan-out " + fan,
                       "the network reads " + Counted(fanOut.need, "child", "children")) +
         targets.Reason("the graphs' targets have " + components(targets),
                        "the targets of graph " + name(targets) + " have " + components(targets),
                        "the network has " + Counted(targets.need, "output", "outputs"));
}

int DOAGNetLink(doag *graphs, NETWORK *net, const RootFindings *hollowRoots) {
  linkError.clear();
  linkEnds = false;
  if (graphs == nullptr) return LinkFails("no graphs to link\n");
  if (net->XRows != nullptr) return LinkFails("the network is linked to graphs already\n");

  if (_VELK_Kmean > 0) {
    fprintf(msg, "Using tanh(.) output neurons\n");
    SetOutputToTanh(net);
  } else if (graphs->TSymbols == nullptr && graphs->LSymbols == nullptr) {
    fprintf(msg, "Using linear output neurons\n");
    SetLinearOutput(net);
  }

  bool own = OwnRowsPerNode();
  size_t nGraphs = 0, rows = 0;
  Shortfall labels((long long)net->MaxInput + 1), fanOut(net->MaxCh), targets(net->nOutputs);
  for (doag *g = graphs; g != nullptr; g = g->next) {
    labels.Take(g, g->LDim);
    fanOut.Take(g, g->FanOut);
    targets.Take(g, g->TDim);
    nGraphs++;
    // A hollow graph (read for the fast engine) has no nodes to give rows to.
    size_t nodes = g->nNodes > 0 && !IsHollow(g) ? (size_t)g->nNodes : 0;
    if (own)
      rows += nodes;
    else if (nodes > rows)
      rows = nodes;
  }
  if (labels.failing + fanOut.failing + targets.failing != 0)
    return LinkFails(DimensionReasons(labels, fanOut, targets));
  if (nGraphs > (size_t)INT32_MAX) return LinkFails("more than 2147483647 graphs\n");
  num_graphs = (int)nGraphs;
  WarnUncomputedReads(net);

  // X rows, then A rows, then Y rows; row `rows` of each is the leaf node's.
  size_t nn = (size_t)net->nNeurons;
  size_t rowFloats = VelkSize(rows + 1, nn);
  size_t blockBytes = VelkSize(rowFloats, 3, sizeof(float));
  float *block = (float *)MyMalloc(blockBytes);
  if (block == nullptr) return LinkFails(kNoMemory);
  memset(block, 0, blockBytes);
  net->XRows = block;
  net->ARows = block + rowFloats;
  net->YRows = block + 2 * rowFloats;

  free(_VELK_gG);
  _VELK_gG = nullptr;
  size_t np = (size_t)net->nParameters;
  if (own) {
    size_t gBytes = VelkSize(np, nGraphs, sizeof(float));
    _VELK_gG = (float *)MyMalloc(gBytes);
    if (_VELK_gG == nullptr) {
      free(block);
      net->XRows = net->ARows = net->YRows = nullptr;
      return LinkFails(kNoMemory);
    }
    memset(_VELK_gG, 0, gBytes);
  }

  NODE *leaf = &_DOAG_LeafNode;
  leaf->X = net->XRows + rows * nn;
  leaf->A = net->ARows + rows * nn;
  leaf->Y = net->YRows + rows * nn;
  memcpy(leaf->X, net->x0, nn * sizeof(float));
  leaf->child = nullptr;
  leaf->L = leaf->T = nullptr;
  leaf->LSym = leaf->TSym = '*';
  leaf->level = 0;
  leaf->SNo = 0;
  leafUnits = net->nNeurons;

  size_t row = 0, t = 0;
  for (doag *g = graphs; g != nullptr; g = g->next, t++) {
    g->XDim = net->nNeurons;
    if (own) g->gG = _VELK_gG + t * np;
    for (int i = 0; !IsHollow(g) && i < g->nNodes; i++) {
      size_t r = own ? row++ : (size_t)i;
      NODE *n = &g->node[i];
      n->X = net->XRows + r * nn;
      n->A = net->ARows + r * nn;
      n->Y = net->YRows + r * nn;
      for (int k = 0; k < g->FanOut; k++)
        if (n->child[k] == nullptr) n->child[k] = leaf;
    }
  }

  if (!InitGraphRootPointer(graphs, hollowRoots)) {
    Unlink(graphs, net);
    linkEnds = true;
    return LinkFails("graphs with more than one labelled root\n");
  }

  if (_VELK_Unsup != 0) {
    AllocOutputNodeMatrix(num_graphs, net->nOutputs);
    free(GraphArray);
    GraphArray = (doag **)MyMalloc(VelkSize(nGraphs, sizeof(doag *)));
    if (matrix == nullptr || GraphArray == nullptr) {
      Unlink(graphs, net);
      return LinkFails(kNoMemory);
    }
    t = 0;
    for (doag *g = graphs; g != nullptr; g = g->next) GraphArray[t++] = g;
  }
  return 1;
}

// Also releases matrix and GraphArray: they belong to the link and nothing reads them after it.
void DOAGNetUnLink(doag *graphs, NETWORK *net) { Unlink(graphs, net); }

// ---- The plan of the passes -------------------------------------------------------------
// Built by VELKSetup from the unit table, so that the passes run without a call through a
// function pointer per unit and without re-reading the engine globals per term. Consecutive
// first-order units that read the same state inputs (same channels and senders, in the same
// order) and the same label components form a group: per node their inputs are gathered once
// into one vector, and their sums run side by side, each unit's terms still added in its own
// entry order in extended precision, so every stored value is the one of the unit functions.
// Units of the other kinds keep their functions (a group of one, called through the pointer).

namespace {

struct Group {
  int first, count;  // units first .. first+count-1 of the table
  int nX, xList;     // state inputs: nX entries from xList in the plan's source lists
  int nL, lList;     // label inputs: nL senders from lList
  bool general;      // called through the unit's O and BP functions
  bool gathered;     // backward: the state inputs' error cells are gathered (see Gatherable)
  int block, nBlocks;  // its state inputs in runs of one channel slot: nBlocks from block
  bool oneRow;       // every unit's bias, state and label entries follow each other (OneRow)
};

// A run of a group's state inputs through one channel slot. Runs with the same sender list
// share a class: at a node where their slots hold the same row (two empty slots, or one
// child in two slots) they send their errors to the same cells.
struct Block {
  int start, length;  // entries start .. start+length-1 of the group's state inputs
  int slot;
  int kind;           // index of the group's first block with this sender list
};

struct PassPlan {
  std::vector<Group> groups;
  std::vector<int> slot, sender;  // state input sources: channel slot (or zeroSlot), unit
  std::vector<int> label;         // label input sources
  std::vector<int> unread;        // units read by channel 0 before they are computed
  std::vector<float> zero;        // a row of zeros: the value of a unit not yet computed
  std::vector<float> sink;        // errors sent to such reads end here
  std::vector<float> in;          // per-node gathered inputs of one group: 1, states, labels
  std::vector<float *> ys;        // per-node error cells of one group's state inputs
  std::vector<float> es;          // their values while a gathered group sends its errors
  std::vector<Block> blocks;
  std::vector<int> into;          // per node: the block whose gathered cells a block adds to
  std::vector<int> runs;          // per node: runs of blocks that add to cells next to each other
  std::vector<float *> xRow, yRow;  // per-node channel rows, then the zero row / the sink
  int zeroSlot = 0;
  bool wide = false;  // the backward pass adds its products with AVX2 and FMA
};

PassPlan plan;

// Whether two units read the same state input sources and label components, in one order.
bool SameInputs(const NETWORK *net, const NEURON *a, const NEURON *b) {
  if (a->nXIn != b->nXIn || a->nLIn != b->nLIn) return false;
  for (int j = 0; j < a->nXIn; j++)
    if (net->channel[a->XInBase + j] != net->channel[b->XInBase + j] ||
        net->sender[a->XInBase + j] != net->sender[b->XInBase + j])
      return false;
  for (int j = 0; j < a->nLIn; j++)
    if (net->sender[a->LInBase + j] != net->sender[b->LInBase + j]) return false;
  return true;
}

bool FirstOrder(const NEURON *u) { return u->O == FOrderO && u->BP == FOrderBP; }

// The largest channel-0 sender among the unit's state inputs, -1 without one.
int LastSameNodeSource(const NETWORK *net, const NEURON *u) {
  int last = -1;
  for (int j = 0; j < u->nXIn; j++)
    if (net->channel[u->XInBase + j] == 0 && net->sender[u->XInBase + j] > last)
      last = net->sender[u->XInBase + j];
  return last;
}

template <class T>
void Fill(std::vector<T> *v, size_t n, T value) {
  v->assign(n > 0 ? n : 1, value);
}

// Splits a group's state inputs into blocks and tells whether its backward pass may gather
// their error cells, let every unit add to the gathered values and write them back once.
// That needs: no sender twice in a block, two blocks that share a sender have the same
// sender list (at a node where their slots hold one row, the later adds to the earlier's
// cells, which keeps the order of additions of every cell), and no two entries of the
// group's units share a gradient cell.
bool Gatherable(const NETWORK *net, PassPlan *p, Group *g) {
  const int *slot = p->slot.data() + g->xList, *snd = p->sender.data() + g->xList;
  g->block = (int)p->blocks.size();
  for (int j = 0; j < g->nX; j++) {
    if (j == 0 || slot[j] != slot[j - 1]) p->blocks.push_back(Block{j, 0, slot[j], 0});
    p->blocks.back().length++;
  }
  g->nBlocks = (int)p->blocks.size() - g->block;
  Block *bl = p->blocks.data() + g->block;
  for (int b = 0; b < g->nBlocks; b++) {
    Block &x = bl[b];
    x.kind = b;
    for (int i = 1; i < x.length; i++)
      for (int k = 0; k < i; k++)
        if (snd[x.start + i] == snd[x.start + k]) return false;
    for (int a = 0; a < b && x.kind == b; a++) {
      const Block &y = bl[a];
      bool same = y.length == x.length && memcmp(snd + y.start, snd + x.start, sizeof(int) * x.length) == 0;
      if (same) {
        x.kind = y.kind;
        continue;
      }
      for (int i = 0; i < x.length; i++)
        for (int k = 0; k < y.length; k++)
          if (snd[x.start + i] == snd[y.start + k]) return false;
    }
  }
  std::vector<char> used((size_t)net->nParameters, 0);
  auto take = [&](int i) {
    if (i < 0 || i >= net->nParameters || used[i]) return false;
    used[i] = 1;
    return true;
  };
  for (int k = g->first; k < g->first + g->count; k++) {
    const NEURON *u = &net->Neuron[k];
    for (int j = 0; j < u->nXIn; j++)
      if (!take(u->XInBase + j)) return false;
    for (int j = 0; j < u->nLIn; j++)
      if (!take(u->LInBase + j)) return false;
    if (u->nBias > 0 && !take(u->BiasBase)) return false;
  }
  return true;
}

// Whether each unit of the group has one bias entry right before its state inputs and its
// label inputs right after them: its gradient is then one row, over the gathered vector of
// 1 (for the bias), the state inputs and the labels.
bool OneRow(const NETWORK *net, const Group &g) {
  for (int k = g.first; k < g.first + g.count; k++) {
    const NEURON *u = &net->Neuron[k];
    if (u->nBias != 1 || u->BiasBase + 1 != u->XInBase || u->XInBase + u->nXIn != u->LInBase) return false;
  }
  return true;
}

}  // namespace

// A channel-0 input that names the unit itself or a later one reads 0: the value of a unit
// not yet computed at the node (and sends no error back).
static bool ReadsUncomputed(int channel, int sender, int unit) { return channel == 0 && sender >= unit; }

static bool wideAllowed = true;

void SetWideKernels(bool allowed) { wideAllowed = allowed; }

static void BuildPlan(NETWORK *net) {
  PassPlan &p = plan;
  p.groups.clear();
  p.slot.clear();
  p.sender.clear();
  p.label.clear();
  p.unread.clear();
  p.zeroSlot = net->MaxCh + 1;
  std::vector<char> unread((size_t)net->nNeurons, 0);
  int widest = 1;
  for (int k = 0; k < net->nNeurons; k++) {
    const NEURON *u = &net->Neuron[k];
    for (int j = 0; j < u->nXIn; j++) {
      int i = u->XInBase + j;
      if (ReadsUncomputed(net->channel[i], net->sender[i], k)) unread[net->sender[i]] = 1;
    }
    if (!p.groups.empty()) {
      Group &g = p.groups.back();
      const NEURON *f = &net->Neuron[g.first];
      if (!g.general && FirstOrder(u) && g.first + g.count == k && SameInputs(net, f, u) &&
          LastSameNodeSource(net, u) < g.first) {
        g.count++;
        continue;
      }
    }
    Group g{k, 1, u->nXIn, (int)p.slot.size(), u->nLIn, (int)p.label.size(), !FirstOrder(u), false, 0, 0, false};
    for (int j = 0; j < u->nXIn; j++) {
      int i = u->XInBase + j;
      bool zero = ReadsUncomputed(net->channel[i], net->sender[i], k);
      p.slot.push_back(zero ? p.zeroSlot : net->channel[i]);
      p.sender.push_back(zero ? 0 : net->sender[i]);
    }
    for (int j = 0; j < u->nLIn; j++) p.label.push_back(net->sender[u->LInBase + j]);
    if (u->nXIn > widest) widest = u->nXIn;
    if (u->nLIn > widest) widest = u->nLIn;
    p.groups.push_back(g);
  }
  p.blocks.clear();
  size_t most = 1;
  for (Group &g : p.groups) {
    g.gathered = !g.general && Gatherable(net, &p, &g);
    g.oneRow = !g.general && OneRow(net, g);
    if ((size_t)g.nBlocks > most) most = (size_t)g.nBlocks;
  }
  for (int k = 0; k < net->nNeurons; k++)
    if (unread[k]) p.unread.push_back(k);
  Fill(&p.zero, (size_t)net->nNeurons, 0.0f);
  Fill(&p.sink, (size_t)net->nNeurons, 0.0f);
  Fill(&p.in, 2 * (size_t)widest + 1, 0.0f);
  p.in[0] = 1.0f;
  Fill<float *>(&p.ys, (size_t)widest, nullptr);
  Fill(&p.es, (size_t)widest, 0.0f);
  Fill(&p.into, most, 0);
  Fill(&p.runs, 3 * most, 0);
  p.wide = wideAllowed && AddProductsFit();
  Fill<float *>(&p.xRow, (size_t)p.zeroSlot + 1, nullptr);
  Fill<float *>(&p.yRow, (size_t)p.zeroSlot + 1, nullptr);
}

// ---- Forward pass ----------------------------------------------------------------------

namespace {

// What the passes read, taken from the engine globals once per graph.
struct PassContext {
  const NEURON *units;
  const float *w;
  float *G;
  float **xCh, **yCh;
  int maxCh;
};

// K units of a group side by side: K independent extended-precision chains over the same
// gathered inputs, each unit's terms in its own order (bias, state inputs, label inputs).
template <int K, bool Wide>
inline void SumUnits(const PassContext &c, const NEURON *u, const Group &g, const float *xs,
                     const float *ls, float *X, float *A) {
  long double a[K];
  const float *wx[K], *wl[K];
  for (int k = 0; k < K; k++) {
    a[k] = u[k].nBias > 0 ? c.w[u[k].BiasBase] : 0.0f;
    wx[k] = c.w + u[k].XInBase;
    wl[k] = c.w + u[k].LInBase;
  }
  for (int j = 0; j < g.nX; j++) {
    long double x = xs[j];
    for (int k = 0; k < K; k++) a[k] += (long double)wx[k][j] * x;
  }
  for (int j = 0; j < g.nL; j++) {
    long double l = ls[j];
    for (int k = 0; k < K; k++) a[k] += (long double)wl[k][j] * l;
  }
  // The outputs: tanh for four units at once on AVX2.
  double t[4];
  for (int k = 0; k < K; k++) {
    A[u[k].Index] = (float)a[k];
    t[k] = TanhArgument(u[k].Type, a[k]);
  }
  if (Wide && K == 4)
    TanhApproxFour(t);
  else
    for (int k = 0; k < K; k++)
      if (u[k].Type == 0 || u[k].Type == 6) t[k] = TanhApprox(t[k]);
  for (int k = 0; k < K; k++) X[u[k].Index] = FOrderOutputFrom(u[k].Type, a[k], t[k]);
}

template <bool Wide>
inline void ForwardGroup(const PassContext &c, const Group &g, float *X, float *A, const float *L) {
  PassPlan &p = plan;
  float *xs = p.in.data() + 1, *ls = xs + g.nX;
  float *const *row = p.xRow.data();
  const int *slot = p.slot.data() + g.xList, *snd = p.sender.data() + g.xList;
  for (int j = 0; j < g.nX; j++) xs[j] = row[slot[j]][snd[j]];
  const int *lab = p.label.data() + g.lList;
  for (int j = 0; j < g.nL; j++) ls[j] = L[lab[j]];
  const NEURON *u = c.units + g.first;
  int k = 0;
  for (; k + 4 <= g.count; k += 4) SumUnits<4, Wide>(c, u + k, g, xs, ls, X, A);
  switch (g.count - k) {
    case 3:
      SumUnits<3, Wide>(c, u + k, g, xs, ls, X, A);
      break;
    case 2:
      SumUnits<2, Wide>(c, u + k, g, xs, ls, X, A);
      break;
    case 1:
      SumUnits<1, Wide>(c, u + k, g, xs, ls, X, A);
      break;
  }
}

PassContext Context(void) {
  return PassContext{_VELK_NeuBase, _VELK_parameter, _VELK_G, _VELK_xCh, _VELK_yCh, _VELK_MaxCh};
}

}  // namespace

// Asks the cache for what the passes read next: the node records and order of the graph that
// follows, and the child lists and labels of this graph's nodes (their records were asked for
// during the pass before). Graph records lie apart in memory, and the passes over a graph are
// short: without this they wait for memory at almost every node.
static void Prefetch(const doag *graph) {
  if (const doag *next = graph->next) {
    const char *p = (const char *)next->node, *e = (const char *)(next->node + next->nNodes);
    for (; p < e; p += 64) __builtin_prefetch(p);
    p = (const char *)next->order;
    for (e = (const char *)(next->order + next->nNodes); p < e; p += 64) __builtin_prefetch(p);
  }
  for (int i = 0; i < graph->nNodes; i++) {
    __builtin_prefetch(graph->node[i].child);
    __builtin_prefetch(graph->node[i].L);
  }
}

namespace {

template <bool Wide>
inline void Forward(doag *graph) {
  const PassContext c = Context();
  PassPlan &p = plan;
  float **row = p.xRow.data();
  row[p.zeroSlot] = p.zero.data();
  const Group *groups = p.groups.data(), *groupEnd = groups + p.groups.size();
  for (int pos = 0; pos < graph->nNodes; pos++) {
    NODE *n = graph->order[pos];
    float *X = n->X;
    c.xCh[0] = row[0] = X;
    for (int k = 1; k <= c.maxCh; k++) c.xCh[k] = row[k] = n->child[k - 1]->X;
    for (int u : p.unread) X[u] = 0.0f;
    for (const Group *g = groups; g < groupEnd; g++) {
      if (!g->general) {
        ForwardGroup<Wide>(c, *g, X, n->A, n->L);
        continue;
      }
      _VELK_A = n->A;
      _VELK_L = n->L;
      _VELK_pNeu = _VELK_NeuBase + g->first;
      X[_VELK_pNeu->Index] = _VELK_pNeu->O();
    }
    _VELK_A = n->A;
    _VELK_L = n->L;
  }
  _VELK_pNeu = _VELK_NeuLimit;
}

// The two builds of the forward pass, as for BackwardGathered.
__attribute__((target("avx2,fma"), flatten)) void ForwardWide(doag *graph) { Forward<true>(graph); }
void ForwardNarrow(doag *graph) { Forward<false>(graph); }

}  // namespace

void RunForward(doag *graph) {
  Prefetch(graph);
  if (plan.wide)
    ForwardWide(graph);
  else
    ForwardNarrow(graph);
}

// ---- Cost and backward pass ------------------------------------------------------------

// Sum over the supervised nodes and the outputs of the squared or the absolute error.
template <bool Absolute>
static long double OutputError(const doag *graph) {
  long double sum = 0.0L;
  const int *outMap = _VELK_OutMap;
  for (int p = 0; p < graph->nNodes; p++) {
    const NODE *n = graph->order[p];
    if (n->T == nullptr) continue;
    for (int j = 0; j < _VELK_nOutputs; j++) {
      long double e = (long double)n->X[outMap[j]] - n->T[j];
      sum += Absolute ? fabsl(e) : e * e;
    }
  }
  return sum;
}

long double ComputeCost(doag *graph) {
  long double sum = OutputError<false>(graph);
  _VELK_Cost = (float)sum;
  return sum;
}

long double ComputeAbsoluteError(doag *graph) { return OutputError<true>(graph); }

static void ClearY(NODE *n) {
  float *Y = n->Y;
  for (int u = 0; u < _VELK_nNeurons; u++) Y[u] = 0.0f;
}

// Error of half the squared distance between output and target at every supervised node.
static void InjectSupervised(doag *graph) {
  const int *outMap = _VELK_OutMap;
  float cost = 0.0f;
  for (int p = 0; p < graph->nNodes; p++) {
    NODE *n = graph->order[p];
    ClearY(n);
    if (n->T == nullptr) continue;
    for (int j = 0; j < _VELK_nOutputs; j++) {
      int u = outMap[j];
      long double e = (long double)n->X[u] - n->T[j];
      n->Y[u] = (float)(n->Y[u] + e);
      cost = (float)(cost + e * e);
    }
  }
  _VELK_Cost = cost;
}

// Every root receives, at each output, the sum of (output - centre) over the clusters that
// carry its symbol, the error of half the squared distance to them, so that the step pulls
// the root towards its own clusters; nodes below the roots are only cleared.
void InjectClusters(doag *graph) {
  const int *outMap = _VELK_OutMap;
  float cost = 0.0f;
  for (int p = 0; p < graph->nNodes; p++) {
    NODE *n = graph->order[p];
    ClearY(n);
    if (n->level != 0) continue;
    for (int j = 0; j < _VELK_nOutputs; j++) {
      int u = outMap[j];
      for (int c = 0; c < _KMEAN_K; c++) {
        const CLUSTER *cl = &_KMEAN_CBase[c];
        if (cl->symbol != n->TSym) continue;
        long double e = (long double)n->X[u] - cl->center[j];
        n->Y[u] = (float)(n->Y[u] + e);
        cost = (float)(cost + e * e);
      }
    }
  }
  _VELK_Cost = cost;
}

namespace {

// The error of a first-order unit at the node through its activation's derivative, stored
// back and returned.
inline float UnitDelta(const NEURON *u, const float *X, float *Y) {
  long double y = X[u->Index];
  float &dOut = Y[u->Index];
  if (u->Type == 0)
    dOut = (float)(dOut * (1.0L - y * y));
  else if (u->Type == 6)
    dOut = (float)(dOut * y * (1.0L - y));
  return dOut;
}

// The back-propagation of one first-order unit at the node: the gradient of every entry and
// the error of every state input's source, in entry order (as FOrderBP does, on the gathered
// inputs).
inline void BackwardUnit(const PassContext &c, const NEURON *u, const Group &g, const float *xs,
                         float *const *ys, const float *ls, const float *X, float *Y) {
  const float d = UnitDelta(u, X, Y);
  float *G = c.G;
  float *gx = G + u->XInBase;
  const float *wx = c.w + u->XInBase;
  for (int j = 0; j < g.nX; j++) {
    gx[j] = AddProduct(gx[j], d, xs[j]);
    *ys[j] = AddProduct(*ys[j], d, wx[j]);
  }
  float *gl = G + u->LInBase;
  for (int j = 0; j < g.nL; j++) gl[j] = AddProduct(gl[j], d, ls[j]);
  if (u->nBias > 0) G[u->BiasBase] = AddProduct(G[u->BiasBase], d, 1.0f);
}

// A gathered group: the errors of the state inputs' sources are read once, every unit (last
// first) adds its share to them and to its gradient row by row, and they are written back.
// A block whose slot holds the same row as an earlier block of its kind adds to that block's
// cells (the cells are the same), so every cell receives its additions in entry order.
template <bool Wide>
inline void BackwardGathered(const PassContext &c, const Group &g, const float *xs, float *const *ys,
                             const float *ls, const float *X, float *Y) {
  auto add = [](float *cell, float d, const float *v, int n) {
    if (Wide)
      AddProductsWide(cell, d, v, n);
    else
      AddProducts(cell, d, v, n);
  };
  PassPlan &p = plan;
  float *es = p.es.data();
  int *into = p.into.data(), *runs = p.runs.data();
  const Block *bl = p.blocks.data() + g.block;
  float *const *yrow = p.yRow.data();
  // Runs: (first entry, first gathered cell, length), neighbouring blocks merged.
  int nRuns = 0;
  for (int b = 0; b < g.nBlocks; b++) {
    into[b] = b;
    const float *row = yrow[bl[b].slot];
    for (int a = bl[b].kind; a < b; a++)
      if (bl[a].kind == bl[b].kind && yrow[bl[a].slot] == row) {
        into[b] = into[a];
        break;
      }
    int from = bl[b].start, to = bl[into[b]].start, n = bl[b].length;
    int *last = nRuns > 0 ? runs + 3 * (nRuns - 1) : nullptr;
    if (last != nullptr && last[0] + last[2] == from && last[1] + last[2] == to)
      last[2] += n;
    else {
      runs[3 * nRuns] = from;
      runs[3 * nRuns + 1] = to;
      runs[3 * nRuns + 2] = n;
      nRuns++;
    }
  }
  for (int j = 0; j < g.nX; j++) es[j] = *ys[j];
  for (int k = g.count - 1; k >= 0; k--) {
    const NEURON *u = c.units + g.first + k;
    const float d = UnitDelta(u, X, Y);
    if (g.oneRow) {
      add(c.G + u->BiasBase, d, xs - 1, 1 + g.nX + g.nL);
    } else {
      add(c.G + u->XInBase, d, xs, g.nX);
      add(c.G + u->LInBase, d, ls, g.nL);
      if (u->nBias > 0) c.G[u->BiasBase] = AddProduct(c.G[u->BiasBase], d, 1.0f);
    }
    const float *wx = c.w + u->XInBase;
    for (const int *r = runs, *e = runs + 3 * nRuns; r < e; r += 3) add(es + r[1], d, wx + r[0], r[2]);
  }
  for (int b = 0; b < g.nBlocks; b++)
    if (into[b] == b)
      for (int j = bl[b].start, e = j + bl[b].length; j < e; j++) *ys[j] = es[j];
}

// The two builds of BackwardGathered: the wide one where the processor has AVX2 and FMA, with
// the kernels inlined into it.
__attribute__((target("avx2,fma"), flatten)) void BackwardGatheredWide(const PassContext &c, const Group &g,
                                                              const float *xs, float *const *ys,
                                                              const float *ls, const float *X, float *Y) {
  BackwardGathered<true>(c, g, xs, ys, ls, X, Y);
}

void BackwardGatheredNarrow(const PassContext &c, const Group &g, const float *xs, float *const *ys,
                            const float *ls, const float *X, float *Y) {
  BackwardGathered<false>(c, g, xs, ys, ls, X, Y);
}

inline void BackwardGroup(const PassContext &c, const Group &g, const float *X, float *Y,
                          const float *L) {
  PassPlan &p = plan;
  float *xs = p.in.data() + 1, *ls = xs + g.nX;
  float **ys = p.ys.data();
  float *const *xrow = p.xRow.data(), *const *yrow = p.yRow.data();
  const int *slot = p.slot.data() + g.xList, *snd = p.sender.data() + g.xList;
  for (int j = 0; j < g.nX; j++) {
    xs[j] = xrow[slot[j]][snd[j]];
    ys[j] = yrow[slot[j]] + snd[j];
  }
  const int *lab = p.label.data() + g.lList;
  for (int j = 0; j < g.nL; j++) ls[j] = L[lab[j]];
  if (g.gathered) {
    if (p.wide)
      BackwardGatheredWide(c, g, xs, ys, ls, X, Y);
    else
      BackwardGatheredNarrow(c, g, xs, ys, ls, X, Y);
    return;
  }
  for (int k = g.count - 1; k >= 0; k--) BackwardUnit(c, c.units + g.first + k, g, xs, ys, ls, X, Y);
}

}  // namespace

void RunBackward(doag *graph) {
  if (_VELK_Kmean == 0 || _VELK_Train_lvq == 0 || _VELK_Train_lvq == 1)
    InjectSupervised(graph);
  else if (_VELK_Train_lvq == 3)
    InjectClusters(graph);
  // Other modes: the errors already in Y (left by the repulsion operations) are propagated.
  PropagateBackward(graph);
}

void PropagateBackward(doag *graph) {
  const PassContext c = Context();
  PassPlan &p = plan;
  float **xrow = p.xRow.data(), **yrow = p.yRow.data();
  xrow[p.zeroSlot] = p.zero.data();
  yrow[p.zeroSlot] = p.sink.data();
  const Group *groups = p.groups.data(), *g0 = groups + p.groups.size();
  for (int pos = graph->nNodes - 1; pos >= 0; pos--) {
    NODE *n = graph->order[pos];
    c.xCh[0] = xrow[0] = n->X;
    c.yCh[0] = yrow[0] = n->Y;
    for (int k = 1; k <= c.maxCh; k++) {
      NODE *ch = n->child[k - 1];
      c.xCh[k] = xrow[k] = ch->X;
      c.yCh[k] = yrow[k] = ch->Y;
    }
    _VELK_A = n->A;
    _VELK_L = n->L;
    // Last unit first.
    for (const Group *g = g0; g-- != groups;) {
      if (!g->general) {
        BackwardGroup(c, *g, n->X, n->Y, n->L);
        continue;
      }
      _VELK_pNeu = _VELK_NeuBase + g->first;
      _VELK_pNeu->BP();
    }
  }
  if (graph->nNodes > 0) _VELK_pNeu = _VELK_NeuBase;
}

// ---- Confusion table -------------------------------------------------------------------

int **NewConfusionTbl(int n) {
  if (n < 0) return nullptr;
  size_t rows = n > 0 ? (size_t)n : 1;  // a table of no class still gets a valid block
  int **table = (int **)MyMalloc(VelkSize(rows, sizeof(int *)));
  if (table == nullptr) return nullptr;
  size_t cells = VelkSize(rows, (size_t)n + 1);
  int *block = (int *)MyMalloc(VelkSize(cells, sizeof(int)));
  if (block == nullptr) {
    free(table);
    return nullptr;
  }
  memset(block, 0, cells * sizeof(int));
  for (size_t i = 0; i < rows; i++) table[i] = block + i * ((size_t)n + 1);
  return table;
}

void ConfusionTblPrint(FILE *file, int **table, int n, const unsigned char *symbols) {
  fprintf(file, "\n    ");
  for (int i = 0; i < n; i++) fprintf(file, "    %c", symbols[i]);
  fprintf(file, "   OK  BAD  RJT  TOT   ACC\n");
  for (int i = 0; i < n + 6; i++) fprintf(file, "-----");
  fprintf(file, "-");

  long long totOK = 0, totRJT = 0, totTOT = 0;
  for (int i = 0; i < n; i++) {
    fprintf(file, "\n %c |", symbols[i]);
    for (int j = 0; j < n; j++) fprintf(file, " %4d", table[i][j]);
    long long ok = table[i][i], bad = 0, rjt = table[i][n];
    for (int j = 0; j < n; j++)
      if (j != i) bad += table[i][j];
    long long tot = ok + bad + rjt;
    if (ok + bad <= 0 || tot == 0)
      fprintf(file, " %4lld %4lld %4lld %4lld   -.-%%", ok, bad, rjt, tot);
    else
      fprintf(file, " %4lld %4lld %4lld %4lld %5.2f%%", ok, bad, rjt, tot, 100.0 * ok / tot);
    totOK += ok;
    totRJT += rjt;
    totTOT += tot;
  }

  // With no pattern at all the shares are reported as 0.00% rather than divided by zero.
  float acc = 0.0f;
  double unc = 0.0;
  if (totTOT != 0) {
    float recip = 1.0f / (float)totTOT;
    acc = 100.0f * (float)totOK * recip;
    unc = 100.0 * (double)totRJT / (double)totTOT;
  }
  fprintf(file, "\n   |");
  for (int i = 0; i < n; i++) fprintf(file, "     ");
  fprintf(file, " %4lld %4lld %4lld %4lld %5.2f%%", totOK, totTOT - totOK - totRJT, totRJT, totTOT,
          (double)acc);
  fprintf(file, "\n\n\n");
  fprintf(file, "  Accuracy    : %5.2f%%\n", (double)acc);
  fprintf(file, "  Uncertainty : %5.2f%%\n", unc);
  fprintf(file, "\n");
}

void ConfusionTblDelete(int **table) {
  if (table == nullptr) return;
  free(table[0]);
  free(table);
}
