// The predictions table: one tab-separated line per graph with the root's outputs, for
// reading into other programs. Numbers keep nine significant digits, enough to read back
// the same single-precision value.
#include <algorithm>
#include <cmath>
#include <vector>

#include "compute.h"
#include "fast.h"
#include "simmodes.h"

namespace {

// Writes its own leading tab, so a row must begin with the name, which has none.
bool Field(FILE *out, const char *text) { return fprintf(out, "\t%s", text) >= 0; }
bool Number(FILE *out, float v) { return fprintf(out, "\t%.9g", v) >= 0; }

// The column order must match the rows of WritePredictions: with n = 2 and classes there are 2 + 2
// + 2 + 2 columns after the name.
bool Header(FILE *out, int n, bool classes) {
  bool ok = fprintf(out, "name") >= 0;
  for (int k = 0; k < n; k++) ok = ok && fprintf(out, "\tout%d", k) >= 0;
  for (int k = 0; k < n; k++) ok = ok && fprintf(out, "\ttarget%d", k) >= 0;
  ok = ok && Field(out, "sqerr") && Field(out, "abserr");
  if (classes) ok = ok && Field(out, "target_class") && Field(out, "class");
  return ok && fputc('\n', out) != EOF;
}

// One line of the table: the graph's name and the outputs o at its root, with the root's
// target t (null without one) and target symbol.
bool Line(FILE *out, const char *name, const float *o, const float *t, unsigned char symbol, const doag *codes,
          int n, bool classes, bool reject, float threshold) {
  bool ok = fprintf(out, "%s", name) >= 0;
  for (int k = 0; k < n; k++) ok = ok && Number(out, o[k]);
  if (t != nullptr) {
    long double sq = 0.0L, abs = 0.0L;
    for (int k = 0; k < n; k++) {
      long double e = (long double)o[k] - t[k];
      sq += e * e;
      abs += fabsl(e);
      ok = ok && Number(out, t[k]);
    }
    ok = ok && Number(out, (float)sq) && Number(out, (float)abs);
  } else {
    for (int k = 0; k < n + 2; k++) ok = ok && Field(out, "*");
  }
  if (classes) {
    char own[2] = {t != nullptr ? (char)symbol : '*', '\0'};
    float best;
    int decided = NearestCode(codes, o, n, &best);
    char decision[2] = {(char)codes->TSymbols[decided], '\0'};
    ok = ok && Field(out, own) && Field(out, reject && best > threshold ? "rejected" : decision);
  }
  return ok && fputc('\n', out) != EOF;
}

bool HasClasses(const doag *graphs) {
  return graphs != nullptr && graphs->TCode != nullptr && graphs->nTSymbols > 0;
}

// The graphs of the list in file order: the list is in the reverse of it.
template <typename Graph>
std::vector<Graph *> InFileOrder(Graph *graphs) {
  std::vector<Graph *> order;
  for (Graph *g = graphs; g != nullptr; g = g->next) order.push_back(g);
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

bool WritePredictions(FILE *out, doag *graphs, NETWORK *net, bool reject, float threshold) {
  const int n = net->nOutputs;
  const bool classes = HasClasses(graphs);
  if (!Header(out, n, classes)) return false;
  std::vector<float> o((size_t)n);
  VELKSetup(net);
  bool ok = true;
  for (doag *g : InFileOrder(graphs)) {
    if (!ok) break;
    SimForward(g);
    const NODE *root = g->root;
    GetOutputs(root, net, o.data());
    ok = Line(out, g->name, o.data(), root->T, root->TSym, graphs, n, classes, reject, threshold);
  }
  return ok;
}

bool WritePredictions(FILE *out, const StreamedSet &set, NETWORK *net, bool reject, float threshold) {
  const int n = net->nOutputs;
  const bool classes = HasClasses(set.list);
  if (!Header(out, n, classes)) return false;
  const std::vector<FastReportSink::Graph> &graphs = set.sink->ReportGraphs();
  const std::vector<FastReportSink::Node> &nodes = set.sink->ReportNodes();
  std::vector<const doag *> records = InFileOrder(set.list);
  bool ok = records.size() == graphs.size();
  for (size_t i = 0; ok && i < records.size(); i++) {
    const FastReportSink::Graph &g = graphs[i];
    const size_t root = g.first + (size_t)g.root;
    const bool target = nodes[root].symbol != '*';
    ok = Line(out, records[i]->name, set.out.data() + root * (size_t)n,
              target ? set.sink->ReportTarget(g, g.root) : nullptr, nodes[root].symbol, set.list, n, classes, reject,
              threshold);
  }
  return ok;
}
