// tools/predict: molecules' predictions in the data's units from the tables of VELKSim
// -predict, averaged over a molecule's graphs and over the networks of several seeds.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

// Puts the tool's path in front of the arguments, which is why args is taken by value, and runs it
// with empty input in the temporary directory. The tests can therefore give bare file names, and
// the messages they compare hold no temporary path.
RunResult Predict(const TempDir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), Tool("predict"));
  return Run(args, "", dir.path);
}

// Rows under this header need five fields, as the tool compares each row's field count with the
// header's.
const char *kHeader = "name\tout0\ttarget0\tsqerr\tabserr\n";

// Two seeds' tables over one graph file: butane has one graph, pentane~x is a molecule of
// its own (no graph pentane), and 2-methylbutane has two roots.
void WriteSeeds(const TempDir &dir) {
  // The outputs are picked for easy means: over both tables butane averages (0.5 + 0.7) / 2 = 0.6
  // and pentane~x (1 + 3) / 2 = 2. The '*' fields stand where a molecule has no known target.
  WriteFile(dir / "s1.tsv", std::string(kHeader) +
                                "butane\t0.5\t0.25\t0.0625\t0.25\n"
                                "2-methylbutane\t0.1\t0.2\t0.01\t0.1\n"
                                "2-methylbutane~2\t0.3\t0.2\t0.01\t0.1\n"
                                "pentane~x\t1\t*\t*\t*\n");
  // Here both roots of 2-methylbutane give 0.2. With 0.1 and 0.3 from the first table the mean of
  // the four is 0.2, exactly the target.
  WriteFile(dir / "s2.tsv", std::string(kHeader) +
                                "butane\t0.7\t0.25\t0.2025\t0.45\n"
                                "2-methylbutane\t0.2\t0.2\t0\t0\n"
                                "2-methylbutane~2\t0.2\t0.2\t0\t0\n"
                                "pentane~x\t3\t*\t*\t*\n");
}

}  // namespace

