// The graph file reader: the three kinds of file, the shared symbol tables, the list
// order, and every failure with its exact message.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "doag.h"
#include "testutil.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand with C linkage so that the name resolves to the sanitizer runtime's own
// function. HeapInUse calls it in sanitizer builds, where mallinfo2 is not used.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the sanitizer's interface
#endif

namespace {

const char kKind1[] =
    "Symbols 2\n"
    "Coding 2\n"
    "a = [1,0]\n"
    "b = [0,1]\n"
    "Targets 1\n"
    "Outputs 1\n"
    "p = [1]\n"
    "graph g1 (3,2)\n"
    "a p 1 2\n"
    "b * - -\n"
    "b * - -\n";

// Here each node line starts with its own index, then the target values or "*", then the label
// values, then the links. "0 0.5 0.1 0.2 1" is node 0 with target 0.5, label (0.1, 0.2) and child
// 1.
const char kKind4[] =
    "Dimension 2\n"
    "Outputs 1\n"
    "graph t (2,1)\n"
    "0 0.5 0.1 0.2 1\n"
    "1 * 0.3 0.4 -\n";

// Writes a text to a temporary directory, loads it and owns the resulting list until the end of
// the scope. The error code and message are globals that describe the latest load, so a test has
// to check them before it builds its next GraphFile.
struct GraphFile {
  velktest::TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order and the path is
  // built from the directory.
  std::string path = dir / "g.gph";
  doag *graphs = nullptr;

  // A failed load is no error here. graphs is then null and the test decides whether that was
  // expected.
  explicit GraphFile(const std::string &text) {
    velktest::WriteFile(path, text);
    graphs = LoadGraphs(path.c_str());
  }
  // Also runs after a failed or empty load, so DeleteGraphs is called with null in those tests.
  ~GraphFile() { DeleteGraphs(graphs); }
  // Builds the whole expected message, path included, so that the comparison is exact. Message(11,
  // "No errors", 14) gives "File <path> (11) : No errors (error=14)".
  std::string Message(int line, const std::string &text, int code) const {
    return "File " + path + " (" + std::to_string(line) + ") : " + text + " (error=" +
           std::to_string(code) + ")";
  }
};

// Copies n values so that EXPECT_EQ compares them exactly, without tolerance, and prints both
// lists on failure. v must point to at least n floats.
std::vector<float> Vec(const float *v, int n) { return std::vector<float>(v, v + n); }
// Turns a link into a node number by pointer subtraction, -1 standing for an empty slot. n has to
// point into g's own node array, otherwise the difference has no meaning.
int Index(const doag *g, const NODE *n) { return n == nullptr ? -1 : (int)(n - g->node); }

}  // namespace

TEST(LoadGraphs, SymbolFileExample) {
  GraphFile f(kKind1);
  doag *g = f.graphs;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  // Code 14 is the success code, not zero; zero is what a file that cannot be opened gives.
  EXPECT_EQ(_DOAG_Ecode, 14);
  // The number in the message is that of the last line read, so a complete load reports the length
  // of the file, here 11.
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), f.Message(11, "No errors", 14));
  EXPECT_EQ(g->next, nullptr);
  EXPECT_STREQ(g->name, "g1");
  EXPECT_EQ(g->nNodes, 3);
  EXPECT_EQ(g->FanOut, 2);
  EXPECT_EQ(g->LDim, 2);
  EXPECT_EQ(g->TDim, 1);
  // Counts the nodes that carry a target: node 0 has p, while the other two have "*".
  EXPECT_EQ(g->nSupervised, 1);
  // Levels count from the root at 0, so two leaves directly below it make the maximum 1.
  EXPECT_EQ(g->MaxLevel, 1);
  ASSERT_EQ(g->nLSymbols, 2);
  EXPECT_EQ(g->LSymbols[0], 'a');
  EXPECT_EQ(g->LSymbols[1], 'b');
  EXPECT_EQ(Vec(g->LCode[0], 2), (std::vector<float>{1, 0}));
  EXPECT_EQ(Vec(g->LCode[1], 2), (std::vector<float>{0, 1}));
  EXPECT_EQ(g->LCode[1], g->LCode[0] + 2);  // one block of rows
  ASSERT_EQ(g->nTSymbols, 1);
  EXPECT_EQ(g->TSymbols[0], 'p');
  EXPECT_EQ(Vec(g->TCode[0], 1), (std::vector<float>{1}));

  const NODE *n = g->node;
  EXPECT_EQ(n[0].LSym, 'a');
  EXPECT_EQ(n[0].TSym, 'p');
  EXPECT_EQ(Vec(n[0].L, 2), (std::vector<float>{1, 0}));
  // Asserted rather than expected, since the next line dereferences the pointer.
  ASSERT_NE(n[0].T, nullptr);
  EXPECT_EQ(n[0].T[0], 1.0f);
  EXPECT_EQ(Index(g, n[0].child[0]), 1);
  EXPECT_EQ(Index(g, n[0].child[1]), 2);
  for (int i = 1; i < 3; i++) {
    EXPECT_EQ(n[i].LSym, 'b');
    // "*" stands for no target: the symbol is kept in the node, but there is no target vector.
    EXPECT_EQ(n[i].TSym, '*');
    EXPECT_EQ(n[i].T, nullptr);
    EXPECT_EQ(Vec(n[i].L, 2), (std::vector<float>{0, 1}));
    EXPECT_EQ(n[i].child[0], nullptr);
    EXPECT_EQ(n[i].child[1], nullptr);
    EXPECT_EQ(n[i].level, 1);
  }
  // The order array puts children before their parent: the leaf, node 1, comes first and the root
  // last, so a walk from the front finds the children already done.
  EXPECT_EQ(Index(g, g->order[0]), 1);
  EXPECT_EQ(Index(g, g->order[2]), 0);
}

