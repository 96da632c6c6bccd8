// The plain simulation modes: outputs with costs, all unit outputs, back-propagated errors.
#include "simmodes.h"

#include <cstdio>
#include <cstring>

#include "compute.h"
#include "fast.h"

const char kFastNotFinite[] =
    "Fast engine: a result is not a finite number (a sum beyond the single-precision range); the simulation runs "
    "on the exact engine.\n";

static FastEngine *simFast = nullptr;
static int simFastDone = 0;  // 1: its forward pass has run, 2: also its backward pass

void UseFastEngine(FastEngine *engine) {
  simFast = engine;
  simFastDone = 0;
}

// One pass over one graph; on the fast engine a copy of what its pass over the whole set
// left for the graph.
static void SimPass(doag *graph, bool backward) {
  if (simFast == nullptr) {
    if (backward)
      RunBackward(graph);
    else
      RunForward(graph);
    return;
  }
  const int need = backward ? 2 : 1;
  if (simFastDone < need) {
    if (backward)
      FastBatch(simFast);
    else
      FastForward(simFast);
    simFastDone = need;
    // A sum that overflowed the float range: the exact engine, whose sums are wider, takes
    // over before a result of the fast one is used.
    if (!FastResultsFinite(simFast, backward)) {
      fputs(kFastNotFinite, stderr);
      simFast = nullptr;
      if (backward) RunForward(graph);  // the graph's outputs were the fast engine's
      SimPass(graph, backward);
      return;
    }
  }
  FastCopyToGraph(simFast, graph, backward);
}

void SimForward(doag *graph) { SimPass(graph, false); }
void SimBackward(doag *graph) { SimPass(graph, true); }

void PrintFloatList(FILE *out, const float *v, int n) {
  for (int k = 0; k < n; k++) fprintf(out, k + 1 < n ? "%g," : "%g", v[k]);
  fputc(']', out);
}

void OutSim(doag *graphs, NETWORK *net) {
  VELKSetup(net);
  float total = 0.0f, ntotal = 0.0f;
  int count = 0;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    SimForward(g);
    SaveDOAG(g, stdout, 36, net->nOutputs, net->OutMap);
    float E = (float)ComputeCost(g);
    float En = g->nSupervised > 0 ? E / (float)g->nSupervised : E;
    printf("E = %g En = %g\n\n", E, En);
    total += E;
    ntotal += En;
    count++;
  }
  if (count > 0) {
    float f = 1.0f / (float)count;
    printf("Graphs  : %d\n", count);
    printf("E       : %g\n", f * total);
    printf("En      : %g\n\n", f * ntotal);
  }
}

void FullSim(doag *graphs, NETWORK *net) {
  VELKSetup(net);
  for (doag *g = graphs; g != nullptr; g = g->next) {
    SimForward(g);
    SaveDOAG(g, stdout, 10, net->nOutputs, net->OutMap);
  }
}

void BPSim(doag *graphs, NETWORK *net) {
  VELKSetup(net);
  // The gradient is never read here; clearing it keeps the sums the backward pass adds
  // into it well defined.
  memset(net->G, 0, (size_t)net->nParameters * sizeof(float));
  for (doag *g = graphs; g != nullptr; g = g->next) {
    SimForward(g);
    SimBackward(g);
    SaveDOAG(g, stdout, 16, net->nOutputs, net->OutMap);
  }
}
