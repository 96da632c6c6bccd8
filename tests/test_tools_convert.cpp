// The converters of tools/: bracketed trees and parent-pointer trees into graph files that
// VELKTrain and VELKSim load.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

// Runs one converter with the temporary directory as working directory, so the bare file names in
// args, and in the messages the tests compare, refer to files the test wrote there. The arguments
// are taken by value because the tool's path is inserted in front of them before the run.
RunResult Convert(const TempDir &dir, const std::string &tool, std::vector<std::string> args,
                  const std::string &input = "") {
  args.insert(args.begin(), Tool(tool));
  return Run(args, input, dir.path);
}

// Each case: the options added to args, and the message the tool must end with (status 1).
using FaultCases = std::vector<std::pair<std::vector<std::string>, std::string>>;
// Compares the whole of stderr, so a second line or a stack trace fails the case as surely as a
// wrong message. The options of a case go after args; a case may therefore repeat an option
// already in args, such as -o, and relies on the later one taking effect.
void ExpectFaults(const TempDir &dir, const std::string &tool, const std::vector<std::string> &args,
                  const FaultCases &cases) {
  for (const auto &c : cases) {
    std::vector<std::string> all = args;
    all.insert(all.end(), c.first.begin(), c.first.end());
    RunResult r = Convert(dir, tool, all);
    EXPECT_EQ(r.status, 1) << c.second;
    EXPECT_EQ(r.err, tool + ": " + c.second + "\n");
  }
}