TEST(LoadGraphs, NumericFileExample) {
  GraphFile f(kKind4);
  doag *g = f.graphs;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), f.Message(5, "No errors", 14));
  EXPECT_EQ(g->nLSymbols, 0);
  // Without symbols in the file the tables are null pointers, not empty arrays, so code that reads
  // them has to look at the counts first.
  EXPECT_EQ(g->LSymbols, nullptr);
  EXPECT_EQ(g->LCode, nullptr);
  EXPECT_EQ(g->nTSymbols, 0);
  EXPECT_EQ(g->TSymbols, nullptr);
  EXPECT_EQ(g->TCode, nullptr);
  EXPECT_EQ(g->nSupervised, 1);
  // Numeric nodes still get marker characters: "*" as the label symbol, and as the target symbol
  // "-" when numbers were given or "*" when there is no target.
  EXPECT_EQ(g->node[0].LSym, '*');
  EXPECT_EQ(g->node[0].TSym, '-');
  EXPECT_EQ(Vec(g->node[0].T, 1), (std::vector<float>{0.5f}));
  EXPECT_EQ(Vec(g->node[0].L, 2), (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(Index(g, g->node[0].child[0]), 1);
  EXPECT_EQ(g->node[1].TSym, '*');
  EXPECT_EQ(g->node[1].T, nullptr);
  EXPECT_EQ(Vec(g->node[1].L, 2), (std::vector<float>{0.3f, 0.4f}));
  EXPECT_EQ(g->node[1].child[0], nullptr);
}

// Comments, blank lines, "=" as a separator, nodes named out of order, values with text
// attached and tokens after the last link.
TEST(LoadGraphs, NumericTargetsAndLayoutFreedom) {
  // Each oddity must leave the values intact: "8]" reads as 8, "0.75x" as 0.75, "1e1" as 10, and a
  // tab separates links as a space does. The "-2" of node 0 is a label value, while a bare "-" in
  // a link place is an empty slot.
  GraphFile f(
      "# a comment\n"
      "\n"
      "Dimension = 2\n"
      "   \t\n"
      "  # indented comment\n"
      "Outputs 2\n"
      "graph t (4,2)\n"
      "3 0.5 1 0.2 0.4 - -\n"
      "1 * 7 8] 3 -   trailing words\n"
      "0 * 1e1 -2 1 2\n"
      "\n"
      "2 0.25 0.75x 5 6 3\t-\n");
  doag *g = f.graphs;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), f.Message(12, "No errors", 14));
  EXPECT_EQ(g->nSupervised, 2);
  const NODE *n = g->node;
  EXPECT_EQ(n[3].TSym, '-');
  EXPECT_EQ(Vec(n[3].T, 2), (std::vector<float>{0.5f, 1}));
  EXPECT_EQ(Vec(n[3].L, 2), (std::vector<float>{0.2f, 0.4f}));
  EXPECT_EQ(n[3].child[0], nullptr);
  EXPECT_EQ(n[3].child[1], nullptr);
  EXPECT_EQ(Vec(n[1].L, 2), (std::vector<float>{7, 8}));
  EXPECT_EQ(Index(g, n[1].child[0]), 3);
  EXPECT_EQ(Vec(n[0].L, 2), (std::vector<float>{10, -2}));
  EXPECT_EQ(Vec(n[2].T, 2), (std::vector<float>{0.25f, 0.75f}));
  // Node 3 is also the child of node 1 above, so both parents must hold the same pointer to one
  // shared node.
  EXPECT_EQ(Index(g, n[2].child[0]), 3);
  for (int i = 0; i < 4; i++) EXPECT_EQ(n[i].LSym, '*');
}

TEST(LoadGraphs, SymbolTargetsWithNumericLabels) {
  // With numeric labels the node line starts with an index even though its target is a symbol: "1
  // p 0.5 -" is node 1, target p, label 0.5, no child.
  GraphFile f(
      "Dimension 1\n"
      "Targets 2\n"
      "Outputs 2\n"
      "q = [0,1]\n"
      "p = [1,0]\n"
      "graph g (2,1)\n"
      "1 p 0.5 -\n"
      "0 * 0.25 1\n");
  doag *g = f.graphs;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(g->nLSymbols, 0);
  EXPECT_EQ(g->LSymbols, nullptr);
  ASSERT_EQ(g->nTSymbols, 2);
  EXPECT_EQ(g->TSymbols[0], 'p');  // ascending character code, not file order
  EXPECT_EQ(g->TSymbols[1], 'q');
  // The code rows are sorted along with their symbols: p comes second in the file, yet its row
  // (1,0) is row 0 here.
  EXPECT_EQ(Vec(g->TCode[0], 2), (std::vector<float>{1, 0}));
  EXPECT_EQ(Vec(g->TCode[1], 2), (std::vector<float>{0, 1}));
  EXPECT_EQ(g->node[1].TSym, 'p');
  EXPECT_EQ(Vec(g->node[1].T, 2), (std::vector<float>{1, 0}));
  EXPECT_NE(g->node[1].T, g->TCode[0]);  // a copy, not the shared row
  EXPECT_EQ(g->node[1].L[0], 0.5f);
  EXPECT_EQ(g->node[0].T, nullptr);
  EXPECT_EQ(Index(g, g->node[0].child[0]), 1);
  EXPECT_EQ(g->nSupervised, 1);
}

