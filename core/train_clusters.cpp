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

// Whether the list is the one reuse holds, graph for graph. The records lie anywhere in
// memory: the walk asks for those it expects ahead.
bool SameGraphs(const ClusterReuse &reuse, const doag *graphs) {
  const std::vector<doag *> &list = reuse.graphs;
  const size_t n = list.size();
  size_t i = 0;
  for (const doag *g = graphs; g != nullptr; g = g->next, i++) {
    if (i == n || list[i] != g) return false;
    if (i + 16 < n) __builtin_prefetch(&list[i + 16]->next);
  }
  return i == n;
}

// Whether the clusterings of this list may visit its roots alone: reuse holds its roots,
// and every other node of it lost its target to an earlier clustering.
bool RootsAlone(const ClusterReuse *reuse, const doag *graphs) {
  return reuse != nullptr && reuse->cleared && SameGraphs(*reuse, graphs);
}

// Records the list's graphs and roots in reuse (nothing is cleared yet). False, with
// nothing recorded, when memory ran out.
bool RecordRoots(doag *graphs, ClusterReuse *reuse) {
  reuse->cleared = reuse->tabled = false;
  try {
    reuse->graphs.clear();
    reuse->roots.clear();
    reuse->firstRoot.clear();
    for (doag *g = graphs; g != nullptr; g = g->next) {
      reuse->graphs.push_back(g);
      reuse->firstRoot.push_back(reuse->roots.size());
      for (int p = 0; p < g->nNodes; p++)
        if (g->order[p]->level == 0) reuse->roots.push_back(g->order[p]);
    }
    reuse->firstRoot.push_back(reuse->roots.size());
  } catch (const std::exception &) {
    reuse->graphs.clear();
    reuse->roots.clear();
    reuse->firstRoot.clear();
    return false;
  }
  return true;
}

// Calls f(g, n) for every root n of every graph g of the list reuse holds, in order, and
// asks for the records ahead.
template <typename F>
void EachRecordedRoot(const ClusterReuse &reuse, F f) {
  const size_t nGraphs = reuse.graphs.size(), nRoots = reuse.roots.size();
  for (size_t i = 0; i < nGraphs; i++) {
    if (i + 8 < nGraphs) __builtin_prefetch(reuse.graphs[i + 8]);
    for (size_t k = reuse.firstRoot[i]; k < reuse.firstRoot[i + 1]; k++) {
      if (k + 8 < nRoots) __builtin_prefetch(reuse.roots[k + 8]);
      if (k + 4 < nRoots) __builtin_prefetch(reuse.roots[k + 4]->T);
      f(reuse.graphs[i], reuse.roots[k]);
    }
  }
}

// Takes the target of node n of graph g away; a root whose buffer AssignTargets can reuse
// keeps it, without its symbol.
void TakeTarget(const doag *g, NODE *n, int dim) {
  if (n->TSym == '*' && n->T == nullptr) return;
  n->TSym = '*';
  if (!KeepsTarget(g, n, dim)) {
    free(n->T);
    n->T = nullptr;
  }
}

