// Builders for the engine tests: small networks and graphs made in memory, field by field,
// and a child process that captures what a scenario writes to standard error and msg.
#ifndef VELK_ENGINE_FIXTURE_H
#define VELK_ENGINE_FIXTURE_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "compute.h"
#include "kmean.h"
#include "neurons.h"

namespace enginefix {

struct Entry {
  float value;
  int sender;
  int channel;
};

struct Unit {
  int type;
  std::vector<Entry> bias, xin, lin;
  float (*O)(void) = FOrderO;
  void (*BP)(void) = FOrderBP;
};

// A network with the units' runs laid out as the loader lays them out, G zero-filled.
inline NETWORK *MakeNet(const std::vector<Unit> &units, const std::vector<int> &outMap,
                        const std::vector<float> &x0) {
  int nP = 0, maxCh = 0;
  for (const Unit &u : units) {
    nP += (int)(u.bias.size() + u.xin.size() + u.lin.size());
    for (const Entry &e : u.xin) maxCh = e.channel > maxCh ? e.channel : maxCh;
  }
  NETWORK *net = NewNetwork((int)units.size(), nP, (int)outMap.size(), maxCh + 1);
  if (net == nullptr) return nullptr;
  int p = 0;
  auto put = [&](const Entry &e, int ch) {
    net->parameter[p] = e.value;
    net->sender[p] = e.sender;
    net->channel[p] = ch;
    net->G[p] = 0.0f;
    p++;
  };
  for (size_t k = 0; k < units.size(); k++) {
    const Unit &u = units[k];
    NEURON &n = net->Neuron[k];
    n.Type = u.type;
    n.Index = (int)k;
    n.O = u.O;
    n.BP = u.BP;
    n.nBias = (int)u.bias.size();
    n.BiasBase = p;
    for (const Entry &e : u.bias) {
      put(e, -2);
      if (e.sender > net->MaxInput) net->MaxInput = e.sender;
    }
    n.nXIn = (int)u.xin.size();
    n.XInBase = p;
    for (const Entry &e : u.xin) {
      put(e, e.channel);
      if (e.channel == 0) net->nCh0++;
    }
    n.nLIn = (int)u.lin.size();
    n.LInBase = p;
    for (const Entry &e : u.lin) {
      put(e, -1);
      if (e.sender > net->MaxInput) net->MaxInput = e.sender;
    }
  }
  net->MaxCh = maxCh;
  for (size_t j = 0; j < outMap.size(); j++) net->OutMap[j] = outMap[j];
  for (size_t k = 0; k < units.size(); k++) net->x0[k] = k < x0.size() ? x0[k] : 0.0f;
  return net;
}

struct Node {
  std::vector<int> child;       // node numbers, -1 for an empty slot
  std::vector<float> label;
  std::vector<float> target;    // empty: no target
  unsigned char tsym;           // 0: '-' with a target, '*' without
  Node(std::vector<int> c = {}, std::vector<float> l = {}, std::vector<float> t = {}, unsigned char s = 0)
      : child(std::move(c)), label(std::move(l)), target(std::move(t)), tsym(s) {}
};

// A checked graph; `symbolic` gives it a target symbol table, so that the linking keeps the
// output types of the network.
inline doag *MakeGraph(const char *name, int fanOut, int lDim, int tDim, const std::vector<Node> &nodes,
                       bool symbolic = true) {
  doag *g = NewDOAG((int)nodes.size(), fanOut, lDim, tDim, name);
  if (g == nullptr) return nullptr;
  for (size_t i = 0; i < nodes.size(); i++) {
    NODE &n = g->node[i];
    for (int k = 0; k < fanOut; k++) {
      int c = k < (int)nodes[i].child.size() ? nodes[i].child[k] : -1;
      n.child[k] = c >= 0 ? &g->node[c] : nullptr;
    }
    for (int d = 0; d < lDim; d++) n.L[d] = d < (int)nodes[i].label.size() ? nodes[i].label[d] : 0.0f;
    n.LSym = '*';
    if (!nodes[i].target.empty()) {
      n.T = (float *)malloc(sizeof(float) * (tDim > 0 ? tDim : 1));
      for (int d = 0; d < tDim; d++) n.T[d] = d < (int)nodes[i].target.size() ? nodes[i].target[d] : 0.0f;
      n.TSym = nodes[i].tsym ? nodes[i].tsym : '-';
      g->nSupervised++;
    } else {
      n.TSym = nodes[i].tsym ? nodes[i].tsym : '*';
    }
  }
  if (symbolic) {
    g->nTSymbols = 1;
    g->TSymbols = (unsigned char *)malloc(1);
    g->TSymbols[0] = 'a';
  }
  if (CheckDOAG(g) != 1) {
    DeleteGraphs(g);
    return nullptr;
  }
  return g;
}

// Chains graphs into a set in the given list order; the first one owns the symbol tables.
inline doag *Chain(const std::vector<doag *> &graphs) {
  for (size_t i = 0; i + 1 < graphs.size(); i++) graphs[i]->next = graphs[i + 1];
  for (size_t i = 1; i < graphs.size(); i++) {
    free(graphs[i]->TSymbols);
    graphs[i]->TSymbols = graphs[0]->TSymbols;
  }
  return graphs.empty() ? nullptr : graphs[0];
}

// Back to supervised training without clusters, as every engine test starts.
inline void ResetModes() {
  _VELK_Unsup = 0;
  _VELK_Kmean = 0;
  _VELK_Train_lvq = 0;
  _KMEAN_K = 0;
  _KMEAN_CBase = nullptr;
}

struct ChildResult {
  int status = -1;  // exit status 0..255, -1 when the child did not exit normally
  std::string err;  // standard error
  std::string msg;  // the msg stream
};

inline std::string Slurp(FILE *f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Runs a scenario in a forked child, for the process-lifetime counters and fatal exits. The
// child ends with status 0 when the scenario returns.
inline ChildResult InChild(const std::function<void()> &scenario) {
  FILE *err = tmpfile(), *m = tmpfile();
  ChildResult r;
  if (err == nullptr || m == nullptr) return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(err), 2);
    msg = m;
    scenario();
    fflush(nullptr);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = Slurp(err);
  r.msg = Slurp(m);
  fclose(err);
  fclose(m);
  return r;
}

}  // namespace enginefix

#endif