// Without "Targets" a symbol header is read as a numeric file: the code table is checked
// but unused, and node lines give numbers.
TEST(LoadGraphs, SymbolHeaderWithoutTargetsReadsNumbers) {
  GraphFile f(
      "Symbols 1\n"
      "Coding 2\n"
      "a = [1,0]\n"
      "Outputs 1\n"
      "graph t (1,1)\n"
      "0 0.5 0.1 0.2 -\n");
  doag *g = f.graphs;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(g->nLSymbols, 0);
  EXPECT_EQ(g->LSymbols, nullptr);
  EXPECT_EQ(g->LCode, nullptr);
  EXPECT_EQ(g->nTSymbols, 0);
  // The label size still comes from "Coding 2", which is why the node line has to give two label
  // numbers after its target.
  EXPECT_EQ(g->LDim, 2);
  EXPECT_EQ(g->node[0].LSym, '*');
  EXPECT_EQ(g->node[0].TSym, '-');
  EXPECT_EQ(Vec(g->node[0].L, 2), (std::vector<float>{0.1f, 0.2f}));

  GraphFile bad("Symbols 1\nCoding 2\na = [1,x]\nOutputs 1\n");
  EXPECT_EQ(bad.graphs, nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), bad.Message(3, "incorrect value [table reading]", 4));
}

TEST(LoadGraphs, ListIsInReverseFileOrder) {
  GraphFile f(std::string(kKind1) +
              "graph g2 (1,2)\n"
              "a * - -\n"
              "graph g3 (2,2)\n"
              "b p - 1\n"
              "a * - -\n");
  ASSERT_NE(f.graphs, nullptr) << _DOAG_ErrorMsg;
  std::vector<std::string> names;
  // Walks from the head of the list, which is the graph read last. Code that needs file order has
  // to reverse the list.
  for (doag *g = f.graphs; g != nullptr; g = g->next) names.push_back(g->name);
  EXPECT_EQ(names, (std::vector<std::string>{"g3", "g2", "g1"}));
  // every graph shares the tables of the set
  for (doag *g = f.graphs; g != nullptr; g = g->next) {
    EXPECT_EQ(g->LCode, f.graphs->LCode);
    EXPECT_EQ(g->TSymbols, f.graphs->TSymbols);
  }
  EXPECT_EQ(f.graphs->MaxLevel, 1);
  // The head is g3, whose root line is "b p - 1". The empty first slot keeps its place, so the
  // link lands in slot 1 and does not move down to slot 0.
  EXPECT_EQ(Index(f.graphs, f.graphs->node[0].child[1]), 1);
}

// Held as signed characters, 0xC8 and 0xFF would be negative and sort before "a". The codes are
// chosen to show the order: a=1, b=2, 0xC8=3 and 0xFF=4, so after sorting row i must hold i + 1.
TEST(LoadGraphs, HighByteSymbolsAreUnsigned) {
  GraphFile f(
      "Symbols 4\n"
      "Coding 1\n"
      "\xC8 = [3]\n"
      "b = [2]\n"
      "\xFF = [4]\n"
      "a = [1]\n"
      "Targets 2\n"
      "Outputs 1\n"
      "\xE9 = [0.5]\n"
      "z = [1]\n"
      "graph h (2,1)\n"
      "\xFF \xE9 1\n"
      "\xC8 * -\n");
  doag *g = f.graphs;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  ASSERT_EQ(g->nLSymbols, 4);
  // The length is passed explicitly, so the comparison does not depend on a terminating NUL after
  // the symbols.
  EXPECT_EQ(std::string((const char *)g->LSymbols, 4), "ab\xC8\xFF");
  for (int i = 0; i < 4; i++) EXPECT_EQ(g->LCode[i][0], (float)(i + 1));
  ASSERT_EQ(g->nTSymbols, 2);
  EXPECT_EQ(g->TSymbols[0], 'z');
  EXPECT_EQ(g->TSymbols[1], 0xE9);
  EXPECT_EQ(g->node[0].LSym, 0xFF);
  EXPECT_EQ(g->node[0].L[0], 4.0f);
  EXPECT_EQ(g->node[0].TSym, 0xE9);
  EXPECT_EQ(g->node[0].T[0], 0.5f);
  EXPECT_EQ(g->node[1].L[0], 3.0f);
}

// The largest tables the limits allow: 1000 values per code, every byte that can start a
// token as a symbol ('#' behind "=" so that the line is no comment).
TEST(LoadGraphs, LargestCodeTables) {
  // Byte 0 is left out because the reader refuses NUL, and the blanks, line ends and "=" because
  // they separate tokens. That leaves 255 - 5 = 250 symbols, in ascending order as the reader is
  // to return them.
  std::vector<int> syms;
  for (int c = 1; c < 256; c++)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '=') syms.push_back(c);
  std::string text = "Symbols " + std::to_string(syms.size()) + "\nCoding 1000\n";
  // Written in descending order, so the check of LSymbols below passes only if the reader sorts.
  for (auto it = syms.rbegin(); it != syms.rend(); ++it) {
    text += *it == '#' ? "=#" : std::string(1, (char)*it);
    // Value j of symbol c is the digit (c + j) % 10, which differs between neighbouring symbols
    // and so shows a row attached to the wrong one. Single digits keep a line near 2000
    // characters, well below the length at which a read is split.
    for (int j = 0; j < 1000; j++) text += (j == 0 ? " = [" : ",") + std::to_string((*it + j) % 10);
    text += "]\n";
  }
  text += "Targets 1\nOutputs 1\nt = [1]\ngraph g (1,1)\n\xFE t -\n";
  GraphFile f(text);
  doag *g = f.graphs;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  ASSERT_EQ(g->nLSymbols, (int)syms.size());
  for (size_t k = 0; k < syms.size(); k++) {
    ASSERT_EQ(g->LSymbols[k], syms[k]);
    // The last of the 1000 values, which shows that the row was read to its end.
    EXPECT_EQ(g->LCode[k][999], (float)((syms[k] + 999) % 10));
  }
  // Symbol 0xFE is 254, so value 7 is (254 + 7) % 10 = 1.
  EXPECT_EQ(g->node[0].L[7], (float)((0xFE + 7) % 10));
}

