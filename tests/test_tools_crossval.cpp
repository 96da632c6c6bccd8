// tools/crossval: cross validation of a recipe on any CSV or SMILES file of molecules, with
// folds from a seed or a column, target scaling from the training molecules only, and the
// per-molecule table in the data's units.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

// The shell's exit status tells whether the import works. A missing /usr/bin/python3 also gives a
// nonzero status, so the tests below then skip instead of failing. They ask this before they
// create a directory or run the tool.
bool RDKitThere() { return system("/usr/bin/python3 -c 'import rdkit' >/dev/null 2>&1") == 0; }

// The tests count on this layout: split marks nine molecules train and three test (butane,
// isopentane, isopropanol), and group deals the twelve out as four each to a, b and c. Adding,
// moving or renaming a row changes the expected counts and name sets further down.
const char *kData =
    "smi,id,bp,split,group\n"
    "C,methane,-161.5,train,a\n"
    "CC,ethane,-88.6,train,b\n"
    "CCC,propane,-42.1,train,c\n"
    "CCCC,butane,-0.5,test,a\n"
    "CC(C)C,isobutane,-11.7,train,b\n"
    "CCCCC,pentane,36.1,train,c\n"
    "CC(C)CC,isopentane,27.7,test,a\n"
    "CCCCCC,hexane,68.7,train,b\n"
    "CCO,ethanol,78.4,train,c\n"
    "CCCO,propanol,97.2,train,a\n"
    "C1CCCCC1,cyclohexane,80.7,train,b\n"
    "CC(C)O,isopropanol,82.5,test,c\n";

// Runs the tool inside the temporary directory, so the data, table and work names in args can be
// relative and turn up in messages without a path. The fixed options keep training short, so the
// tests check counts, formats and repeatability, not how good the predictions are.
RunResult CrossVal(const TempDir &dir, const std::string &work, std::vector<std::string> args) {
  std::vector<std::string> argv = {Tool("crossval"), "--bin", VELK_BIN_DIR, "--work", work, "--epochs", "20",
                                   "--seeds", "2", "--states", "3", "--hiddens", "0", "--jobs", "4"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, "", dir.path);
}

// The rows of a tab-separated table: its fields, the header first.
std::vector<std::vector<std::string>> Rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    // Without a final newline end is npos; the length npos - at is then cut off at the end of the
    // text, so the last line is still read whole.
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    std::vector<std::string> fields;
    size_t f = 0;
    for (size_t tab; (tab = line.find('\t', f)) != std::string::npos; f = tab + 1) fields.push_back(line.substr(f, tab - f));
    // The loop stores a field only when it meets the tab after it, so the last one is added here.
    // For "a<tab>b" the loop stores "a", sets f to 2 and leaves "b" to this line; an empty line
    // gives one empty field.
    fields.push_back(line.substr(f));
    rows.push_back(fields);
    // Steps past the newline, or to the end when there is none. A final newline therefore adds no
    // empty row, and the row counts checked below are the header plus the molecules.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return rows;
}

}  // namespace

