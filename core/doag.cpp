// The doag module: graph records, the structural check, the graph file reader and the
// graph printer.
#include "doag.h"

#include <cstdlib>
#include <cstring>

#include "compute.h"

doag *NewDOAG(int nNodes, int FanOut, int LDim, int TDim, const char *name) {
  doag *g = (doag *)MyCalloc(sizeof(doag));
  if (g == nullptr) return nullptr;
  g->LDim = LDim;
  g->TDim = TDim;
  g->FanOut = FanOut;
  g->name = strdup(name != nullptr ? name : "");
  g->node = (NODE *)MyCalloc(VelkSize(nNodes, sizeof(NODE)));
  g->order = (NODE **)MyCalloc(VelkSize(nNodes, sizeof(NODE *)));
  if (g->name == nullptr || g->node == nullptr || g->order == nullptr) {
    DeleteDOAG(g);
    return nullptr;
  }
  g->nNodes = nNodes;
  for (int i = 0; i < nNodes; i++) {
    NODE *n = &g->node[i];
    n->L = (float *)MyMalloc(VelkSize(LDim, sizeof(float)));
    n->child = (NODE **)MyCalloc(VelkSize(FanOut, sizeof(NODE *)));
    if (n->L == nullptr || n->child == nullptr) {
      DeleteDOAG(g);
      return nullptr;
    }
  }
  return g;
}

void DeleteDOAG(doag *graph) {
  if (graph == nullptr) return;
  if (graph->node != nullptr) {
    for (int i = 0; i < graph->nNodes; i++) {
      free(graph->node[i].child);
      free(graph->node[i].L);
      free(graph->node[i].T);
    }
  }
  free(graph->node);
  free(graph->order);
  free(graph->name);
  free(graph);
}

void DeleteGraphs(doag *first) {
  if (first == nullptr) return;
  if (first->TCode != nullptr) free(first->TCode[0]);
  free(first->TCode);
  if (first->LCode != nullptr) free(first->LCode[0]);
  free(first->LCode);
  free(first->LSymbols);
  free(first->TSymbols);
  while (first != nullptr) {
    doag *next = first->next;
    DeleteDOAG(first);
    first = next;
  }
}

// Levels are the longest path from a root. The walk takes every node out once, after all
// of its parents (counted with multiplicity), which gives the same levels as re-queueing a
// node once per path but in time linear in the links, whatever the number of paths.
int CheckDOAG(doag *graph) {
  int n = graph->nNodes;
  for (int i = 0; i < n; i++) graph->node[i].level = 0;
  for (int i = 0; i < n; i++)
    for (int k = 0; k < graph->FanOut; k++)
      if (graph->node[i].child[k] != nullptr) graph->node[i].child[k]->level++;

  QUEUE *q = InitQueue();
  if (q == nullptr) return 0;
  int *pending = (int *)MyMalloc(VelkSize(n > 0 ? n : 1, sizeof(int)));
  if (pending == nullptr) {
    DeleteQueue(q);
    return 0;
  }
  for (int i = 0; i < n; i++) {
    pending[i] = graph->node[i].level;
    graph->node[i].level = 0;
  }
  bool fail = false;
  for (int i = 0; i < n && !fail; i++)
    if (pending[i] == 0 && QueueInsert(&graph->node[i], q) == nullptr) fail = true;
  if (fail) {
    free(pending);
    DeleteQueue(q);
    return 0;
  }
  if (q->nElements == 0) {
    free(pending);
    DeleteQueue(q);
    return -1;
  }

  int maxLevel = 0, taken = 0;
  NODE *node;
  while (!fail && (node = (NODE *)QueueExtract(q)) != nullptr) {
    taken++;
    if (node->level > maxLevel) maxLevel = node->level;
    for (int k = 0; k < graph->FanOut; k++) {
      NODE *c = node->child[k];
      if (c == nullptr) continue;
      if (c->level < node->level + 1) c->level = node->level + 1;
      if (--pending[c - graph->node] == 0 && QueueInsert(c, q) == nullptr) fail = true;
    }
  }
  free(pending);
  DeleteQueue(q);
  if (fail) return 0;
  if (taken < n) return -1;  // the nodes left over lie on or below a cycle

  // Deepest level first, node number within a level: a stable counting sort.
  int *start = (int *)MyCalloc(VelkSize((size_t)maxLevel + 2, sizeof(int)));
  if (start == nullptr) return 0;
  for (int i = 0; i < n; i++) start[maxLevel - graph->node[i].level + 1]++;
  for (int l = 1; l <= maxLevel + 1; l++) start[l] += start[l - 1];
  for (int i = 0; i < n; i++) graph->order[start[maxLevel - graph->node[i].level]++] = &graph->node[i];
  free(start);
  graph->MaxLevel = maxLevel;
  return 1;
}

void GetGraphInfo(doag *first, GRAPHINFO *info) {
  info->nGraphs = 0;
  if (first == nullptr) return;
  info->FanOut = first->FanOut;
  info->LDim = first->LDim;
  info->TDim = first->TDim;
  info->MinLevel = info->MaxLevel = first->MaxLevel;
  info->MinNodes = info->MaxNodes = first->nNodes;
  info->MinSupervised = info->MaxSupervised = first->nSupervised;
  info->nGraphs = 1;
  for (doag *g = first->next; g != nullptr; g = g->next) {
    info->nGraphs++;
    if (g->MaxLevel < info->MinLevel) info->MinLevel = g->MaxLevel;
    if (g->MaxLevel > info->MaxLevel) info->MaxLevel = g->MaxLevel;
    if (g->nNodes < info->MinNodes) info->MinNodes = g->nNodes;
    if (g->nNodes > info->MaxNodes) info->MaxNodes = g->nNodes;
    if (g->nSupervised < info->MinSupervised) info->MinSupervised = g->nSupervised;
    if (g->nSupervised > info->MaxSupervised) info->MaxSupervised = g->nSupervised;
  }
}
