// tools/smiles2gph: molecules to graph files (trees, roots, labels, targets, errors), and
// the alkanes example's cross validation on two small folds and when a trainer is stopped.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

// Runs the smiles2gph converter and the alkanes crossval script as child processes and compares
// exit status, streams and written files with exact text. The tests begin by probing whether
// python3 can import rdkit and skip themselves if it cannot. Conversions go through one helper
// that works in the test's own temporary directory, so tests share no files. Two tests pass the
// converted graphs on to VELKNetGen and VELKSim, which checks the format by loading it. The
// crossval tests then look into the fold and seed directories below the --work directory.
bool HaveRDKit() { return system("/usr/bin/python3 -c 'import rdkit' >/dev/null 2>&1") == 0; }

// This has to be a macro used directly in the test body: GTEST_SKIP returns from the function it
// stands in, so inside a helper it would leave the helper and let the test run on.
#define NEED_RDKIT() \
  if (!HaveRDKit()) GTEST_SKIP() << "RDKit is not installed (scripts/test installs python3-rdkit)"

// Takes args by value because the program path is put in front of them. Relative file names
// resolve in dir; input becomes standard input, which the tool reads when the input file is given
// as "-".
RunResult Convert(const TempDir &dir, std::vector<std::string> args, const std::string &input = "") {
  args.insert(args.begin(), Tool("smiles2gph"));
  return velktest::Run(args, input, dir.path);
}

// The graph blocks of a converted file, without the graph names.
std::string Blocks(const std::string &gph) {
  std::string out;
  // The leading newline restricts matches to line starts, so the word graph inside a header
  // comment is not taken for a block.
  size_t at = gph.find("\ngraph ");
  while (at != std::string::npos) {
    // The marker is 7 characters long, so at + 7 is the start of the name and the next blank ends
    // it. From "\ngraph a (4,2)\n0 ..." the part kept starts at " (4,2)".
    size_t name = at + 7, size = gph.find(' ', name);
    size_t next = gph.find("\ngraph ", size);
    // The last block has no successor and runs to the end of the text.
    out += gph.substr(size, next == std::string::npos ? std::string::npos : next - size);
    at = next;
  }
  return out;
}

// Empty when the texts are equal, else their first differing line, numbered from 1.
std::string FirstDifference(const std::string &got, const std::string &want) {
  if (got == want) return "";
  size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first -
              got.begin();
  size_t start = got.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos || at == 0 ? 0 : start + 1;
  auto line = [start](const std::string &text) { return text.substr(start, text.find('\n', start) - start); };
  return "line " + std::to_string(std::count(got.begin(), got.begin() + start, '\n') + 1) + ": got '" +
         line(got) + "', want '" + line(want) + "'";
}

}  // namespace