// Generates a network for the file's sizes, trains it a few epochs, and predicts; the
// predictions table (checked to have a line per graph).
std::string TrainAndPredict(const TempDir &dir, const std::string &graphs, int inputs,
                            int channels, int outputs, int nGraphs) {
  // The network must have the sizes of the graph file: inputs is its Dimension, channels its
  // fan-out and outputs its Outputs. The fixed seed gives the same starting weights in each run.
  RunResult r = Run({Prog("VELKNetGen"), "-two", "-inputs", std::to_string(inputs), "-channels",
                     std::to_string(channels), "-states", "3", "-hiddens", "4", "-outputs",
                     std::to_string(outputs), "-usedefaults", "-seed", "5", "-out", "n.net"},
                    "", dir.path);
  EXPECT_EQ(r.status, 0) << r.out;
  // Training is meant to stop at the limit of 3 epochs, which the check for "Too many epochs!"
  // confirms, because the prediction below loads the network saved under the name TooEpochs.
  r = Run({Prog("VELKTrain"), "-e", "3", "-t", "0", "n", graphs}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  // The trainer's own report shows that it read as many graphs, and labels as wide, as the
  // converter was expected to write.
  EXPECT_NE(r.err.find("Graphs      : " + std::to_string(nGraphs) + "\nLabel size  : " +
                       std::to_string(inputs) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Too many epochs!"), std::string::npos) << r.err;
  r = Run({Prog("VELKSim"), "-quiet", "-predict", "-", "TooEpochs", graphs}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  size_t lines = 0;
  // One line end per graph plus one for the table's header line: 2 graphs give 3.
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, (size_t)nGraphs + 1) << r.out;
  return r.out;
}

// Two trees of 5 and 6 nodes whose details the expectations below depend on. "good" occurs twice
// and each other word once, so --vocab 1 has a single possible choice. The inner node of the
// second tree has three children, which makes 3 the fan-out of the whole file, and the classes 0
// to 4 all occur.
const char kSentiment[] =
    "(3 (2 It) (4 (2 's) (3 good)))\n"
    "(1 (2 Not) (1 (1 good)\n"  // a tree may span lines
    "   (2 at) (0 all)))\n";

}  // namespace

// A node line holds the node's number, its target, the label components and one child slot per
// fan-out, with "-" for an empty slot. Nodes are numbered parent first, then each child with its
// whole subtree. In "2 4 0 0 1 3 4 -", node 2 has class 4, the label <node> and the children 3 and
// 4. The first tree also gets three slots, though none of its nodes has more than two children.
TEST(Brackets2gph, SentimentTreesBecomeAClassificationSet) {
  TempDir dir;
  WriteFile(dir / "s.txt", kSentiment);
  RunResult r = Convert(dir, "brackets2gph", {"s.txt", "--vocab", "1", "-o", "s.gph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "brackets2gph: 2 trees, 11 nodes, 3 label components written to s.gph\n");
  // good is the one frequent word; the others are <unk>, inner nodes <node>.
  EXPECT_EQ(ReadFile(dir / "s.gph"),
            "# 2 trees; labels one-hot over 3 tokens; targets: classes 0 1 2 3 4\n"
            "Dimension 3\nTargets 5\nOutputs 5\n"
            "0 = [1,0,0,0,0]\n1 = [0,1,0,0,0]\n2 = [0,0,1,0,0]\n3 = [0,0,0,1,0]\n4 = [0,0,0,0,1]\n"
            "graph t1 (5,3)\n"
            "0 3 0 0 1 1 2 -\n"
            "1 2 0 1 0 - - -\n"
            "2 4 0 0 1 3 4 -\n"
            "3 2 0 1 0 - - -\n"
            "4 3 1 0 0 - - -\n"
            "graph t2 (6,3)\n"
            "0 1 0 0 1 1 2 -\n"
            "1 2 0 1 0 - - -\n"
            "2 1 0 0 1 3 4 5\n"
            "3 1 1 0 0 - - -\n"
            "4 2 0 1 0 - - -\n"
            "5 0 0 1 0 - - -\n");
  // The arguments repeat the header just checked: 3 label components, fan-out 3, 5 outputs, 2
  // graphs. The columns target_class and class show that the one-hot targets are turned back into
  // class symbols in the table.
  std::string predictions = TrainAndPredict(dir, "s.gph", 3, 3, 5, 2);
  EXPECT_NE(predictions.find("\ttarget_class\tclass\nt1\t"), std::string::npos) << predictions;
}

TEST(Brackets2gph, OptionsShapeLabelsTargetsAndFanOut) {
  TempDir dir;
  WriteFile(dir / "s.txt", kSentiment);
  WriteFile(dir / "ptb.txt", "( (S (NP (DT The) (NN cat)) (VP (VBD sat) (NN x) (NN y))) )\n");
  // In the first case the second tree grows from 6 to 7 nodes: the node over good, at and all
  // keeps good as its first child and gets a new node 4 over the other two. Only roots have
  // targets, 3 * 0.25 = 0.75 and 1 * 0.25 = 0.25; "*" marks a node without one. In the second case
  // --vocab 2 keeps NN and DT, so S, NP, VP and VBD all become <unk>, and --fanout 4 writes four
  // slots although the widest node has three children.
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the graph blocks, after the header
  } cases[] = {
      // Binary: the node over three children keeps the first and gets a new one.
      {{"s.txt", "--binary", "--vocab", "0", "--root-only", "--targets", "value", "--scale", "0.25"},
       "graph t1 (5,2)\n0 0.75 0 1 1 2\n1 * 1 0 - -\n2 * 0 1 3 4\n3 * 1 0 - -\n4 * 1 0 - -\n"
       "graph t2 (7,2)\n0 0.25 0 1 1 2\n1 * 1 0 - -\n2 * 0 1 3 4\n3 * 1 0 - -\n"
       "4 * 0 1 5 6\n5 * 1 0 - -\n6 * 1 0 - -\n"},
      // Tags as labels; the bracket without a tag around the tree is dropped; no targets.
      {{"ptb.txt", "--label", "tag", "--vocab", "2", "--fanout", "4"},
       // Components: NN (3 times), DT (first of the tags seen once), <unk>, <node>.
       "graph t1 (8,4)\n0 * 0 0 1 0 1 4 - -\n1 * 0 0 1 0 2 3 - -\n2 * 0 1 0 0 - - - -\n"
       "3 * 1 0 0 0 - - - -\n4 * 0 0 1 0 5 6 7 -\n5 * 0 0 1 0 - - - -\n6 * 1 0 0 0 - - - -\n"
       "7 * 1 0 0 0 - - - -\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "out.gph"});
    RunResult r = Convert(dir, "brackets2gph", args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = ReadFile(dir / "out.gph");
    // The comparison starts at the first graph block, so that each case states its nodes and
    // leaves the header to the other tests.
    size_t at = text.find("graph ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at), c.expected) << c.args[0] << "\n" << text;
  }
}

TEST(Brackets2gph, AVocabularyFileKeepsTheComponentsAcrossFiles) {
  TempDir dir;
  WriteFile(dir / "train.txt", kSentiment);
  WriteFile(dir / "test.txt", "(4 (3 good) (2 unseen))\n");
  // Six words are candidates for two places. "good" leads with two occurrences; among the words
  // seen once, 's is taken although "It" stands before it in the text, which fits ties being
  // settled by character order. The two special labels come last in the file.
  ASSERT_EQ(Convert(dir, "brackets2gph",
                    {"train.txt", "--vocab", "2", "--write-vocab", "v.txt", "-o", "train.gph"})
                .status,
            0);
  EXPECT_EQ(ReadFile(dir / "v.txt"), "good\n's\n<unk>\n<node>\n");
  // The test file alone would give other components and just the classes 2, 3 and 4. With the
  // vocabulary file "good" stays component 1 and "unseen" falls on <unk>, component 3; with
  // --classes the file keeps five targets, as the training file has.
  RunResult r = Convert(dir, "brackets2gph",
                        {"test.txt", "--vocab-file", "v.txt", "--classes", "01234", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Dimension 4\nTargets 5\nOutputs 5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("graph t1 (3,2)\n0 4 0 0 0 1 1 2\n1 3 1 0 0 0 - -\n2 2 0 0 1 0 - -\n"),
            std::string::npos)
      << r.out;
}

TEST(Brackets2gph, MalformedInputGetsItsLineAndNoFile) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(3 (2 a)\n(2 b)\n", "in.txt:1: the tree opened here is not closed at the end of the file"},
      {"(3 (2 a))\n\n(2 b))\n", "in.txt:3: ')' without an open bracket"},
      {"(3 a)\nword (3 a)\n", "in.txt:2: word word outside any bracket"},
      {"(3 a)\n(3 ())\n", "in.txt:2: empty brackets"},
      {"", "the input holds no tree"},
      {"(1 a)\n(10 (2 a) (3 b))\n", "in.txt:2: class 10 is not a single character: target symbols are "
                                   "single characters; use --shift or --targets value for numeric targets"},
  };
  // An output from an earlier run is in place before the failures below. All of those that name
  // old.gph must leave it as it was, which is checked once after the last of them.
  WriteFile(dir / "old.gph", "saved\n");
  for (const auto &c : cases) {
    WriteFile(dir / "in.txt", c.first);
    RunResult r = Convert(dir, "brackets2gph", {"in.txt", "-o", "old.gph"});
    EXPECT_EQ(r.status, 1) << c.second;
    EXPECT_EQ(r.err, "brackets2gph: " + c.second + "\n");
  }
  // A target that the options cannot take is reported with its line too; a number that
  // would not be finite in the graph file is no target.
  const FaultCases targets = {
      {{"--targets", "value"}, "in.txt:3: target nan is not a finite number"},
      {{"--shift", "1"}, "in.txt:3: target nan is not an integer for --shift"},
      {{"--classes", "12"}, "in.txt:1: target 3 is not one of --classes 12"},
  };
  WriteFile(dir / "in.txt", "(3 (2 a) (1 b))\n\n(2 (nan a) (1 b))\n");
  ExpectFaults(dir, "brackets2gph", {"in.txt", "-o", "old.gph"}, targets);
  // Both factors are finite, but 1e300 * 1e10 = 1e310 is beyond the range of a double. The check
  // therefore has to be made on the scaled value and not just on the number read.
  WriteFile(dir / "in.txt", "(1 a)\n(1e300 (2 a))\n");
  RunResult big = Convert(dir, "brackets2gph", {"in.txt", "-o", "old.gph", "--targets", "value", "--scale", "1e10"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.err, "brackets2gph: in.txt:2: target 1e300 times --scale 1e+10 is not a finite number\n");
  EXPECT_EQ(ReadFile(dir / "old.gph"), "saved\n");
  // The files read are never replaced, and two outputs never share a file.
  const FaultCases overwrite = {
      {{"-o", "in.txt"}, "the output in.txt is the input in.txt: not replaced"},
      {{"-o", "x.gph", "--write-vocab", "./in.txt"}, "the output ./in.txt is the input in.txt: not replaced"},
      {{"-o", "x.gph", "--write-vocab", "x.gph"}, "x.gph is named for two of the outputs"},
  };
  // The input still holds the target 1e300, which would be refused as a class; --targets none
  // leaves the output names as the one thing to refuse. The second case spells the input ./in.txt,
  // so comparing the names as text would not be enough. It also names a harmless x.gph, which must
  // not appear: the outputs are checked before the first is written.
  ExpectFaults(dir, "brackets2gph", {"in.txt", "--targets", "none"}, overwrite);
  EXPECT_EQ(ReadFile(dir / "in.txt"), "(1 a)\n(1e300 (2 a))\n");
  EXPECT_FALSE(FileExists(dir / "x.gph"));
  // Option values that make no sense are a command-line mistake.
  for (std::vector<std::string> args : {std::vector<std::string>{"--scale", "nan"}, {"--classes", "112"}}) {
    // Status 2 stands for a command line that is wrong whatever the input holds, status 1 for a
    // fault found in the data or files. The class list 112 is refused because it names the symbol
    // 1 twice.
    args.insert(args.begin(), "in.txt");
    EXPECT_EQ(Convert(dir, "brackets2gph", args).status, 2) << args[1];
  }
  // A device is written into, never replaced by a file.
  WriteFile(dir / "in.txt", kSentiment);
  // On Linux, /dev/full can be opened but fails each write with "no space left", which tests the
  // error path of writing without filling a disk.
  RunResult r = Convert(dir, "brackets2gph", {"in.txt", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "brackets2gph: cannot write /dev/full: No space left on device\n");
  struct stat st;
  // Writing a temporary file and renaming it over the target would leave a regular file here, so
  // the path must still be a character device after the failed run.
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  r = Convert(dir, "brackets2gph", {"missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "brackets2gph: cannot read missing.txt: No such file or directory\n");
  // What the graph file cannot hold: too many label components, too wide a fan-out.
  std::string words;
  // A root over 1001 different words, w0 to w1000, each seen once. With <unk> and <node> added,
  // --vocab 999 gives 1001 label components and --vocab 998 gives 1000, so the second run passes
  // the limit on components and meets the one on the width of the graph file.
  for (int i = 0; i < 1001; i++) words += " (1 w" + std::to_string(i) + ")";
  WriteFile(dir / "wide.txt", "(2" + words + ")\n");
  r = Convert(dir, "brackets2gph", {"wide.txt", "--vocab", "999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("1001 label components"), std::string::npos) << r.err;
  r = Convert(dir, "brackets2gph", {"wide.txt", "--vocab", "998"});  // 1000 components
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exceed the graph reader's 4195; use a smaller --vocab or fan-out"),
            std::string::npos)
      << r.err;
  // With a small vocabulary neither size limit applies, and the 1001 children are compared with
  // the fan-out asked for.
  r = Convert(dir, "brackets2gph", {"wide.txt", "--vocab", "5", "--fanout", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a node has 1001 children, more than the fan-out 2"), std::string::npos)
      << r.err;
  EXPECT_EQ(Convert(dir, "brackets2gph", {"wide.txt", "--vocab", "x"}).status, 2);
}

TEST(Parents2gph, TreeLstmFilesBecomeAGraphSet) {
  TempDir dir;
  // Tree 1: nodes 1, 2 under 4; 3, 4 under the root 5. Leaves first, as in Tree-LSTM data.
  WriteFile(dir / "parents.txt", "4 4 5 5 0\n2 0\n");
  // The first sentence has 3 words for a tree of 5 nodes: the words go to nodes 1 to 3, the
  // leaves, and the inner nodes 4 and 5 become <node>. A line with fewer labels than nodes is thus
  // accepted.
  WriteFile(dir / "sents.txt", "the cat sat\nhello\n");
  WriteFile(dir / "labels.txt", "-1 0 None 1 0\n-1 -2\n");  // classes -2..2, shifted to 0..4
  // The input counts nodes from 1 and marks the root with parent 0; the graph file counts from 0
  // and starts at the root, so node 5 becomes 0 and its children 3 and 4 become 1 and 2. With
  // --shift 2 the targets -1, 0, None, 1, 0 become 1, 2, *, 3, 2. The original class 2 does not
  // occur, so the file has four classes and not five.
  RunResult r = Convert(dir, "parents2gph", {"parents.txt", "--labels", "sents.txt",
                                             "--target-file", "labels.txt", "--shift", "2", "-o", "p.gph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "p.gph"),
            "# 2 trees; labels one-hot over 6 tokens; targets: classes 0 1 2 3\n"
            "Dimension 6\nTargets 4\nOutputs 4\n"
            "0 = [1,0,0,0]\n1 = [0,1,0,0]\n2 = [0,0,1,0]\n3 = [0,0,0,1]\n"
            "graph t1 (5,2)\n"
            "0 2 0 0 0 0 0 1 1 2\n"   // node 5, the root
            "1 * 0 0 1 0 0 0 - -\n"   // node 3: sat
            "2 3 0 0 0 0 0 1 3 4\n"   // node 4
            "3 1 0 0 0 1 0 0 - -\n"   // node 1: the
            "4 2 1 0 0 0 0 0 - -\n"   // node 2: cat
            "graph t2 (2,2)\n"
            "0 0 0 0 0 0 0 1 1 -\n"
            "1 1 0 1 0 0 0 0 - -\n");
  // 6 label components are the four words, <unk> and <node>; the fan-out is 2 and there are 4
  // classes and 2 trees.
  TrainAndPredict(dir, "p.gph", 6, 2, 4, 2);
}

TEST(Parents2gph, MalformedInputGetsItsLine) {
  TempDir dir;
  WriteFile(dir / "ok.txt", "2 0\n0\n");
  WriteFile(dir / "one.txt", "a\n");
  WriteFile(dir / "three.txt", "1 2 3\nx\n");
  // Each fault needs its own check. "0 3 2" has exactly one root and all its parents are in range,
  // yet nodes 2 and 3 are each other's parent and cannot be reached from the root. An empty line
  // is an error here and is not skipped, since labels and targets are matched to trees by line.
  const std::vector<std::pair<std::string, std::string>> parents = {
      {"2 0\n2 1\n", "in.txt:2: the tree has no root (parent 0); it must have exactly one"},
      {"0 0 1\n", "in.txt:1: the tree has 2 roots (nodes 1, 2); it must have exactly one"},
      {"0 3 2\n", "in.txt:1: node 2 lies on a cycle"},
      {"0 4\n", "in.txt:1: node 2 has parent 4, not in 0..2"},
      {"0 x\n", "in.txt:1: parent index x is not an integer"},
      {"0\n\n0\n", "in.txt:2: an empty line holds no tree"},
  };
  for (const auto &c : parents) {
    WriteFile(dir / "in.txt", c.first);
    RunResult r = Convert(dir, "parents2gph", {"in.txt", "-o", "out.gph"});
    EXPECT_EQ(r.status, 1) << c.second;
    EXPECT_EQ(r.err, "parents2gph: " + c.second + "\n");
  }
  const FaultCases parallel = {
      {{"--labels", "one.txt"}, "one.txt:2: has 1 line(s) for the 2 tree(s) of ok.txt"},
      {{"--labels", "three.txt"}, "three.txt:1: 3 labels for a tree of 2 nodes"},
      {{"--target-file", "three.txt"}, "three.txt:1: 3 targets for a tree of 2 nodes"},
      {{"--target-file", "targets.txt", "--targets", "value"}, "targets.txt:2: target x is not a finite number"},
      {{"--target-file", "targets.txt"}, "targets.txt:1: class 12 is not a single character: target symbols "
                                         "are single characters; use --shift or --targets value for numeric targets"},
  };
  WriteFile(dir / "targets.txt", "1 12\nx\n");
  ExpectFaults(dir, "parents2gph", {"ok.txt", "-o", "out.gph"}, parallel);
  EXPECT_FALSE(FileExists(dir / "out.gph"));
}

TEST(SplitFolds, FoldsPartitionTheGraphsAndFeedTheSweepScript) {
  TempDir dir;
  // The output prefix includes a directory that the test does not create, so the tool has to make
  // it.
  RunResult r = Convert(dir, "split-folds", {Example("trees.gph"), "4", "-o", "folds/trees"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string header = ReadFile(Example("trees.gph"));
  // The header runs up to and including the line end before the first graph line. Searching for
  // "\ngraph " with its line end avoids a match inside a comment of the header.
  header = header.substr(0, header.find("\ngraph ") + 1);
  std::string allValidation;
  for (int k = 1; k <= 4; k++) {
    std::string train = ReadFile(dir / ("folds/trees." + std::to_string(k) + ".train.gph"));
    std::string val = ReadFile(dir / ("folds/trees." + std::to_string(k) + ".val.gph"));
    // rfind with position 0 can match at the start only, so this asks whether the fold begins with
    // the unchanged header.
    EXPECT_EQ(train.rfind(header, 0), 0u) << k;
    EXPECT_EQ(val.rfind(header, 0), 0u) << k;
    allValidation += val.substr(header.size() - 1);  // from the line end before the first
    // Fold k must start with graph k, directly after the header. This tells graphs dealt out in
    // turn from a file cut into four consecutive blocks, where fold 2 would start with graph 7 of
    // the 24.
    EXPECT_EQ(val.find("graph t0" + std::to_string(k) + " "), header.size()) << val;  // i mod K
  }
  size_t graphs = 0;
  for (size_t at = allValidation.find("\ngraph "); at != std::string::npos;
       at = allValidation.find("\ngraph ", at + 1))
    graphs++;
  EXPECT_EQ(graphs, 24u);  // every graph in exactly one validation fold

  // One run of the sweep, as GNU parallel or a Slurm array task starts it.
  std::string env = "VELK_BIN=" + Quote(VELK_BIN_DIR) + " SWEEP_DATA=folds/trees";
  std::string script = std::string(VELK_EXAMPLES_DIR) + "/sweep/run-one.sh";
  // The shell is needed to set the environment variables for this one command; Quote keeps the
  // paths whole when the shell splits the line. The arguments 2 and 3 are the fold and the seed,
  // as the directory fold2-seed3 shows.
  r = velktest::Run({"/bin/sh", "-c", env + " " + Quote(script) + " 2 3"}, "", dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(dir / "runs/fold2-seed3/train.cst"));
  EXPECT_TRUE(FileExists(dir / "runs/fold2-seed3/CVbest.net"));
  // How the training ends is left open, so the network may be saved under either name.
  EXPECT_TRUE(FileExists(dir / "runs/fold2-seed3/MinCost.net") ||
              FileExists(dir / "runs/fold2-seed3/TooEpochs.net"));
}

TEST(SplitFolds, MalformedFilesGetTheirLine) {
  TempDir dir;
  const std::string head = "Dimension 1\nOutputs 1\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + "graph a (2,1)\n0 1 1 1\n", "in.gph:3: end of file inside graph a: 1 node line(s) missing"},
      {head + "graph a (1,1)\n0 1 1 -\n\nnode\n", "in.gph:6: a graph line \"graph name (nodes,fanout)\" was expected"},
      {head + "graph a\n", "in.gph:3: the graph line lacks its size \"(nodes,fanout)\""},
      {head, "in.gph: no graph in the file"},
      {head + "graph a (1,1)\n0 1 1 -\n", "2 folds of 1 graphs: K must be in 2..1"},
  };
  for (const auto &c : cases) {
    WriteFile(dir / "in.gph", c.first);
    RunResult r = Convert(dir, "split-folds", {"in.gph", "2"});
    EXPECT_EQ(r.status, 1) << c.second;
    EXPECT_EQ(r.err, "split-folds: " + c.second + "\n");
  }
  // Without -o the fold names come from the input's name less its .gph, so this is the first file
  // a wrongly accepted input would leave behind.
  EXPECT_FALSE(FileExists(dir / "in.1.train.gph"));
  // A fold that would replace the file split is refused before anything is written.
  const std::string two = head + "graph a (1,1)\n0 1 1 -\ngraph b (1,1)\n0 1 1 -\n";
  // With the prefix f, the validation file of fold 1 has the very name of the input. The training
  // file f.1.train.gph would be harmless, and its absence at the end shows that all names are
  // checked before any file is written.
  WriteFile(dir / "f.1.val.gph", two);
  RunResult r = Convert(dir, "split-folds", {"f.1.val.gph", "2", "-o", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "split-folds: the output f.1.val.gph is the input f.1.val.gph: not replaced\n");
  EXPECT_EQ(ReadFile(dir / "f.1.val.gph"), two);
  EXPECT_FALSE(FileExists(dir / "f.1.train.gph"));
}

// A file saved with a byte-order mark (as some editors and spreadsheets do) reads as the
// same file without it: the mark is neither a word nor copied into a fold.
TEST(Converters, AByteOrderMarkIsNoPartOfTheFirstLine) {
  TempDir dir;
  // The UTF-8 encoding of U+FEFF. Left in the text, it would stick to whatever the first line
  // begins with: a bracket, a parent index, a word or a header keyword.
  const std::string bom = "\xEF\xBB\xBF";
  WriteFile(dir / "s.txt", kSentiment);
  WriteFile(dir / "s-bom.txt", bom + kSentiment);
  WriteFile(dir / "v.txt", bom + "good\n's\n");
  // The vocabulary is once counted from the trees and once read from a file that itself starts
  // with the mark. Both ways give the same four components.
  for (const std::vector<std::string> &extra : {std::vector<std::string>{"--vocab", "2"},
                                                {"--vocab-file", "v.txt"}}) {
    std::vector<std::string> plain = {"s.txt", "-o", "-"}, marked = {"s-bom.txt", "-o", "-"};
    plain.insert(plain.end(), extra.begin(), extra.end());
    marked.insert(marked.end(), extra.begin(), extra.end());
    RunResult want = Convert(dir, "brackets2gph", plain), got = Convert(dir, "brackets2gph", marked);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_NE(got.out.find("Dimension 4\n"), std::string::npos) << got.out;  // good, 's, <unk>, <node>
  }

  WriteFile(dir / "p.txt", "2 0\n0\n");
  WriteFile(dir / "l.txt", "a b\nc\n");
  WriteFile(dir / "t.txt", "1 0\n1\n");
  WriteFile(dir / "p-bom.txt", bom + "2 0\n0\n");
  WriteFile(dir / "l-bom.txt", bom + "a b\nc\n");
  WriteFile(dir / "t-bom.txt", bom + "1 0\n1\n");
  RunResult want = Convert(dir, "parents2gph", {"p.txt", "--labels", "l.txt", "--target-file", "t.txt", "-o", "-"});
  // All three files read in parallel carry the mark, and the output must be the same byte for
  // byte.
  RunResult got = Convert(dir, "parents2gph",
                          {"p-bom.txt", "--labels", "l-bom.txt", "--target-file", "t-bom.txt", "-o", "-"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want.out);

  const std::string graphs = ReadFile(Example("trees.gph"));
  // The two inputs differ in name as well, so that the folds of both can lie side by side and be
  // compared.
  WriteFile(dir / "g.gph", bom + graphs);
  ASSERT_EQ(Convert(dir, "split-folds", {"g.gph", "2"}).status, 0);
  WriteFile(dir / "h.gph", graphs);
  ASSERT_EQ(Convert(dir, "split-folds", {"h.gph", "2"}).status, 0);
  for (const char *fold : {".1.train.gph", ".2.val.gph"})
    EXPECT_EQ(ReadFile(dir / ("g" + std::string(fold))), ReadFile(dir / ("h" + std::string(fold)))) << fold;
}

// Python's int() and float() read other digits ("１２", "١٢") and "1_000" as numbers: where
// the converters read a number, only ASCII digits are. A NUL byte is refused wherever it is.
TEST(Converters, NumbersInOtherDigitsAndNulBytesAreRefusedWithTheirLine) {
  using namespace std::string_literals;
  const std::string hint = " (numbers are written in ASCII digits, without '_')";
  // The messages repeat the refused token as it was written, so the full-width and superscript
  // digits must pass unharmed from the input to stderr. A case ends at its first fault, and the
  // hint about ASCII digits is expected where a number was wanted, not for a class symbol or a NUL
  // byte.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string input;  // in.txt
    std::string message;
  } const cases[] = {
      {"parents2gph", {}, "2 0\n0 \uff11\n", "in.txt:2: parent index \uff11 is not an integer" + hint},
      {"parents2gph", {}, "0 \u00b2\n", "in.txt:1: parent index \u00b2 is not an integer" + hint},
      {"parents2gph", {}, "0 1_0\n", "in.txt:1: parent index 1_0 is not an integer" + hint},
      {"parents2gph", {"--target-file", "t.txt", "--targets", "value"}, "2 0\n",
       "t.txt:1: target \uff11\uff12 is not a finite number" + hint},
      {"parents2gph", {"--target-file", "t.txt", "--shift", "1"}, "2 0\n",
       "t.txt:1: target \uff11\uff12 is not an integer for --shift" + hint},
      {"parents2gph", {"--target-file", "c.txt"}, "2 0\n",
       "c.txt:1: class \uff11 is not an ASCII character: target symbols are single ASCII characters"},
      {"parents2gph", {"--labels", "nul.txt"}, "2 0\n0\n", "nul.txt:2: the line holds a NUL byte"},
      {"parents2gph", {}, "2 0\n\0\n"s, "in.txt:2: the line holds a NUL byte"},
      {"brackets2gph", {}, "(3 (2 a))\n(3 (2 a) (1 b\0c))\n"s, "in.txt:2: the line holds a NUL byte"},
      {"brackets2gph", {}, "(3 (2 a))\n(\uff13 (2 a) (1 b))\n",
       "in.txt:2: tag \uff13 is a number only with non-ASCII digits or '_': targets are written in ASCII digits"},
      {"brackets2gph", {"--vocab-file", "nul.txt"}, "(3 (2 a))\n", "nul.txt:2: the line holds a NUL byte"},
      {"split-folds", {"2"}, "Dimension 1\nOutputs 1\ngraph a (1,1)\n0 1 1 -\ngraph b (1,1)\n0 1\0 1 -\n"s,
       "in.txt:6: the line holds a NUL byte"},
      {"split-folds", {"2"}, "Dimension 1\nOutputs 1\ngraph a (\uff11,1)\n0 1 1 -\n",
       "in.txt:3: the graph line lacks its size \"(nodes,fanout)\""},
  };
  TempDir dir;
  WriteFile(dir / "t.txt", "\uff11\uff12 1\n");
  WriteFile(dir / "c.txt", "\uff11 1\n");
  WriteFile(dir / "nul.txt", "a\nb\0\n"s);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile(dir / "in.txt", c.input);
    std::vector<std::string> args = {"in.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // split-folds writes several files named after its input, so it gets no -o here and is checked
    // by the name of its first fold after the loop.
    if (c.tool != "split-folds") args.insert(args.end(), {"-o", "out.gph"});
    RunResult r = Convert(dir, c.tool, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.tool + ": " + c.message + "\n");
    EXPECT_FALSE(FileExists(dir / "out.gph"));
  }
  EXPECT_FALSE(FileExists(dir / "in.1.train.gph"));
  // An option's number too: a command-line mistake.
  WriteFile(dir / "in.txt", kSentiment);
  WriteFile(dir / "g.gph", ReadFile(Example("trees.gph")));
  // The tool's name comes first in each list and the faulty value last, where the loop picks it up
  // for the expected message.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"brackets2gph", "in.txt", "--vocab", "\uff11"},
                                               {"brackets2gph", "in.txt", "--scale", "1_0"},
                                               {"split-folds", "g.gph", "\uff12"}}) {
    RunResult r = Convert(dir, args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("value: '" + args.back() + "'" + hint), std::string::npos) << r.err;
  }
}

namespace {

// The header of a graph file from its Dimension line, and the fan-out of every graph.
}  // namespace

// Training trees converted with --encoding, test trees --like it: the same label components
// in the same order (an unseen word is <unk>), fan-out, classes and outputs, so a network
// made for the first evaluates the second.
TEST(Converters, TreesConvertedLikeTheTrainingTrees) {
  TempDir dir;
  const std::pair<const char *, const char *> files[] = {
      {"train.txt", kSentiment},
      {"test.txt", "(4 (3 good) (2 unseen))\n(0 (0 's))\n"},  // a fan-out of 2, classes 0 2 3 4
      {"parents.txt", "4 4 5 5 0\n2 0\n"}, {"sents.txt", "the cat sat\nhello\n"},
      {"labels.txt", "-1 0 None 1 0\n-1 -2\n"}, {"p-test.txt", "2 0\n"},
      {"s-test.txt", "cat\n"}, {"l-test.txt", "1 0\n"},
  };
  for (const auto &f : files) WriteFile(dir / f.first, f.second);
  // The test conversions give neither --vocab nor --shift, so these must come from the encoding.
  // In the second case the target 1 of the word cat becomes 1 + 2 = 3 by the recorded shift, and
  // cat keeps component 1 of 6. In the third, without labels, even the leaf is <node>.
  struct Case {
    std::string tool;
    std::vector<std::string> train, test;  // the inputs and options of each conversion
    std::string testGraphs;                // the graph blocks written --like the encoding
  } const cases[] = {
      {"brackets2gph", {"train.txt", "--vocab", "2"}, {"test.txt"},
       "graph t1 (3,3)\n0 4 0 0 0 1 1 2 -\n1 3 1 0 0 0 - - -\n2 2 0 0 1 0 - - -\n"
       "graph t2 (2,3)\n0 0 0 0 0 1 1 - -\n1 0 0 1 0 0 - - -\n"},
      {"parents2gph", {"parents.txt", "--labels", "sents.txt", "--target-file", "labels.txt", "--shift", "2"},
       {"p-test.txt", "--labels", "s-test.txt", "--target-file", "l-test.txt"},
       "graph t1 (2,2)\n0 2 0 0 0 0 0 1 1 -\n1 3 1 0 0 0 0 0 - -\n"},  // cat
      // Data to predict: no targets, the classes of the encoding.
      {"parents2gph", {"parents.txt", "--labels", "sents.txt", "--target-file", "labels.txt", "--shift", "2"},
       {"p-test.txt"}, "graph t1 (2,2)\n0 * 0 0 0 0 0 1 1 -\n1 * 0 0 0 0 0 1 - -\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tool + " " + c.test[0]);
    std::vector<std::string> train = c.train, plain = c.train, test = c.test;
    train.insert(train.end(), {"--encoding", "enc.json", "-o", "train.gph"});
    plain.insert(plain.end(), {"-o", "-"});
    test.insert(test.end(), {"--like", "enc.json", "-o", "test.gph"});
    RunResult r = Convert(dir, c.tool, train);
    ASSERT_EQ(r.status, 0) << r.err;
    // A second conversion without --encoding serves as the reference: saving the encoding must not
    // change the graph file.
    EXPECT_EQ(ReadFile(dir / "train.gph"), Convert(dir, c.tool, plain).out);  // as without --encoding
    r = Convert(dir, c.tool, test);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string trained = ReadFile(dir / "train.gph"), tested = ReadFile(dir / "test.gph");
    // The test set may hold fewer graphs and so fewer fan-outs at the end; the training text is
    // cut to the same length before the comparison.
    EXPECT_EQ(HeaderAndFanouts(tested), HeaderAndFanouts(trained).substr(0, HeaderAndFanouts(tested).size()));
    EXPECT_EQ(tested.substr(tested.find("graph ")), c.testGraphs) << tested;
    // The network takes its sizes from the training graphs alone. That the simulator then runs the
    // test graphs with nothing on stderr shows that the sizes agree.
    r = velktest::Run({Prog("VELKNetGen"), "-two", "-like", "train.gph", "-states", "3", "-hiddens", "2", "-usedefaults",
             "-out", "m.net"},
            "", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    r = velktest::Run({Prog("VELKSim"), "-quiet", "m", "test.gph"}, "", dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  // The encoding of the value targets: the file holds (value + shift) * scale, which a
  // prediction turns back with offset -shift and scale 1/scale.
  ASSERT_EQ(Convert(dir, "brackets2gph", {"train.txt", "--vocab", "1", "--targets", "value", "--shift", "1",
                                          "--scale", "0.5", "--binary", "--encoding", "enc.json", "-o", "/dev/null"})
                .status,
            0);
  EXPECT_EQ(ReadFile(dir / "enc.json"),
            "{\n \"converter\": \"brackets2gph\",\n \"fanout\": 2,\n \"format\": \"velk-encoding\",\n"
            " \"labels\": [\n  \"good\",\n  \"<unk>\",\n  \"<node>\"\n ],\n"
            " \"options\": {\n  \"binary\": true,\n  \"label\": \"word\",\n  \"root-only\": false,\n"
            "  \"scale\": 0.5,\n  \"shift\": 1,\n  \"targets\": \"value\",\n  \"vocab\": 1\n },\n \"outputs\": 1,\n"
            " \"targets\": [\n  {\n   \"column\": \"target0\",\n   \"offset\": -1.0,\n   \"scale\": 2.0\n  }\n ],\n"
            " \"version\": 1\n}\n");
  // The root class 4 is written as (4 + 1) * 0.5 = 2.5, and the recorded scale 2 and offset -1
  // turn it back: 2.5 * 2 - 1 = 4. Shift, scale and the fan-out 2 of --binary all come from the
  // encoding, as the command names none of them.
  RunResult r = Convert(dir, "brackets2gph", {"test.txt", "--like", "enc.json", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Dimension 3\nOutputs 1\ngraph t1 (3,2)\n0 2.5 0 0 1 1 2\n"), std::string::npos) << r.out;
}

// Options that disagree with the encoding: an invalid command line naming both values; those
// that agree are accepted.
TEST(Converters, OptionsThatDisagreeWithTheEncodingAreRefused) {
  TempDir dir;
  WriteFile(dir / "train.txt", kSentiment);
  WriteFile(dir / "v.txt", "good\n");
  ASSERT_EQ(Convert(dir, "brackets2gph", {"train.txt", "--vocab", "2", "--write-vocab", "v2.txt", "--encoding",
                                          "enc.json", "-o", "/dev/null"})
                .status,
            0);
  // Settings that the training command did not give are compared as well: the classes 01234 and
  // the fan-out 3 were found in the data, and --scale 1 is the default. A vocabulary file is
  // compared by its contents, not its name.
  const std::vector<std::pair<std::vector<std::string>, std::string>> disagreements = {
      {{"--binary"}, "--binary disagrees with enc.json, which has no --binary"},
      {{"--classes", "012"}, "--classes 012 disagrees with enc.json, which has --classes 01234"},
      {{"--targets", "value"}, "--targets value disagrees with enc.json, which has --targets class"},
      {{"--scale", "3"}, "--scale 3 disagrees with enc.json, which has --scale 1"},
      {{"--fanout", "4"}, "--fanout 4 disagrees with enc.json, which has --fanout 3"},
      {{"--label", "tag"}, "--label tag disagrees with enc.json, which has --label word"},
      {{"--vocab", "5"}, "--vocab 5 disagrees with enc.json, which has --vocab 2"},
      {{"--vocab-file", "v.txt"}, "--vocab-file v.txt disagrees with enc.json, which has other labels or another order"},
  };
  for (const auto &d : disagreements) {
    SCOPED_TRACE(d.second);
    std::vector<std::string> args = {"train.txt", "--like", "enc.json", "-o", "out.gph"};
    args.insert(args.end(), d.first.begin(), d.first.end());
    RunResult r = Convert(dir, "brackets2gph", args);
    EXPECT_EQ(r.status, 2);
    // The message is searched for and not compared with the whole of stderr, so other text may
    // stand around it, unlike the one-line reports that go with status 1.
    EXPECT_NE(r.err.find("brackets2gph: error: " + d.second + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(dir / "out.gph"));
  }
  // Repeating what the encoding holds is no conflict. v2.txt was written by the same run as
  // enc.json and so has its labels in its order.
  EXPECT_EQ(Convert(dir, "brackets2gph", {"train.txt", "--like", "enc.json", "--classes", "01234", "--vocab-file",
                                          "v2.txt", "--fanout", "3", "--scale", "1", "-o", "-"})
                .status,
            0);
}

// What cannot be converted alike, a faulty encoding file and an output over a file read:
// one line naming the file, status 1, nothing written.
TEST(Converters, TreesThatCannotBeConvertedLikeTheEncodingAreRefused) {
  TempDir dir;
  WriteFile(dir / "train.txt", "(3 (2 a) (1 b))\n");
  // This small tree fixes the limits that the inputs below exceed: the classes 1, 2 and 3 and a
  // fan-out of 2.
  ASSERT_EQ(Convert(dir, "brackets2gph", {"train.txt", "--encoding", "enc.json", "-o", "/dev/null"}).status, 0);
  WriteFile(dir / "in.txt", "(3 (2 a) (1 b))\n(1 (7 a))\n");
  WriteFile(dir / "wide.txt", "(3 (2 a) (1 b))\n(3 (2 a) (1 b) (2 c))\n");
  // These two files lack nearly everything an encoding needs. They must still be refused for their
  // converter and their version, so both checks have to come before those of the other entries.
  WriteFile(dir / "smiles.json", "{\"format\": \"velk-encoding\", \"version\": 1, \"converter\": \"smiles2gph\"}");
  WriteFile(dir / "v2.json", "{\"format\": \"velk-encoding\", \"version\": 2}\n");
  // The common start of three encodings, left open for each to complete. Each is well-formed JSON
  // with the right version and converter, so the refusal comes from its one faulty entry: no
  // <unk>, a number for a true-or-false option, or 2 outputs for 3 classes.
  const std::string head = "{\"format\": \"velk-encoding\", \"version\": 1, \"converter\": \"brackets2gph\", "
                           "\"fanout\": 2, \"targets\": [], ";
  WriteFile(dir / "nounk.json", head + "\"labels\": [\"a\", \"<node>\"], \"outputs\": 1, "
                                       "\"options\": {\"targets\": \"none\"}}");
  WriteFile(dir / "badopt.json", head + "\"labels\": [\"<unk>\", \"<node>\"], \"outputs\": 1, "
                                        "\"options\": {\"targets\": \"none\", \"binary\": 1}}");
  WriteFile(dir / "outputs.json", head + "\"labels\": [\"<unk>\", \"<node>\"], \"outputs\": 2, "
                                         "\"options\": {\"targets\": \"class\", \"classes\": [\"1\", \"2\", \"3\"]}}");
  const FaultCases cases = {
      {{"in.txt", "--like", "enc.json"}, "in.txt:2: target 7 is not one of the classes 123 of enc.json"},
      {{"wide.txt", "--like", "enc.json"}, "wide.txt:2: a node has 3 children, more than the fan-out 2 of enc.json"},
      {{"in.txt", "--like", "smiles.json"}, "smiles.json: an encoding of \"smiles2gph\", not of brackets2gph"},
      {{"in.txt", "--like", "v2.json"}, "v2.json: encoding version 2 is not known here (version 1 is)"},
      {{"in.txt", "--like", "absent.json"}, "absent.json: cannot read the encoding: No such file or directory"},
      {{"in.txt", "--like", "nounk.json"}, "nounk.json: \"labels\" must hold <unk>"},
      {{"in.txt", "--like", "badopt.json"}, "badopt.json: option \"binary\" must be true or false"},
      {{"in.txt", "--like", "outputs.json"}, "outputs.json: 2 outputs for the 3 of --targets class"},
      {{"in.txt", "--like", "enc.json", "-o", "enc.json"}, "the output enc.json is the input enc.json: not replaced"},
      {{"in.txt", "--encoding", "in.txt"}, "the output in.txt is the input in.txt: not replaced"},
  };
  // The case that writes to enc.json gives a second -o after this one. It also shows that the file
  // named by --like counts as an input that must not be replaced.
  ExpectFaults(dir, "brackets2gph", {"-o", "out.gph"}, cases);
  EXPECT_FALSE(FileExists(dir / "out.gph"));
  // Node 1 is the root with three children, while the training tree is a chain of two nodes and
  // records a fan-out of 1.
  WriteFile(dir / "p.txt", "0 1 1 1\n");
  WriteFile(dir / "p-train.txt", "0 1\n");
  ASSERT_EQ(Convert(dir, "parents2gph", {"p-train.txt", "--encoding", "p.json", "-o", "/dev/null"}).status, 0);
  // The single case adds no options of its own, as all of them are already in args.
  ExpectFaults(dir, "parents2gph", {"p.txt", "--like", "p.json", "-o", "out.gph"},
               {{{}, "p.txt:1: a node has 3 children, more than the fan-out 1 of p.json"}});
}