// A given split: trained on train, tested on test, the table in the data's units. The
// scaling comes from the training molecules alone: another target of a test molecule
// leaves the training graphs as they were.
TEST(CrossValTool, AGivenSplitScaledOnItsTrainingMolecules) {
  if (!RDKitThere()) GTEST_SKIP() << "RDKit is not installed";
  TempDir dir;
  WriteFile(dir / "mols.csv", kData);
  std::string changed = kData;
  // The first "82.5" in the text is the target of isopropanol, a test molecule, so the two files
  // differ in nothing a training molecule owns.
  changed.replace(changed.find("82.5"), 4, "1000000");
  WriteFile(dir / "changed.csv", changed);
  for (const char *data : {"mols.csv", "changed.csv"}) {
    // Each data file gets its own work directory and table, because the results of both runs are
    // compared after the loop.
    RunResult r = CrossVal(dir, data + std::string(".run"),
                           {"--csv", data, "--smiles", "smi", "--name", "id", "--target", "bp",
                            "--fold-column", "split", "--unit", "C", "--table", data + std::string(".tsv")});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("\nfold  molecules        MAE       RMSE       R2     median        max  CPU s per "
                         "network\ntest          3 "),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n all          3 "), std::string::npos) << r.out;
    for (const char *figure : {"\nmean abs error   ", "\nrms error        ", "\nR2               ",
                               "\nmedian abs error ", "\nmax abs error    ", "\nCPU per network  "})
      EXPECT_NE(r.out.find(figure), std::string::npos) << figure;
  }
  auto rows = Rows(ReadFile(dir / "mols.csv.tsv"));
  // The header and the three test molecules; a training molecule in the table would make it
  // longer.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"fold", "name", "target", "prediction", "error"}));
  std::set<std::string> tested;
  for (size_t k = 1; k < rows.size(); k++) {
    ASSERT_EQ(rows[k].size(), 5u);
    EXPECT_EQ(rows[k][0], "test");
    tested.insert(rows[k][1] + " " + rows[k][2]);
    // The error is signed, prediction minus target. The tolerance is there because the three
    // numbers are read back from printed text.
    EXPECT_NEAR(std::atof(rows[k][4].c_str()), std::atof(rows[k][3].c_str()) - std::atof(rows[k][2].c_str()), 1e-3);
  }
  // The targets read as they stand in the CSV, such as -0.5 for butane, which shows that the
  // scaling was undone before the table was written.
  EXPECT_EQ(tested, (std::set<std::string>{"butane -0.5", "isopentane 27.7", "isopropanol 82.5"}));
  EXPECT_NE(ReadFile(dir / "changed.csv.tsv").find("\tisopropanol\t1e+06\t"), std::string::npos);
  // The graphs without the header's comment naming the data file.
  auto graphs = [&](const std::string &file) {
    std::string text = ReadFile(dir / file);
    // Keeps the text from the first newline on, so the differing file names in the header cannot
    // decide the comparison.
    return text.substr(text.find('\n'));
  };
  // Had the scaling used the test molecules too, a target of 1000000 would have shifted the scaled
  // training targets and these files would differ.
  EXPECT_EQ(graphs("mols.csv.run/fold0/seed1/train.gph"), graphs("changed.csv.run/fold0/seed1/train.gph"));
  // Shows that the changed target did reach the graphs; without this the equality above could hold
  // for a change that was never read.
  EXPECT_NE(graphs("mols.csv.run/fold0/seed1/test.gph"), graphs("changed.csv.run/fold0/seed1/test.gph"));
}

// --inner on a given split cross-validates the training molecules among themselves: every
// one is validated once and no test molecule is used. A fold column of other values makes
// a fold of each.
TEST(CrossValTool, InnerFoldsAndFoldColumns) {
  if (!RDKitThere()) GTEST_SKIP() << "RDKit is not installed";
  TempDir dir;
  WriteFile(dir / "mols.csv", kData);
  // The labels are given because a fold can hold out the sole carrier of one: methane alone has
  // C4, so the fold that validates it would otherwise be refused for a label its training
  // molecules lack.
  const std::vector<std::string> common = {"--csv", "mols.csv", "--smiles", "smi", "--name", "id", "--target", "bp",
                                           "--labels", "C1,C2,C3,C4,O1"};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--fold-column", "split", "--inner", "--folds", "3", "--table", "inner.tsv"});
  RunResult r = CrossVal(dir, "inner", args);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("; inner validation folds\n"), std::string::npos) << r.out;
  // A multiset keeps duplicates, so a molecule validated in two folds would show up. The header
  // row goes in as well, hence "name" among the expected values.
  std::multiset<std::string> validated;
  for (const auto &row : Rows(ReadFile(dir / "inner.tsv"))) validated.insert(row[1]);
  EXPECT_EQ(validated, (std::multiset<std::string>{"name", "methane", "ethane", "propane", "isobutane", "pentane",
                                                   "hexane", "ethanol", "propanol", "cyclohexane"}));
  args = common;
  // Three group values make three folds, and --only 2 runs the first two. The checks below thus
  // expect a and b with four molecules each, no row for c, and 4 + 4 = 8 in total.
  args.insert(args.end(), {"--fold-column", "group", "--only", "2"});
  r = CrossVal(dir, "groups", args);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("\n   a          4 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n   b          4 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n   c "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n all          8 "), std::string::npos) << r.out;
}

