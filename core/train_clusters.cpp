// The train module's cluster targets: the root outputs of a graph set are clustered and
// every root is trained towards its cluster's code (LVQ mode 0) or centre (modes above
// 0); the set's target symbol table is rebuilt from the targets the nodes then carry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compute.h"
#include "kmean.h"
#include "outfile.h"
#include "outputs.h"
#include "train.h"

namespace {

// Runs the forward pass on every graph, takes every node's target away and lists the
// outputs of every root (a node of level 0), in graph order and within a graph in
// evaluation order. False when memory ran out; the list then holds what was gathered.
bool ListRootOutputs(NETWORK *net, doag *graphs, VECTOR **list) {
  std::vector<float> o((size_t)net->nOutputs);
  VECTOR *tail = nullptr;
  *list = nullptr;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    RunForward(g);
    for (int p = 0; p < g->nNodes; p++) {
      NODE *n = g->order[p];
      if (n->TSym != '*' || n->T != nullptr) {
        n->TSym = '*';
        free(n->T);
        n->T = nullptr;
      }
      if (n->level != 0) continue;
      GetOutputs(n, net, o.data());
      VECTOR *v = _KMEAN_AddVector(nullptr, o.data(), net->nOutputs);
      if (v == nullptr) return false;
      if (tail != nullptr)
        tail->next = v;
      else
        *list = v;
      tail = v;
    }
  }
  return true;
}

// Writes "clusters.dat": per cluster its centre, then its symbol (withSymbols) or its
// index. Replaced whole, or left as it was when a write fails; a failure is reported (once
// until a write succeeds again) and fails the run, and training goes on.
void WriteClusterReport(const CLUSTER *clusters, int K, int nOutputs, bool withSymbols) {
  static bool reported = false;
  std::string file = TrainPath("clusters.dat");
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
      n->T = (float *)MyMalloc(VelkSize(size, sizeof(float)));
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

CLUSTER *ObtainClusters(NETWORK *net, doag *graphs) {
  VECTOR *list = nullptr;
  if (!ListRootOutputs(net, graphs, &list)) {
    _KMEAN_DeleteVectors(list);
    fprintf(stderr, "\nError: cannot list the root outputs to cluster: out of memory\n");
    return nullptr;
  }
  if (list == nullptr) {
    fprintf(stderr, "\nError: the training graphs have no root whose outputs could be clustered\n");
    return nullptr;
  }
  CLUSTER *clusters = _KMEAN_(list, net->nOutputs, _VELK_Kmean);
  if (clusters == nullptr) {
    _KMEAN_DeleteVectors(list);
    fprintf(stderr, "\nError: cannot cluster the root outputs: out of memory\n");
    return nullptr;
  }
  WriteClusterReport(clusters, _VELK_Kmean, net->nOutputs, true);
  bool assigned = AssignTargets(net, graphs, list, clusters);
  _KMEAN_DeleteVectors(list);
  if (!assigned) {
    // The targets are incomplete: nothing must train on them.
    _KMEAN_DeleteClusters(clusters, _VELK_Kmean);
    fprintf(stderr, "\nError: cannot give the roots their cluster targets: out of memory\n");
    return nullptr;
  }
  AddTargetTable(graphs, _VELK_Kmean, net->nOutputs);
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
  _KMEAN_DeleteVectors(list);
}

void AddTargetTable(doag *graphs, int nSymbols, int dim) {
  if (graphs == nullptr) return;
  size_t slots = nSymbols > 0 ? (size_t)nSymbols : 0, width = dim > 0 ? (size_t)dim : 0;
  // At least one byte each, so that an empty table is not taken for exhausted memory.
  unsigned char *symbols = (unsigned char *)FailsafeMalloc(slots > 0 ? slots : 1);
  float **code = (float **)FailsafeMalloc(VelkSize(slots > 0 ? slots : 1, sizeof(float *)));
  float *block = (float *)FailsafeMalloc(VelkSize(slots > 0 ? slots : 1, width > 0 ? width : 1, sizeof(float)));
  for (size_t i = 0; i < slots; i++) code[i] = block + i * width;
  if (slots == 0) code[0] = block;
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
        free(block);
        free(code);
        free(symbols);
        fprintf(stderr, "\nInternal assertion error in AddTargetTable(.)\n");
        exit(1);
      }
      symbols[filled] = n->TSym;
      memcpy(code[filled], n->T, width * sizeof(float));
      filled++;
    }
  }
  SetTargetTable(graphs, (int)slots, symbols, code);
}
