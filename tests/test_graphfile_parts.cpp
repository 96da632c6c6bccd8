// The graph file reader on several threads: a large file's graph blocks are read in parts
// at once, and the outcome must be that of the read by one thread, byte for byte: the same
// graphs in the same order, the same message and code. Tiny parts let small files stand
// for large ones, so that part starts fall on every kind of line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "doag.h"
#include "graph_dump.h"
#include "testutil.h"

namespace {

// One graph of a list as DumpGraphs writes it.
std::string DumpOne(doag *g) {
  doag *next = g->next;
  g->next = nullptr;
  std::string s = velktest::DumpGraphs(g);
  g->next = next;
  return s;
}

// Keeps the graphs a load hands over, part by part, each part's from its own thread.
struct PartSink : GraphSink {
  std::vector<int> begins;
  std::vector<std::vector<std::string>> parts;
  bool Begin(int n) override {
    begins.push_back(n);
    parts.assign((size_t)n, {});
    return true;
  }
  bool Take(int part, doag *g) override {
    parts[(size_t)part].push_back(DumpOne(g));
    DeleteDOAG(g);
    return true;
  }
  // What was taken, in file order.
  std::string Taken() const {
    std::string s;
    for (const auto &part : parts)
      for (const std::string &g : part) s += g;
    return s;
  }
};

struct Outcome {
  std::string graphs, message, aux;
  int code;
  std::string inFileOrder;  // the graphs one by one from the first of the file
};

Outcome Load(const std::string &path, int threads, GraphSink *sink = nullptr) {
  doag *list = LoadGraphs(path.c_str(), threads, sink);
  Outcome o{velktest::DumpGraphs(list), _DOAG_ErrorMsg, _DOAG_Aux, _DOAG_Ecode, ""};
  for (doag *g = list; g != nullptr; g = g->next) o.inFileOrder = DumpOne(g) + o.inFileOrder;
  DeleteGraphs(list);
  return o;
}

void ExpectSame(const Outcome &a, const Outcome &b) {
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.aux, b.aux);
  EXPECT_EQ(a.graphs, b.graphs);
}

enum Fault { kNone, kBadLink, kBadNode, kNul, kCycle, kTruncated, kHuge };

const char *kHeaders[] = {
    nullptr,
    "Symbols 3\nCoding 2\na = [1,0]\nb = [0,1]\ng = [0.5,-0.25]\nTargets 1\nOutputs 1\np = [1]\n",
    "# a comment before the header\nDimension 2\nTargets 2\nOutputs 1\np = [1]\nq = [0.5]\n",
    nullptr,
    "Dimension 2\n\nOutputs 1\n",
};

// A file of `graphs` graph blocks of the kind, with comments and blank lines between
// them, and the fault in block `at`. Graph i has 1 + i % 4 nodes in a binary tree; in
// kind 1, labels may be the token "graph" (symbol g), so that node lines look like graph
// lines to whoever does not know the block they are in.
std::string GraphFile(int kind, int graphs, Fault fault, int at, bool graphLabels = false) {
  std::string s = kHeaders[kind];
  for (int i = 0; i < graphs; i++) {
    int n = 1 + i % 4;
    bool here = i == at;
    if (i % 3 == 1) s += "# block " + std::to_string(i) + "\n";
    if (i % 4 == 2) s += "\n \t\n";
    s += (i % 5 == 3 ? " \tgraph\tg" : "graph g") + std::to_string(i) + " (" +
         std::to_string(here && fault == kHuge ? 100000 : n) + ",2)\n";
    for (int j = 0; j < n; j++) {
      if (here && fault == kTruncated && j == n - 1) break;
      std::string line;
      if (kind == 1) {
        line = graphLabels && j % 2 == 0 ? "graph" : j % 2 ? "b" : "a";
        line += j == 0 ? " p" : " *";
      } else {
        line = std::to_string(here && fault == kBadNode && j == n - 1 ? n : j);
        line += kind == 2 ? (j == 0 ? " p" : j == 1 ? " q" : " *") : j == 0 ? " 0.5" : " *";
        line += " " + std::to_string(0.125 * i) + " -" + std::to_string(j) + ".3";
      }
      for (int k = 1; k <= 2; k++) {
        int c = 2 * j + k;
        if (here && fault == kBadLink && j == 0 && k == 2) c = 99;
        if (here && fault == kCycle && j == 0 && k == 1) c = 0;
        line += c < n || c == 99 ? " " + std::to_string(c) : " -";
      }
      if (here && fault == kBadNode && kind == 1) line[0] = 'z';
      if (here && fault == kNul && j == n - 1) line += std::string(" \0x", 3);
      s += line + "\n";
    }
  }
  return s;
}