// Every fold's test molecules are converted like its training molecules (smiles2gph --like
// their encoding): a label never seen in training is refused by name, or with --skip-bad
// left out and named, as is a molecule the converter cannot read; --labels gives every
// fold all the labels.
TEST(CrossValTool, TestMoleculesAreConvertedLikeTheirTrainingMolecules) {
  if (!RDKitThere()) GTEST_SKIP() << "RDKit is not installed";
  TempDir dir;
  WriteFile(dir / "d.csv", "smiles,name,bp,split\nCC,ethane,-88.6,train\nCCC,propane,-42.1,train\n"
                           "CCCC,butane,-0.5,train\nCCCCC,pentane,36.1,train\nC,methane,-161.5,test\n"
                           "CCCCCC,hexane,68.7,test\nCC(C)C,isobutane,-11.7,test\nC(,broken,1,train\n");
  const std::vector<std::string> data = {"--csv", "d.csv", "--target", "bp", "--fold-column", "split"};
  // err must match the whole of standard error, while out need only occur somewhere in the output;
  // an empty out matches anything.
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string out, err;
  };
  const std::string unseen = "the atom label 'C4' is not among the labels of ";
  const std::vector<Case> cases = {
      {{}, 1, "", "crossval: d.csv: line 9: cannot read the SMILES 'C('\n"},
      {{"--skip-bad"}, 0, "\ntest          1 ",
       "crossval: left out d.csv: line 9: cannot read the SMILES 'C('\n"
       "crossval: fold test: left out d.csv: line 6: molecule methane (C): " + unseen +
           "its training encoding (never seen in training)\n"
       "crossval: fold test: left out d.csv: line 8: molecule isobutane (CC(C)C): the atom label 'C1' is not among "
       "the labels of its training encoding (never seen in training)\n"},
      {{"--skip-bad", "--labels", "C1,C2,C3,C4", "--fanout", "2"}, 0, "\ntest          3 ",
       "crossval: left out d.csv: line 9: cannot read the SMILES 'C('\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = data;
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = CrossVal(dir, "run", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.status == 0) {
      // One option means --skip-bad alone, the case where two test molecules are dropped; with the
      // labels given the number is 0.
      EXPECT_NE(r.out.find("\nleft out: 1 molecule(s) the converter refused, " +
                           std::to_string(c.options.size() == 1 ? 2 : 0) +
                           " test molecule(s) unlike their fold's training molecules (named on standard error)\n"),
                std::string::npos) << r.out;
    }
  }
  WriteFile(dir / "d.csv", "smiles,name,bp,split\nCC,ethane,-88.6,train\nCCC,propane,-42.1,train\n"
                           "C,methane,-161.5,test\nCCCC,butane,-0.5,train\n");
  RunResult r = CrossVal(dir, "run", data);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "crossval: fold test: d.csv: line 4: molecule methane (C): " + unseen +
                       "run/fold0/encoding.json (never seen in training); --labels gives every fold the same "
                       "labels, --skip-bad leaves such test molecules out\n");
}

// The converter's options that shape the graphs reach every fold's encoding, and its test
// molecules are converted alike.
TEST(CrossValTool, ConverterOptionsShapeEveryFold) {
  if (!RDKitThere()) GTEST_SKIP() << "RDKit is not installed";
  TempDir dir;
  WriteFile(dir / "mols.csv", kData);
  // Each case holds the option, its echo in the output, its entry in encoding.json, and a work
  // directory of its own, so that no case can read an encoding left by another.
  const std::vector<std::array<std::string, 4>> cases = {
      {"--orders=2", ", --orders 2;", "\"orders\": 2", "orders"},
      {"--bonds", ", --bonds;", "\"bonds\": true", "bonds"},
      {"--rings=dag", ", --rings dag;", "\"rings\": \"dag\"", "dag"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0]);
    RunResult r = CrossVal(dir, c[3], {"--csv", "mols.csv", "--smiles", "smi", "--name", "id", "--target", "bp",
                                       "--fold-column", "split", c[0]});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find(c[1]), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(dir / (c[3] + "/fold0/encoding.json")).find(c[2]), std::string::npos);
  }
}

