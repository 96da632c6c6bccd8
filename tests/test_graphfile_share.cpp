// Shares of a graph file, as processes that share out a set read them: the scan of the
// graph lines over slices of a file larger than the scan's window, and the load of a byte
// range, which must give the graphs of the whole file's load in that range.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "doag.h"
#include "graph_dump.h"
#include "testutil.h"

namespace {

// n chains of 1..40 nodes, with comment and blank lines between some of them: about 3 MB
// for 12,000 graphs, three times the scan's window.
std::string Chains(int n) {
  std::string s = "Dimension 2\nOutputs 1\n";
  for (int g = 0; g < n; g++) {
    const int nodes = 1 + g * 7 % 40;
    s += "graph c" + std::to_string(g) + " (" + std::to_string(nodes) + ",1)\n";
    if (g % 5 == 0) s += "# a comment line\n\n";
    for (int k = 0; k < nodes; k++)
      s += std::to_string(k) + (k == 0 ? " 0.5" : " *") + " 0.25 -0.75 " +
           (k + 1 < nodes ? std::to_string(k + 1) : std::string("-")) + "\n";
  }
  return s;
}

unsigned long long Size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (unsigned long long)st.st_size : 0;
}

TEST(GraphShare, SlicesOfTheScanFindEveryGraphLineOnce) {
  velktest::TempDir dir;
  const std::string file = dir / "chains.gph";
  const int n = 12000;
  velktest::WriteFile(file, Chains(n));
  const long start = GraphBlocksStart(file.c_str());
  ASSERT_GT(start, 0) << _DOAG_ErrorMsg;
  const unsigned long long size = Size(file);
  ASSERT_GT(size, 3u << 20);
  for (int slices : {1, 3, 7}) {
    SCOPED_TRACE(slices);
    std::vector<GraphSpan> spans;
    for (int k = 0; k < slices; k++)
      ASSERT_TRUE(ScanGraphLines(file.c_str(), start + (size - start) * k / slices,
                                 k + 1 == slices ? size : start + (size - start) * (k + 1) / slices, &spans));
    ASSERT_EQ(spans.size(), (size_t)n);
    for (int g = 0; g < n; g++) ASSERT_EQ(spans[(size_t)g].nodes, 1 + g * 7 % 40) << g;
    EXPECT_EQ(spans[0].at, (unsigned long long)start);
  }
  std::vector<GraphSpan> none;
  EXPECT_FALSE(ScanGraphLines((dir / "missing.gph").c_str(), 0, 10, &none));
}

TEST(GraphShare, ARangeLoadsTheGraphsOfTheWholeLoadThere) {
  velktest::TempDir dir;
  const std::string file = dir / "chains.gph";
  velktest::WriteFile(file, Chains(12000));
  std::vector<GraphSpan> spans;
  ASSERT_TRUE(ScanGraphLines(file.c_str(), 0, Size(file), &spans));
  doag *whole = LoadGraphs(file.c_str());
  ASSERT_NE(whole, nullptr) << _DOAG_ErrorMsg;
  // The whole load's list runs from the file's end: graph g is element n-1-g.
  std::vector<doag *> byFile;
  for (doag *g = whole; g != nullptr; g = g->next) byFile.insert(byFile.begin(), g);
  struct Range {
    size_t first, end;
  } ranges[] = {{0, 1}, {0, 5000}, {5000, 5001}, {7000, 12000}};
  for (const Range &r : ranges) {
    SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.end));
    doag *share = LoadGraphShare(file.c_str(), r.first == 0 ? GraphBlocksStart(file.c_str()) : spans[r.first].at,
                                 r.end < spans.size() ? spans[r.end].at : SIZE_MAX);
    ASSERT_NE(share, nullptr) << _DOAG_ErrorMsg;
    size_t g = r.end;
    for (doag *s = share; s != nullptr; s = s->next) {
      ASSERT_GT(g, r.first);
      g--;
      doag *a = s->next, *b = byFile[g]->next;
      s->next = byFile[g]->next = nullptr;
      EXPECT_EQ(velktest::DumpGraphs(s), velktest::DumpGraphs(byFile[g]));
      s->next = a;
      byFile[g]->next = b;
    }
    EXPECT_EQ(g, r.first);
    DeleteGraphs(share);
  }
  DeleteGraphs(whole);
  // A range whose end is no graph line to the reader, and an empty one, are failures.
  EXPECT_EQ(LoadGraphShare(file.c_str(), spans[10].at, spans[11].at + 3), nullptr);
  EXPECT_NE(std::string(_DOAG_ErrorMsg).find("not specified"), std::string::npos) << _DOAG_ErrorMsg;
  EXPECT_EQ(LoadGraphShare(file.c_str(), spans[10].at, spans[10].at), nullptr);
}

}  // namespace
