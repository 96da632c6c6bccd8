// Command-line helpers of the two programs over the core library.
#include "cli.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "doag.h"
#include "network.h"

#ifndef VELK_VERSION
#define VELK_VERSION "unknown"
#endif

bool ParseFloatArg(const char *text, float *value) {
  char *end;
  errno = 0;
  float v = strtof(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseIntArg(const char *text, int *value) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = (int)v;
  return true;
}

bool IsHelpRequest(const char *arg) {
  return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0 || strcmp(arg, "-help") == 0 || strcmp(arg, "-?") == 0;
}

bool IsVersionRequest(const char *arg) { return strcmp(arg, "--version") == 0; }

void PrintVersion(const char *program) { printf("%s (VELK) %s\n", program, VELK_VERSION); }

bool LooksLikeOption(const char *arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The highest child slot in use (1 for the first), over every node of the set that has
// its nodes; the graphs must not be linked yet (empty slots are null then).
static int ChildrenInUse(const doag *graphs) {
  int used = 0;
  for (const doag *g = graphs; g != nullptr; g = g->next)
    for (int i = 0; !IsHollow(g) && i < g->nNodes; i++)
      for (int k = g->FanOut; k > used; k--)
        if (g->node[i].child[k - 1] != nullptr) used = k;
  return used;
}

void WarnUnreadGraphData(FILE *out, const NETWORK *net, doag *graphs, int childrenInUse) {
  GRAPHINFO info;
  GetGraphInfo(graphs, &info);
  int children = childrenInUse >= 0 ? childrenInUse : ChildrenInUse(graphs);
  if (children > net->MaxCh)
    fprintf(out, "Warning: nodes of the graphs have up to %d children, the network reads %d: "
            "the other children are ignored.\n", children, net->MaxCh);
  if (info.LDim > net->MaxInput + 1)
    fprintf(out, "Warning: the labels have %d components, the network reads %d: "
            "the other components are ignored.\n", info.LDim, net->MaxInput + 1);
  // Outputs beyond the targets fail the linking; fewer outputs link, and only the first
  // target components are compared.
  if (info.TDim > net->nOutputs && info.MaxSupervised > 0)
    fprintf(out, "Warning: the targets have %d components, the network compares %d: "
            "the other components are ignored.\n", info.TDim, net->nOutputs);
}

int FinalStatus(int status) {
  errno = 0;
  bool failed = fflush(stdout) != 0;
  int err = errno;
  if (ferror(stdout)) failed = true;
  if (!failed) return status;
  fprintf(stderr, "Error: cannot write the results to standard output (%s)\n",
          err != 0 ? strerror(err) : "write error");
  return status == kExitOk ? kExitFailed : status;
}
