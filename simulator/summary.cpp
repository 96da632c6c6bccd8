// The summaries of a loaded network and of a loaded graph set.
#include "simmodes.h"

void PrintNetSummary(FILE *out, const NETWORK *net) {
  fprintf(out, " %3d Neurons\n", net->nNeurons);
  fprintf(out, " %3d outputs\n", net->nOutputs);
  fprintf(out, " %3d channels\n", net->MaxCh);
  fprintf(out, " %3d inputs\n", net->MaxInput + 1);
  fprintf(out, " %3d connections from Ch0\n", net->nCh0);
  fprintf(out, " %3d state neurons = [", net->nStateMap);
  for (int k = 0; k < net->nStateMap; k++)
    fprintf(out, k + 1 < net->nStateMap ? "%d," : "%d", net->StateMap[k]);
  fprintf(out, "]\n\n");
}

// One line per symbol: the symbol and its code vector.
static void PrintCodeTable(FILE *out, int n, const unsigned char *symbols, float *const *code,
                           int dim) {
  for (int k = 0; k < n; k++) {
    fprintf(out, "%c = [", symbols[k]);
    PrintFloatList(out, code[k], dim);
    fputc('\n', out);
  }
}

void PrintGraphSummary(FILE *out, const doag *graphs) {
  GRAPHINFO info;
  GetGraphInfo(const_cast<doag *>(graphs), &info);
  fprintf(out, "Graphs      : %d\n", info.nGraphs);
  if (graphs == nullptr) return;
  fprintf(out, "Label size  : %d\n", info.LDim);
  fprintf(out, "Target size : %d\n", info.TDim);
  fprintf(out, "Fan out     : %d\n", info.FanOut);
  fprintf(out, "Depth       : [%d,%d]\n", info.MinLevel + 1, info.MaxLevel + 1);
  fprintf(out, "Nodes       : [%d,%d]\n", info.MinNodes, info.MaxNodes);
  fprintf(out, "Supervised  : [%d,%d]\n", info.MinSupervised, info.MaxSupervised);

  if (graphs->nLSymbols > 0) {
    fprintf(out, "\nSymbol table:\n");
    PrintCodeTable(out, graphs->nLSymbols, graphs->LSymbols, graphs->LCode, graphs->LDim);
  } else {
    fprintf(out, "\nReal valued labels\n");
  }
  if (graphs->TSymbols != nullptr) {
    fprintf(out, "\nTarget table:\n");
    PrintCodeTable(out, graphs->nTSymbols, graphs->TSymbols, graphs->TCode, graphs->TDim);
  } else if (graphs->nLSymbols <= 0) {
    fprintf(out, "Regression learning task\n");
  }
}
