// tools/plot-cost: the learning curve of a cost log as a PNG image.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

using namespace velktest;

namespace {

// The shell's command -v succeeds only if gnuplot is on the path; the tests skip themselves
// otherwise.
bool HaveGnuplot() { return system("command -v gnuplot >/dev/null 2>&1") == 0; }

RunResult Plot(const TempDir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), Tool("plot-cost"));
  return Run(args, "", dir.path);
}

// Width and height from the PNG header; 0, 0 when the file is not a PNG image.
std::pair<unsigned, unsigned> PngSize(const std::string &data) {
  // A PNG starts with an 8-byte signature and a 4-byte chunk length, then the type IHDR at 12, the
  // width at 16 and the height at 20. The size test comes first because those fields end at byte
  // 24.
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      data.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be = [&](size_t at) {
    unsigned v = 0;
    // The bytes are big-endian: 00 00 03 E8 gives 3 * 256 + 232 = 1000. Without the cast, a byte
    // such as E8 would be sign-extended where char is signed and spoil the higher bits.
    for (size_t i = 0; i < 4; i++) v = v << 8 | (unsigned char)data[at + i];
    return v;
  };
  return {be(16), be(20)};
}

// A log as the batch loop writes it, with or without the two validation columns.
std::string CostLog(int epochs, bool validation) {
  std::string log;
  for (int e = 1; e <= epochs; e++) {
    char line[128];
    snprintf(line, sizeof line, "%d %-10g %-10g %-10g", e, 10.0 / e, 1.0, 0.1);
    log += line;
    if (validation) {
      // The validation columns are 0 for the first four epochs and start at epoch 5 with 0.55, so
      // the plot has to cope with zeros on its log scale.
      snprintf(line, sizeof line, " %-10g %-10g", e < 5 ? 0.0 : 0.5 + e / 100.0, e < 5 ? 0.0 : 0.1);
      log += line;
    }
    log += "\n";
  }
  return log;
}

}  // namespace

TEST(PlotCost, WritesAPngOfTheCurve) {
  if (!HaveGnuplot()) GTEST_SKIP() << "gnuplot is not installed (scripts/test installs it)";
  TempDir dir;
  WriteFile(dir / "train.cst", CostLog(30, false));
  WriteFile(dir / "cv.cst", CostLog(30, true));
  RunResult r = Plot(dir, {"train.cst"});  // default name: the log's with .png
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Learning curve written to train.png\n");
  std::string png = ReadFile(dir / "train.png");
  EXPECT_EQ(PngSize(png), std::make_pair(1000u, 560u));
  EXPECT_GT(png.size(), 2000u);

  r = Plot(dir, {"cv.cst", "-o", "curve.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string withValidation = ReadFile(dir / "curve.png");
  EXPECT_EQ(PngSize(withValidation), std::make_pair(1000u, 560u));
  EXPECT_NE(withValidation, png);  // the validation curves are drawn too

  // A log the trainer rotated: its parts train.cst.1, .2 come first, as one curve.
  TempDir parts;
  std::vector<std::string> lines;
  std::istringstream whole(CostLog(30, false));
  for (std::string line; std::getline(whole, line);) lines.push_back(line + "\n");
  auto join = [&](size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; i++) text += lines[i];
    return text;
  };
  WriteFile(parts / "train.cst.1", join(0, 10));
  WriteFile(parts / "train.cst.2", join(10, 20));
  WriteFile(parts / "train.cst", join(20, 30));
  ASSERT_EQ(Plot(parts, {"train.cst"}).status, 0);
  EXPECT_EQ(ReadFile(parts / "train.png"), png);
  // A byte-order mark that an editor put at the start of a part is no part of its line.
  WriteFile(parts / "train.cst.2", "\xEF\xBB\xBF" + join(10, 20));
  ASSERT_EQ(Plot(parts, {"train.cst"}).status, 0);
  EXPECT_TRUE(ReadFile(parts / "train.png") == png) << "another curve with the mark";
  WriteFile(parts / "train.cst.3", "1 2 3\n");  // a bad part is named with its line
  RunResult bad = Plot(parts, {"train.cst"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "plot-cost: train.cst.3:1: expected 4 or 6 numbers, found 3 fields\n");
}

TEST(PlotCost, MalformedLogsGetTheLineAndKeepTheOldImage) {
  if (!HaveGnuplot()) GTEST_SKIP() << "gnuplot is not installed (scripts/test installs it)";
  TempDir dir;
  const std::string good = CostLog(2, false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good + "3 0.5 1\n", "plot-cost: bad.cst:3: expected 4 or 6 numbers, found 3 fields\n"},
      {good + "3 0.5 x 0.1\n", "plot-cost: bad.cst:3: field 3 is not a number: x\n"},
      {CostLog(2, true) + good, "plot-cost: bad.cst:3: 4 fields after lines of 6\n"},
      {"", "plot-cost: bad.cst: the log holds no epoch\n"},
      {"1 0 0 0.1\n", "plot-cost: bad.cst: no epoch has a finite cost above 0, nothing to draw on a log scale\n"},
      {"1 nan 0 0.1\n2 inf 0 0.1\n",
       "plot-cost: bad.cst: no epoch has a finite cost above 0, nothing to draw on a log scale\n"},
      {good + std::string("3 0.5\0 1 0.1\n", 13), "plot-cost: bad.cst:3: the line holds a NUL byte\n"},
  };
  WriteFile(dir / "old.png", "a saved image");
  for (const auto &c : cases) {
    WriteFile(dir / "bad.cst", c.first);
    RunResult r = Plot(dir, {"bad.cst", "-o", "old.png"});
    EXPECT_EQ(r.status, 1) << c.second;
    EXPECT_EQ(r.err, c.second);
  }
  EXPECT_EQ(ReadFile(dir / "old.png"), "a saved image");
  RunResult r = Plot(dir, {"missing.cst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plot-cost: cannot read missing.cst\n");
  r = Plot(dir, {"bad.cst", "-o"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage: plot-cost COSTLOG [-o IMAGE.png]"), std::string::npos);
  EXPECT_EQ(Plot(dir, {"--help"}).status, 0);
  // The log is never replaced by its image.
  WriteFile(dir / "run.cst", CostLog(2, false));
  r = Plot(dir, {"run.cst", "-o", "./run.cst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plot-cost: the image ./run.cst is the cost log run.cst: not replaced\n");
  EXPECT_EQ(ReadFile(dir / "run.cst"), CostLog(2, false));
  // A device is written into, never replaced; a link's file is replaced, the link stays.
  WriteFile(dir / "train.cst", CostLog(3, false));
  r = Plot(dir, {"train.cst", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plot-cost: cannot write /dev/full\n");
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(symlink("old.png", (dir / "link.png").c_str()), 0);
  EXPECT_EQ(Plot(dir, {"train.cst", "-o", "link.png"}).status, 0);
  EXPECT_EQ(PngSize(ReadFile(dir / "old.png")), std::make_pair(1000u, 560u));
  ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(system(("ls -A " + Quote(dir.path) + " | grep -q plot-cost").c_str()) != 0, true)
      << "temporary files left behind";
}