// The carriage return must not stick to the last token of a line: the final "-" of a leaf still
// has to read as an empty slot, and the final "2" of the root as a link.
TEST(LoadGraphs, CarriageReturnLineEnds) {
  std::string text;
  for (const char *p = kKind1; *p; p++) text += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
  // Two more lines that hold nothing but blanks and a carriage return, which must pass as empty
  // lines after the last graph.
  GraphFile f(text + "\r\n  \r\n");
  ASSERT_NE(f.graphs, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(Index(f.graphs, f.graphs->node[0].child[1]), 2);
  EXPECT_EQ(f.graphs->node[2].child[1], nullptr);
}

// A null list is not by itself a failure. The caller tells an empty set from a bad file by the
// code, 14 here.
TEST(LoadGraphs, EmptySetIsNullWithNoErrors) {
  GraphFile f("Dimension 3\nOutputs 1\n\n# no graphs\n");
  EXPECT_EQ(f.graphs, nullptr);
  EXPECT_EQ(_DOAG_Ecode, 14);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), f.Message(4, "No errors", 14));
  GraphFile s("Symbols 1\nCoding 1\na = [1]\nTargets 1\nOutputs 1\np = [1]\n");
  EXPECT_EQ(s.graphs, nullptr);  // the shared tables are released too (leak check)
  EXPECT_EQ(_DOAG_Ecode, 14);
}

// A read takes at most 4195 characters; the rest of a longer line is read as a line of
// its own and counted as one.
TEST(LoadGraphs, LongLinesContinueAsTheNextLine) {
  GraphFile comment("#" + std::string(4999, 'x') + "\nDimension 1\nOutputs 1\n");
  EXPECT_EQ(comment.graphs, nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), comment.Message(2, "missing keyword [Dimension]", 9));

  std::string first = "0 * 1 -";
  first += std::string(4195 - first.size(), ' ');
  GraphFile split("Dimension 1\nOutputs 1\ngraph g (2,1)\n" + first + "1 * 2 0\n");
  ASSERT_NE(split.graphs, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), split.Message(5, "No errors", 14));
  EXPECT_EQ(split.graphs->node[1].L[0], 2.0f);
  EXPECT_EQ(Index(split.graphs, split.graphs->node[1].child[0]), 0);
}

// A code table that names a symbol twice is refused at the repeated line.
TEST(LoadGraphs, RepeatedSymbolIsRefused) {
  GraphFile labels("Symbols 2\nCoding 1\na = [1]\na = [2]\nTargets 1\nOutputs 1\np = [1]\n");
  EXPECT_EQ(labels.graphs, nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), labels.Message(4, "incorrect value [table reading]", 4));
  GraphFile targets("Dimension 1\nTargets 2\nOutputs 1\np = [1]\np = [1]\n");
  EXPECT_EQ(targets.graphs, nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), targets.Message(5, "incorrect value [table reading]", 4));
}

