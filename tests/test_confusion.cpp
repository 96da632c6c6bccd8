// The confusion table: counters, printout and release.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compute.h"

namespace {

std::string Print(int **table, int n, const char *symbols) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ConfusionTblPrint(f, table, n, (const unsigned char *)symbols);
  // Closing flushes the stream and brings buf and len up to date, so it must come before they are
  // read.
  fclose(f);
  std::string s(buf, len);
  // open_memstream allocates the buffer with malloc and leaves it to the caller; s already holds
  // its own copy.
  free(buf);
  return s;
}

// Fills a table from rows of n + 1 counts (the last one the rejected patterns).
int **Filled(const std::vector<std::vector<int>> &rows) {
  // The row count sets the class count, so each row needs at least n + 1 entries or the copy reads
  // past its end. The caller releases the table with ConfusionTblDelete.
  int n = (int)rows.size();
  int **t = NewConfusionTbl(n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= n; j++) t[i][j] = rows[i][j];
  return t;
}

TEST(ConfusionTable, NewTableIsZeroAndContiguous) {
  int **t = NewConfusionTbl(3);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 3; i++) {
    // Rows lie end to end in one block, each 3 classes plus the rejected column wide, hence the
    // stride of 4.
    EXPECT_EQ(t[i], t[0] + i * 4);
    for (int j = 0; j < 4; j++) EXPECT_EQ(t[i][j], 0);
  }
  ConfusionTblDelete(t);
  // Deleting a null table must be harmless, and a negative size must give null.
  ConfusionTblDelete(nullptr);
  EXPECT_EQ(NewConfusionTbl(-1), nullptr);
}

TEST(ConfusionTable, TwoClassPrintout) {
  int **t = Filled({{8, 1, 1}, {1, 7, 2}});
  // OK is the diagonal count, BAD the rest of the class columns. Row b: 7 right, 1 wrong and 2
  // rejected of 10 give 70%. Overall, 15 of 20 right is 75% accuracy and 3 of 20 rejected is 15%
  // uncertainty.
  EXPECT_EQ(Print(t, 2, "ab"),
            "\n        a    b   OK  BAD  RJT  TOT   ACC\n"
            "----------------------------------------"
            "-"
            "\n a |    8    1    8    1    1   10 80.00%"
            "\n b |    1    7    7    1    2   10 70.00%"
            "\n   |             15    2    3   20 75.00%"
            "\n\n\n"
            "  Accuracy    : 75.00%\n"
            "  Uncertainty : 15.00%\n"
            "\n");
  ConfusionTblDelete(t);
}

TEST(ConfusionTable, UndecidedClassesAndAnEmptyTable) {
  // Class a: all rejected; class b: no pattern at all.
  int **t = Filled({{0, 0, 3}, {0, 0, 0}});
  // A row without a decided pattern shows -.-%, whether it has 3 rejected or none, while the
  // totals still divide by all 3 patterns: 0/3 right, 3/3 rejected.
  EXPECT_EQ(Print(t, 2, "ab"),
            "\n        a    b   OK  BAD  RJT  TOT   ACC\n"
            "-----------------------------------------"
            "\n a |    0    0    0    0    3    3   -.-%"
            "\n b |    0    0    0    0    0    0   -.-%"
            "\n   |              0    0    3    3  0.00%"
            "\n\n\n  Accuracy    :  0.00%\n  Uncertainty : 100.00%\n\n");
  ConfusionTblDelete(t);

  // No pattern anywhere: the shares are 0.00%, never nan or inf.
  int **e = NewConfusionTbl(1);
  EXPECT_EQ(Print(e, 1, "x"),
            "\n        x   OK  BAD  RJT  TOT   ACC\n"
            "-----------------------------------"
            "-"
            "\n x |    0    0    0    0    0   -.-%"
            "\n   |         0    0    0    0  0.00%"
            "\n\n\n  Accuracy    :  0.00%\n  Uncertainty :  0.00%\n\n");
  ConfusionTblDelete(e);
}

}  // namespace
