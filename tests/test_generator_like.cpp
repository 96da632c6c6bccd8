// VELKNetGen -like FILE: the inputs, channels and outputs of a network from a graph file.
// End to end (the program's summary and file are those of a run given the same sizes),
// and the generator's scanner (generator/graphsizes.h) against the library's graph reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../generator/graphsizes.h"
#include "doag.h"
#include "testutil.h"

using velktest::FileExists;
using velktest::Prog;
using velktest::ReadFile;
using velktest::RunResult;
using velktest::TempDir;
using velktest::Words;
using velktest::WriteFile;

namespace {

RunResult Gen(const std::string &args, const TempDir &dir, const std::string &input = "") {
  std::vector<std::string> argv = {Prog("VELKNetGen")};
  for (const std::string &w : Words(args)) argv.push_back(w);
  return velktest::Run(argv, input, dir.path);
}

// The three header forms of the reader, and labels given as symbols without target symbols
// (numbers in the node lines, of the length of the code).
const char kSymbolic[] =
    "# symbol labels and targets\n"
    "Symbols 2\n"
    "Coding 3\n"
    "a = [1,0,0]\n"
    "b = [0,1,0]\n"
    "Targets 2\n"
    "Outputs 2\n"
    "p = [1,0]\n"
    "n = [0,1]\n"
    "\n"
    "graph g1 (3,2)\n"
    "a p 1 2\n"
    "b * - -\n"
    "a * - -\n"
    "graph g2 (1,2)\n"
    "b n - -\n";
const char kDimensionTargets[] =
    "Dimension 4\n"
    "Targets 2\n"
    "Outputs 3\n"
    "p = [1,0,0]\n"
    "n = [0,1,0]\n"
    "graph g1 (2,3)\n"
    "0 p 0.1 0.2 0.3 0.4 1 - -\n"
    "1 * 1 2 3 4 - - -\n";
const char kDimension[] =
    "Dimension 2\n"
    "Outputs 1\n"
    "graph r (2,2)\n"
    "0 0.5 1 2 - 1\n"
    "1 * 3 4 - -\n";
const char kCodingOnly[] =
    "Symbols 1\n"
    "Coding 5\n"
    "x = [1,2,3,4,5]\n"
    "Outputs 2\n"
    "graph q (1,1)\n"
    "0 1 2 1 2 3 4 5 -\n";

// The warnings of a run given the sizes, less the one of a Single Layer network on its
// -outputs: with -like the file gives the outputs, which are its states, and nothing is
// ignored.
std::string WithoutOutputsWarning(const std::string &err) {
  size_t at = err.find("Warning: -outputs ");
  return at == std::string::npos ? err : err.substr(0, at) + err.substr(err.find('\n', at) + 1);
}

// Runs the generator with -like file and with the sizes given instead, each in a directory
// of its own and with the same output name: the two must print and write the same.
void ExpectSameAsExplicit(const std::string &arch, const std::string &file, const std::string &text,
                          const std::string &like, const std::string &sizes) {
  SCOPED_TRACE(arch + " " + like + " / " + sizes);
  TempDir a, b;
  WriteFile(a / file, text);
  RunResult fromFile = Gen(arch + " " + like + " -usedefaults -seed 5 n", a);
  RunResult explicitly = Gen(arch + " " + sizes + " -usedefaults -seed 5 n", b);
  ASSERT_EQ(explicitly.status, 0) << explicitly.err;
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.err, WithoutOutputsWarning(explicitly.err));
  EXPECT_EQ(fromFile.out, explicitly.out);
  EXPECT_EQ(ReadFile(a / "n.net"), ReadFile(b / "n.net"));
  EXPECT_NE(fromFile.out.find("That's all folks!!"), std::string::npos);
}

}  // namespace

