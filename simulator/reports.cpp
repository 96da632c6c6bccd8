// The error reports: confusion table, misclassified nodes, graphs above a cost threshold.
// Each reads a linked set through its forward passes or a streamed set's outputs; one body
// per report prints for both.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compute.h"
#include "fast.h"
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

// The nodes with targets of a linked set: runs the network over every graph and calls
// visit(graph name, node number, target symbol) for each such node, with its outputs in o.
struct RecordNodes {
  doag *graphs;
  NETWORK *net;
  template <typename Visit>
  void operator()(float *o, Visit visit) const {
    VELKSetup(net);
    for (doag *g = graphs; g != nullptr; g = g->next) {
      SimForward(g);
      for (int i = 0; i < g->nNodes; i++) {
        if (g->node[i].TSym == '*') continue;
        GetOutputs(&g->node[i], net, o);
        visit(g->name, i, g->node[i].TSym);
      }
    }
  }
};

// Calls visit(hollow record, its kept graph) for every graph of a streamed set in list order.
template <typename Visit>
void ForEachStreamedGraph(const StreamedSet &set, Visit visit) {
  const std::vector<FastReportSink::Graph> &graphs = set.sink->ReportGraphs();
  size_t i = graphs.size();  // the list is in the reverse of the file order
  for (const doag *h = set.list; h != nullptr && i > 0; h = h->next) visit(h, graphs[--i]);
}

// The same nodes of a streamed set, from its outputs.
struct StreamedNodes {
  const StreamedSet &set;
  const NETWORK *net;
  template <typename Visit>
  void operator()(float *o, Visit visit) const {
    const std::vector<FastReportSink::Node> &nodes = set.sink->ReportNodes();
    const size_t n = (size_t)net->nOutputs;
    ForEachStreamedGraph(set, [&](const doag *h, const FastReportSink::Graph &g) {
      for (size_t k = g.first; k < g.first + (size_t)g.count; k++) {
        if (nodes[k].symbol == '*') continue;
        std::copy(set.out.begin() + (long)(k * n), set.out.begin() + (long)((k + 1) * n), o);
        visit(h->name, nodes[k].number, nodes[k].symbol);
      }
    });
  }
};

// Calls visit(graph name, node number, target symbol, decided class, its distance) for every
// node with a target; o holds the node's outputs meanwhile.
template <typename Nodes, typename Visit>
void ForEachDecision(const doag *codes, const NETWORK *net, float *o, Nodes nodes, Visit visit) {
  nodes(o, [&](const char *name, int i, unsigned char symbol) {
    float best;
    int decided = NearestCode(codes, o, net->nOutputs, &best);
    visit(name, i, symbol, decided, best);
  });
}

// The mean of a sum over count items, 0 when there are none.
float Mean(float sum, int count) { return count > 0 ? sum * (1.0f / (float)count) : 0.0f; }

template <typename Nodes>
void ConfusionReport(const doag *graphs, NETWORK *net, float threshold, Nodes nodes) {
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
  ForEachDecision(graphs, net, o, nodes, [&](const char *, int, unsigned char symbol, int decided, float best) {
    int truth = lookup.index[symbol];
    if (truth < 0) return;  // not a symbol of the table: no row to count it in
    table[truth][best > threshold ? n : decided]++;
  });
  ConfusionTblPrint(stdout, table, n, graphs->TSymbols);
  ConfusionTblDelete(table);
  free(o);
}

template <typename Nodes>
void ScanReport(const doag *graphs, NETWORK *net, Nodes nodes) {
  float *o = NewScratch(net);
  if (o == nullptr) return;
  ClassLookup lookup(graphs);
  ForEachDecision(graphs, net, o, nodes, [&](const char *name, int i, unsigned char own, int decided, float) {
    if (decided == lookup.index[own]) return;
    printf("graph %s (node# %d) : ", name, i);
    printf(" %c [%c] ", graphs->TSymbols[decided], own);
    printf("O[");
    PrintFloatList(stdout, o, net->nOutputs);
    printf("\n");
  });
  free(o);
}