// Each row gives a file, the line at which reading must stop, the message and the code. The first
// fault ends the load, so rows with a faulty node line followed by a good one expect the number of
// the faulty line. Texts with a NUL byte are built with an explicit length, because a plain string
// literal would be cut at the NUL.
TEST(LoadGraphs, MalformedFiles) {
  const std::string k1 =
      "Symbols 2\nCoding 2\na = [1,0]\nb = [0,1]\nTargets 1\nOutputs 1\np = [1]\n";  // 7 lines
  const std::string k2 = "Dimension 1\nTargets 1\nOutputs 1\np = [1]\n";           // 4 lines
  const std::string k4 = "Dimension 1\nOutputs 1\n";                                // 2 lines
  struct Case {
    std::string text;
    // The last line fetched: 0 for an empty file, and the number of lines present when the file
    // ends too early.
    int line;
    const char *message;
    int code;
  } cases[] = {
      // header
      {"", 0, "unexpected end of file", 2},
      {"# only a comment\n\n", 2, "unexpected end of file", 2},
      {"Symbols 300\n", 1, "incorrect value", 4},
      {"Symbols 0\n", 1, "incorrect value", 4},
      {"Symbols\n", 1, "missing value", 6},
      {"Symbols abc\n", 1, "incorrect value", 4},
      {"Symbols 99999999999\n", 1, "incorrect value", 4},
      {"NumSymbols 2\n", 1, "missing keyword [Symbols]", 9},
      {"Symbols 2\n", 1, "unexpected end of file", 2},
      {"Symbols 2\nCoding 0\n", 2, "incorrect value", 4},
      {"Symbols 2\nCoding 1001\n", 2, "incorrect value", 4},
      {"Symbols 2\nLength 2\n", 2, "missing keyword [Coding]", 9},
      {"Symbols 2\nCoding 1\na = [1]\n", 3, "unexpected end of file", 2},
      {"Symbols 1\nCoding 3\na = [1,0]\n", 3, "missing value", 6},
      {"Symbols 1\nCoding 3\na = [x,0,0]\n", 3, "incorrect value [table reading]", 4},
      {"Symbols 1\nCoding 3\na = [1,0,y]\n", 3, "incorrect value [table reading]", 4},
      {"Symbols 1\nCoding 3\na =\n", 3, "missing value [table reading]", 6},
      {"Symbols 1\nCoding 3\n= = =\n", 3, "missing value [table reading]", 6},
      {"Dim 3\n", 1, "missing keyword [Dimension]", 9},
      {"Dimension\n", 1, "missing value", 6},
      {"Dimension 1001\n", 1, "incorrect value", 4},
      {"Dimension -99999999999\n", 1, "incorrect value", 4},
      {"Dimension 2\n", 1, "unexpected end of file", 2},
      {"Dimension 2\nTargets 0\n", 2, "incorrect value", 4},
      {"Dimension 2\nTargets 257\n", 2, "incorrect value", 4},
      {"Dimension 2\nMyTargets 1\n", 2, "missing keyword [Targets]", 9},
      {"Dimension 2\nTargets 1\n", 2, "unexpected end of file", 2},
      {"Dimension 2\nTargets 1\nResults 1\n", 3, "missing keyword [Outputs]", 9},
      {"Dimension 2\nResults 1\n", 2, "missing keyword [Outputs]", 9},
      {"Dimension 2\nOutputs 0\n", 2, "incorrect value", 4},
      {"Dimension 2\nOutputs\n", 2, "missing value", 6},
      {"Dimension 2\nTargets 2\nOutputs 1\np = [1]\n", 4, "unexpected end of file", 2},
      {"Dimension 2\nTargets 1\nOutputs 1\n* = [1]\n", 4, "symbol \"*\" cannot be used as target", 11},
      // graph line
      {k4 + "grph g (1,1)\n0 * 1 -\n", 3, "missing keyword [graph]", 9},
      {k4 + "graph g\n", 3, "graph size \"(nodes,fan out)\" not specified", 3},
      {k4 + "graph g (1)\n", 3, "graph size \"(nodes,fan out)\" not specified", 3},
      {k4 + "graph g 1,1\n", 3, "graph size \"(nodes,fan out)\" not specified", 3},
      {k4 + "graph g (1,x)\n", 3, "graph size \"(nodes,fan out)\" not specified", 3},
      {k4 + "graph g (0,1)\n", 3, "incorrect value", 4},
      {k4 + "graph g (1,0)\n", 3, "incorrect value", 4},
      {k4 + "graph g (-99999999999,1)\n", 3, "incorrect value", 4},
      // declared sizes beyond what the rest of the file could describe
      {k4 + "graph g (2000000000,5)\n0 * 1 - - - - -\n", 3, "cannot get enough memory", 1},
      {k4 + "graph g (1,2000000000)\n0 * 1 -\n", 3, "cannot get enough memory", 1},
      {k4 + "graph g (99999999999,99999999999)\n", 3, "cannot get enough memory", 1},
      {k4 + "graph g (9,1)\n0 * 1 -\n", 4, "unexpected end of file", 2},
      {k4 + "graph g (70000,1)\n0 * 1 -\n", 3, "cannot get enough memory", 1},
      // node lines, numeric labels
      {k4 + "graph g (2,1)\n0 * 1 -\n", 4, "unexpected end of file", 2},
      {k4 + "graph g (2,1)\n0 * 1 7\n1 * 1 -\n", 4, "incorrect link index", 5},
      {k4 + "graph g (2,1)\n0 * 1 x\n1 * 1 -\n", 4, "incorrect link index", 5},
      {k4 + "graph g (2,1)\n0 * 1 99999999999\n1 * 1 -\n", 4, "incorrect link index", 5},
      {k4 + "graph g (2,1)\n2 * 1 -\n1 * 1 -\n", 4, "node index is not correct", 12},
      {k4 + "graph g (2,1)\n-1 * 1 -\n1 * 1 -\n", 4, "node index is not correct", 12},
      {k4 + "graph g (2,1)\nx * 1 -\n1 * 1 -\n", 4, "node index is not correct", 12},
      {k4 + "graph g (2,1)\n0 * 1 -\n0 * 1 -\n", 5, "node index is not correct", 12},
      {k4 + "graph g (2,1)\n0 * 1\n1 * 1 -\n", 4, "missing value", 6},
      {k4 + "graph g (2,1)\n0 *\n1 * 1 -\n", 4, "missing value", 6},
      {k4 + "graph g (2,1)\n0\n1 * 1 -\n", 4, "missing value", 6},
      {k4 + "graph g (2,1)\n0 * x -\n1 * 1 -\n", 4, "incorrect value", 4},
      {k4 + "graph g (2,1)\n0 x 1 -\n1 * 1 -\n", 4, "incorrect value", 4},
      {"Dimension 1\nOutputs 2\ngraph g (1,1)\n0 1\n", 4, "missing value", 6},
      // node lines, symbols
      {k1 + "graph g (1,1)\nc * -\n", 9, "undefined node label", 7},
      {k1 + "graph g (1,1)\na q -\n", 9, "undefined node target", 8},
      {k1 + "graph g (1,1)\na\n", 9, "missing value", 6},
      {k1 + "graph g (1,2)\na * -\n", 9, "missing value", 6},
      {k2 + "graph g (1,1)\n0 q 1 -\n", 6, "undefined node target", 8},
      // values that are not finite numbers
      {k4 + "graph g (1,1)\n0 * nan -\n", 4, "incorrect value", 4},
      {k4 + "graph g (1,1)\n0 * 1e39 -\n", 4, "incorrect value", 4},
      {k4 + "graph g (1,1)\n0 -inf 1 -\n", 4, "incorrect value", 4},
      {k4 + "graph g (1,1)\n0 nan 1 -\n", 4, "incorrect value", 4},
      {k4 + "graph g (1,1)\n0 1e39 1 -\n", 4, "incorrect value", 4},
      {"Dimension 1\nOutputs 2\ngraph g (1,1)\n0 1 Infinity 1 -\n", 4, "incorrect value", 4},
      {"Dimension 2\nTargets 1\nOutputs 1\np = [NaN]\n", 4, "incorrect value [table reading]", 4},
      {"Symbols 1\nCoding 2\na = [1,1e40]\n", 3, "incorrect value [table reading]", 4},
      {k2 + "graph g (1,1)\n0 p -1e39 -\n", 6, "incorrect value", 4},
      // the label dimension counts in the declared size
      {"Dimension 1000\nOutputs 1\ngraph g (100,1)\n0 * 1 -\n", 3, "cannot get enough memory", 1},
      // NUL bytes, wherever they are
      {std::string("\0Dimension 1\n", 13), 1, "incorrect value [NUL byte]", 4},
      {std::string("# a\0comment\nDimension 1\n", 24), 1, "incorrect value [NUL byte]", 4},
      {k4 + std::string("graph g (1,1)\n0 * 1\0 -\n", 23), 4, "incorrect value [NUL byte]", 4},
      {k4 + std::string("graph g (1,1)\n0 * 1 -\n\0", 23), 5, "incorrect value [NUL byte]", 4},
      // a cycle after a good graph: both are released
      {k4 + "graph g1 (1,1)\n0 * 1 -\ngraph loop (2,1)\n0 * 1 1\n1 * 1 0\n", 7, "graph is cyclic [loop]", 10},
      {k4 + "graph self (1,1)\n0 * 1 0\n", 4, "graph is cyclic [self]", 10},
  };
  // Uses EXPECT throughout and prints the text of the row, so one wrong row does not hide the rows
  // after it.
  for (const Case &c : cases) {
    GraphFile f(c.text);
    EXPECT_EQ(f.graphs, nullptr) << c.text;
    EXPECT_EQ(_DOAG_Ecode, c.code) << c.text;
    EXPECT_EQ(std::string(_DOAG_ErrorMsg), f.Message(c.line, c.message, c.code)) << c.text;
  }
}