TEST(NetGenLike, EachHeaderFormGivesItsSizes) {
  // Inputs: Coding d or Dimension d; outputs: Outputs t; channels: the highest child slot used.
  ExpectSameAsExplicit("-two", "s.gph", kSymbolic, "-like s -states 3 -hiddens 2",
                       "-inputs 3 -channels 2 -outputs 2 -states 3 -hiddens 2");
  ExpectSameAsExplicit("-one -extended", "d.gph", kDimensionTargets, "-like d -states 2",
                       "-inputs 4 -channels 1 -outputs 3 -states 2");
  ExpectSameAsExplicit("-three -rbf", "r.gph", kDimension, "-like r -states 2 -hiddens 3",
                       "-inputs 2 -channels 2 -outputs 1 -states 2 -hiddens 3");
  ExpectSameAsExplicit("-rcc", "c.gph", kCodingOnly, "-like c -states 2",
                       "-inputs 5 -channels 1 -outputs 2 -states 2");
  // Sizes given as well that agree with the file change nothing.
  ExpectSameAsExplicit("-channel", "s.gph", kSymbolic, "-outputs 2 -like s -inputs 3 -channels 2 -states 2",
                       "-inputs 3 -channels 2 -outputs 2 -states 2");
}

TEST(NetGenLike, TheExamplesAndEveryArchitecture) {
  // trees.gph: symbols a, b, c coded in 3, targets p, n in 2, fan-out 2 with both slots used.
  const std::string trees = ReadFile(velktest::Example("trees.gph"));
  const char *arches[] = {"-one",    "-two",     "-three",          "-single",
                          "-double", "-channel", "-input_switched", "-rcc"};
  for (const char *arch : arches) {
    // Single Layer: its outputs are its states, so the file gives the states as well.
    bool single = std::string(arch) == "-single";
    ExpectSameAsExplicit(
        arch, "trees.gph", trees,
        single ? "-like trees.gph -hiddens 2" : "-like trees.gph -states 3 -hiddens 2",
        std::string("-inputs 3 -channels 2 -outputs 2 -hiddens 2 -states ") + (single ? "2" : "3"));
  }
  ExpectSameAsExplicit("-two", "regress.gph", ReadFile(velktest::Example("regress.gph")),
                       "-like regress -states 4 -hiddens 2",
                       "-inputs 3 -channels 2 -outputs 2 -states 4 -hiddens 2");
}

TEST(NetGenLike, ChannelsReadEveryChildAndLinkToEveryGraph) {
  // The only child in slot 2: two channels, although no node has two children.
  const std::string slot2 = "Dimension 1\nOutputs 1\ngraph a (2,2)\n0 1 0.5 - 1\n1 * 0.5 - -\n";
  ExpectSameAsExplicit("-one", "f.gph", slot2, "-like f -states 2",
                       "-inputs 1 -channels 2 -outputs 1 -states 2");
  // Declared 4, used up to 2: two channels; any count from 2 to 4 reads the file.
  const std::string wide =
      "Dimension 1\nOutputs 1\ngraph a (3,4)\n0 1 0.5 1 2 - -\n1 * 0.5 - - - -\n2 * 0.5 - - - -\n";
  ExpectSameAsExplicit("-one", "f.gph", wide, "-like f -states 2",
                       "-inputs 1 -channels 2 -outputs 1 -states 2");
  ExpectSameAsExplicit("-one", "f.gph", wide, "-like f -channels 4 -states 2",
                       "-inputs 1 -channels 4 -outputs 1 -states 2");
  ExpectSameAsExplicit("-one", "f.gph", wide, "-channels 3 -like f -states 2",
                       "-inputs 1 -channels 3 -outputs 1 -states 2");
  // Graphs of different fan-outs: at most the smallest.
  const std::string mixed =
      "Dimension 1\nOutputs 1\ngraph a (2,3)\n0 1 0.5 1 - -\n1 * 0.5 - - -\n"
      "graph b (2,2)\n0 * 0.5 - 1\n1 1 0.5 - -\n";
  ExpectSameAsExplicit("-one", "f.gph", mixed, "-like f -states 2",
                       "-inputs 1 -channels 2 -outputs 1 -states 2");
  // No node has a child: one channel.
  const std::string leaves =
      "Dimension 1\nOutputs 1\ngraph a (1,3)\n0 1 0.5 - - -\ngraph b (1,3)\n0 1 0.5 - - -\n";
  ExpectSameAsExplicit("-one", "f.gph", leaves, "-like f -states 2",
                       "-inputs 1 -channels 1 -outputs 1 -states 2");

  // A child in slot 3 in one graph, a fan-out of 2 in another: no network reads every child
  // and links to every graph.
  TempDir dir;
  WriteFile(dir / "bad.gph",
            "Dimension 1\nOutputs 1\n\ngraph a (2,2)\n0 1 0.5 1 -\n1 * 0.5 - -\n"
            "graph b (2,3)\n0 1 0.5 - - 1\n1 * 0.5 - - -\n");
  RunResult r = Gen("-one -like bad -states 2 -usedefaults n", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: graph file bad.gph, line 8: a node of graph \"b\" has a child in slot 3, but graph "
      "\"a\" (line 4) declares a fan-out of 2: no network reads every child and links to every graph\n");
  EXPECT_FALSE(FileExists(dir / "n.net"));
}