// A SMILES file with folds from a seed: the same seed gives the same folds and networks.
TEST(CrossValTool, SeededFoldsOfASmilesFileRepeat) {
  if (!RDKitThere()) GTEST_SKIP() << "RDKit is not installed";
  TempDir dir;
  WriteFile(dir / "mols.smi", "# SMILES name bp\nCCC propane -42.1\nCCCC butane -0.5\nCCCCC pentane 36.1\n"
                              "CCCCCC hexane 68.7\nCCO ethanol 78.4\nCCCO propanol 97.2\n");
  for (const char *run : {"one", "two"}) {
    RunResult r = CrossVal(dir, run, {"--smi", "mols.smi", "--folds", "3", "--seed", "7", "--table",
                                      run + std::string(".tsv")});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("\n all          6 "), std::string::npos) << r.out;
  }
  // Six molecules and the header: over the three folds each molecule is tested once.
  EXPECT_EQ(Rows(ReadFile(dir / "one.tsv")).size(), 7u);
  // The tables hold folds and predictions, so equal text means that both the division and the
  // trained networks were repeated.
  EXPECT_EQ(ReadFile(dir / "one.tsv"), ReadFile(dir / "two.tsv"));
}

// Bad data: the file, the line and the reason, status 1, before any training; an invalid
// command line: status 2.
TEST(CrossValTool, BadDataAndOptionsAreRefused) {
  if (!RDKitThere()) GTEST_SKIP() << "RDKit is not installed";
  // Each case holds the file, one option and the exact error. The fold of a single space counts as
  // missing, and a column with one value gives one fold, too few to hold anything out.
  const std::vector<std::array<std::string, 3>> cases = {
      {"smiles,name,bp\nCC,ethane,x\nCCC,propane,1\n", "--target=bp",
       "crossval: d.csv: line 2: the target 'x' is not a finite number\n"},
      {"smiles,name,bp\nCC,ethane,1\nCCC,propane,2\n", "--target=logp", "crossval: d.csv: line 1: no column 'logp' in the header\n"},
      {"smiles,name,bp\nCC,ethane,1\n", "--target=bp", "crossval: d.csv: 1 molecule(s), cross validation needs at least 2\n"},
      {"smiles,name,bp,f\nCC,ethane,1,a\nCCC,propane,2, \n", "--fold-column=f",
       "crossval: d.csv: line 3: no fold in the column 'f'\n"},
      {"smiles,name,bp,f\nCC,ethane,1,a\nCCC,propane,2,a\n", "--fold-column=f",
       "crossval: 1 folds: cross validation needs at least 2\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c[2]);
    TempDir dir;
    WriteFile(dir / "d.csv", c[0]);
    std::vector<std::string> args = {"--csv", "d.csv", c[1]};
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The fold column cases need the target added, or they would end as command line errors with
    // status 2 instead of reaching the data.
    if (c[1].rfind("--target", 0) != 0) args.push_back("--target=bp");
    RunResult r = CrossVal(dir, "run", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c[2]);
    // Nothing on standard output shows that the refusal came before the tool reported any work.
    EXPECT_EQ(r.out, "");
  }
  TempDir dir;
  WriteFile(dir / "d.smi", "CC ethane\n");
  RunResult r = CrossVal(dir, "run", {"--smi", "d.smi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "crossval: d.smi: line 1: 2 words, \"SMILES name target\" expected\n");
  // This directory holds d.smi but no d.csv, so status 2 for the --csv lines also shows that the
  // options are judged before the data file is opened.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"--csv", "d.csv"}, {"--smi", "d.smi", "--target", "bp"}, {"--csv", "d.csv", "--target", "bp", "--offset", "1"}}) {
    r = CrossVal(dir, "run", args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("crossval: error: "), std::string::npos) << r.err;
  }
}
