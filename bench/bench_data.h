// The benchmark set shared by the benchmarks: random trees of 10-40 nodes, fan-out 3, label
// size 8, and a network of 20 hidden, 10 state and nOutputs output units. With one output
// (the default) it is the set of velk_bench.
#ifndef VELK_BENCH_DATA_H
#define VELK_BENCH_DATA_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compute.h"
#include "network.h"
#include "train.h"

// 20 hidden units read the label and the 10 state units of each of the 3 children; the 10
// state units read the hidden units of the same node; each output unit reads the state units.
inline std::string MakeNetwork(int nOutputs = 1) {
  const int nHidden = 20, nState = 10, nLabel = 8, nCh = 3;
  std::vector<std::string> units;
  int entries = 0;
  srand48(1);
  auto w = [] { return std::to_string(drand48() - 0.5); };
  for (int u = 0; u < nHidden; u++) {
    std::string s = "0 1 " + std::to_string(nCh * nState) + " " + std::to_string(nLabel) + "\n";
    s += w() + " 0 -2\n";
    for (int c = 1; c <= nCh; c++)
      for (int k = 0; k < nState; k++) s += w() + " " + std::to_string(nHidden + k) + " " + std::to_string(c) + "\n";
    for (int l = 0; l < nLabel; l++) s += w() + " " + std::to_string(l) + " -1\n";
    entries += 1 + nCh * nState + nLabel;
    units.push_back(s);
  }
  for (int u = 0; u < nState; u++) {
    std::string s = "0 1 " + std::to_string(nHidden) + " 0\n" + w() + " 0 -2\n";
    for (int k = 0; k < nHidden; k++) s += w() + " " + std::to_string(k) + " 0\n";
    entries += 1 + nHidden;
    units.push_back(s);
  }
  for (int o = 0; o < nOutputs; o++) {
    std::string s = "0 1 " + std::to_string(nState) + " 0\n" + w() + " 0 -2\n";
    for (int k = 0; k < nState; k++) s += w() + " " + std::to_string(nHidden + k) + " 0\n";
    entries += 1 + nState;
    units.push_back(s);
  }
  std::string text = std::to_string(units.size()) + " " + std::to_string(entries) + "\n0\n0\n";
  for (const auto &u : units) text += u;
  text += std::to_string(nOutputs) + "\n";
  for (int o = 0; o < nOutputs; o++) text += std::to_string(nHidden + nState + o) + "\n";
  return text;
}

// Random trees in the real-valued format, the target (nTargets values) at the root only.
inline std::string MakeGraphs(int nGraphs, int *totalNodes, int nTargets = 1) {
  std::string text = "Dimension 8\nOutputs " + std::to_string(nTargets) + "\n";
  char buf[64];
  *totalNodes = 0;
  srand48(2);
  for (int g = 0; g < nGraphs; g++) {
    int n = 10 + (int)(drand48() * 31);
    *totalNodes += n;
    // node i>0 hangs below a random earlier node that still has a free slot
    std::vector<std::vector<int>> kids(n);
    for (int i = 1; i < n; i++) {
      int p;
      do p = (int)(drand48() * i); while (kids[p].size() >= 3);
      kids[p].push_back(i);
    }
    text += "graph g" + std::to_string(g) + " (" + std::to_string(n) + ",3)\n";
    for (int i = 0; i < n; i++) {
      text += std::to_string(i);
      if (i == 0) {
        for (int t = 0; t < nTargets; t++) {
          snprintf(buf, sizeof buf, " %.3f", drand48() - 0.5);
          text += buf;
        }
      } else {
        text += " *";
      }
      for (int l = 0; l < 8; l++) {
        snprintf(buf, sizeof buf, " %.3f", drand48());
        text += buf;
      }
      for (int k = 0; k < 3; k++) text += k < (int)kids[i].size() ? " " + std::to_string(kids[i][k]) : std::string(" -");
      text += "\n";
    }
  }
  return text;
}

template <class F>
inline double MedianSeconds(int repeats, F f) {
  std::vector<double> t;
  for (int r = 0; r < repeats; r++) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}


// Batch training from the network's current weights for the given number of epochs, with
// the cost stop and the safety copies out of the way; returns the passes the loop took
// (epoch 0, the accepted epochs and the retries).
inline int BatchPasses(NETWORK *net, doag *graphs, int epochs) {
  _TRAIN_EpochNo = 0;
  _TRAIN_LrnRate = 0.1f;
  _TRAIN_MaxEpochs = epochs;
  _TRAIN_MinCost = 0;
  _TRAIN_SaveRate = 1000000;
  BatchTrainLoop(net, graphs, nullptr);
  return (int)_TRAIN_Passes;
}

#endif
