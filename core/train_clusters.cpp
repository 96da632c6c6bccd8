// The train module's cluster targets: the root outputs of a graph set are clustered and
// every root is trained towards its cluster's code (LVQ mode 0) or centre (modes above
// 0); the set's target symbol table is rebuilt from the targets the nodes then carry.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "compute.h"
#include "kmean.h"
#include "objective.h"
#include "outfile.h"
#include "outputs.h"
#include "train.h"

namespace {

// The list of root outputs lives in one pool of records and one block of floats, sized for
// the largest set seen, so that listing again allocates nothing.
std::vector<VECTOR> rootPool;
std::vector<float> rootData;

// Room in the pool for n roots of dim outputs each. False when memory ran out.
bool ReserveRoots(size_t n, size_t dim) {
  if (n == 0) return true;
  try {
    if (rootPool.size() < n) rootPool.resize(n);
    size_t floats = VelkSize(n, dim > 0 ? dim : 1);
    if (floats == 0) return false;
    if (rootData.size() < floats) rootData.resize(floats);
  } catch (const std::exception &) {  // out of memory, or a size beyond any
    return false;
  }
  return true;
}

// Whether a root's target buffer can be kept and overwritten: every target of the graph
// holds g->TDim floats, which is then all AssignTargets writes.
bool KeepsTarget(const doag *g, const NODE *n, int dim) { return n->level == 0 && g->TDim >= dim; }

// Runs the forward pass on every graph (on the fast engine when the objective trains on it),
// takes every node's target away and lists the outputs of every root (a node of level 0),
// in graph order and within a graph in evaluation order. A root whose buffer AssignTargets can reuse keeps it, without its
// symbol; DropUnassigned releases what no root gets back. False when memory ran out; the
// list is then empty.
bool ListRootOutputs(NETWORK *net, doag *graphs, VECTOR **list) {
  const int dim = net->nOutputs;
  *list = nullptr;
  size_t roots = 0;
  for (doag *g = graphs; g != nullptr; g = g->next)
    for (int p = 0; p < g->nNodes; p++) roots += g->order[p]->level == 0;
  if (!ReserveRoots(roots, (size_t)(dim > 0 ? dim : 0))) return false;
  bool failed = false;
  const float *fast = FastLevelZeroOutputs(graphs, &failed);
  if (failed) return false;
  VECTOR *tail = nullptr;
  size_t r = 0;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    if (fast == nullptr) RunForward(g);
    for (int p = 0; p < g->nNodes; p++) {
      NODE *n = g->order[p];
      if (n->TSym != '*' || n->T != nullptr) {
        n->TSym = '*';
        if (!KeepsTarget(g, n, dim)) {
          free(n->T);
          n->T = nullptr;
        }
      }
      if (n->level != 0) continue;
      VECTOR *v = &rootPool[r];
      *v = VECTOR{};
      v->data = rootData.data() + r * (size_t)(dim > 0 ? dim : 1);
      if (fast != nullptr)
        std::copy(fast + (r * (size_t)dim), fast + ((r + 1) * (size_t)dim), v->data);
      else
        GetOutputs(n, net, v->data);
      r++;
      if (tail != nullptr)
        tail->next = v;
      else
        *list = v;
      tail = v;
    }
  }
  return true;
}

// Releases the target buffers that roots kept through ListRootOutputs but did not get a
// target into (a failed or skipped assignment).
void DropUnassigned(doag *graphs) {
  for (doag *g = graphs; g != nullptr; g = g->next)
    for (int p = 0; p < g->nNodes; p++) {
      NODE *n = g->order[p];
      if (n->TSym != '*' || n->T == nullptr) continue;
      free(n->T);
      n->T = nullptr;
    }
}

// Writes "clusters.dat": per cluster its centre, then its symbol (withSymbols) or its
// index. Replaced whole, or left as it was when a write fails; a failure is reported (once
// until a write succeeds again) and fails the run, and training goes on.
void WriteClusterReport(const CLUSTER *clusters, int K, int nOutputs, bool withSymbols) {
  static bool reported = false;
  if (_TRAIN_Embedding != nullptr && !_TRAIN_Embedding->files) return;
  const std::string &file = ClusterReportPath();
  bool ok = ReplaceFile(
      file.c_str(),
      [&](FILE *f) {
        for (int j = 0; j < K; j++) {
          for (int k = 0; k < nOutputs; k++)
            if (fprintf(f, "%2.6f ", clusters[j].center[k]) < 0) return false;
          int rc = withSymbols ? fprintf(f, " %c\n", clusters[j].symbol) : fprintf(f, "  %d\n", j);
          if (rc < 0) return false;
        }
        return true;
      },
      false);
  if (ok) {
    reported = false;
    return;
  }
  _TRAIN_Failed = 1;
  if (reported) return;
  reported = true;
  int err = errno;
  fprintf(stderr, "\nError: cannot write the cluster report %s (%s); training goes on\n", file.c_str(),
          err != 0 ? strerror(err) : "write failed");
}

// Gives every root, in the order of the list, the target of its vector's cluster: the
// code in LVQ mode 0, the centre above. False when a target could not be allocated (that
// root and the later ones stay without a target).
bool AssignTargets(NETWORK *net, doag *graphs, const VECTOR *list, const CLUSTER *clusters) {
  const int dim = net->nOutputs;
  const VECTOR *v = list;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    // Room for the graph's whole target size, which the printer shows.
    size_t size = (size_t)(g->TDim > dim ? g->TDim : dim);
    for (int p = 0; p < g->nNodes; p++) {
      NODE *n = g->order[p];
      if (n->level != 0 || v == nullptr) continue;
      const CLUSTER *c = &clusters[v->cluster];
      if (n->T == nullptr) n->T = (float *)MyMalloc(VelkSize(size, sizeof(float)));
      if (n->T == nullptr) return false;
      for (size_t k = 0; k < size; k++)
        n->T[k] = (int)k >= dim ? 0.0f : _VELK_Train_lvq == 0 ? (float)c->code[k] : c->center[k];
      n->TSym = c->symbol;
      v = v->next;
    }
  }
  return true;
}

}  // namespace