// A NUL byte is found wherever the reading fetches it: far into the file (past the first
// fetches of the buffer) and in the rest of a line longer than one read.
TEST(LoadGraphs, NulByteFarIntoTheFile) {
  const std::string k4 = "Dimension 1\nOutputs 1\n";
  std::string many = k4;
  const int graphs = 20000;  // about 440 kB before the NUL
  // Two lines per graph, a count that the expected line number below relies on.
  for (int i = 0; i < graphs; i++) many += "graph g" + std::to_string(i) + " (1,1)\n0 * 0.5 -\n";
  GraphFile far(many + std::string("graph last (1,1)\n0 * 1\0 -\n", 27));
  EXPECT_EQ(far.graphs, nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), far.Message(2 + 2 * graphs + 2, "incorrect value [NUL byte]", 4));

  std::string first = "0 * 1 -";
  first += std::string(4195 - first.size(), ' ');
  GraphFile rest(k4 + "graph g (2,1)\n" + first + std::string("  \0\n1 * 2 0\n", 7));
  EXPECT_EQ(rest.graphs, nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), rest.Message(5, "incorrect value [NUL byte]", 4));
}

// Heap bytes in use now, under the sanitizer's allocator as under glibc's.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Large blocks are taken by mmap and counted in hblkhd, apart from the arena bytes in uordblks.
  // Without the second term the big arrays of a loaded set would be missed.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A large code and many short node lines: a node costs its records, not a copy of its
// 1000-value label (which made 760 times the file size), so the loaded set stays within
// the few times its size that ordinary data costs.
TEST(LoadGraphs, ALargeCodeOnManyShortLinesStaysBounded) {
  std::string text = "Symbols 2\nCoding 1000\n";
  for (char sym : {'a', 'b'}) {
    text += std::string(1, sym) + " = [";
    // "1" and 999 times ",0.5" make a row of about 4000 characters, still below the 4195 that one
    // read takes.
    for (int j = 0; j < 1000; j++) text += j == 0 ? "1" : ",0.5";
    text += "]\n";
  }
  const int n = 250000;
  text += "Targets 1\nOutputs 1\np = [1]\ngraph chain (" + std::to_string(n) + ",1)\n";
  // One long chain, each node linking to the next and the last one to nothing, with labels a and b
  // in turn. A line has about ten characters, so the file is small beside the labels it refers to.
  for (int i = 0; i < n; i++) text += (i % 2 ? "b * " : "a * ") + (i + 1 < n ? std::to_string(i + 1) : "-") + "\n";
  velktest::TempDir dir;
  std::string path = dir / "g.gph";
  velktest::WriteFile(path, text);
  // Taken once the text is built and written, so the difference below counts what the load holds
  // and not the test's own string.
  size_t before = HeapInUse();
  doag *g = LoadGraphs(path.c_str());
  size_t held = HeapInUse() - before;
  ASSERT_NE(g, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(g->nNodes, n);
  EXPECT_EQ(g->node[n - 1].L[999], 0.5f);
  // The text is about 2.6 MB, which puts the bound near 32 MB, or some 127 bytes per node. A label
  // copied into each node would take 4000 bytes per node, about 1 GB in all.
  EXPECT_LT(held, 12 * text.size()) << held << " bytes for " << text.size();
  DeleteGraphs(g);
}

// An endless stream of NUL bytes is refused at its first line instead of being read as
// empty lines for ever.
TEST(LoadGraphs, TheZeroDeviceFailsAtItsFirstLine) {
  EXPECT_EQ(LoadGraphs("/dev/zero"), nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), "File /dev/zero (1) : incorrect value [NUL byte] (error=4)");
}