// The sums of the report of the graphs whose cost exceeds a threshold.
class WorstReport {
 public:
  explicit WorstReport(float threshold) : threshold_(threshold) {}
  bool Selects(float E) const { return E > threshold_; }
  // Adds a graph of cost E with the absolute error Eabs; a selected graph's printout gets
  // its cost line.
  void Add(float E, float Eabs, int nSupervised) {
    float En = nSupervised >= 1 ? E / (float)nSupervised : E;
    if (nSupervised >= 2) someMulti_ = true;
    if (Selects(E)) {
      printf("E = %g", E);
      if (nSupervised >= 2) printf(" En = %g", En);
      printf(" Eabs = %g\n\n", Eabs);
      selE_ += E;
      selEn_ += En;
      selEabs_ += Eabs;
      selected_++;
    }
    allE_ += E;
    allEn_ += En;
    allEabs_ += Eabs;
    all_++;
  }
  void PrintSummary() const {
    printf("Graphs  : %d (%d)\n", selected_, all_);
    printf("E       : %2.6g (%2.6g)\n", Mean(selE_, selected_), Mean(allE_, all_));
    if (someMulti_) printf("En      : %2.6g (%2.6g)\n", Mean(selEn_, selected_), Mean(allEn_, all_));
    printf("Etotal  : %2.6g (%2.6g)\n", selE_, allE_);
    printf("Eabs    : %2.6g (%2.6g)\n\n", selEabs_, allEabs_);
  }

 private:
  float threshold_;
  float selE_ = 0.0f, selEn_ = 0.0f, selEabs_ = 0.0f;
  float allE_ = 0.0f, allEn_ = 0.0f, allEabs_ = 0.0f;
  int selected_ = 0, all_ = 0;
  bool someMulti_ = false;
};

}  // namespace

void ErrorSim(doag *graphs, NETWORK *net, float threshold) {
  ConfusionReport(graphs, net, threshold, RecordNodes{graphs, net});
}

void ErrorSim(const StreamedSet &set, NETWORK *net, float threshold) {
  ConfusionReport(set.list, net, threshold, StreamedNodes{set, net});
}

void ErrorScan(doag *graphs, NETWORK *net) { ScanReport(graphs, net, RecordNodes{graphs, net}); }

void ErrorScan(const StreamedSet &set, NETWORK *net) { ScanReport(set.list, net, StreamedNodes{set, net}); }

void PrintWorst(doag *graphs, NETWORK *net, float threshold) {
  VELKSetup(net);
  if (graphs == nullptr) return;
  WorstReport report(threshold);
  for (doag *g = graphs; g != nullptr; g = g->next) {
    SimForward(g);
    float E = (float)ComputeCost(g);
    float Eabs = (float)ComputeAbsoluteError(g);
    if (report.Selects(E)) SaveDOAG(g, stdout, 292, net->nOutputs, net->OutMap);
    report.Add(E, Eabs, g->nSupervised);
  }
  report.PrintSummary();
}

void PrintWorst(const StreamedSet &set, NETWORK *net, float threshold) {
  if (set.list == nullptr) return;
  const std::vector<FastReportSink::Node> &nodes = set.sink->ReportNodes();
  const int n = net->nOutputs;
  WorstReport report(threshold);
  std::vector<size_t> byRank;
  ForEachStreamedGraph(set, [&](const doag *h, const FastReportSink::Graph &g) {
    // The sums over the nodes with targets in evaluation order, as the costs of a linked
    // graph take them.
    byRank.clear();
    for (size_t k = g.first; k < g.first + (size_t)g.count; k++)
      if (nodes[k].symbol != '*') byRank.push_back(k);
    std::sort(byRank.begin(), byRank.end(), [&](size_t a, size_t b) { return nodes[a].rank < nodes[b].rank; });
    long double sq = 0.0L, abs = 0.0L;
    for (size_t k : byRank) {
      const float *o = set.out.data() + k * (size_t)n, *t = set.sink->ReportTarget(g, (int)(k - g.first));
      for (int j = 0; j < n; j++) {
        long double e = (long double)o[j] - t[j];
        sq += e * e;
        abs += fabsl(e);
      }
    }
    const float E = (float)sq;
    if (report.Selects(E)) {
      // As SaveDOAG prints a linked graph with flags 292: its nodes with targets, each with
      // its target and its outputs.
      SaveDOAG(const_cast<doag *>(h), stdout, 292, n, net->OutMap);  // a hollow record: the heading
      for (size_t k = g.first; k < g.first + (size_t)g.count; k++) {
        if (nodes[k].symbol == '*') continue;
        fputs("T[", stdout);
        PrintFloatList(stdout, set.sink->ReportTarget(g, (int)(k - g.first)), g.targetDim);
        fputs(" O[", stdout);
        PrintFloatList(stdout, set.out.data() + k * (size_t)n, n);
        fputs(" \n", stdout);
      }
    }
    report.Add(E, (float)abs, h->nSupervised);
  });
  report.PrintSummary();
}