CLUSTER *ObtainClusters(NETWORK *net, doag *graphs) { return ObtainClusters(net, graphs, nullptr); }

CLUSTER *ObtainClusters(NETWORK *net, doag *graphs, ClusterReuse *reuse) {
  VECTOR *list = nullptr;
  if (!ListRootOutputs(net, graphs, &list)) {
    fprintf(stderr, "\nError: cannot list the root outputs to cluster: out of memory\n");
    return nullptr;
  }
  if (list == nullptr) {
    DropUnassigned(graphs);
    fprintf(stderr, "\nError: the training graphs have no root whose outputs could be clustered\n");
    return nullptr;
  }
  CLUSTER *spare = reuse != nullptr ? reuse->spare : nullptr;
  CLUSTER *clusters = spare != nullptr ? _KMEAN_Into(spare, list, net->nOutputs, _VELK_Kmean)
                                       : _KMEAN_(list, net->nOutputs, _VELK_Kmean);
  if (clusters == nullptr) {
    DropUnassigned(graphs);
    fprintf(stderr, "\nError: cannot cluster the root outputs: out of memory\n");
    return nullptr;
  }
  WriteClusterReport(clusters, _VELK_Kmean, net->nOutputs, true);
  bool assigned = AssignTargets(net, graphs, list, clusters);
  if (!assigned) {
    // The targets are incomplete: nothing must train on them.
    DropUnassigned(graphs);
    if (clusters == spare)
      _KMEAN_Forget(clusters);
    else
      _KMEAN_DeleteClusters(clusters, _VELK_Kmean);
    fprintf(stderr, "\nError: cannot give the roots their cluster targets: out of memory\n");
    return nullptr;
  }
  AddTargetTable(graphs, _VELK_Kmean, net->nOutputs, reuse);
  return clusters;
}

void RegenerateClusters(NETWORK *net, doag *graphs, CLUSTER *clusters) {
  VECTOR *list = nullptr;
  bool listed = ListRootOutputs(net, graphs, &list);
  if (!listed) fprintf(stderr, "\nError: cannot list the root outputs to cluster: out of memory\n");
  if (listed && clusters != nullptr) {
    _Do_KMEAN_(list);
    WriteClusterReport(clusters, _VELK_Kmean, net->nOutputs, false);
    if (!AssignTargets(net, graphs, list, clusters))
      fprintf(stderr, "\nError: cannot give the roots their cluster targets: out of memory\n");
  }
  DropUnassigned(graphs);
}

void AddTargetTable(doag *graphs, int nSymbols, int dim) { AddTargetTable(graphs, nSymbols, dim, nullptr); }

void AddTargetTable(doag *graphs, int nSymbols, int dim, ClusterReuse *reuse) {
  if (graphs == nullptr) return;
  size_t slots = nSymbols > 0 ? (size_t)nSymbols : 0, width = dim > 0 ? (size_t)dim : 0;
  unsigned char *symbols;
  float **code;
  float *block;
  // The table this caller built last is still the set's: refill it.
  bool refill = reuse != nullptr && reuse->symbols != nullptr && reuse->symbols == graphs->TSymbols &&
                reuse->code == graphs->TCode && reuse->slots == slots && reuse->width == width;
  if (refill) {
    symbols = reuse->symbols;
    code = reuse->code;
    block = code[0];
    memset(symbols, 0, slots > 0 ? slots : 1);
    memset(block, 0, VelkSize(slots > 0 ? slots : 1, width > 0 ? width : 1, sizeof(float)));
  } else {
    // At least one byte each, so that an empty table is not taken for exhausted memory.
    symbols = (unsigned char *)FailsafeMalloc(slots > 0 ? slots : 1);
    code = (float **)FailsafeMalloc(VelkSize(slots > 0 ? slots : 1, sizeof(float *)));
    block = (float *)FailsafeMalloc(VelkSize(slots > 0 ? slots : 1, width > 0 ? width : 1, sizeof(float)));
    for (size_t i = 0; i < slots; i++) code[i] = block + i * width;
    if (slots == 0) code[0] = block;
  }
  // The slots fill from the front; counting them (rather than taking a 0 byte for a free
  // slot) keeps the symbol byte 0, which cluster 159 carries, apart from a free slot.
  size_t filled = 0;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    for (int p = 0; p < g->nNodes; p++) {
      const NODE *n = g->order[p];
      if (n->TSym == '*' || n->T == nullptr) continue;
      size_t s = 0;
      while (s < filled && symbols[s] != n->TSym) s++;
      if (s < filled) continue;
      if (filled == slots) {
        if (!refill) {
          free(block);
          free(code);
          free(symbols);
        }
        fprintf(stderr, "\nInternal assertion error in AddTargetTable(.)\n");
        exit(1);
      }
      symbols[filled] = n->TSym;
      memcpy(code[filled], n->T, width * sizeof(float));
      filled++;
    }
  }
  SetTargetTable(graphs, (int)slots, symbols, code);
  if (reuse != nullptr) {
    reuse->symbols = symbols;
    reuse->code = code;
    reuse->slots = slots;
    reuse->width = width;
  }
}