// Values are read as the scanner's "%f" reads them, to the bit, whatever their notation.
TEST(LoadGraphs, ValuesReadAsTheScannerReadsThem) {
  // Numbers with trailing text, hexadecimal floats, denormals and values at the edges of the float
  // range. "1e-50" is too small for a float but is accepted, unlike "1e39", which MalformedFiles
  // expects to be refused.
  std::vector<std::string> tokens = {
      "1", "-0", "0.1", ".5", "-.5", "1.", "1e", "1e+", "1.5e-3x", "00012", "1]", "2,5", "+1.5",
      "0x1p3", "-0X1.8p1", "1e-40", "1e-45", "1e-50", "3.4028235e38", "1.17549435e-38",
      "123456789012345678901234567890", "0.30000000000000004", "7.038531e-26", "9.999999e-1x",
      // around the short decimals read by one division
      "16777215", "16777216", "16777217", "1677721.5", "-1677721.7", "0.0000000001", "0.00000000001",
      "99999999", "0.1234567", "-0.0000", "1.2.3", "12345678.9", "0.8351925]"};
  // A fixed seed gives the same tokens on each run, so a failure can be repeated.
  srand48(3);
  char buf[64];
  for (int i = 0; i < 2000; i++) {
    // Plain decimals with 0 to 11 digits after the point, scaled by powers of ten from -3 to 6.
    snprintf(buf, sizeof buf, "%.*f", (int)(drand48() * 12), (drand48() - 0.5) * pow(10, (int)(drand48() * 10) - 3));
    tokens.push_back(buf);
  }
  for (int i = 0; i < 3000; i++) {
    // The exponent runs from -44 to 35. With a mantissa below 10 in size the value stays under
    // 1e36, so no token overflows and gets the file refused.
    int digits = 1 + (int)(drand48() * 12), exp = (int)(drand48() * 80) - 44;  // within the float range
    snprintf(buf, sizeof buf, "%.*e", digits, (drand48() - 0.5) * 20);
    std::string t = buf;
    // Swaps the exponent that printf wrote for the drawn one. A third of the tokens then drop the
    // exponent altogether and stay plain decimals with many digits.
    t = t.substr(0, t.find('e')) + "e" + std::to_string(exp);
    tokens.push_back(i % 3 == 0 ? t.substr(0, t.find('e')) : t);
  }
  std::string text = "Dimension 1\nOutputs 1\n";
  // One graph per token, so that each value can be found again by its place in the list.
  for (size_t i = 0; i < tokens.size(); i++)
    text += "graph g" + std::to_string(i) + " (1,1)\n0 * " + tokens[i] + " -\n";
  GraphFile f(text);
  ASSERT_NE(f.graphs, nullptr) << _DOAG_ErrorMsg;
  // The list runs from the last graph to the first, so the token index counts down along with it.
  size_t i = tokens.size();
  for (doag *g = f.graphs; g != nullptr; g = g->next) {
    float want;
    ASSERT_EQ(sscanf(tokens[--i].c_str(), "%f", &want), 1);
    // Compares bits, not values: -0 and 0 are equal as floats but differ here, and a last digit
    // rounded otherwise is caught.
    EXPECT_EQ(memcmp(&want, g->node[0].L, sizeof want), 0) << tokens[i] << " " << g->node[0].L[0];
  }
  // Reaching zero shows that there were as many graphs as tokens.
  EXPECT_EQ(i, 0u);
}

// Symbol labels are rows of the set's code table: nodes of one symbol share one row.
TEST(LoadGraphs, SymbolLabelsShareTheirCodeRow) {
  GraphFile f(kKind1);
  ASSERT_NE(f.graphs, nullptr);
  const doag *g = f.graphs;
  // Compares pointers, not values. Since the row belongs to the whole set, a write through one
  // node's L would change the label of all nodes with that symbol, and the table has to outlive
  // the nodes. Targets differ in this: they are copies.
  EXPECT_EQ(g->node[0].L, g->LCode[0]);
  EXPECT_EQ(g->node[1].L, g->LCode[1]);
  EXPECT_EQ(g->node[2].L, g->LCode[1]);
  EXPECT_EQ(Vec(g->node[2].L, 2), (std::vector<float>{0, 1}));
}

TEST(LoadGraphs, MessagesAreCutTo255Characters) {
  // Long enough to overrun both the detail text and the full message. The self link of node 0 then
  // makes the load fail with an error that quotes the name.
  std::string name(300, 'n');
  GraphFile f("Dimension 1\nOutputs 1\ngraph " + name + " (1,1)\n0 * 1 0\n");
  EXPECT_EQ(f.graphs, nullptr);
  EXPECT_EQ(_DOAG_Ecode, 10);
  // The bracket and 254 letters fill the 255 characters, so the closing bracket is lost.
  std::string aux = "[" + name.substr(0, 254);  // "[%s]" cut to 255 characters
  EXPECT_EQ(std::string(_DOAG_Aux), aux);
  // The full message is cut again after the path, line number and fixed text have been put in
  // front, so less of the name is left in it than in the detail text.
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), f.Message(4, "graph is cyclic " + aux, 10).substr(0, 255));
}

TEST(LoadGraphs, MissingFile) {
  velktest::TempDir dir;
  std::string path = dir / "none.gph";
  EXPECT_EQ(LoadGraphs(path.c_str()), nullptr);
  EXPECT_EQ(_DOAG_Ecode, 0);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), "File " + path + " (0) : cannot open file (error=0)");
}

// A pipe cannot be measured: the reader takes a large block's bytes ahead to check its
// declared size, and then reads the node lines from them as from the file.
TEST(LoadGraphs, PipeIsMeasuredByReadingAhead) {
  // Three header lines and 70000 node lines make the 70003 of the expected message. MalformedFiles
  // refuses the same declared size when the node lines are absent.
  std::string big = "Dimension 1\nOutputs 1\ngraph big (70000,1)\n";
  // Indices run downwards, so the first node line in the pipe is that of node 69999.
  for (int i = 0; i < 70000; i++) big += std::to_string(69999 - i) + " * 0.5 -\n";
  struct Case {
    std::string text;
    int nodes;  // 0: refused
    std::string message;
  } cases[] = {
      {big, 70000, "(70003) : No errors (error=14)"},
      {"Dimension 1\nOutputs 1\ngraph g (20000000,2)\n", 0,
       "(3) : cannot get enough memory (error=1)"},
  };
  velktest::TempDir dir;
  std::string fifo = dir / "pipe.gph";
  // When the reader refuses a file and closes the pipe early, a write would raise SIGPIPE and end
  // the whole test program. Ignored, it makes write return an error and the loop stops.
  void (*old)(int) = signal(SIGPIPE, SIG_IGN);
  for (const Case &c : cases) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Needs a thread of its own: opening a pipe for writing waits for a reader, and the text of
    // the first case is far larger than a pipe holds, so one thread would wait on itself.
    std::thread writer([&] {
      int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (size_t done = 0; done < c.text.size();) {
        // A write to a pipe may take just part of the bytes, so the loop goes on from where the
        // last one stopped.
        ssize_t n = write(fd, c.text.data() + done, c.text.size() - done);
        if (n <= 0) break;  // the reader stopped early
        done += (size_t)n;
      }
      close(fd);
    });
    testing::internal::CaptureStderr();
    doag *graphs = LoadGraphs(fifo.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing too large was asked for
    // Joined before the pipe is removed and before the next round, since the thread uses c and
    // fifo by reference.
    writer.join();
    unlink(fifo.c_str());
    EXPECT_EQ(std::string(_DOAG_ErrorMsg), "File " + fifo + " " + c.message);
    EXPECT_EQ(graphs == nullptr ? 0 : graphs->nNodes, c.nodes);
    if (graphs != nullptr) {
      // This node's line came first after the graph line, so its value shows that the bytes read
      // ahead were not lost.
      EXPECT_EQ(graphs->node[69999].L[0], 0.5f);
    }
    DeleteGraphs(graphs);
  }
  signal(SIGPIPE, old);
}

