// The summary of a loaded graph set with the description of its data.
#include "simmodes.h"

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
  PrintGraphInfo(out, const_cast<doag *>(graphs));
  if (graphs == nullptr) return;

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
