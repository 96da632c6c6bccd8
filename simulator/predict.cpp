// The predictions table: one tab-separated line per graph with the root's outputs, for
// reading into other programs. Numbers keep nine significant digits, enough to read back
// the same single-precision value.
#include <cmath>
#include <vector>

#include "compute.h"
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

}  // namespace

bool WritePredictions(FILE *out, doag *graphs, NETWORK *net, bool reject, float threshold) {
  const int n = net->nOutputs;
  // An empty set has no classes, so the result is just the short header and true.
  const bool classes = graphs != nullptr && graphs->TCode != nullptr && graphs->nTSymbols > 0;
  if (!Header(out, n, classes)) return false;
  // The set is held in the reverse of the file order.
  std::vector<doag *> inFileOrder;
  for (doag *g = graphs; g != nullptr; g = g->next) inFileOrder.push_back(g);
  std::vector<float> o((size_t)n);
  VELKSetup(net);
  bool ok = true;
  for (auto it = inFileOrder.rbegin(); ok && it != inFileOrder.rend(); ++it) {
    doag *g = *it;
    SimForward(g);
    const NODE *root = g->root;
    GetOutputs(root, net, o.data());
    // Plain assignment loses no earlier failure, because the loop is entered only while ok is
    // true.
    ok = fprintf(out, "%s", g->name) >= 0;
    for (int k = 0; k < n; k++) ok = ok && Number(out, o[k]);
    if (root->T != nullptr) {
      // Sums build up in long double and narrow to float only for printing; errors 0.5 and -1 give
      // sqerr 1.25 and abserr 1.5.
      long double sq = 0.0L, abs = 0.0L;
      for (int k = 0; k < n; k++) {
        long double e = (long double)o[k] - root->T[k];
        sq += e * e;
        abs += fabsl(e);
        ok = ok && Number(out, root->T[k]);
      }
      ok = ok && Number(out, (float)sq) && Number(out, (float)abs);
    } else {
      // Fills the n target columns and both error columns, keeping later fields aligned.
      for (int k = 0; k < n + 2; k++) ok = ok && Field(out, "*");
    }
    if (classes) {
      char own[2] = {root->T != nullptr ? (char)root->TSym : '*', '\0'};
      float best;
      // Runs without a target too, since the decision needs only the outputs; the code tables come
      // from the list's head.
      int decided = NearestCode(graphs, o.data(), n, &best);
      char symbol[2] = {(char)graphs->TSymbols[decided], '\0'};
      ok = ok && Field(out, own) && Field(out, reject && best > threshold ? "rejected" : symbol);
    }
    ok = ok && fputc('\n', out) != EOF;
  }
  return ok;
}