namespace {

// Keeps what a load hands over: the printed graphs in the order taken, then releases them.
struct RecordingSink : GraphSink {
  // Gathers the argument of each Begin and is not cleared, so it also shows how often Begin was
  // called.
  std::vector<int> begins;
  std::vector<std::string> taken;  // "part:printed graph"
  // Counts from 1; the default of -1 matches no count, so nothing is refused.
  int refuseAt = -1;               // Take number that reports out of memory
  bool Begin(int parts) override {
    begins.push_back(parts);
    // Each Begin starts the record afresh, so taken holds the graphs handed over since the latest
    // one.
    taken.clear();
    return true;
  }
  // Defined further down because it needs Printed.
  bool Take(int part, doag *g) override;
};

// Prints a graph into memory, so that two graphs can be compared by content although their
// pointers differ. The buffer is complete only once the stream is closed, and the caller of
// open_memstream has to free it, hence the copy between fclose and free.
std::string Printed(doag *g) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  SaveDOAG(g, out, 2 | 4, 0, nullptr);
  fclose(out);
  std::string s = text;
  free(text);
  return s;
}

bool RecordingSink::Take(int part, doag *g) {
  // Recorded before the graph is released. The added "T" shows that the graph already had its
  // target table when it was handed over.
  taken.push_back(std::to_string(part) + ":" + Printed(g) + (g->TSymbols != nullptr ? "T" : ""));
  // The sink owns the graph from the call on, also when it then returns false, so it releases it
  // in both cases.
  DeleteDOAG(g);
  return (int)taken.size() != refuseAt;
}

}  // namespace

// Through a sink the graphs arrive in file order, whole, and the list holds hollow records
// with the figures of each graph; a refusal or a bad block fails the load as without one.
TEST(LoadGraphs, ASinkTakesTheGraphsAndTheListHoldsHollowRecords) {
  const std::string text = std::string(kKind1) +
                           "graph g2 (1,2)\n"
                           "a * - -\n"
                           "graph g3 (2,2)\n"
                           "b p - 1\n"
                           "a * - -\n";
  // The same text loaded without a sink serves as the reference for contents, figures and
  // messages.
  GraphFile plain(text);
  ASSERT_NE(plain.graphs, nullptr);
  RecordingSink sink;
  doag *hollow = LoadGraphs(plain.path.c_str(), 1, &sink);
  ASSERT_NE(hollow, nullptr) << _DOAG_ErrorMsg;
  EXPECT_EQ(_DOAG_Ecode, 14);
  EXPECT_EQ(sink.begins, std::vector<int>{1});
  std::vector<std::string> expected;
  // The plain list is in reverse file order, so inserting at the front restores the order in which
  // the sink must have received the graphs.
  for (doag *g = plain.graphs; g != nullptr; g = g->next) expected.insert(expected.begin(), "0:" + Printed(g) + "T");
  EXPECT_EQ(sink.taken, expected);
  doag *h = hollow;
  for (doag *g = plain.graphs; g != nullptr; g = g->next, h = h->next) {
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(IsHollow(h));
    EXPECT_EQ(h->order, nullptr);
    EXPECT_STREQ(h->name, g->name);
    // Compared as one list, so a failure prints all the figures of both records side by side.
    EXPECT_EQ(std::vector<int>({h->nNodes, h->MaxLevel, h->FanOut, h->LDim, h->TDim, h->nSupervised, h->nLSymbols,
                                h->nTSymbols}),
              std::vector<int>({g->nNodes, g->MaxLevel, g->FanOut, g->LDim, g->TDim, g->nSupervised, g->nLSymbols,
                                g->nTSymbols}));
    // Hollow records keep the shared tables of the set, and all of them point to the same ones.
    EXPECT_EQ(h->LCode, hollow->LCode);
    EXPECT_EQ(h->TSymbols, hollow->TSymbols);
    // A hollow record prints its header line and no nodes. The fan out is 2 in all three graphs,
    // hence the fixed ",2".
    EXPECT_EQ(Printed(h), "graph " + std::string(g->name) + " (" + std::to_string(g->nNodes) + ",2)\n");
  }
  EXPECT_EQ(h, nullptr);
  GRAPHINFO a, b;
  GetGraphInfo(plain.graphs, &a);
  GetGraphInfo(hollow, &b);
  // The summary of the set must come out the same from hollow records, so it has to rest on their
  // figures and not on nodes.
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  DeleteGraphs(hollow);

  RecordingSink refusing;
  refusing.refuseAt = 2;
  EXPECT_EQ(LoadGraphs(plain.path.c_str(), 1, &refusing), nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), plain.Message(13, "cannot get enough memory", 1));

  GraphFile broken(text + "graph g4 (1,2)\na * 7 -\n");
  RecordingSink sink2;
  EXPECT_EQ(LoadGraphs(broken.path.c_str(), 1, &sink2), nullptr);
  EXPECT_EQ(std::string(_DOAG_ErrorMsg), broken.Message(18, "incorrect link index", 5));
  // The three good graphs had been handed over before the bad block was met. A failed load does
  // not take them back, so a sink must be ready to drop what it holds.
  EXPECT_EQ(sink2.taken.size(), 3u);
}
