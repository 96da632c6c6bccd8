// VELKNetGen end to end: the files its templates write, its command line, its questions and
// its failures, each run in a fresh directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

using velktest::FileExists;
using velktest::Prog;
using velktest::ReadFile;
using velktest::RunResult;
using velktest::TempDir;

namespace {

// Builds the argument vector with the program first and one element per argument, so a test can
// pass a word that holds blanks or a semicolon as a single argument. The run takes place in
// dir.path, which is why the tests name output files relatively and then look for them under the
// same TempDir.
RunResult Gen(const std::vector<std::string> &args, const std::string &input, const TempDir &dir) {
  std::vector<std::string> argv = {Prog("VELKNetGen")};
  argv.insert(argv.end(), args.begin(), args.end());
  return velktest::Run(argv, input, dir.path);
}

// Compared byte for byte, tabs and blanks included, as the start of standard output in the layout
// and dialogue tests and as the whole of it in the help test.
const char kBanner[] =
    "  #########################################\n"
    " #### \tThis is VELKNetGen version 1.2\t####\n"
    "####  \t   Recursive networks on DOAGs \t ####\n"
    " #### \t  Network generator\t####\n"
    "  #########################################\n";

// The help test compares this with standard error as a whole, so adding or rewording an option in
// the generator means changing this text too.
const char kHelp[] =
    "\nValid options are:\n"
    "\t-one             : Select a one-layer network\n"
    "\t-two             : Select a two-layer network\n"
    "\t-three           : Select a three-layer network\n"
    "\t-single          : Select a single-layer network\n"
    "\t-double          : Select a double-layer network\n"
    "\t-channel         : \n"
    "\t-input_switched  : \n"
    "\t-seed <n>        : Set a seed value.\n"
    "\t-upper           : Upper limit for seed values.\n"
    "\t-lower           : Lower limit for seed values.\n"
    "\t-inputs          : No. of input nodes.\n"
    "\t-channels        : Number of children.\n"
    "\t-states          : Number of state neurons.\n"
    "\t-outputs         : Number of output neurons.\n"
    "\t-hiddens         : Number of hidden neurons.\n"
    "\t-like <file>     : Take inputs, channels, outputs from a graph file.\n"
    "\t-extended        : Use the extended MLP model.\n"
    "\t-rbf             : Use a RBF network.\n"
    "\t-usedefaults     : Use default values if possible.\n\n"
    "\t-out             : Write network to <file>.\n\n";

// A line end at the very end of the text gives no extra element, while an empty line in the middle
// does: "a\n\nb\n" becomes "a", "", "b". Whether the last line was ended therefore cannot be told
// from the result.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds the closing part of standard output. Mind the order of the numbers: outputs come before
// states here, as in the printed text, whereas Sizes takes states before outputs. The state is
// passed already joined by commas, such as "1,0.25", and the defaults for seed and range are what
// a run without those options prints.
std::string Summary(const std::string &file, const std::string &arch, int I, int C, int O, int S,
                    const std::string &state, bool extended = false, int seed = 1,
                    const std::string &range = "[-0.5,0.5]") {
  return "\nNetwork written to " + file + "\n  Architecture  : " + arch +
         "\n  Inputs        : " + std::to_string(I) + "\n  Channels      : " + std::to_string(C) +
         "\n  Outputs       : " + std::to_string(O) + "\n  States        : " + std::to_string(S) +
         "\n" + (extended ? "Extended model\n" : "") + "  Initial state : [" + state +
         "]\nWeight generator :\n  Seed  : " + std::to_string(seed) + "\n  Range : " + range +
         "\n\nThat's all folks!!\n\n";
}

// What a generated file holds, as far as the checks below need it.
struct NetFile {
  // The two counts as the header line claims them; Check then holds the rest of the file against
  // them.
  int nNeurons = 0, nParameters = 0;
  std::vector<int> types;
  // Neuron indices in file order. Check appends to this vector without clearing it, so each call
  // needs a fresh NetFile.
  std::vector<int> outputs;
};

// Reads a generated file by the rules of the network reader (also taking the generator's
// radial-basis and product types 1 and 2): every count must agree with the lines that
// follow, every sender and channel must be in range. Returns "" or what is wrong.
std::string Check(const std::string &text, int nInputs, int nChannels, NetFile *net) {
  std::vector<std::string> lines = Lines(text);
  size_t at = 0;
  // Hands out one line per call and, past the end, an empty text on which sscanf converts nothing.
  // A file cut short thus fails at the first missing item with that item's name instead of reading
  // beyond the vector. The returned pointer stays valid because the lines are not changed
  // afterwards.
  auto next = [&]() -> const char * { return at < lines.size() ? lines[at++].c_str() : ""; };
  // Reading stops after the two numbers, so the remark behind them is left to the tests that care
  // about it.
  if (sscanf(next(), "%d %d", &net->nNeurons, &net->nParameters) != 2) return "header";
  if (std::string(next()) != "1 - x0") return "mode line";
  // One value per neuron, in neuron order. A remark after the number, as in "1 - state", does no
  // harm because only the leading float is converted.
  for (int u = 0; u < net->nNeurons; u++) {
    float v;
    if (sscanf(next(), "%f", &v) != 1) return "initial value " + std::to_string(u);
  }
  int entries = 0;
  for (int u = 0; u < net->nNeurons; u++) {
    // The three counts are the lengths of three runs of entries that follow the unit line in this
    // order: bias, connections from neurons, connections from the label.
    int type, counts[3];
    if (sscanf(next(), "%d %d %d %d", &type, &counts[0], &counts[1], &counts[2]) != 4)
      return "unit line " + std::to_string(u);
    if (type != 0 && type != 1 && type != 2 && type != 6) return "type of unit " + std::to_string(u);
    net->types.push_back(type);
    for (int run = 0; run < 3; run++) {
      // The entry number runs on across units, so that after the last unit it is the total to
      // compare with the header.
      for (int e = 0; e < counts[run]; e++, entries++) {
        float w;
        int sender, channel;
        // Composed before next() moves on, so at + 1 is the one-based number of the line about to
        // be read.
        std::string where = "entry " + std::to_string(entries) + " (line " + std::to_string(at + 1) + ")";
        if (sscanf(next(), "%f %d %d", &w, &sender, &channel) != 3) return where;
        // The channel tells what the sender index means. A bias entry has channel -2 and sender 0,
        // and a label entry has channel -1 and a sender below nInputs. For a neuron, channel 0 is
        // the same node and 1 to nChannels are the children, hence the inclusive upper bound.
        bool ok = run == 0   ? channel == -2 && sender == 0
                  : run == 1 ? channel >= 0 && channel <= nChannels && sender >= 0 &&
                                   sender < net->nNeurons
                             : channel == -1 && sender >= 0 && sender < nInputs;
        if (!ok) return where + " out of range";
      }
    }
  }
  // Catches a header whose parameter count disagrees with the unit lines, even when each unit is
  // consistent in itself.
  if (entries != net->nParameters) return "entries " + std::to_string(entries);
  int nOutputs;
  if (sscanf(next(), "%d", &nOutputs) != 1 || nOutputs < 1) return "output count";
  for (int o = 0; o < nOutputs; o++) {
    int index;
    if (sscanf(next(), "%d", &index) != 1 || index < 0 || index >= net->nNeurons)
      return "output " + std::to_string(o);
    net->outputs.push_back(index);
  }
  // The reader must have used up the lines exactly; even one empty line after the outputs counts
  // as an error.
  return at == lines.size() ? "" : "trailing lines";
}

// The file with the value of every weight line blanked out: what a seed must not change.
std::string Structure(const std::string &text) {
  std::string out;
  for (const std::string &line : Lines(text)) {
    int a, b;
    float w;
    char rest;
    // A weight line is exactly three numbers. The extra %c turns the result into 4 when anything
    // follows the third number, and the search for " - " rules out header, unit and remark lines.
    // A channel such as -2 is not mistaken for a remark, since no blank follows its minus sign.
    bool weight = line.find(" - ") == std::string::npos &&
                  sscanf(line.c_str(), "%f %d %d%c", &w, &a, &b, &rest) == 3;
    // Cuts at the first blank, which ends the weight: "0.2 0 -2" becomes "w 0 -2", keeping sender
    // and channel. The fixed weights of product units are masked in the same way.
    out += (weight ? "w" + line.substr(line.find(' ')) : line) + "\n";
  }
  return out;
}

// Gives the sizes as one string for Words to split. States come before outputs here, the reverse
// of Summary.
std::string Sizes(int I, int C, int S, int O, int H) {
  return "-inputs " + std::to_string(I) + " -channels " + std::to_string(C) + " -states " +
         std::to_string(S) + " -outputs " + std::to_string(O) + " -hiddens " + std::to_string(H);
}

// Splits at any run of white space, so the doubled or leading blanks that arise from joining
// option strings are harmless. There is no quoting: an argument that contains a blank has to be
// added to the vector separately.
std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// With all sizes 1 the neurons are hidden 0, state 1 and output 2. The hidden unit has a bias, one
// child state and one label input, the other two a bias and the hidden neuron each, which makes 3
// + 2 + 2 = 7 parameters.
TEST(NetGenTemplates, TwoLayersWorkedLayoutWithItsRandomValues) {
  TempDir dir;
  RunResult r = Gen(Words("-two " + Sizes(1, 1, 1, 1, 1) + " -usedefaults t"), "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kBanner) + "\n\nTwo Layers [tanh() hiddens - tanh() states + sigm() out]\n\n" +
                       Summary("t.net", "Two-Layers", 1, 1, 1, 1, "1"));
  // The seven weights in drawing order, computed as the generator must: one drand48 value
  // each, a + r (b - a) in double, rounded once to float.
  srand48(1);
  std::vector<std::string> w;
  // The draws must be taken in the order in which the entries stand in the file, because each one
  // advances the drand48 sequence. The cast comes before printing since %g would otherwise format
  // the unrounded double and could differ in the last digit.
  for (int k = 0; k < 7; k++) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", (float)(-0.5 + drand48() * (0.5 - -0.5)));
    w.push_back(buf);
  }
  // The sender is a neuron index and the channel says in which node: "1 1" is state 1 of the first
  // child, "0 0" the hidden neuron of the node itself. The output also reads neuron 0, so it sits
  // beside the state rather than behind it.
  std::string want = "3 7 - TwoLayer (I1,C1,S1,H1,O1)\n1 - x0\n0\n1 - state\n0\n"
                     "0 1 1 1 - hidden 1\n" + w[0] + " 0 -2\n" + w[1] + " 1 1\n" + w[2] + " 0 -1\n"
                     "0 1 1 0 - state 0\n" + w[3] + " 0 -2\n" + w[4] + " 0 0\n"
                     "6 1 1 0 - out 0\n" + w[5] + " 0 -2\n" + w[6] + " 0 0\n"
                     "1 - outputs\n2\n";
  EXPECT_EQ(ReadFile(dir / "t.net"), want);
}