TEST(Smiles2gph, TreesWithRootLabelsAndTargets) {
  NEED_RDKIT();
  TempDir dir;
  // In the expected rows below, the fields are node number, target, three label entries and two
  // children. "0 1.5 0 0 1 1 -" is root 0 with target 1.5, label C3 and the single child 1; nodes
  // other than the root have "*" as target.
  WriteFile(dir / "mols.smi",
            "# SMILES, name, target\n"
            "CC(C)C isobutane 1.5\n"
            "\n"
            "CCCC butane 2\n");
  RunResult r = Convert(dir, {"mols.smi", "mols.gph"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Root: a terminal carbon of the longest chain; children longest branch first.
  EXPECT_EQ(ReadFile(dir / "mols.gph"),
            "# Molecules converted by smiles2gph from mols.smi\n"
            "# Node labels (one-hot, in this order): C1 C2 C3\n"
            "Dimension 3\nOutputs 1\n"
            "\ngraph isobutane (4,2)\n"
            "0 1.5 0 0 1 1 -\n"
            "1 * 1 0 0 2 3\n"
            "2 * 0 0 1 - -\n"
            "3 * 0 0 1 - -\n"
            "\ngraph butane (4,2)\n"
            "0 2 0 0 1 1 -\n"
            "1 * 0 1 0 2 -\n"
            "2 * 0 1 0 3 -\n"
            "3 * 0 0 1 - -\n");

  // Every way of writing a molecule gives the same tree.
  WriteFile(dir / "same.smi", "CCC(C)CC a\nC(C)(CC)CC b\nC(CC)(CC)C c\n");
  WriteFile(dir / "branched.smi", "CC(C)CC(C)(C)CC a\nCCC(C)(C)CC(C)C b\nC(C)(C)(CC)CC(C)C c\n");
  for (const char *file : {"same.smi", "branched.smi"}) {
    SCOPED_TRACE(file);
    // With "-" as output file the graphs arrive on standard output.
    r = Convert(dir, {file, "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string blocks = Blocks(r.out);
    // With the names gone, three equal trees give one string repeated three times, so each third
    // must be the same.
    size_t third = blocks.size() / 3;
    // Without this an empty conversion would pass, since empty strings compare equal.
    ASSERT_GT(third, 0u);
    EXPECT_EQ(blocks.substr(0, third), blocks.substr(third, third));
    // Taking the whole rest, not just a third, also catches a last block of another length.
    EXPECT_EQ(blocks.substr(0, third), blocks.substr(2 * third));
  }
}

TEST(Smiles2gph, AllRootsGiveOneTreePerDistinctEndOfTheLongestChain) {
  NEED_RDKIT();
  TempDir dir;
  // 2-methylbutane: its two methyls on C2 give one tree, the far end C4 another; butane's
  // two ends give the same tree once.
  RunResult r = Convert(dir, {"--roots", "all", "-"}, "CC(C)CC m 1\nCCCC b 2\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // This is the tree from the far end: C3, C2, then the branching C1 with the two methyls 3 and 4
  // as children.
  EXPECT_NE(r.out.find("\ngraph m (5,2)\n0 1 0 0 1 1 -\n1 * 0 1 0 2 -\n2 * 1 0 0 3 4\n"),
            std::string::npos)
      << r.out;
  // Seen from a methyl the branching carbon comes second. Its longer branch, 2 with child 3, is
  // numbered before the methyl 4, and the tree carries the molecule's target 1 again.
  EXPECT_NE(r.out.find("\ngraph m~2 (5,2)\n0 1 0 0 1 1 -\n1 * 1 0 0 2 4\n2 * 0 1 0 3 -\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\ngraph b (4,2)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("b~2"), std::string::npos);
}

// The trees of a varied set of molecules (branches, ties between branches, charges,
// isotopes, stereochemistry, aromatic rings) and of the alkanes example, byte for byte
// as the converter wrote them before it found the roots in linear time.
TEST(Smiles2gph, KnownMoleculesKeepTheirTrees) {
  NEED_RDKIT();
  const std::string golden = std::string(VELK_GOLDEN_DIR) + "/smiles2gph/";
  const std::string molecules = golden + "molecules.smi";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } const cases[] = {
      {{"--rings", "tree", molecules}, "molecules.one.gph"},
      {{"--rings", "tree", "--roots", "all", molecules}, "molecules.all.gph"},
      {{"--target", "bp_celsius", "--offset", "5", "--scale", "190", "--labels", "C0,C1,C2,C3,C4",
        "--fanout", "3", "--roots", "all", Example("alkanes/alkanes.csv")},
       "alkanes.all.gph"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.push_back("out.gph");
    RunResult r = Convert(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FirstDifference(ReadFile(dir / "out.gph"), ReadFile(golden + c.expected)), "");
  }
}

TEST(Smiles2gph, CsvColumnsScaledTargetsAndAFileTheProgramsLoad) {
  NEED_RDKIT();
  TempDir dir;
  WriteFile(dir / "m.csv",
            "id,name,smiles,bp\n"
            "1,methane,C,-164\n"
            "2,\"2,2-dimethyl propane\",CC(C)(C)C,9.5\n"
            "3,ethanol,CCO,78.4\n");
  // Targets are written as (value - offset) / scale: methane gives (-164 - 5) / 190 = -0.889473684
  // and ethanol (78.4 - 5) / 190 = 0.386315789.
  RunResult r = Convert(dir, {"--target", "bp", "--offset", "5", "--scale", "190", "--labels",
                              "C0,C1,C2,C3,C4,O1", "--fanout", "3", "m.csv", "m.gph"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string gph = ReadFile(dir / "m.gph");
  // The dimension follows the six names in --labels, although C0, C1 and C2 do not occur in these
  // molecules. Methane's C4 is the fifth name, hence its 1 in the fifth place.
  EXPECT_NE(gph.find("Dimension 6\nOutputs 1\n"), std::string::npos) << gph;
  EXPECT_NE(gph.find("graph methane (1,3)\n0 -0.889473684 0 0 0 0 1 0 - - -\n"), std::string::npos)
      << gph;
  // Blanks in a name become underscores. Both ends of ethanol end its longest chain: the
  // smaller canonical rank, the methyl carbon, is the root.
  EXPECT_NE(gph.find("graph 2,2-dimethyl_propane (5,3)\n0 0.0236842105 "), std::string::npos) << gph;
  EXPECT_NE(gph.find("graph ethanol (3,3)\n0 0.386315789 0 0 0 1 0 0 1 - -\n"), std::string::npos)
      << gph;

  // The file loads: a network of the generator over it, evaluated with predictions.
  ASSERT_EQ(velktest::Run({Prog("VELKNetGen"), "-one", "-inputs", "6", "-channels", "3", "-states", "2",
                 "-outputs", "1", "-usedefaults", "-out", "m.net"},
                "", dir.path)
                .status,
            0);
  // The network's 6 inputs and 3 channels match the file's dimension and fan-out. Both arguments
  // are "m" because m.net and m.gph are named without their extensions.
  r = velktest::Run({Prog("VELKSim"), "-quiet", "-predict", "p.tsv", "m", "m"}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string p = ReadFile(dir / "p.tsv");
  EXPECT_EQ(p.find("name\tout0\ttarget0"), 0u) << p;
  EXPECT_NE(p.find("\nethanol\t"), std::string::npos) << p;
}

TEST(Smiles2gph, RingsAreRefusedOrCutToASpanningTree) {
  NEED_RDKIT();
  TempDir dir;
  WriteFile(dir / "ring.smi", "CCO ethanol\nc1ccccc1O phenol\n");
  RunResult r = Convert(dir, {"ring.smi", "ring.gph"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "smiles2gph: line 2: the SMILES 'c1ccccc1O' has a ring; only acyclic molecules are "
            "converted (--rings tree converts a spanning tree)\n");
  EXPECT_FALSE(FileExists(dir / "ring.gph"));

  r = Convert(dir, {"--rings", "tree", "ring.smi", "ring.gph"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string gph = ReadFile(dir / "ring.gph");
  // Phenol: 7 atoms, 6 tree edges (one ring bond dropped), aromatic labels in lower case.
  EXPECT_NE(gph.find("# Node labels (one-hot, in this order): C2 C3 O1 c0 c1\n"), std::string::npos)
      << gph;
  EXPECT_NE(gph.find("graph phenol (7,2)\n"), std::string::npos) << gph;
  // The 5 inputs are the five labels C2 C3 O1 c0 c1, and the 2 channels are the fan-out in
  // "(7,2)".
  RunResult sim = velktest::Run({Prog("VELKNetGen"), "-one", "-inputs", "5", "-channels", "2", "-states", "2",
                       "-outputs", "1", "-usedefaults", "-out", "r.net"},
                      "", dir.path);
  ASSERT_EQ(sim.status, 0);
  EXPECT_EQ(velktest::Run({Prog("VELKSim"), "-quiet", "r", "ring"}, "", dir.path).status, 0);
}

// --rings dag keeps every bond: each graph has as many links as its molecule has bonds,
// one root (node 0) and no cycle, so the programs load it without a warning; an acyclic
// molecule gets the tree it gets without the option.
TEST(Smiles2gph, RingsAsDirectedAcyclicGraphsKeepEveryBond) {
  NEED_RDKIT();
  TempDir dir;
  struct Molecule {
    const char *smiles, *name;
    int atoms, bonds;
  } const molecules[] = {
      {"c1ccccc1", "benzene", 6, 6},          {"c1ccc2ccccc2c1", "naphthalene", 10, 11},
      {"C12C3C4C1C5C2C3C45", "cubane", 8, 12}, {"C1C2CC3CC1CC(C2)C3", "adamantane", 10, 12},
      {"C1CC12CC2", "spiropentane", 5, 6},     {"Cn1cnc2c1c(=O)n(C)c(=O)n2C", "caffeine", 14, 15},
      {"CC(C)CC", "isopentane", 5, 4},
  };
  std::string smi;
  for (const Molecule &m : molecules) smi += std::string(m.smiles) + " " + m.name + " 1\n";
  WriteFile(dir / "rings.smi", smi);
  for (const char *roots : {"one", "all"}) {
    SCOPED_TRACE(roots);
    RunResult r = Convert(dir, {"--rings", "dag", "--roots", roots, "rings.smi", "rings.gph"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string gph = ReadFile(dir / "rings.gph");
    for (const Molecule &m : molecules) {
      SCOPED_TRACE(m.name);
      size_t at = gph.find(std::string("\ngraph ") + m.name + " (");
      ASSERT_NE(at, std::string::npos) << gph;
      std::vector<std::string> lines;
      size_t line = gph.find('\n', at + 1) + 1;
      for (int k = 0; k < m.atoms; k++, line = gph.find('\n', line) + 1)
        lines.push_back(gph.substr(line, gph.find('\n', line) - line));
      int links = 0;
      std::vector<int> parents(m.atoms, 0);
      for (const std::string &l : lines) {
        std::vector<std::string> w = Words(l);
        int fanout = std::stoi(gph.substr(gph.find(',', at) + 1));
        for (size_t k = w.size() - fanout; k < w.size(); k++)
          if (w[k] != "-") {
            links++;
            int child = std::stoi(w[k]);
            EXPECT_GT(child, std::stoi(w[0])) << l;  // children are numbered after their parents
            parents[child]++;
          }
      }
      EXPECT_EQ(links, m.bonds);
      EXPECT_EQ(parents[0], 0);
      EXPECT_EQ(std::count(parents.begin() + 1, parents.end(), 0), 0);
      EXPECT_EQ(Words(lines[0])[1], "1");  // the target at the root
    }
    ASSERT_EQ(velktest::Run({Prog("VELKNetGen"), "-two", "-like", "rings.gph", "-states", "3", "-hiddens", "2",
                             "-usedefaults", "-out", "r.net"},
                            "", dir.path)
                  .status,
              0);
    r = velktest::Run({Prog("VELKSim"), "r", "rings"}, "", dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
  }
  WriteFile(dir / "acyclic.smi", "CC(C)CC a\nCCC(C)(C)CC(C)C b\n");
  EXPECT_EQ(Convert(dir, {"--rings", "dag", "--roots", "all", "acyclic.smi", "-"}).out,
            Convert(dir, {"--roots", "all", "acyclic.smi", "-"}).out);
}

// --bonds ends an atom's label with its bond to its parent, so that a carbonyl oxygen
// (O0=) is not an ether's (O0); in a graph of rings an atom that closes one lists both.
TEST(Smiles2gph, BondsInTheLabels) {
  NEED_RDKIT();
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      // SMILES, options, the header's label line (the labels met)
      {"CC=O", "", "C1 C3 O0="},
      {"COC", "", "C3 O0"},
      {"CC#N", "", "C0 C3 N0#"},
      {"C=CC(=O)[O-]", "", "C0 C1= C2 O0- O0="},
      {"c1ccccc1", "--rings dag", "c1 c1: c1::"},
      {"c1ccccc1", "--rings tree", "c1 c1:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    std::vector<std::string> args = {"--bonds", "-"};
    std::vector<std::string> options = Words(c[1]);
    args.insert(args.begin(), options.begin(), options.end());
    RunResult r = Convert(dir, args, c[0] + " m\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("# Node labels (one-hot, in this order): " + c[2] + "\n"), std::string::npos) << r.out;
  }
}

// --orders k: besides each tree, the trees with the children of branching atoms in other
// orders, named on after the roots' NAME~k; an order that gives the same tree is left out.
TEST(Smiles2gph, OtherOrdersOfTheChildren) {
  NEED_RDKIT();
  TempDir dir;
  RunResult r = Convert(dir, {"--orders", "3", "-"}, "CC(O)CC b 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ngraph b (5,2)\n0 1 0 0 1 0 1 -\n1 * 0 1 0 0 2 -\n2 * 1 0 0 0 3 4\n"
                       "3 * 0 0 1 0 - -\n4 * 0 0 0 1 - -\n\ngraph b~2 (5,2)\n0 1 0 0 1 0 1 -\n"
                       "1 * 0 1 0 0 2 -\n2 * 1 0 0 0 3 4\n3 * 0 0 0 1 - -\n4 * 0 0 1 0 - -\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("b~3"), std::string::npos);  // two children have two orders
  r = Convert(dir, {"--orders", "3", "-"}, "CC(C)(C)CC n 2\n");
  EXPECT_NE(r.out.find("\ngraph n "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("n~2"), std::string::npos) << r.out;  // a tert-butyl's methyls in any order: one tree

  // With every root: the roots' trees, each followed by its other orders, numbered on.
  r = Convert(dir, {"--roots", "all", "--orders", "2", "-"}, "CC(C)CC m 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string plain = Convert(dir, {"--roots", "all", "-"}, "CC(C)CC m 1\n").out;
  EXPECT_NE(r.out.find("\ngraph m~3 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\ngraph m~4 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find("\ngraph m~2 ")), plain.substr(0, plain.find("\ngraph m~2 ")));
  EXPECT_EQ(Convert(dir, {"--orders", "0", "-"}, "CC m\n").status, 2);
}

// An encoding as smiles2gph writes it, for a SMILES file of one target.
const char *const kEncoding =
    "{\"converter\": \"smiles2gph\", \"fanout\": 1, \"format\": \"velk-encoding\", \"labels\": [\"C1\", "
    "\"C2\", \"C3\", \"O1\"], \"options\": {\"rings\": \"error\", \"roots\": \"one\"}, \"outputs\": 1, "
    "\"targets\": [{\"column\": \"target0\", \"offset\": 0.0, \"scale\": 2.0}], \"version\": 1}\n";

TEST(Smiles2gph, ErrorsNameTheLineAndWriteNothing) {
  NEED_RDKIT();
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *input;
    int status;
    const char *message;
    std::vector<std::pair<std::string, std::string>> files = {};  // and their texts
  } const cases[] = {
      {"unreadable SMILES", {"in.smi"}, "CC a\nC(C b\n", 1,
       "smiles2gph: line 2: cannot read the SMILES 'C(C'\n"},
      {"two molecules", {"in.smi"}, "CC.O a\n", 1,
       "smiles2gph: line 1: the SMILES 'CC.O' holds more than one molecule\n"},
      {"target not a number", {"in.smi"}, "CC a 1\nCCC b x\n", 1,
       "smiles2gph: line 2: the target 'x' is not a number\n"},
      {"unequal target counts", {"in.smi"}, "CC a 1\nCCC b 1 2\n", 1,
       "smiles2gph: line 2: 2 target values, the first molecule has 1\n"},
      {"label outside --labels", {"--labels", "C2,C3", "in.smi"}, "CCC a\nCC(C)C b\n", 1,
       "smiles2gph: line 2: the atom label 'C1' is not in --labels\n"},
      {"too many children", {"--fanout", "1", "in.smi"}, "CCC a\n\nCC(C)C b\n", 1,
       "smiles2gph: line 3: an atom has 2 children, more than --fanout 1\n"},
      {"no molecule", {"in.smi"}, "# nothing\n", 1, "smiles2gph: in.smi holds no molecule\n"},
      {"CSV without the column", {"--target", "bp", "in.csv"}, "name,smiles\na,CC\n", 1,
       "smiles2gph: line 1: no target column 'bp' in the header\n"},
      {"CSV row too short", {"--target", "bp", "in.csv"}, "name,smiles,bp\na,CC,1\nb,CCC\n", 1,
       "smiles2gph: line 3: 2 fields, 3 expected\n"},
      {"CSV empty target", {"--target", "bp", "in.csv"}, "name,smiles,bp\na,CC,\n", 1,
       "smiles2gph: line 2: the target '' (column bp) is not a number\n"},
      // Python's float() reads other digits and "1_0" too.
      {"target in full-width digits", {"--target", "bp", "in.csv"}, "smiles,bp\nCC,\uff11\uff17\n", 1,
       "smiles2gph: line 2: the target '\uff11\uff17' (column bp) is not a number (numbers are written in "
       "ASCII digits, without '_')\n"},
      {"target with _", {"in.smi"}, "CC a 1_0\n", 1,
       "smiles2gph: line 1: the target '1_0' is not a number (numbers are written in ASCII digits, without "
       "'_')\n"},
      {"option in full-width digits", {"--fanout", "\uff13", "in.smi"}, "CC a\n", 2, nullptr},
      {"missing input file", {"absent.smi"}, nullptr, 1, nullptr},
      {"invalid fan-out", {"--fanout", "0", "in.smi"}, "CC a\n", 2, nullptr},
      {"zero scale", {"--scale", "0", "in.smi"}, "CC a\n", 2, nullptr},
      // Converting like an encoding.
      {"a label never seen", {"--like", "enc.json", "in.smi"}, "CCO a 1\nCCN amine 2\n", 1,
       "smiles2gph: line 2: molecule amine (CCN): the atom label 'N2' is not among the labels of enc.json "
       "(never seen in training)\n", {{"enc.json", kEncoding}}},
      {"more children than the fan-out", {"--like", "enc.json", "in.smi"}, "CC a 1\nCC(C)C b 2\n", 1,
       "smiles2gph: line 2: molecule b (CC(C)C): an atom has 2 children, more than the fan-out 1 of enc.json\n",
       {{"enc.json", kEncoding}}},
      {"another number of targets", {"--like", "enc.json", "in.smi"}, "CC a 1 2\n", 1,
       "smiles2gph: line 1: 2 target values, enc.json has 1\n", {{"enc.json", kEncoding}}},
      {"an unknown version", {"--like", "v2.json", "in.smi"}, "CC a\n", 1,
       "smiles2gph: v2.json: encoding version 2 is not known here (version 1 is)\n",
       {{"v2.json", "{\"format\": \"velk-encoding\", \"version\": 2}\n"}}},
      {"another format", {"--like", "other.json", "in.smi"}, "CC a\n", 1,
       "smiles2gph: other.json: not an encoding file (format \"velk-model\", expected \"velk-encoding\")\n",
       {{"other.json", "{\"format\": \"velk-model\", \"version\": 1}\n"}}},
      {"no JSON", {"--like", "broken.json", "in.smi"}, "CC a\n", 1,
       "smiles2gph: broken.json: not an encoding file (no JSON: Expecting property name enclosed in double "
       "quotes: line 2 column 1 (char 28))\n",
       {{"broken.json", "{\"format\": \"velk-encoding\",\n"}}},
      {"another converter", {"--like", "enc.json", "in.smi"}, "CC a\n", 1,
       "smiles2gph: enc.json: an encoding of \"brackets2gph\", not of smiles2gph\n",
       {{"enc.json", "{\"format\": \"velk-encoding\", \"version\": 1, \"converter\": \"brackets2gph\"}"}}},
      {"a missing encoding", {"--like", "absent.json", "in.smi"}, "CC a\n", 1,
       "smiles2gph: absent.json: cannot read the encoding: No such file or directory\n"},
      {"the encoding over the input", {"--encoding", "in.smi", "in.smi"}, "CC a\n", 1,
       "smiles2gph: the output in.smi is the input in.smi: not replaced\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> args = c.args;
    if (c.input != nullptr) WriteFile(dir / args.back(), c.input);
    for (const auto &file : c.files) WriteFile(dir / file.first, file.second);
    args.push_back("out.gph");
    RunResult r = Convert(dir, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message != nullptr) {
      EXPECT_EQ(r.err, c.message);
    } else {
      EXPECT_NE(r.err, "");
    }
    EXPECT_FALSE(FileExists(dir / "out.gph"));
  }
}

// A long chain converts (its two ends give one tree, so no canonical ranking is needed);
// a molecule whose tree depends on RDKit's canonical ranking, whose time grows faster than
// the size, is refused above its limit.
TEST(Smiles2gph, LongChainsConvertAndRankedMoleculesHaveALimit) {
  NEED_RDKIT();
  TempDir dir;
  RunResult r = Convert(dir, {"--roots", "all", "-"}, std::string(20000, 'C') + " chain\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Dimension 2\nOutputs 1\n\ngraph chain (20000,1)\n0 * 0 1 1\n1 * 1 0 2\n"),
            std::string::npos);
  const std::string end = "\n19998 * 1 0 19999\n19999 * 0 1 -\n";
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_EQ(r.out.find("chain~2"), std::string::npos);

  const std::string ranked = " heavy atoms, more than the ";
  const std::string why = " converted when the tree depends on RDKit's canonical ranking (ends of the longest "
                          "chain or branches of one length and size that differ)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C1" + std::string(999, 'C') + "1", ""},  // 1000 atoms with rings
      {"C1" + std::string(1000, 'C') + "1", "1001 heavy atoms with rings, more than the 1000 converted: the spanning "
                                           "tree depends on RDKit's canonical ranking"},
      {std::string(998, 'C') + "[C@H](F)Cl", "1001" + ranked + "1000" + why + " and the SMILES marks stereochemistry"},
      {std::string(10000, 'C') + "O", "10001" + ranked + "10000" + why},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.second);
    r = Convert(dir, {"--rings", "tree", "-", "out.gph"}, "CC a\n" + c.first + " big\n");
    if (c.second.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(ReadFile(dir / "out.gph").find("\ngraph big (1000,2)\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "smiles2gph: line 2: " + c.second + "\n");
    }
    std::filesystem::remove(dir / "out.gph");
  }
}

// A file saved with a byte-order mark (as spreadsheets save CSV files) converts as it
// would without the mark: in the header it would hide the SMILES column.
TEST(Smiles2gph, AByteOrderMarkIsNoPartOfTheFirstLine) {
  NEED_RDKIT();
  for (const char *file : {"in.csv", "in.smi"}) {
    SCOPED_TRACE(file);
    const std::string text = file == std::string("in.csv") ? "smiles,name\nCC(C)O,x\n" : "CC(C)O x\n";
    TempDir plain, marked;
    WriteFile(plain / file, text);
    WriteFile(marked / file, "\xEF\xBB\xBF" + text);
    RunResult want = Convert(plain, {file, "-"}), got = Convert(marked, {file, "-"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_NE(got.out.find("\ngraph x (4,2)\n"), std::string::npos) << got.out;
  }
}

// RDKit stops reading a SMILES at a blank, a NUL byte or a non-ASCII character and gives
// the molecule read so far: such a field is refused, not converted into a smaller molecule.
TEST(Smiles2gph, ACutSmilesIsRefused) {
  NEED_RDKIT();
  using namespace std::string_literals;
  const std::string whole = ": a field must be one whole SMILES\n";
  const std::vector<std::vector<std::string>> cases = {
      // file, its text, the message after "smiles2gph: "
      {"in.csv", "smiles,name,bp\nCCCC O,x,117\n", "line 2: the SMILES 'CCCC O' holds a blank at character 5" + whole},
      {"in.csv", "smiles,name,bp\nCC,a,1\nCC(C)C\u00c7,x,1\n",
       "line 3: the SMILES 'CC(C)C\u00c7' holds the non-ASCII character '\u00c7' at character 7" + whole},
      {"in.csv", "smiles,name\n\"CC\tO\",x\n", "line 2: the SMILES 'CC\\x09O' holds a blank at character 3" + whole},
      {"in.csv", "smiles,name\nCC\0O,x\n"s, "line 2: the line holds a NUL byte\n"},
      {"in.smi", "CC a\nCC\0O b\n"s, "line 2: the line holds a NUL byte\n"},
      {"in.smi", "CC\u00e9C a\n", "line 1: the SMILES 'CC\u00e9C' holds the non-ASCII character '\u00e9' at character 3" + whole},
      // Only ASCII blanks part the words of a SMILES file: a no-break space stays in the SMILES.
      {"in.smi", "CCCC\u00a0O a\n", "line 1: the SMILES 'CCCC\\xa0O' holds a blank at character 5" + whole},
      {"in.smi", "C\x01" "C a\n", "line 1: the SMILES 'C\\x01C' holds the control character \\x01 at character 2" + whole},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c[2]);
    TempDir dir;
    WriteFile(dir / c[0], c[1]);
    RunResult r = Convert(dir, {c[0], "out.gph"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "smiles2gph: " + c[2]);
    EXPECT_FALSE(FileExists(dir / "out.gph"));
  }
  // Blanks around a CSV field and between the words of a SMILES file are no part of a SMILES.
  TempDir dir;
  WriteFile(dir / "in.csv", "smiles,name\n CCO ,ethanol\n");
  WriteFile(dir / "in.smi", " CCO\t ethanol \r\n");
  for (const char *file : {"in.csv", "in.smi"}) {
    RunResult r = Convert(dir, {file, "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("graph ethanol (3,1)\n"), std::string::npos) << r.out;
  }
}

// The header of a converted file up to its first graph, and the fan-out of every graph.
// Training data converted with --encoding, test data --like it: the same labels in the
// same order, the same fan-out, outputs and target scaling, so a network made for the
// first evaluates the second.
TEST(Smiles2gph, DataConvertedLikeTheTrainingData) {
  NEED_RDKIT();
  TempDir dir;
  WriteFile(dir / "train.csv", "name,smiles,bp\nethane,CC,-89\nisobutane,CC(C)C,-11.7\nethanol,CCO,78\n");
  // Other molecules, whose labels alone would be fewer and in another order, and a fan-out of 1.
  WriteFile(dir / "test.csv", "name,smiles,bp\nmethanol,CO,65\npropanol,CCCO,97\n");
  WriteFile(dir / "new.smi", "CCCO propanol\n");
  RunResult r = Convert(dir, {"--target", "bp", "--offset", "5", "--scale", "100", "--encoding", "enc.json",
                              "train.csv", "train.gph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "enc.json"),
            "{\n \"converter\": \"smiles2gph\",\n \"fanout\": 2,\n \"format\": \"velk-encoding\",\n"
            " \"labels\": [\n  \"C1\",\n  \"C2\",\n  \"C3\",\n  \"O1\"\n ],\n"
            " \"options\": {\n  \"bonds\": false,\n  \"orders\": 1,\n  \"rings\": \"error\",\n  \"roots\": \"one\"\n },\n \"outputs\": 1,\n"
            " \"targets\": [\n  {\n   \"column\": \"bp\",\n   \"offset\": 5.0,\n   \"scale\": 100.0\n  }\n ],\n"
            " \"version\": 1\n}\n");
  // The graph file is the one written without --encoding.
  EXPECT_EQ(ReadFile(dir / "train.gph"),
            Convert(dir, {"--target", "bp", "--offset", "5", "--scale", "100", "train.csv", "-"}).out);

  r = Convert(dir, {"--like", "enc.json", "test.csv", "test.gph"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string test = ReadFile(dir / "test.gph");
  EXPECT_NE(test.find("# Node labels (one-hot, in this order): C1 C2 C3 O1\nDimension 4\nOutputs 1\n"),
            std::string::npos) << test;
  EXPECT_NE(test.find("\ngraph methanol (2,2)\n0 0.6 0 0 1 0 1 -\n"), std::string::npos) << test;
  // Data to predict: no target column, and a SMILES file without targets.
  r = Convert(dir, {"--like", "enc.json", "new.smi", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(HeaderAndFanouts(r.out), HeaderAndFanouts(test).substr(0, HeaderAndFanouts(r.out).size()));
  EXPECT_NE(r.out.find("\n0 * 0 0 1 0 1 -\n"), std::string::npos) << r.out;

  ASSERT_EQ(velktest::Run({Prog("VELKNetGen"), "-one", "-like", "train.gph", "-states", "3", "-usedefaults",
                           "-out", "m.net"},
                          "", dir.path)
                .status,
            0);
  r = velktest::Run({Prog("VELKSim"), "-quiet", "m", "test"}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Options that disagree with the encoding: an invalid command line naming both values.
TEST(Smiles2gph, OptionsThatDisagreeWithTheEncodingAreRefused) {
  NEED_RDKIT();
  TempDir dir;
  WriteFile(dir / "train.smi", "CC ethane 1\nCCO ethanol 2\n");
  ASSERT_EQ(Convert(dir, {"--encoding", "enc.json", "--scale", "2", "train.smi", "train.gph"}).status, 0);
  const std::vector<std::pair<std::vector<std::string>, std::string>> disagreements = {
      {{"--rings", "tree"}, "--rings tree disagrees with enc.json, which has --rings error"},
      {{"--scale", "3"}, "--scale 3 disagrees with enc.json, which has --scale 2"},
      {{"--fanout", "3"}, "--fanout 3 disagrees with enc.json, which has --fanout 1"},
      {{"--labels", "O1,C3,C2"}, "--labels O1,C3,C2 disagrees with enc.json, which has --labels C2,C3,O1"},
      {{"--bonds"}, "--bonds disagrees with enc.json, which has no --bonds"},
  };
  for (const auto &d : disagreements) {
    SCOPED_TRACE(d.second);
    std::vector<std::string> args = d.first;
    for (const char *a : {"--like", "enc.json", "train.smi", "out.gph"}) args.push_back(a);
    RunResult r = Convert(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("smiles2gph: error: " + d.second + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(dir / "out.gph"));
  }
  // Options that agree are accepted.
  EXPECT_EQ(Convert(dir, {"--like", "enc.json", "--rings", "error", "--scale", "2", "train.smi", "-"}).status, 0);
}

// --skip-bad: the molecules that convert are written as they would be alone, each refused
// line is reported with its reason, then the count; nothing converted is a failure.
TEST(Smiles2gph, SkipBadLeavesOutTheRefusedMolecules) {
  NEED_RDKIT();
  using namespace std::string_literals;
  TempDir dir;
  WriteFile(dir / "in.smi", "CC a 1\nC(C b 2\nc1ccccc1 c 3\nCCO d x\nCC\0C e 4\nCCC f 5 6\nCCCC g 7\n"s);
  WriteFile(dir / "good.smi", "CC a 1\nCCCC g 7\n");
  RunResult r = Convert(dir, {"--skip-bad", "in.smi", "out.gph"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "smiles2gph: line 2: cannot read the SMILES 'C(C'\n"
            "smiles2gph: line 3: the SMILES 'c1ccccc1' has a ring; only acyclic molecules are converted "
            "(--rings tree converts a spanning tree)\n"
            "smiles2gph: line 4: the target 'x' is not a number\n"
            "smiles2gph: line 5: the line holds a NUL byte\n"
            "smiles2gph: line 6: 2 target values, the first molecule has 1\n"
            "smiles2gph: 5 of 7 molecules refused\n");
  std::string want = Convert(dir, {"good.smi", "-"}).out;
  EXPECT_EQ(ReadFile(dir / "out.gph").substr(ReadFile(dir / "out.gph").find('\n')), want.substr(want.find('\n')));

  // A CSV row too short, and a label outside the encoding.
  ASSERT_EQ(Convert(dir, {"--encoding", "enc.json", "good.smi", "train.gph"}).status, 0);
  WriteFile(dir / "in.csv", "smiles,name\nCCN,amine\nCCC\nCCCCC,pentane\n");
  r = Convert(dir, {"--like", "enc.json", "--skip-bad", "in.csv", "-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "smiles2gph: line 2: molecule amine (CCN): the atom label 'N2' is not among the labels of enc.json "
            "(never seen in training)\n"
            "smiles2gph: line 3: 1 fields, 2 expected\n"
            "smiles2gph: 2 of 3 molecules refused\n");
  EXPECT_NE(r.out.find("\ngraph pentane (5,1)\n"), std::string::npos) << r.out;

  WriteFile(dir / "bad.smi", "C(C b\nC1CC1 c\n");
  r = Convert(dir, {"--skip-bad", "bad.smi", "out2.gph"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("smiles2gph: 2 of 2 molecules refused\nsmiles2gph: no molecule converted, nothing "
                       "written\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(FileExists(dir / "out2.gph"));
}

TEST(AlkanesExample, CrossValidationOnTwoFolds) {
  NEED_RDKIT();
  TempDir dir;
  RunResult r = velktest::Run({std::string(VELK_EXAMPLES_DIR) + "/alkanes/crossval", "--bin", VELK_BIN_DIR,
                     "--work", dir / "run", "--only", "2", "--epochs", "30", "--seeds", "2",
                     "--jobs", "2"},
                    "", dir.path);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("recipe: -irprop -r 0.01 -e 30, 10 states"), std::string::npos) << r.out;
  // Folds 0 and 1 each report 15 test molecules; the absence of a row for fold 2 shows that --only
  // 2 was obeyed.
  EXPECT_NE(r.out.find("\n   0         15 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n   1         15 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n   2 "), std::string::npos) << r.out;
  for (const char *line : {"mean abs error   ", "median abs error ", "max abs error    ",
                           "mean abs error, 4+ carbons "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // Each network's predictions of its test fold, read from VELKSim -predict: one row per
  // tree, the 15 molecules having more than 15 trees with all their roots.
  std::string p = ReadFile(dir / "run/fold1/seed2/predictions.tsv");
  EXPECT_EQ(p.find("name\tout0\ttarget0"), 0u) << p;
  std::string test = ReadFile(dir / "run/fold1/seed2/test.gph");
  size_t trees = 0;
  for (size_t at = test.find("\ngraph "); at != std::string::npos;
       at = test.find("\ngraph ", at + 1))
    trees++;
  // More trees than molecules proves that the test set was written with several roots per
  // molecule.
  EXPECT_GT(trees, 15u);
  // One line per tree plus the header line.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), (long)trees + 1);
}

// A stop request to a trainer of the cross validation (Ctrl-C, SIGTERM) ends it with
// SigExit.net: the run fails instead of reporting figures of a half-trained network.
TEST(AlkanesExample, AnInterruptedTrainingGivesNoFigures) {
  NEED_RDKIT();
  TempDir dir;
  Background cv({std::string(VELK_EXAMPLES_DIR) + "/alkanes/crossval", "--bin", VELK_BIN_DIR,
                 "--work", dir / "run", "--only", "1", "--seeds", "1", "--epochs", "100000000",
                 "--jobs", "1"},
                "", dir.path);
  const std::string seed = dir / "run/fold0/seed1";
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(seed + "/train.cst").empty(); }, 60));
  long trainer = std::atol(ReadFile(seed + "/VELKTrain.lock").c_str());  // the trainer's pid
  ASSERT_GT(trainer, 0);
  ASSERT_EQ(kill((pid_t)trainer, SIGTERM), 0);
  EXPECT_EQ(cv.Wait(30), 1);
  EXPECT_EQ(ReadFile(dir / ".stdout"), "");
  EXPECT_EQ(ReadFile(dir / ".stderr"), "crossval: the training in " + seed + " was interrupted\n");
  EXPECT_TRUE(FileExists(seed + "/result.net"));  // the network the stop saved, named by -o
}

// The working directory is one the script made, a new or an empty one: a directory of
// the user's is refused and left as it was.
TEST(AlkanesExample, ADirectoryOfTheUsersIsNotUsed) {
  NEED_RDKIT();
  TempDir dir;
  std::filesystem::create_directory(dir / "mine");
  // fold0 is also the name crossval gives its first fold, so a run that went ahead would collide
  // with this file.
  WriteFile(dir / "mine/fold0", "kept\n");
  RunResult r = velktest::Run({std::string(VELK_EXAMPLES_DIR) + "/alkanes/crossval", "--bin",
                               VELK_BIN_DIR, "--work", "mine", "--only", "1", "--epochs", "1"},
                              "", dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "crossval: mine is not an empty directory made by crossval; give a new or "
                   "empty one with --work\n");
  EXPECT_EQ(ReadFile(dir / "mine/fold0"), "kept\n");
  // A refused directory must not be marked either, or the next run would accept it as crossval's
  // own.
  EXPECT_FALSE(FileExists(dir / "mine/.velk-crossval"));
}
