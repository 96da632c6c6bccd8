// The error reports: confusion table, misclassified nodes, graphs above a cost threshold.
#include <cmath>
#include <cstdlib>

#include "compute.h"
#include "outputs.h"
#include "simmodes.h"

namespace {

// Position of each target symbol in the set's symbol list; -1 for symbols not in it.
struct ClassLookup {
  int index[256];
  explicit ClassLookup(const doag *graphs) {
    for (int &i : index) i = -1;
    for (int k = graphs->nTSymbols - 1; k >= 0; k--) index[graphs->TSymbols[k]] = k;
  }
};

float *NewScratch(const NETWORK *net) {
  float *o = (float *)MyMalloc(VelkSize(net->nOutputs, sizeof(float)));
  if (o == nullptr) printf("Memory allocation error\n");
  return o;
}

// Runs the network over every graph and calls visit(graph, node number, decided class,
// its distance) for every node with a target; o holds the node's outputs meanwhile.
template <typename Visit>
void ForEachDecision(doag *graphs, NETWORK *net, float *o, Visit visit) {
  VELKSetup(net);
  for (doag *g = graphs; g != nullptr; g = g->next) {
    SimForward(g);
    for (int i = 0; i < g->nNodes; i++) {
      if (g->node[i].TSym == '*') continue;
      GetOutputs(&g->node[i], net, o);
      float best;
      int decided = NearestCode(graphs, o, net->nOutputs, &best);
      visit(g, i, decided, best);
    }
  }
}

// The mean of a sum over count items, 0 when there are none.
float Mean(float sum, int count) { return count > 0 ? sum * (1.0f / (float)count) : 0.0f; }

}  // namespace

void ErrorSim(doag *graphs, NETWORK *net, float threshold) {
  int n = graphs->nTSymbols;
  int **table = NewConfusionTbl(n);
  if (table == nullptr) {
    printf("Memory allocation error\n");
    return;
  }
  float *o = NewScratch(net);
  if (o == nullptr) {
    ConfusionTblDelete(table);
    return;
  }
  ClassLookup lookup(graphs);
  ForEachDecision(graphs, net, o, [&](doag *g, int i, int decided, float best) {
    int truth = lookup.index[g->node[i].TSym];
    if (truth < 0) return;  // not a symbol of the table: no row to count it in
    table[truth][best > threshold ? n : decided]++;
  });
  ConfusionTblPrint(stdout, table, n, graphs->TSymbols);
  ConfusionTblDelete(table);
  free(o);
}

void ErrorScan(doag *graphs, NETWORK *net) {
  float *o = NewScratch(net);
  if (o == nullptr) return;
  ClassLookup lookup(graphs);
  ForEachDecision(graphs, net, o, [&](doag *g, int i, int decided, float) {
    unsigned char own = g->node[i].TSym;
    if (decided == lookup.index[own]) return;
    printf("graph %s (node# %d) : ", g->name, i);
    printf(" %c [%c] ", graphs->TSymbols[decided], own);
    printf("O[");
    PrintFloatList(stdout, o, net->nOutputs);
    printf("\n");
  });
  free(o);
}

void PrintWorst(doag *graphs, NETWORK *net, float threshold) {
  VELKSetup(net);
  if (graphs == nullptr) return;
  float selE = 0.0f, selEn = 0.0f, selEabs = 0.0f;
  float allE = 0.0f, allEn = 0.0f, allEabs = 0.0f;
  int selected = 0, all = 0;
  bool someMulti = false;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    SimForward(g);
    float E = (float)ComputeCost(g);
    float Eabs = (float)ComputeAbsoluteError(g);
    float En = g->nSupervised >= 1 ? E / (float)g->nSupervised : E;
    if (g->nSupervised >= 2) someMulti = true;
    if (E > threshold) {
      SaveDOAG(g, stdout, 292, net->nOutputs, net->OutMap);
      printf("E = %g", E);
      if (g->nSupervised >= 2) printf(" En = %g", En);
      printf(" Eabs = %g\n\n", Eabs);
      selE += E;
      selEn += En;
      selEabs += Eabs;
      selected++;
    }
    allE += E;
    allEn += En;
    allEabs += Eabs;
    all++;
  }
  printf("Graphs  : %d (%d)\n", selected, all);
  printf("E       : %2.6g (%2.6g)\n", Mean(selE, selected), Mean(allE, all));
  if (someMulti) printf("En      : %2.6g (%2.6g)\n", Mean(selEn, selected), Mean(allEn, all));
  printf("Etotal  : %2.6g (%2.6g)\n", selE, allE);
  printf("Eabs    : %2.6g (%2.6g)\n\n", selEabs, allEabs);
}
