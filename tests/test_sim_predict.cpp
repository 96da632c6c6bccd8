// VELKSim -predict: the predictions table, on standard output and into a file.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstdlib>

#include <string>
#include <vector>

#include "test_sim_util.h"

using simtest::Fmt;
using simtest::Sim;
using velktest::FileExists;
using velktest::ReadFile;
using velktest::RunResult;
using velktest::TempDir;
using velktest::WriteFile;

namespace {

// kLinNet outputs each node's first two label values. Graph a has its target at the root,
// b a target only below the root, c is near q but farther than 0.5 from it.
const char kClassGraphs[] =
    "Dimension 2\nTargets 2\nOutputs 2\np = [1,0]\nq = [0,1]\n"
    "graph a (1,1)\n0 p 0.9 0.1 -\n"
    "graph b (2,1)\n0 * 0.3 0.6 1\n1 q 0 1 -\n"
    "graph c (1,1)\n0 q 0.2 0.4 -\n";

// Real-valued targets, one graph without any.
const char kRegressionGraphs[] =
    "Dimension 2\nOutputs 2\n"
    "graph r1 (1,1)\n0 0.5 0.25 0.1 0.2 -\n"
    "graph r2 (1,1)\n0 * 3 -4 -\n";

std::string G(float v) { return Fmt("%.9g", v); }

// The line of a one-node graph whose outputs are its label (x, y) and whose target is t.
std::string Line(const std::string &name, float x, float y, float t0, float t1) {
  long double e0 = (long double)x - t0, e1 = (long double)y - t1;
  return name + "\t" + G(x) + "\t" + G(y) + "\t" + G(t0) + "\t" + G(t1) + "\t" +
         G((float)(e0 * e0 + e1 * e1)) + "\t" + G((float)(fabsl(e0) + fabsl(e1)));
}

struct PredictFixture : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    WriteFile(dir / "n.net", simtest::kLinNet);
    WriteFile(dir / "c.gph", kClassGraphs);
    WriteFile(dir / "r.gph", kRegressionGraphs);
  }
};

std::vector<std::string> Files(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace

TEST_F(PredictFixture, ClassificationLinesInFileOrderWithRejection) {
  const std::string header =
      "name\tout0\tout1\ttarget0\ttarget1\tsqerr\tabserr\ttarget_class\tclass\n";
  const std::string a = Line("a", 0.9f, 0.1f, 1, 0) + "\tp\tp\n";
  const std::string b = "b\t" + G(0.3f) + "\t" + G(0.6f) + "\t*\t*\t*\t*\t*\tq\n";
  const std::string c = Line("c", 0.2f, 0.4f, 0, 1);
  RunResult r = Sim(dir, {"-quiet", "-predict", "-", "n", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, simtest::kLinUnreadChild);  // graph b has a child
  EXPECT_EQ(r.out, header + a + b + c + "\tq\tq\n");  // nothing else on standard output

  // With "-e" the nearest code farther than the threshold is rejected (c lies 0.632 from
  // q), and the confusion table on standard output is the one printed without -predict.
  r = Sim(dir, {"-quiet", "-e", "0.5", "-predict", "p.tsv", "n", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "p.tsv"), header + a + b + c + "\tq\trejected\n");
  RunResult plain = Sim(dir, {"-quiet", "-e", "0.5", "n", "c"});
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(Files(dir.path).size(), 4u);  // no temporary file left behind
}

TEST_F(PredictFixture, RegressionAndGraphsWithoutTargets) {
  RunResult r = Sim(dir, {"-predict", "p.tsv", "n", "r.gph"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "p.tsv"),
            "name\tout0\tout1\ttarget0\ttarget1\tsqerr\tabserr\n" +
                Line("r1", 0.1f, 0.2f, 0.5f, 0.25f) + "\n" + "r2\t3\t-4\t*\t*\t*\t*\n");
  EXPECT_EQ(r.out, Sim(dir, {"n", "r.gph"}).out);  // the default printout is unchanged
  // Every number reads back as the float it came from.
  std::string text = ReadFile(dir / "p.tsv");
  float back = strtof(text.c_str() + text.find("r1\t") + 3, nullptr);
  EXPECT_EQ(back, 0.1f);
}

TEST_F(PredictFixture, NumberedSeriesWritesOneFilePerNetwork) {
  WriteFile(dir / "s_1.net", simtest::kLinNet);
  WriteFile(dir / "s_2.net", simtest::kLinNet);
  RunResult r = Sim(dir, {"-quiet", "-predict", "out/p.tsv", "s_", "r"}, "\n\n");
  EXPECT_EQ(r.status, 1);  // the directory out does not exist
  EXPECT_NE(r.err.find("Error: cannot write the predictions to out/p1.tsv: No such file or directory\n"),
            std::string::npos)
      << r.err;
  r = Sim(dir, {"-quiet", "-predict", "p.tsv", "s_", "r"}, "\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExists(dir / "p.tsv"));
  EXPECT_EQ(ReadFile(dir / "p1.tsv"), ReadFile(dir / "p2.tsv"));
  EXPECT_EQ(ReadFile(dir / "p1.tsv").rfind("name\t", 0), 0u);
}

TEST_F(PredictFixture, WriteFailuresEndWithStatus1) {
  RunResult r = Sim(dir, {"-quiet", "-predict", "/dev/full", "n", "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write the predictions to /dev/full: No space left on device\n");
  r = velktest::Run({"/bin/sh", "-c", velktest::Prog("VELKSim") + " -predict - n r >/dev/full"}, "",
                    dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: cannot write the predictions to standard output\n"), std::string::npos)
      << r.err;
  // A run that never gets to its predictions leaves the file a user saved alone.
  WriteFile(dir / "keep.tsv", "saved\n");
  r = Sim(dir, {"-quiet", "-predict", "keep.tsv", "n", "missing"});
  EXPECT_EQ(ReadFile(dir / "keep.tsv"), "saved\n");
}