// Runs the forward pass on every graph (on the fast engine when the objective trains on it),
// takes every node's target away and lists the outputs of every root (a node of level 0),
// in graph order and within a graph in evaluation order. A root whose buffer AssignTargets
// can reuse keeps it, without its symbol; DropUnassigned releases what no root gets back.
// With reuse the list's roots are recorded there, and once every other node has lost its
// target the roots alone are visited (rootsAlone). False when memory ran out; the list is
// then empty.
bool ListRootOutputs(NETWORK *net, doag *graphs, VECTOR **list, ClusterReuse *reuse, bool rootsAlone) {
  const int dim = net->nOutputs;
  *list = nullptr;
  size_t roots = 0;
  if (rootsAlone)
    roots = reuse->roots.size();
  else if (reuse != nullptr && RecordRoots(graphs, reuse))
    roots = reuse->roots.size();
  else
    for (doag *g = graphs; g != nullptr; g = g->next)
      for (int p = 0; p < g->nNodes; p++) roots += g->order[p]->level == 0;
  if (!ReserveRoots(roots, (size_t)(dim > 0 ? dim : 0))) return false;
  bool failed = false;
  const float *fast = FastLevelZeroOutputs(graphs, &failed);
  if (failed) return false;
  VECTOR *tail = nullptr;
  size_t r = 0;
  const doag *forwarded = nullptr;
  auto listRoot = [&](const doag *g, NODE *n) {
    VECTOR *v = &rootPool[r];
    *v = VECTOR{};
    v->data = rootData.data() + r * (size_t)(dim > 0 ? dim : 1);
    if (fast != nullptr) {
      std::copy(fast + (r * (size_t)dim), fast + ((r + 1) * (size_t)dim), v->data);
    } else {
      if (forwarded != g) RunForward((doag *)g);  // an empty graph needs no pass
      forwarded = g;
      GetOutputs(n, net, v->data);
    }
    r++;
    if (tail != nullptr)
      tail->next = v;
    else
      *list = v;
    tail = v;
  };
  if (rootsAlone) {
    EachRecordedRoot(*reuse, [&](const doag *g, NODE *n) {
      TakeTarget(g, n, dim);
      listRoot(g, n);
    });
    return true;
  }
  for (doag *g = graphs; g != nullptr; g = g->next) {
    if (fast == nullptr) {
      RunForward(g);
      forwarded = g;
    }
    for (int p = 0; p < g->nNodes; p++) {
      NODE *n = g->order[p];
      TakeTarget(g, n, dim);
      if (n->level == 0) listRoot(g, n);
    }
  }
  // Every node of a recorded list has lost its target.
  if (reuse != nullptr && !reuse->graphs.empty()) reuse->cleared = true;
  return true;
}

// Releases the target buffers that roots kept through ListRootOutputs but did not get a
// target into (a failed or skipped assignment).
void DropUnassigned(doag *graphs, const ClusterReuse *reuse, bool rootsAlone) {
  auto drop = [](const doag *, NODE *n) {
    if (n->TSym != '*' || n->T == nullptr) return;
    free(n->T);
    n->T = nullptr;
  };
  if (rootsAlone) {
    EachRecordedRoot(*reuse, drop);
    return;
  }
  for (doag *g = graphs; g != nullptr; g = g->next)
    for (int p = 0; p < g->nNodes; p++) drop(g, g->order[p]);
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
bool AssignTargets(NETWORK *net, doag *graphs, const VECTOR *list, const CLUSTER *clusters, const ClusterReuse *reuse,
                   bool rootsAlone) {
  const int dim = net->nOutputs;
  const VECTOR *v = list;
  bool ok = true;
  auto assign = [&](const doag *g, NODE *n) {
    if (!ok || v == nullptr) return;
    // Room for the graph's whole target size, which the printer shows.
    const size_t size = (size_t)(g->TDim > dim ? g->TDim : dim);
    const CLUSTER *c = &clusters[v->cluster];
    if (n->T == nullptr) n->T = (float *)MyMalloc(VelkSize(size, sizeof(float)));
    if (n->T == nullptr) {
      ok = false;
      return;
    }
    for (size_t k = 0; k < size; k++)
      n->T[k] = (int)k >= dim ? 0.0f : _VELK_Train_lvq == 0 ? (float)c->code[k] : c->center[k];
    n->TSym = c->symbol;
    v = v->next;
  };
  if (rootsAlone) {
    EachRecordedRoot(*reuse, assign);
    return ok;
  }
  for (doag *g = graphs; g != nullptr && ok; g = g->next)
    for (int p = 0; p < g->nNodes; p++)
      if (g->order[p]->level == 0) assign(g, g->order[p]);
  return ok;
}

// AddTargetTable; with rootsAlone (the graphs' roots recorded in reuse, every other node
// without a target) from the roots alone.
void TargetTable(doag *graphs, int nSymbols, int dim, ClusterReuse *reuse, bool rootsAlone);

}  // namespace

CLUSTER *ObtainClusters(NETWORK *net, doag *graphs) { return ObtainClusters(net, graphs, nullptr); }