std::string Crlf(const std::string &text) {
  std::string s;
  for (char c : text) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return s;
}

struct Case {
  std::string name, text;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const int kGraphs = 40;
  for (int kind : {1, 2, 4}) {
    std::string k = "kind" + std::to_string(kind);
    cases.push_back({k, GraphFile(kind, kGraphs, kNone, -1)});
    cases.push_back({k + " crlf", Crlf(GraphFile(kind, kGraphs, kNone, -1))});
    const struct {
      const char *name;
      Fault fault;
    } faults[] = {{"bad link", kBadLink}, {"bad node", kBadNode}, {"nul", kNul},
                  {"cycle", kCycle},      {"huge", kHuge}};
    for (const auto &f : faults)
      for (int at : {0, kGraphs / 2, kGraphs - 1})
        cases.push_back({k + " " + f.name + " at " + std::to_string(at), GraphFile(kind, kGraphs, f.fault, at)});
    cases.push_back({k + " truncated", GraphFile(kind, kGraphs, kTruncated, kGraphs - 1)});
  }
  cases.push_back({"graph labels", GraphFile(1, 40, kNone, -1, true)});
  cases.push_back({"graph labels, bad link", GraphFile(1, 40, kBadLink, 30, true)});

  // Lines longer than 4195 characters are read as two: a blank one, a comment whose rest
  // holds a graph line, and errors after them, whose line numbers count the halves.
  std::string body = GraphFile(4, 30, kNone, -1);
  std::string blank(5000, ' ');
  std::string hidden = "#" + std::string(4194, 'x') + "graph hidden (1,2)\n0 * 1 2 - -\n";
  size_t mid = body.find("graph g15");
  std::string longLines = body.substr(0, mid) + blank + "\n" + hidden + body.substr(mid);
  cases.push_back({"long lines", longLines});
  cases.push_back({"long lines, then a bad link", longLines + "graph e (2,2)\n0 * 1 1 1 7\n1 * 1 1 - -\n"});
  cases.push_back({"long node line", longLines + "graph e (1,2)\n0 * 1 1 - - " + blank + "\n"});

  // Comments that fill the first parts: part 0 holds no graph line.
  std::string comments = kHeaders[4];
  for (int i = 0; i < 60; i++) comments += "# comment " + std::to_string(i) + "\n";
  cases.push_back({"leading comments", comments + GraphFile(4, 5, kNone, -1).substr(strlen(kHeaders[4]))});
  cases.push_back({"no graphs", comments});
  return cases;
}

}  // namespace

// Through a sink too: the parts hand over the graphs of the one-thread read, in file
// order part after part, and the list of hollow records is the one of the one-thread read.
TEST(LoadGraphsInParts, SameOutcomeAsOneThread) {
  velktest::TempDir dir;
  std::string path = dir / "g.gph";
  int mostParts = 0;
  for (const Case &c : Cases()) {
    velktest::WriteFile(path, c.text);
    SetReaderPartBytes((size_t)1 << 20);
    Outcome one = Load(path, 1);
    PartSink oneSink;
    Outcome oneHollow = Load(path, 1, &oneSink);
    SetReaderPartBytes(16);
    for (int threads : {1, 2, 3, 5, 8, 16}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      ExpectSame(Load(path, threads), one);
      PartSink sink;
      ExpectSame(Load(path, threads, &sink), oneHollow);
      ASSERT_FALSE(sink.begins.empty());
      mostParts = std::max(mostParts, sink.begins[0]);
      if (one.code == 14) {
        EXPECT_EQ(sink.Taken(), one.inFileOrder);
      }
      if (sink.begins.size() > 1) {
        EXPECT_EQ(sink.begins.back(), 1);  // read again by one thread
      }
    }
  }
  EXPECT_EQ(mostParts, 16);
  SetReaderPartBytes((size_t)1 << 20);
}