// The expected counts follow from the sizes. For "-one" with I2, C2, S3, O2 each state has 1 + 2 *
// 3 + 2 = 9 parameters and each output 1 + 3 = 4, so 3 * 9 + 2 * 4 = 35. The extended model adds
// links from earlier states of the same node, 0 + 1 + 2 = 3, giving 38.
TEST(NetGenTemplates, EveryArchitectureWritesAConsistentFile) {
  struct Case {
    const char *args;
    int I, C, S, O, H;
    int nNeurons, nParameters;
    const char *header;  // the header's text after the counts
    const char *title;   // on standard output, "" for none
    std::vector<int> outputs;
  } cases[] = {
      {"-one", 2, 2, 3, 2, 1, 5, 35, "OneLayer (I2,C2,S3,O2)", "One Layer [tanh() states - sigm() out]", {3, 4}},
      {"-one -extended", 2, 2, 3, 2, 1, 5, 38, "OneLayer (I2,C2,S3,O2)", "One Layer", {3, 4}},
      {"-one -rbf", 2, 2, 3, 2, 1, 5, 35, "OneLayer (I2,C2,S3,O2)", "One Layer", {3, 4}},
      {"-two", 2, 2, 2, 1, 3, 6, 33, "TwoLayer (I2,C2,S2,H3,O1)", "Two Layers", {5}},
      {"-two -rbf -extended", 1, 1, 3, 1, 2, 6, 25, "TwoLayer (I1,C1,S3,H2,O1)", "Two Layers", {5}},
      {"-three", 2, 2, 2, 1, 3, 6, 32, "ThreeLayer (I2,C2,S2,H3,O1)",
       "Three Layers [tanh() hiddens - tanh() states - sigm() out]", {5}},
      {"-three -extended", 2, 2, 3, 2, 1, 6, 26, "ThreeLayer (I2,C2,S3,H1,O2)", "Three Layers", {4, 5}},
      {"-single -extended", 2, 3, 2, 5, 1, 2, 19, "SingleLayer (I2,C3,S2)",
       "Single Layer [tanh() states = out]", {0, 1}},
      {"-double -rbf", 1, 2, 3, 2, 2, 5, 25, "DoubleLayer (I1,C2,S3,H2)",
       "Double Layer [tanh() hiddens - tanh() states = out]", {2, 3}},
      {"-double -extended", 2, 1, 3, 3, 1, 4, 15, "DoubleLayer (I2,C1,S3,H1)", "Double Layer", {1, 2, 3}},
      {"-channel", 1, 2, 2, 1, 1, 7, 25, "3-Order (I1,C2,S2,O1)", "", {6}},
      {"-channel -extended -rbf", 2, 3, 2, 2, 1, 20, 104, "4-Order (I2,C3,S2,O2)", "", {18, 19}},
      {"-input_switched", 1, 1, 2, 1, 2, 9, 23, "Input switched MLP (I1,C1,S2,H2,O1)",
       "Input switched MLP [tanh hiddens - tanh states - sigm out]", {8}},
      {"-input_switched", 2, 2, 1, 1, 1, 9, 22, "Input switched MLP (I2,C2,S1,H1,O1)", "Input switched", {8}},
      {"-rcc -extended", 2, 2, 3, 1, 1, 4, 28, "RCClike (I2,C2,S3,O1)", "One Layer [tanh() states", {3}},
      {"-rcc -rbf", 1, 3, 2, 2, 1, 4, 19, "RCClike (I1,C3,S2,O2)", "One Layer", {2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    // All five sizes are passed to each architecture, including those it does not use. Standard
    // error is not compared here because the generator may warn about such sizes; the command line
    // tests do that.
    RunResult r = Gen(Words(std::string(c.args) + " " + Sizes(c.I, c.C, c.S, c.O, c.H) +
                            " -usedefaults -seed 3 n"),
                      "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = ReadFile(dir / "n.net");
    NetFile net;
    // Check must run before the comparisons below, as it fills in the counts and outputs they look
    // at.
    EXPECT_EQ(Check(text, c.I, c.C, &net), "");
    EXPECT_EQ(net.nNeurons, c.nNeurons);
    EXPECT_EQ(net.nParameters, c.nParameters);
    EXPECT_EQ(Lines(text)[0], std::to_string(c.nNeurons) + " " + std::to_string(c.nParameters) +
                                  " - " + c.header);
    EXPECT_EQ(net.outputs, c.outputs);
    // The title is matched as the beginning of the heading that follows an empty line, so a
    // shortened text is enough. The channel-order network prints no heading, and its summary does
    // not contain the word "Layer" either.
    if (*c.title)
      EXPECT_NE(r.out.find(std::string("\n\n") + c.title), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out.find("Layer"), std::string::npos) << r.out;
  }
}

TEST(NetGenTemplates, SeedChangesOnlyTheRandomValues) {
  TempDir dir;
  std::string sizes = Sizes(2, 2, 3, 2, 2);
  // Uses EXPECT rather than ASSERT because a failing ASSERT returns without a value, which a
  // lambda returning a string cannot do.
  auto run = [&](const std::string &seed, const std::string &name) {
    RunResult r = Gen(Words("-three -extended " + sizes + " -usedefaults -seed " + seed + " " + name), "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(dir / (name + ".net"));
  };
  std::string a = run("1", "a"), b = run("1", "b"), c = run("7", "c");
  // The runs a and b share the seed but not the output name, so equality also shows that the name
  // leaves no trace in the file.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Sizes and options are the same in both runs, so once the weights are masked nothing may
  // differ.
  EXPECT_EQ(Structure(a), Structure(c));
  EXPECT_NE(Structure(a).find("\nw 0 -2\n"), std::string::npos);  // the masking did mask
}

// One product unit stands for each combination of one state per child, 2 * 2 = 4 here, times the
// single label input. The first child's state changes fastest.
TEST(NetGenTemplates, ChannelOrderProductUnitsCountLikeAnOdometer) {
  TempDir dir;
  RunResult r = Gen(Words("-channel " + Sizes(1, 2, 2, 1, 1) + " -usedefaults p"), "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(ReadFile(dir / "p.net"));
  // Header, mode, 4 + 2 + 1 initial values, then the four product units of four lines each.
  ASSERT_GT(lines.size(), 25u);
  EXPECT_EQ(lines[0], "7 25 - 3-Order (I1,C2,S2,O1)");
  // The products begin at 2 + 7 = 9, behind header, mode line and initial values, and take 4 * 4 =
  // 16 lines. Neurons 0 to 3 are the products, so senders 4 and 5 are the two states. The ones in
  // front are fixed weights, not draws.
  std::vector<std::string> products(lines.begin() + 9, lines.begin() + 25);
  std::vector<std::string> want = {
      "2 0 2 1 - * 1", "1 4 1", "1 4 2", "1 0 -1",  // (d1, d2) = (0, 0)
      "2 0 2 1 - * 2", "1 5 1", "1 4 2", "1 0 -1",  // (1, 0)
      "2 0 2 1 - * 3", "1 4 1", "1 5 2", "1 0 -1",  // (0, 1)
      "2 0 2 1 - * 4", "1 5 1", "1 5 2", "1 0 -1",  // (1, 1)
  };
  EXPECT_EQ(products, want);
  // The first line after the products: one bias and four connections, one from each product unit.
  EXPECT_EQ(lines[25], "6 1 4 0 - state 0");
  EXPECT_EQ(lines[6], "1 - state");
}

TEST(NetGenTemplates, UnitRemarksAndExtendedConnections) {
  TempDir dir;
  RunResult r = Gen(Words("-one -extended " + Sizes(1, 1, 3, 1, 1) + " -usedefaults e"), "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // The weights are masked so that the searches can spell out whole units without knowing the
  // random values.
  std::string text = Structure(ReadFile(dir / "e.net"));
  // State s reads the three child states, then s states of its own node, then the label.
  EXPECT_NE(text.find("0 1 3 1 - state 1\nw 0 -2\nw 0 1\nw 1 1\nw 2 1\nw 0 -1\n"), std::string::npos);
  EXPECT_NE(text.find("0 1 4 1 - state 2\nw 0 -2\nw 0 1\nw 1 1\nw 2 1\nw 0 0\nw 0 -1\n"), std::string::npos);
  // The middle count is 5: three child states on channel 1 plus states 0 and 1 of the same node on
  // channel 0. A state links only to lower-numbered ones of its own node, so their values can be
  // computed in order.
  EXPECT_NE(text.find("0 1 5 1 - state 3\nw 0 -2\nw 0 1\nw 1 1\nw 2 1\nw 0 0\nw 1 0\nw 0 -1\n"),
            std::string::npos);
  EXPECT_NE(text.find("6 1 3 0 - out 0\n"), std::string::npos);
  EXPECT_EQ(Lines(text)[0], "4 22 - OneLayer (I1,C1,S3,O1)");  // 19 without the extended model

  // RCC-like: state s sees only the child states up to its own number.
  r = Gen(Words("-rcc " + Sizes(1, 2, 2, 1, 1) + " -usedefaults c"), "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  text = Structure(ReadFile(dir / "c.net"));
  EXPECT_NE(text.find("0 1 2 1 - state 1\nw 0 -2\nw 0 1\nw 0 2\nw 0 -1\n"), std::string::npos);
  // The second state takes states 0 and 1 of child 1, then the same two of child 2, four
  // connections in all; the first state above has just state 0 of each child.
  EXPECT_NE(text.find("0 1 4 1 - state 2\nw 0 -2\nw 0 1\nw 1 1\nw 0 2\nw 1 2\nw 0 -1\n"),
            std::string::npos);

  // Input switched MLP: the switches of hidden neurons h read neuron A + h (here A = 2).
  r = Gen(Words("-input_switched " + Sizes(1, 1, 2, 1, 2) + " -usedefaults s"), "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // Read without masking, because the switches must have weight exactly 1 and Structure would hide
  // that.
  text = ReadFile(dir / "s.net");
  // The neurons are two switches of child states (0, 1), hidden 2 and 3, two switches of hidden
  // neurons (4, 5), states 6 and 7, and output 8. Sender 7 on channel 1 is therefore the child's
  // second state, multiplied by label component 0.
  EXPECT_NE(text.find("2 0 1 1 - switch 0 x[1]:1\n1 7 1\n1 0 -1\n"), std::string::npos);
  EXPECT_NE(text.find("2 0 1 1 - switch 0 h[0]\n1 2 0\n1 0 -1\n2 0 1 1 - switch 0 h[1]\n1 3 0\n"),
            std::string::npos);
  // Initial values in that neuron order: switches start at 1, hidden neurons at 0, the states at 1
  // and 0, the output at 0.
  EXPECT_NE(text.find("1 - x0\n1\n1\n0\n0\n1\n1\n1 - state\n0\n0\n"), std::string::npos);
}

// Compares two files that differ only by -rbf, line by line. With one label input the bias of a
// radial unit is written as 1, but its random number must still be drawn, or each later weight
// would shift by one place in the sequence.
TEST(NetGenTemplates, RadialBiasWithOneInputIsOneAndStillDrawsAValue) {
  for (const char *arch : {"-two", "-three", "-double"}) {
    SCOPED_TRACE(arch);
    TempDir dir;
    std::string args = std::string(arch) + " " + Sizes(1, 2, 2, 2, 3) + " -usedefaults";
    ASSERT_EQ(Gen(Words(args + " plain"), "", dir).status, 0);
    ASSERT_EQ(Gen(Words(args + " -rbf radial"), "", dir).status, 0);
    std::vector<std::string> plain = Lines(ReadFile(dir / "plain.net"));
    std::vector<std::string> radial = Lines(ReadFile(dir / "radial.net"));
    ASSERT_EQ(plain.size(), radial.size());
    int hiddens = 0;
    for (size_t k = 0; k < plain.size(); k++) {
      if (plain[k].find("- hidden") != std::string::npos) {
        hiddens++;
        // The type is the first character of the unit line: 0 in the plain file becomes 1, and the
        // counts and the remark stay as they are.
        EXPECT_EQ(radial[k], "1" + plain[k].substr(1));
        EXPECT_EQ(radial[k + 1], "1 0 -2");
        // The bias line has just been checked and differs on purpose, so it is stepped over and
        // not compared with the plain file below.
        k++;
      } else {
        EXPECT_EQ(radial[k], plain[k]) << "line " << k + 1;  // every other draw is unchanged
      }
    }
    EXPECT_EQ(hiddens, 3);
  }
}

// Covers rejected values, missing values, shortened and upper-case option names, and options the
// chosen architecture ignores. Limits given the wrong way round are accepted: -upper -1 with
// -lower 1 prints the range [-1,1]. A last word that is no known option is the output name, even
// "-bogus", and a name ends at a blank or semicolon, so "a;b" writes a.net.
TEST(NetGenCommandLine, OptionsAndTheirErrors) {
  // Stands after the options under test, so a rejected size is followed by a valid one and the run
  // completes. It ends with the sizes and not with a file name, which each case adds as its last
  // word.
  std::string all = " -usedefaults " + Sizes(1, 1, 1, 1, 1);
  struct Case {
    std::string args;
    std::string last;   // one more word, which may hold blanks
    std::string input;
    std::string err;    // standard error exactly
    std::string file;   // the file that must be written; "" when input runs out first
    std::string shown;  // must appear on standard output
  } cases[] = {
      {"-two -seed -5" + all, "n", "", "Invalid command line parameter for option '-seed'\n", "n.net",
       "  Seed  : 1\n"},
      {"-two -seed 42" + all, "n", "", "", "n.net", "  Seed  : 42\n"},
      {"-two -inputs 1.5 -channels 1x" + all, "n", "",
       "Invalid command line parameter for option '-inputs'\n"
       "Invalid command line parameter for option '-channels'\n", "n.net", ""},
      {"-two -seed 7.5 -upper 1,5" + all, "n", "",
       "Invalid command line parameter for option '-seed'\n"
       "Invalid command line parameter for option '-upper'\n", "n.net", "  Seed  : 1\n"},
      {"-one -inputs 0 -channels 1 -states 1 -outputs 1 -usedefaults", "n", "2\n",
       "Invalid command line parameter for option '-inputs'\n", "n.net", "  Inputs   : \n"},
      {"-two -upper -1 -lower 1" + all, "n", "", "", "n.net", "  Range : [-1,1]\n"},
      {"-two -UP 2 -lower x" + all, "n", "", "Invalid command line parameter for option '-lower'\n",
       "n.net", "  Range : [-0.5,2]\n"},
      {"-two -upper nan" + all, "n", "", "Invalid command line parameter for option '-upper'\n",
       "n.net", "  Range : [-0.5,0.5]\n"},
      {"-two -bogus" + all, "n", "", "Invalid command line option (8 2 15 -bogus)\n", "n.net", ""},
      {"-two" + all, "-bogus", "", "", "-bogus.net", ""},
      {"-ONEWAY" + all + " -out", "a;b", "", "Warning: -hiddens 1 is ignored: One-Layer has no hidden neurons.\n", "a.net", "  Architecture  : One-Layer\n"},
      {"-one" + all + " -out", "x.net", "", "Warning: -hiddens 1 is ignored: One-Layer has no hidden neurons.\n", "x.net", "\nNetwork written to x.net\n"},
      {"-one" + all + " -out", " x y", "", "Warning: -hiddens 1 is ignored: One-Layer has no hidden neurons.\n", "x.net", ""},
      {"-channels 2 -inputs 1 -states 1 -outputs 1 -usedefaults", "n", "6\n", "", "n.net",
       "Your choice : \n"},
      {"-channel -extended" + all, "n", "",
       "Warning: -hiddens 1 is ignored: Channel-Order has no hidden neurons.\n"
       "Warning: -extended is ignored: Channel-Order has no extended model.\n",
       "n.net", "  Architecture  : Channel-Order\n"},
      {"-two" + all, "-out", "m\n", "Missing command line parameter for option '-out'\n", "m.net",
       "\nWrite to : \n"},
      {"-two -out n" + all, "-out", "m\n", "Missing command line parameter for option '-out'\n",
       "m.net", "\nWrite to : \n"},
      {"-two -usedefaults -inputs 1 -channels 1 -states 1 -outputs 1 -out n", "-hiddens", "2\n",
       "Missing command line parameter for option '-hiddens'\n", "n.net", "  Hiddens : \n"},
      {"-two", "-seed", "", "Missing command line parameter for option '-seed'\n", "", ""},
      {"-two", "-upper", "", "Missing command line parameter for option '-upper'\n", "", ""},
      {"-two", "-lo", "", "Missing command line parameter for option '-lower'\n", "", ""},
      {"-double -rbf -extended" + all, "n", "", "", "n.net", "Extended model\n"},
      {"-single -rbf" + all, "n", "",
       "\nWarning: A single layer network cannot have RBF neurons.\n\tIgnoring parameter -rbf.\n\n"
       "Warning: -hiddens 1 is ignored: Single Layer has no hidden neurons.\n"
       "Warning: -outputs 1 is ignored: the outputs of Single Layer are its 1 states.\n",
       "n.net", "  Outputs       : 1\n"},
      {"-input_switched -rbf" + all, "n", "",
       "Warning: -rbf is ignored: Input Switched MLP has no radial-basis neurons.\n", "n.net", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args + " " + c.last);
    TempDir dir;
    std::vector<std::string> argv = Words(c.args);
    // Added after the splitting so that " x y" or "a;b" arrives as one argument.
    argv.push_back(c.last);
    RunResult r = Gen(argv, c.input, dir);
    if (c.file.empty()) {
      // Only the beginning is compared, since the message about the end of input follows the one
      // expected here.
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      EXPECT_EQ(r.status, 255);  // the sizes are asked for and input has ended
      continue;
    }
    // A reported command-line mistake leaves the run as it was and makes its status 2.
    EXPECT_EQ(r.status, c.err.find(" command line ") != std::string::npos ? 2 : 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(FileExists(dir / c.file)) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

// Help wins over whatever precedes or follows it: the options before it start no dialogue, and the
// name given after it gets no file.
TEST(NetGenCommandLine, HelpEndsTheRunWherever) {
  for (const char *args : {"-help", "-two -inputs 3 -?", "-inputs 0 -HELPME -out x"}) {
    SCOPED_TRACE(args);
    TempDir dir;
    RunResult r = Gen(Words(args), "", dir);
    // Status 0 holds for the third case too, although its "-inputs 0" is reported and would
    // otherwise make the status 2.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner);
    std::string err = r.err;
    // That third case puts one complaint in front of the help text. rfind with position 0 tests
    // whether the text starts with "Invalid", and the first line is then dropped.
    if (err.rfind("Invalid", 0) == 0) err = err.substr(err.find('\n') + 1);
    EXPECT_EQ(err, kHelp);
    EXPECT_FALSE(FileExists(dir / "x.net"));
  }
}

TEST(NetGenDialogue, EveryQuestionAndItsRepeats) {
  TempDir dir;
  std::string input = "x\n9\n2\n"           // architecture: two rejected answers, then Two-Layers
                      "0\n3\n"              // inputs
                      + std::string(63, ' ') + "2\n"  // channels: a long line is two answers
                      "2\n1\nabc\n1\n"      // states, outputs, hiddens
                      "maybe\ny\n\n0.25\nN\n"  // initial state: keep X[0], change X[1]
                      " ;& \n  net1 rest\n";   // output name: no word, then one
  RunResult r = Gen({}, input, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Input is not echoed, so prompts run together on one line, and each appears once more than it
  // had rejected answers: "Your choice : " comes three times because "x" and "9" are refused
  // before "2". The empty answer to X[0] keeps the 1, while 0.25 replaces the default 0 of X[1].
  std::string want = std::string(kBanner) +
                     "\nArchitecture:\n\n  [1] One-Layer\n  [2] Two-Layers\n  [3] Three-Layer\n"
                     "  [4] Single Layer\n  [5] Double Layer\n  [6] Channel-Order\n"
                     "  [7] Input Switched MLP\n  [8] RCC-like\n\n"
                     "Your choice : Your choice : Your choice : "
                     "  Inputs   :   Inputs   :   Channels :   Channels : "
                     "  States   :   Outputs  :   Hiddens :   Hiddens : "
                     "Initial state : [1,0]\n\nChange (y/n)? \nChange (y/n)? "
                     "  X[0] [1] :   X[1] [0] : Initial state : [1,0.25]\n\nChange (y/n)? "
                     "\nWrite to : Write to : "
                     "\nTwo Layers [tanh() hiddens - tanh() states + sigm() out]\n\n" +
                     Summary("net1.net", "Two-Layers", 3, 2, 1, 2, "1,0.25");
  EXPECT_EQ(r.out, want);
  std::string text = ReadFile(dir / "net1.net");
  // The changed state must reach the file and not just the dialogue. The unit line confirms the
  // other answers: one bias, 2 channels * 2 states = 4 connections and 3 label inputs.
  EXPECT_NE(text.find("\n0\n1 - state\n0.25\n0\n0 1 4 3 - hidden 1\n"), std::string::npos) << text;
}

// The inputs stop at successive questions: the architecture, the first size, then the initial
// state. Five answers get that far because One-Layer has no hidden neurons to ask for. The last
// input adds a rejected answer, so the repeated question also has to notice the end instead of
// looping.
TEST(NetGenDialogue, EndOfInputEndsTheRun) {
  for (const char *input : {"", "1\n", "1\n1\n1\n1\n1\n", "1\n1\n1\n1\n1\nmaybe\n"}) {
    SCOPED_TRACE(input);
    TempDir dir;
    RunResult r = Gen({"n"}, input, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "\nEnd of input while waiting for an answer.\n");
    EXPECT_FALSE(FileExists(dir / "n.net"));
  }
}

TEST(NetGenFailures, NothingIsLeftBehindAndTheStatusSaysSo) {
  std::string all = " -usedefaults " + Sizes(1, 1, 1, 1, 1);
  TempDir dir;
  // The directory nodir does not exist in the fresh TempDir, so opening the output fails.
  RunResult r = Gen(Words("-two" + all + " nodir/x"), "", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot open file nodir/x.net.\n");

  // Sizes whose counts do not fit the file's 32-bit integers are refused before anything else.
  for (const char *args : {"-one -inputs 1 -channels 50000 -states 50000 -outputs 1",
                           "-channel -inputs 1 -channels 40 -states 3 -outputs 1",
                           "-input_switched -inputs 2000 -channels 2000 -states 2000 -outputs 1 -hiddens 1"}) {
    SCOPED_TRACE(args);
    // Each set of sizes exceeds 2147483647 in its own way: 50000 * 50000 = 2.5e9 child connections
    // for a single state, 3 to the power of 40 product units, and 2000 * 2000 * 2000 = 8e9
    // switches.
    r = Gen(Words(std::string(args) + " -usedefaults big"), "", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Network too large: more than 2147483647 neurons or parameters.\n");
    EXPECT_FALSE(FileExists(dir / "big.net"));
  }

  // A write that fails (a full device) is reported.
  ASSERT_EQ(symlink("/dev/full", (dir / "full.net").c_str()), 0);
  // /dev/full opens normally and refuses the data with "no space left", so the message is about
  // writing, unlike the one about opening above.
  r = Gen(Words("-two" + all + " full"), "", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot write file full.net.\n");
  EXPECT_EQ(r.out.find("Network written"), std::string::npos);

  // On a full disk an older file of that name stays as it was, and nothing else is left.
  velktest::WriteFile(dir / "old.net", "an earlier network\n");
  // The network has 20 * 101 + 20 * 21 + 21 = 2461 weight lines, so its text is far longer than
  // 4096 characters.
  r = velktest::RunLimited(Words(Prog("VELKNetGen") + " -two -usedefaults " + Sizes(20, 4, 20, 1, 20) + " old"),
                 dir.path, 4096);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot write file old.net.\n");
  EXPECT_EQ(velktest::ReadFile(dir / "old.net"), "an earlier network\n");
  // The shell test succeeds when no name in the directory contains velk-tmp, so a temporary file
  // left by the failed run makes the status nonzero.
  EXPECT_EQ(system(("test -z \"$(ls " + velktest::Quote(dir.path) + " | grep velk-tmp)\"").c_str()), 0);

  // Standard output that cannot be written fails the run before the file is replaced.
  r = velktest::Run({"/bin/sh", "-c", velktest::Quote(Prog("VELKNetGen")) + " -two" + all + " old >/dev/full"}, "",
                    dir.path);
  // The redirection applies to the generator alone, and as the last command of the shell its
  // status becomes that of the run.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write to standard output (No space left on device)\n");
  // Both failed runs aimed at the same name, and the text written before the first of them must
  // have survived the second as well.
  EXPECT_EQ(velktest::ReadFile(dir / "old.net"), "an earlier network\n");
}

#ifndef VELK_ASAN
// The initial state is the one allocation sized by the user; a limit on the address space
// makes it fail (the sanitizers cannot run under such a limit).
TEST(NetGenFailures, NoMemoryForTheInitialState) {
  TempDir dir;
  // ulimit -v counts in units of 1024 bytes, about 400 MB here, while 300000000 states need 1.2 GB
  // even at four bytes each. The sizes still pass the check for too large networks, with about 600
  // million neurons and 1.8 billion parameters, so the run gets as far as the allocation. exec
  // makes the generator replace the shell, so the status is its own.
  std::string cmd = "ulimit -v 400000; exec " + Prog("VELKNetGen") +
                    " -input_switched -inputs 1 -channels 1 -hiddens 1 -outputs 1"
                    " -states 300000000 -usedefaults big";
  RunResult r = velktest::Run({"/bin/sh", "-c", cmd}, "", dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Memory error\n");
  EXPECT_FALSE(FileExists(dir / "big.net"));
}
#endif

// Outputs of a double-layer network are the first of its states, so 5 requested outputs are cut to
// the 2 states there are. That is a warning, and the status stays 0.
TEST(NetGenFailures, DoubleLayerKeepsItsOutputsAmongItsStates) {
  TempDir dir;
  RunResult r = Gen(Words("-double " + Sizes(1, 1, 2, 5, 1) + " -usedefaults d"), "", dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "\nWarning: A double layer network cannot have more outputs than states.\n"
            "\tUsing 2 outputs.\n\n");
  NetFile net;
  EXPECT_EQ(Check(ReadFile(dir / "d.net"), 1, 1, &net), "");
  // Neuron 0 is the hidden one, which leaves 1 and 2 for the states and hence for the outputs.
  EXPECT_EQ(net.outputs, (std::vector<int>{1, 2}));
  EXPECT_NE(r.out.find("  Outputs       : 2\n"), std::string::npos);
}

TEST(NetGenFailures, LongOutputNamesAreKeptWhole) {
  TempDir dir;
  // Both lengths stay below the usual limit of 255 characters for a file name even with ".net"
  // added. One name goes in as an argument and the other as a typed answer, two separate ways in.
  std::string name(200, 'n'), typed(150, 't');
  RunResult r = Gen(Words("-two -usedefaults " + Sizes(1, 1, 1, 1, 1) + " " + name), "", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(dir / (name + ".net")));
  // Without a name among the arguments the generator asks for one; the word after the blank must
  // not become part of it.
  r = Gen(Words("-two -usedefaults " + Sizes(1, 1, 1, 1, 1)), typed + " rest\n", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(dir / (typed + ".net")));
  r = Gen(Words("-two -usedefaults " + Sizes(1, 1, 1, 1, 1)), std::string(127, 'e'), dir);
  EXPECT_EQ(r.status, 0) << r.err;  // input ends right after a full buffer without a line end
  EXPECT_TRUE(FileExists(dir / (std::string(127, 'e') + ".net")));
}