// The mean over the graphs and the tables, in the data's units from the options or from
// the encoding file a converter wrote; without either, the outputs themselves.
TEST(PredictTool, AveragesGraphsAndSeedsInTheDataUnits) {
  TempDir dir;
  WriteSeeds(dir);
  // Holds the same offset and scale as the options in the loop below, so both ways must print the
  // same text.
  WriteFile(dir / "enc.json",
            "{\n \"converter\": \"smiles2gph\",\n \"fanout\": 3,\n \"format\": \"velk-encoding\",\n \"labels\": [\"C1\", \"C2\", \"C3\"],\n"
            " \"options\": {\"roots\": \"all\"},\n \"outputs\": 1,\n"
            " \"targets\": [{\"column\": \"bp\", \"offset\": 10, \"scale\": 100}],\n \"version\": 1\n}\n");
  // Each value is output * scale + offset. Butane: 0.6 * 100 + 10 = 70 against 0.25 * 100 + 10 =
  // 35, an error of 35. An unknown target stays '*' and so does its error, but the prediction is
  // still given: 2 * 100 + 10 = 210.
  const std::string scaled =
      "name\ttarget\tprediction\terror\n"
      "butane\t35\t70\t35\n"
      "2-methylbutane\t30\t30\t0\n"
      "pentane~x\t*\t210\t*\n";
  for (const auto &units : std::vector<std::vector<std::string>>{{"--offset", "10", "--scale", "100"},
                                                                 {"--encoding", "enc.json"}}) {
    std::vector<std::string> args = units;
    args.insert(args.end(), {"s1.tsv", "s2.tsv"});
    RunResult r = Predict(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, scaled) << units[0];
  }
  // One table and no units: the means are printed as they are, and with -o standard output stays
  // empty.
  RunResult r = Predict(dir, {"-o", "out.tsv", "s2.tsv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(dir / "out.tsv"),
            "name\ttarget\tprediction\terror\nbutane\t0.25\t0.7\t0.45\n2-methylbutane\t0.2\t0.2\t0\n"
            "pentane~x\t*\t3\t*\n");
}

// Several outputs: a column triple per target, each with its own offset and scale.
TEST(PredictTool, SeveralTargetsHaveAColumnEach) {
  TempDir dir;
  WriteFile(dir / "t.tsv", "name\tout0\tout1\ttarget0\ttarget1\tsqerr\tabserr\n"
                           "a\t1\t2\t0\t1\t2\t2\n");
  // The lists are matched to the outputs by position. Output 0 has offset 0 and scale 2, so 1
  // becomes 2; output 1 has offset 100 and scale 10, so 2 becomes 120 and its target 1 becomes
  // 110.
  RunResult r = Predict(dir, {"--offset", "0,100", "--scale", "2,10", "t.tsv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name\ttarget0\tprediction0\terror0\ttarget1\tprediction1\terror1\n"
                   "a\t0\t2\t2\t110\t120\t10\n");
  // A list of the wrong length counts as a command line error, status 2, while faults in the files
  // give status 1.
  r = Predict(dir, {"--scale", "1,2,3", "t.tsv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("predict: error: --scale gives 3 values for 2 outputs\n"), std::string::npos) << r.err;
}

// A fault in a table, or tables that do not match, end the run with the file, the line
// and the reason, status 1, and nothing written.
TEST(PredictTool, BadTablesAreRefusedWithTheirLine) {
  // Each case is the text of b.tsv and the whole message after "predict: ". The later headers
  // leave out sqerr and abserr, which the tool does not require. An output must be a finite
  // number, whereas a target may also be '*'.
  const std::vector<std::array<std::string, 2>> cases = {
      {"", "b.tsv: empty, a header line was expected"},
      {"name\tsqerr\n", "b.tsv: line 1: not a predictions table of VELKSim -predict (the header "
                        "does not begin with name, out0, ..., target0, ...)"},
      {"name\tout0\ttarget0\na\t1\n", "b.tsv: line 2: 2 fields, the header has 3"},
      {"name\tout0\ttarget0\na\t1\t1\nb\tnan\t1\n", "b.tsv: line 3: out0 is not a finite number: 'nan'"},
      {"name\tout0\ttarget0\na\t1\tx\n", "b.tsv: line 2: target0 is neither a number nor '*': 'x'"},
      {"name\tout0\ttarget0\na\t1\t1\na\t2\t1\n", "b.tsv: line 3: the graph a is on line 2 too"},
      {"name\tout0\ttarget0\n", "b.tsv: no graph in the table"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c[1]);
    // A new directory for each case, so that an out.tsv left by one cannot affect the check in the
    // next.
    TempDir dir;
    WriteFile(dir / "b.tsv", c[0]);
    RunResult r = Predict(dir, {"-o", "out.tsv", "b.tsv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "predict: " + c[1] + "\n");
    EXPECT_FALSE(FileExists(dir / "out.tsv"));
  }
}

// The first table sets the molecules and targets that later ones must match, in both directions:
// none missing and none added.
TEST(PredictTool, TablesOfOtherMoleculesOrEncodingsAreRefused) {
  TempDir dir;
  WriteSeeds(dir);
  WriteFile(dir / "short.tsv", std::string(kHeader) + "butane\t0.5\t0.25\t0\t0\npentane~x\t1\t*\t*\t*\n");
  // This table also lacks pentane~x, yet the message expected below is about hexane: an added
  // molecule is reported before a missing one.
  WriteFile(dir / "more.tsv", std::string(kHeader) + "butane\t0.5\t0.25\t0\t0\nhexane\t1\t*\t*\t*\n");
  // Two molecules are missing here too, but the differing target of butane, 0.5 against 0.25, is
  // what gets reported.
  WriteFile(dir / "other.tsv", std::string(kHeader) + "butane\t0.5\t0.5\t0\t0\n");
  // With no other keys in the file, the version must be judged before the rest is looked for.
  WriteFile(dir / "v2.json", "{\"format\": \"velk-encoding\", \"version\": 2}\n");
  WriteFile(dir / "csv.json", "{\"format\": \"csv\"}\n");
  WriteFile(dir / "two.json", "{\"format\": \"velk-encoding\", \"version\": 1, \"converter\": \"brackets2gph\", "
                              "\"labels\": [\"a\"], \"fanout\": 2, \"outputs\": 2, \"options\": {}, \"targets\": "
                              "[{\"column\": \"a\", \"offset\": 0, \"scale\": 1}, "
                              "{\"column\": \"b\", \"offset\": 0, \"scale\": 1}]}\n");
  // Complete except for the scale: a scale of 0 would turn every prediction into the offset.
  WriteFile(dir / "zero.json", "{\"format\": \"velk-encoding\", \"version\": 1, \"converter\": \"smiles2gph\", "
                               "\"labels\": [\"C1\"], \"fanout\": 1, \"outputs\": 1, \"options\": {}, \"targets\": "
                               "[{\"column\": \"bp\", \"offset\": 0, \"scale\": 0}]}\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"s1.tsv", "short.tsv"}, "short.tsv: no prediction for the molecule 2-methylbutane (it is in s1.tsv)"},
      {{"short.tsv", "more.tsv"}, "more.tsv: the molecule hexane is not in short.tsv"},
      {{"s1.tsv", "other.tsv"}, "other.tsv: the graph butane has another target than s1.tsv gives its "
                                "molecule butane"},
      {{"--encoding", "v2.json", "s1.tsv"}, "v2.json: encoding version 2 is not known here (version 1 is)"},
      {{"--encoding", "csv.json", "s1.tsv"}, "csv.json: not an encoding file (format \"csv\", expected \"velk-encoding\")"},
      {{"--encoding", "two.json", "s1.tsv"}, "two.json: 2 targets for the tables' 1 outputs"},
      {{"--encoding", "zero.json", "s1.tsv"}, "zero.json: \"targets\" must be a list of {\"column\": name, "
                                              "\"offset\": number, \"scale\": nonzero number}"},
      {{"--encoding", "none.json", "s1.tsv"}, "none.json: cannot read the encoding: No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.second);
    RunResult r = Predict(dir, c.first);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "predict: " + c.second + "\n");
    // These runs have no -o, so a table begun before the fault was found would show up here.
    EXPECT_EQ(r.out, "");
  }
  // The output never replaces a table it reads.
  RunResult r = Predict(dir, {"-o", "s2.tsv", "s1.tsv", "s2.tsv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the output s2.tsv is the input s2.tsv: not replaced"), std::string::npos) << r.err;
  // Butane is 0.7 only in s2.tsv (0.5 in s1.tsv, 0.6 in the mean), so this row shows that the
  // input kept its own text.
  EXPECT_NE(ReadFile(dir / "s2.tsv").find("butane\t0.7"), std::string::npos);
}
