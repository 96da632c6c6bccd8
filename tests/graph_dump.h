// A graph set as text, every field a load fills with the floats in their exact hexadecimal
// form: two loads of a file gave the same set when their texts are equal.
#ifndef VELK_GRAPH_DUMP_H
#define VELK_GRAPH_DUMP_H

#include <cstdio>
#include <string>

#include "doag.h"

namespace velktest {

inline std::string DumpGraphs(const doag *list) {
  std::string s;
  char b[64];
  auto add = [&](const char *fmt, auto... v) {
    snprintf(b, sizeof b, fmt, v...);
    s += b;
  };
  for (const doag *g = list; g != nullptr; g = g->next) {
    s += std::string("graph ") + g->name;
    add(" n%d f%d m%d l%d t%d s%d\n", g->nNodes, g->FanOut, g->MaxLevel, g->LDim, g->TDim, g->nSupervised);
    for (int k = 0; k < g->nLSymbols; k++) {
      add(" L%c", g->LSymbols[k]);
      for (int j = 0; j < g->LDim; j++) add(" %a", g->LCode[k][j]);
    }
    for (int k = 0; k < g->nTSymbols; k++) {
      add(" T%c", g->TSymbols[k]);
      for (int j = 0; j < g->TDim; j++) add(" %a", g->TCode[k][j]);
    }
    s += "\n";
    if (g->node == nullptr) continue;  // a hollow record
    for (int i = 0; i < g->nNodes; i++) {
      const NODE &n = g->node[i];
      add("%c %c %d |", n.LSym, n.TSym, n.level);
      for (int k = 0; k < g->FanOut; k++) add(" %d", n.child[k] == nullptr ? -1 : (int)(n.child[k] - g->node));
      s += " |";
      for (int j = 0; j < g->LDim; j++) add(" %a", n.L[j]);
      if (n.T != nullptr)
        for (int j = 0; j < g->TDim; j++) add(" T%a", n.T[j]);
      add(" @%d\n", (int)(g->order[i] - g->node));
    }
  }
  return s;
}

}  // namespace velktest

#endif