// A network made -like a file links to it in the simulator and reads all of it: no warning
// of children, label or target components left unread.
TEST(NetGenLike, TheSimulatorReadsTheWholeFileWithTheNetwork) {
  const std::string files[] = {kSymbolic,
                               kDimensionTargets,
                               kDimension,
                               kCodingOnly,
                               ReadFile(velktest::Example("trees.gph")),
                               ReadFile(velktest::Example("mixed.gph")),
                               ReadFile(velktest::Example("regress.gph")),
                               "Dimension 1\nOutputs 1\ngraph a (2,3)\n0 1 0.5 1 - -\n1 * 0.5 - - -\ngraph b "
                               "(2,2)\n0 * 0.5 - 1\n1 1 0.5 - -\n",
                               "Dimension 1\nOutputs 1\ngraph a (1,3)\n0 1 0.5 - - -\n"};
  for (const std::string &text : files) {
    SCOPED_TRACE(text.substr(0, 200));
    TempDir dir;
    WriteFile(dir / "f.gph", text);
    RunResult r = Gen("-two -like f -states 2 -hiddens 2 -usedefaults n", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = velktest::Run({Prog("VELKSim"), "n", "f"}, "", dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Problems"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Graphs  :"), std::string::npos) << r.out;
  }
}

TEST(NetGenLike, SizesThatDisagreeWithTheFileAreCommandLineMistakes) {
  struct Case {
    std::string args;  // with -like f
    std::string err;
    std::string sizes;  // the sizes the network gets: the file's
  } cases[] = {
      {"-two -inputs 3 -like f -states 2 -hiddens 2",
       "Invalid command line parameter for option '-inputs': 3, but the labels of f.gph have 4 components "
       "(Dimension 4, line 1)\n",
       "-inputs 4 -channels 1 -outputs 3 -states 2 -hiddens 2"},
      {"-two -like f -outputs 1 -states 2 -hiddens 2",
       "Invalid command line parameter for option '-outputs': 1, but the targets of f.gph have 3 components "
       "(Outputs 3, line 3)\n",
       "-inputs 4 -channels 1 -outputs 3 -states 2 -hiddens 2"},
      {"-two -like f -channels 4 -states 2 -hiddens 2",
       "Invalid command line parameter for option '-channels': 4, but graph \"g1\" of f.gph declares a "
       "fan-out "
       "of 3 (line 6)\n",
       "-inputs 4 -channels 1 -outputs 3 -states 2 -hiddens 2"},
      {"-single -like f -states 2 -inputs 5",
       "Invalid command line parameter for option '-inputs': 5, but the labels of f.gph have 4 components "
       "(Dimension 4, line 1)\n"
       "Invalid command line parameter for option '-states': 2, but the outputs of Single Layer are its "
       "states "
       "and the targets of f.gph have 3 components (Outputs 3, line 3)\n",
       "-inputs 4 -channels 1 -outputs 3 -states 3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir, ref;
    WriteFile(dir / "f.gph", kDimensionTargets);
    // The run goes on with the file's sizes, as for any command-line mistake, and ends with 2.
    RunResult r = Gen(c.args + " -usedefaults n", dir);
    EXPECT_EQ(r.status, 2);
    std::string args = Words(c.args)[0] + " " + c.sizes + " -usedefaults n";
    RunResult want = Gen(args, ref);
    ASSERT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(r.err, c.err + WithoutOutputsWarning(want.err));
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(ReadFile(dir / "n.net"), ReadFile(ref / "n.net"));
  }

  // Too few channels for the children of the file.
  TempDir dir;
  WriteFile(dir / "f.gph", kDimension);
  RunResult r = Gen("-one -channels 1 -like f -states 2 -usedefaults n", dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Invalid command line parameter for option '-channels': 1, but nodes of f.gph have a child in "
            "slot 2 (graph \"r\", line 4)\n");
  EXPECT_NE(r.out.find("  Channels      : 2\n"), std::string::npos) << r.out;

  // An invalid value is reported as such, and the file gives the size.
  r = Gen("-one -inputs x -like f -states 2 -usedefaults n", dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Invalid command line parameter for option '-inputs'\n");
  EXPECT_NE(r.out.find("  Inputs        : 2\n"), std::string::npos) << r.out;
}

TEST(NetGenLike, TheOtherSizesAreAskedForAsBefore) {
  TempDir dir;
  WriteFile(dir / "f.gph", kSymbolic);
  RunResult r = Gen("-like f.gph", dir, "2\n3\n2\nn\nnet\n");  // Two-Layers, states, hiddens
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Your choice :   States   :   Hiddens : Initial state : [1,0,0]\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Inputs   :"), std::string::npos);
  EXPECT_NE(
      r.out.find("  Inputs        : 3\n  Channels      : 2\n  Outputs       : 2\n  States        : 3\n"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(FileExists(dir / "net.net"));
}

TEST(NetGenLike, TheOptionOnTheCommandLine) {
  TempDir dir;
  WriteFile(dir / "f.gph", kDimension);
  // Listed in the help.
  RunResult r = Gen("-help", dir);
  EXPECT_NE(r.err.find("\t-like <file>     : Take inputs, channels, outputs from a graph file.\n"),
            std::string::npos);
  // Its parameter is not taken for --version.
  r = Gen("-one -like --version -states 1 -usedefaults n", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot open the graph file --version.gph (No such file or directory)\n");
  // Missing: a command-line mistake; the sizes are asked for.
  r = Gen("-one -states 1 -usedefaults -out n -like", dir, "2\n2\n1\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Missing command line parameter for option '-like'\n");
  EXPECT_NE(r.out.find("  Inputs   :   Channels :   Outputs  : "), std::string::npos) << r.out;
  // The last one counts; the name with or without its extension.
  r = Gen("-one -like nothere -LIKE f.gph -states 1 -usedefaults n", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Inputs        : 2\n  Channels      : 2\n  Outputs       : 1\n"), std::string::npos);
}

TEST(NetGenLike, FilesThatGiveNoSizesEndTheRun) {
  struct Case {
    const char *what;
    bool exists;
    std::string text;  // of f.gph
    std::string err;   // after "Error: "
  } cases[] = {
      {"a missing file", false, "", "cannot open the graph file f.gph (No such file or directory)"},
      {"an empty file", true, "",
       "graph file f.gph is empty: a graph file starts with \"Dimension d\" or \"Symbols n\""},
      {"comments only", true, "# a comment\n\n   \n",
       "graph file f.gph, line 3: the file ends before its header: a graph file starts with \"Dimension d\" "
       "or "
       "\"Symbols n\""},
      {"a misspelt keyword", true, "# sizes\nDimensions 3\nOutputs 1\n",
       "graph file f.gph, line 2: expected \"Dimension d\" or \"Symbols n\", found \"Dimensions\""},
      {"no count", true, "Dimension\n", "graph file f.gph, line 1: \"Dimension\" without its number"},
      {"a count of 0", true, "Dimension 0\n",
       "graph file f.gph, line 1: \"Dimension 0\": the number must be from 1 to 1000"},
      {"a huge count", true, "Dimension 99999999999999999999\n",
       "graph file f.gph, line 1: \"Dimension 99999999999999999999\": the number must be from 1 to 1000"},
      {"too many outputs", true, "Dimension 2\nOutputs 1001\n",
       "graph file f.gph, line 2: \"Outputs 1001\": the number must be from 1 to 1000"},
      {"Symbols without Coding", true, "Symbols 2\nDimension 3\n",
       "graph file f.gph, line 2: expected \"Coding d\" after \"Symbols n\", found \"Dimension\""},
      {"a short label table", true, "Symbols 2\nCoding 2\na = [1,0]\nOutputs 1\n",
       "graph file f.gph, line 4: the code of 'O' has 1 of its 2 values"},
      {"a label table cut off", true, "Symbols 3\nCoding 2\na = [1,0]\n",
       "graph file f.gph, line 3: the file ends in the label table: \"Symbols 3\" declares 3 symbols, the "
       "file "
       "gives 1"},
      {"no Outputs", true, "Dimension 2\nTargets 1\np = [1]\n",
       "graph file f.gph, line 3: expected \"Outputs t\" after \"Targets m\", found \"p\""},
      {"the header ends", true, "Dimension 2\n",
       "graph file f.gph, line 1: the file ends in its header: \"Outputs t\" (or \"Targets m\", \"Outputs "
       "t\") must "
       "follow"},
      {"a target coded twice", true, "Dimension 2\nTargets 2\nOutputs 2\np = [1,0]\np = [0,1]\n",
       "graph file f.gph, line 5: the target symbol 'p' is coded twice"},
      {"a value that is no number", true, "Dimension 2\nTargets 1\nOutputs 2\np = [1,x]\n",
       "graph file f.gph, line 4: the code of 'p': \"x]\" is no number"},
      {"the target '*'", true, "Dimension 2\nTargets 2\nOutputs 1\n* = [1]\np = [0]\n",
       "graph file f.gph, line 5: the target symbol '*' is coded (line 4): '*' marks a node without a "
       "target"},
      {"a NUL byte", true, std::string("Dimension 2\nOut\0puts 1\n", 23),
       "graph file f.gph, line 2: a NUL byte: this is no graph file"},
      {"no graph", true, "Dimension 2\nOutputs 1\n\n",
       "graph file f.gph, line 3: the file ends after its header: it holds no graph, so it gives no fan-out"},
      {"no graph line", true, "Dimension 2\nOutputs 1\ngraf g (1,1)\n",
       "graph file f.gph, line 3: expected a graph line \"graph name (nodes,fan-out)\", found \"graf\""},
      {"no graph size", true, "Dimension 2\nOutputs 1\ngraph g 1,1\n",
       "graph file f.gph, line 3: graph \"g\": \"1,1\\n\" is no \"(nodes,fan-out)\""},
      {"no nodes", true, "Dimension 2\nOutputs 1\ngraph g (0,1)\n",
       "graph file f.gph, line 3: graph \"g\": (0,1): it needs one node and a fan-out of one at least"},
      {"a huge graph in a short file", true,
       "Dimension 1\nOutputs 1\ngraph g (2147483647,2147483647)\n0 1 0.5 - 1\n",
       "graph file f.gph, line 4: graph \"g\": a node line with 2 of its 2147483647 child links (\"-\" for "
       "none)"},
      {"more nodes than lines", true, "Dimension 1\nOutputs 1\ngraph g (99999999999,1)\n0 1 0.5 -\n",
       "graph file f.gph, line 4: the file ends in graph \"g\" (line 3): it declares 2147483647 nodes, the "
       "file "
       "gives 1"},
      {"a link out of range", true, "Dimension 1\nOutputs 1\ngraph g (2,1)\n0 1 0.5 2\n1 * 0.5 -\n",
       "graph file f.gph, line 4: graph \"g\": the child link \"2\\n\" is no node number from 0 to 1"},
      {"too few label values", true, "Dimension 3\nOutputs 1\ngraph g (1,1)\n0 1 0.5 0.5\n",
       "graph file f.gph, line 4: graph \"g\": a node line with 2 of its 3 label values"},
      {"an undefined label symbol", true, std::string(kSymbolic) + "graph g3 (1,1)\nc p -\n",
       "graph file f.gph, line 18: graph \"g3\": the label symbol 'c' is not in the label table"},
      {"an undefined target symbol", true, std::string(kSymbolic) + "graph g3 (1,1)\na x -\n",
       "graph file f.gph, line 18: graph \"g3\": the target symbol 'x' is not in the target table"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.exists) WriteFile(dir / "f.gph", c.text);
    RunResult r = Gen("-one -like f -states 1 -usedefaults n", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_FALSE(FileExists(dir / "n.net"));
    // Nothing was asked: the run ended before the questions.
    EXPECT_EQ(r.out.find(" : "), std::string::npos) << r.out;
  }

  // A directory is no file to read.
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d.gph").c_str(), 0755), 0);
  RunResult r = Gen("-one -like d -states 1 -usedefaults n", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot read the graph file d.gph (Is a directory)\n");
}

// ---- The scanner against the library's reader ------------------------------------------

namespace {

// What the reader makes of a file: the sizes the scanner must give, or the line and code
// of its failure.
struct ReaderView {
  bool ok = false;
  int line = 0, code = 0;
  int inputs = 0, outputs = 0, children = 0, fanOut = 0, graphs = 0;
};

ReaderView Read(const std::string &path) {
  ReaderView v;
  doag *graphs = LoadGraphs(path.c_str(), 1);
  if (graphs == nullptr) {
    v.code = _DOAG_Ecode;
    sscanf(_DOAG_ErrorMsg + strlen("File ") + path.size(), " (%d)", &v.line);
    return v;
  }
  v.ok = true;
  v.inputs = graphs->LDim;
  v.outputs = graphs->TDim;
  v.fanOut = graphs->FanOut;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    v.graphs++;
    if (g->FanOut < v.fanOut) v.fanOut = g->FanOut;
    for (int i = 0; i < g->nNodes; i++)
      for (int k = 0; k < g->FanOut; k++)
        if (g->node[i].child[k] != nullptr && k + 1 > v.children) v.children = k + 1;
  }
  DeleteGraphs(graphs);
  return v;
}

// The line number of a scanner message, 0 for none.
int LineOf(const std::string &error) {
  size_t at = error.find(", line ");
  return at == std::string::npos ? 0 : atoi(error.c_str() + at + 7);
}

// The scanner accepts every file the reader accepts, with the reader's sizes (unless no
// network can read the whole file), and refuses a file the reader refuses at the reader's
// line, except for what it leaves to the reader: the relations between nodes (a repeated
// node number, a cycle) and a graph too large for the rest of the file (which the reader
// refuses at its graph line, the scanner where the file ends).
void Compare(const std::string &path, const std::string &text, int *accepted) {
  ReaderView want = Read(path);
  graphsizes::GraphSizes got;
  std::string error;
  bool ok = graphsizes::ScanGraphFile(path, &got, &error);
  SCOPED_TRACE("reader: " + std::string(want.ok ? "ok" : _DOAG_ErrorMsg) +
               "\nscanner: " + (ok ? "ok" : error) + "\nfile:\n" + text.substr(0, 2000));
  if (want.ok) {
    if (want.children > want.fanOut) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find("no network reads every child"), std::string::npos);
      return;
    }
    ASSERT_TRUE(ok);
    ++*accepted;
    EXPECT_EQ(got.inputs, want.inputs);
    EXPECT_EQ(got.outputs, want.outputs);
    EXPECT_EQ(got.children, want.children);
    EXPECT_EQ(got.fanOut, want.fanOut);
    EXPECT_EQ(got.graphs, want.graphs);
    return;
  }
  if (want.code == 10 || want.code == 12 || want.code == 1) {
    // A cycle, a repeated node number (or one out of range: 12 as well), a graph too large
    // for the rest of the file: the scanner reads on, and fails, if it does, no earlier.
    if (!ok && error.find("no network reads every child") == std::string::npos) {
      EXPECT_GE(LineOf(error), want.line);
    }
    return;
  }
  if (want.code == 14) {                                             // no graph: the reader's list is empty
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("it holds no graph"), std::string::npos);
    return;
  }
  EXPECT_FALSE(ok);
  if (error.find(" is empty") != std::string::npos) {
    EXPECT_EQ(want.line, 0);
  } else {
    EXPECT_EQ(LineOf(error), want.line);
  }
}

}  // namespace

TEST(NetGenLikeScanner, AgreesWithTheReaderOnTheFixturesAndTheExamples) {
  TempDir dir;
  std::vector<std::string> texts = {kSymbolic, kDimensionTargets, kDimension, kCodingOnly};
  for (const char *name : {"trees.gph", "mixed.gph", "regress.gph"})
    texts.push_back(ReadFile(velktest::Example(name)));
  int accepted = 0;
  for (const std::string &text : texts) {
    WriteFile(dir / "f.gph", text);
    Compare(dir / "f.gph", text, &accepted);
  }
  EXPECT_EQ(accepted, (int)texts.size());
  graphsizes::GraphSizes trees;
  std::string error;
  ASSERT_TRUE(graphsizes::ScanGraphFile(velktest::Example("trees.gph"), &trees, &error)) << error;
  EXPECT_EQ(trees.inputs, 3);
  EXPECT_STREQ(trees.inputsKeyword, "Coding");
  EXPECT_EQ(trees.outputs, 2);
  EXPECT_EQ(trees.children, 2);
  EXPECT_EQ(trees.fanOut, 2);
  EXPECT_EQ(trees.graphs, 24);
}

// Files changed at random, a few bytes at a time, from the fixtures and the examples.
TEST(NetGenLikeScanner, AgreesWithTheReaderOnChangedFiles) {
  TempDir dir;
  std::vector<std::string> seeds = {kSymbolic,
                                    kDimensionTargets,
                                    kDimension,
                                    kCodingOnly,
                                    ReadFile(velktest::Example("trees.gph")),
                                    ReadFile(velktest::Example("mixed.gph")),
                                    ReadFile(velktest::Example("regress.gph"))};
  const std::string pieces[] = {" ",
                                "\t",
                                "\n",
                                "\r\n",
                                "-",
                                ",",
                                "=",
                                "[",
                                "]",
                                "*",
                                "#",
                                "0",
                                "1",
                                "2",
                                "3",
                                "9",
                                "a",
                                "p",
                                "x",
                                "(",
                                ")",
                                "1e99",
                                "nan",
                                "-1",
                                "(2,3)",
                                "graph ",
                                "Targets 1\n",
                                "Outputs 2\n",
                                "Dimension ",
                                "Symbols ",
                                "Coding ",
                                std::string(1, '\0'),
                                std::string(4300, 'z')};
  std::mt19937 rng(20240623);
  int accepted = 0;
  const int kFiles = 3000;
  for (int n = 0; n < kFiles; n++) {
    std::string text = seeds[rng() % seeds.size()];
    for (int edits = 1 + (int)(rng() % 3); edits > 0; edits--) {
      size_t at = text.empty() ? 0 : rng() % text.size();
      switch (rng() % 5) {
        case 0:  // delete a few bytes
          text.erase(at, 1 + rng() % 3);
          break;
        case 1:  // insert a piece
        case 2:
          text.insert(at, pieces[rng() % (sizeof pieces / sizeof pieces[0])]);
          break;
        case 3:  // replace a byte by a piece
          text.replace(at, 1, pieces[rng() % (sizeof pieces / sizeof pieces[0])]);
          break;
        default:  // cut the file short
          text.resize(at);
      }
    }
    WriteFile(dir / "f.gph", text);
    Compare(dir / "f.gph", text, &accepted);
    if (HasFailure()) break;
  }
  // A fair share of the files stay readable: the comparison of the sizes is exercised.
  EXPECT_GT(accepted, kFiles / 10);
}