CLUSTER *ObtainClusters(NETWORK *net, doag *graphs, ClusterReuse *reuse) {
  VECTOR *list = nullptr;
  const bool rootsAlone = RootsAlone(reuse, graphs);
  if (!ListRootOutputs(net, graphs, &list, reuse, rootsAlone)) {
    fprintf(stderr, "\nError: cannot list the root outputs to cluster: out of memory\n");
    return nullptr;
  }
  if (list == nullptr) {
    DropUnassigned(graphs, reuse, rootsAlone);
    fprintf(stderr, "\nError: the training graphs have no root whose outputs could be clustered\n");
    return nullptr;
  }
  CLUSTER *spare = reuse != nullptr ? reuse->spare : nullptr;
  CLUSTER *clusters = spare != nullptr ? _KMEAN_Into(spare, list, net->nOutputs, _VELK_Kmean)
                                       : _KMEAN_(list, net->nOutputs, _VELK_Kmean);
  if (clusters == nullptr) {
    DropUnassigned(graphs, reuse, rootsAlone);
    fprintf(stderr, "\nError: cannot cluster the root outputs: out of memory\n");
    return nullptr;
  }
  WriteClusterReport(clusters, _VELK_Kmean, net->nOutputs, true);
  bool assigned = AssignTargets(net, graphs, list, clusters, reuse, rootsAlone);
  if (!assigned) {
    // The targets are incomplete: nothing must train on them.
    DropUnassigned(graphs, reuse, rootsAlone);
    if (clusters == spare)
      _KMEAN_Forget(clusters);
    else
      _KMEAN_DeleteClusters(clusters, _VELK_Kmean);
    fprintf(stderr, "\nError: cannot give the roots their cluster targets: out of memory\n");
    return nullptr;
  }
  TargetTable(graphs, _VELK_Kmean, net->nOutputs, reuse, rootsAlone);
  // After the listing reuse holds this list exactly when it says that its other nodes were
  // cleared.
  if (reuse != nullptr) reuse->tabled = reuse->cleared;
  return clusters;
}

void RegenerateClusters(NETWORK *net, doag *graphs, CLUSTER *clusters) {
  VECTOR *list = nullptr;
  bool listed = ListRootOutputs(net, graphs, &list, nullptr, false);
  if (!listed) fprintf(stderr, "\nError: cannot list the root outputs to cluster: out of memory\n");
  if (listed && clusters != nullptr) {
    _Do_KMEAN_(list);
    WriteClusterReport(clusters, _VELK_Kmean, net->nOutputs, false);
    if (!AssignTargets(net, graphs, list, clusters, nullptr, false))
      fprintf(stderr, "\nError: cannot give the roots their cluster targets: out of memory\n");
  }
  DropUnassigned(graphs, nullptr, false);
}

void AddTargetTable(doag *graphs, int nSymbols, int dim) { AddTargetTable(graphs, nSymbols, dim, nullptr); }

void AddTargetTable(doag *graphs, int nSymbols, int dim, ClusterReuse *reuse) {
  TargetTable(graphs, nSymbols, dim, reuse, false);
  if (reuse != nullptr) reuse->tabled = false;  // over a list that reuse may not hold
}

namespace {

void TargetTable(doag *graphs, int nSymbols, int dim, ClusterReuse *reuse, bool rootsAlone) {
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
  auto take = [&](const doag *, NODE *n) {
    if (n->TSym == '*' || n->T == nullptr) return;
    size_t s = 0;
    while (s < filled && symbols[s] != n->TSym) s++;
    if (s < filled) return;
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
  };
  if (rootsAlone)
    EachRecordedRoot(*reuse, take);
  else
    for (doag *g = graphs; g != nullptr; g = g->next)
      for (int p = 0; p < g->nNodes; p++) take(g, g->order[p]);
  // A table refilled in place that every graph of the recorded list holds already stays.
  if (!(refill && rootsAlone && reuse->tabled)) SetTargetTable(graphs, (int)slots, symbols, code);
  if (reuse != nullptr) {
    reuse->symbols = symbols;
    reuse->code = code;
    reuse->slots = slots;
    reuse->width = width;
  }
}

}  // namespace
