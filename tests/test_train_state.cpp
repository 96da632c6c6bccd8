// The training state file: a bit-exact round trip of every field, and a table of files
// whose checksum fits but whose fields do not, each refused with its line and reason.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "testutil.h"
#include "train_state.h"

using namespace velktest;

namespace {

// Checks that WriteTrainState and ReadTrainState undo each other, and that the reader refuses a
// file whose content does not hold together. Both tests write the state of Sample() under
// Identity(), and the same identity goes to the reader, so a mismatch there is not what a refusal
// is about. The second test passes the written text through Edited(), which fits the checksum
// again, so that the reader has to judge the field itself. The two sizes must match Sample():
// three values in each vector of parameters it fills, four graphs in its order.
const int kParameters = 3, kGraphs = 4;

StateIdentity Identity() {
  StateIdentity id;
  id.network = 0x0123456789abcdefULL;
  id.graphs = {1555, 0xfedcba9876543210ULL};
  // The mode must agree with `online` in Sample(): the case that edits it to "online 0" is refused
  // because these options name the online loop.
  id.options = "mode=online rule=velk rate=0.1";
  return id;
}

// Every field set, the vectors with values a decimal text would not keep.
TrainState Sample() {
  TrainState s;
  s.online = 1;
  s.stage = kStageStep;
  s.epoch = 17;
  s.cost = 0.1f;
  // Equal to 0.0f under ==, so only a comparison of the bits shows whether the sign came back.
  s.old = -0.0f;
  s.costRose = 1;
  s.rate = 1e-38f;
  s.inc = 1.1f;
  s.dec = 0.5f;
  s.bonus = 0.01f;
  // 48 one bits. The case table adds one to it, 0001000000000000, and expects that to be refused.
  s.rng = 0xffffffffffffULL;
  s.toggle = 1;
  s.safety1 = 1;
  s.haveBest = 1;
  s.stale = 2;
  s.bestEpoch = 15;
  s.best = 0.75f;
  s.accuracy = 0.5f;
  s.second = 0.25f;
  s.haveGood = 1;
  s.logSize = 1234;
  // Highest and lowest bit set: neither a signed 64-bit number nor a double with its 53 bits of
  // precision could carry it.
  s.logHash = 0x8000000000000001ULL;
  s.adamSteps = 16;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Written as 3eaaaaab ff800000 7fc00000, the line that several cases below edit. lastStep is not
  // set in this function and is written with the count 0.
  s.parameter = {1.0f / 3, -inf, nan};
  s.oldParameter = {2, 3, 4};
  s.g = {-1e-45f, 0, 1};
  s.oldG = {5, 6, 7};
  s.good = {8, 9, 10};
  s.m = {0.1f, 0.2f, 0.3f};
  s.v = {0.4f, 0.5f, 0.6f};
  s.order = {2, 0, 3, 1};
  return s;
}

// Compares memory because a NaN is unequal to itself under ==. The sizes come first, so memcmp
// stays within both vectors, and empty ones are equal without handing their data pointers to
// memcmp.
bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool SameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(TrainState, EveryFieldComesBackBitForBit) {
  TempDir dir;
  const std::string file = dir / "run.state";
  const TrainState s = Sample();
  ASSERT_TRUE(WriteTrainState(file.c_str(), Identity(), s));
  TrainState r;
  std::string why;
  ASSERT_TRUE(ReadTrainState(file.c_str(), Identity(), kParameters, kGraphs, &r, &why)) << why;
  EXPECT_EQ(r.online, s.online);
  EXPECT_EQ(r.stage, s.stage);
  EXPECT_EQ(r.epoch, s.epoch);
  EXPECT_EQ(r.costRose, s.costRose);
  EXPECT_EQ(r.rng, s.rng);
  EXPECT_EQ(r.toggle, s.toggle);
  EXPECT_EQ(r.safety0, s.safety0);
  EXPECT_EQ(r.safety1, s.safety1);
  EXPECT_EQ(r.haveBest, s.haveBest);
  EXPECT_EQ(r.stale, s.stale);
  EXPECT_EQ(r.bestEpoch, s.bestEpoch);
  EXPECT_EQ(r.haveGood, s.haveGood);
  EXPECT_EQ(r.logSize, s.logSize);
  EXPECT_EQ(r.logHash, s.logHash);
  EXPECT_EQ(r.adamSteps, s.adamSteps);
  // Pointers to members let one loop check the fields by their bits. A float field missing from
  // this list could lose its value without failing the test.
  for (auto f : {&TrainState::cost, &TrainState::old, &TrainState::rate, &TrainState::inc, &TrainState::dec,
                 &TrainState::bonus, &TrainState::best, &TrainState::accuracy, &TrainState::second})
    EXPECT_TRUE(SameBits(r.*f, s.*f));
  for (auto v : {&TrainState::parameter, &TrainState::oldParameter, &TrainState::g, &TrainState::oldG,
                 &TrainState::lastStep, &TrainState::good, &TrainState::bestParameters, &TrainState::step,
                 &TrainState::prevG, &TrainState::change, &TrainState::m, &TrainState::v})
    EXPECT_TRUE(SameBits(r.*v, s.*v));
  EXPECT_EQ(r.order, s.order);
  EXPECT_EQ(StatePath("dir/temp1.net"), "dir/temp1.state");
  EXPECT_EQ(StatePath("result"), "result.state");
}

// The text with one edit and its checksum made to fit again.
std::string Edited(std::string text, const std::string &from, const std::string &to) {
  // Only the first occurrence is edited. A text that is not found fails the test but leaves the
  // content as it was.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  // The checksum covers the bytes before its own line, so the old line is cut off before the new
  // sum is taken.
  size_t last = text.rfind("checksum ");
  text.resize(last);
  char line[40];
  snprintf(line, sizeof line, "checksum %016llx\n", (unsigned long long)StateChecksum(text.data(), text.size()));
  return text + line;
}

TEST(TrainState, FieldsThatDoNotFitAreRefusedWithTheirLine) {
  TempDir dir;
  const std::string file = dir / "run.state";
  ASSERT_TRUE(WriteTrainState(file.c_str(), Identity(), Sample()));
  const std::string text = ReadFile(file);
  struct Case {
    std::string from, to, reason;
  } const cases[] = {
      {"epoch 17\n", "epoch 17x\n", "line 9: epoch: a number expected"},
      {"epoch 17\n", "", "line 9: 'epoch' expected"},
      {"epoch 17\n", "epoch 99999999999\n", "line 9: epoch out of range"},
      {"cost 3dcccccd\n", "cost 3dccccc\n", "line 10: cost: 8 hexadecimal digits expected"},
      {"parameter 3\n", "parameter 4\n", "line 31: parameter: 4 values, 3 expected"},
      {"laststep 0\n", "laststep 2\n", "line 39: laststep: 2 values, 0 or 3 expected"},
      {"3eaaaaab ff800000 7fc00000\n", "3eaaaaab ff800000\n", "line 32: parameter: values missing"},
      {"3eaaaaab ff800000 7fc00000\n", "3eaaaaab ff800000 7fc00000 00000000\n",
       "line 32: parameter: more values than its count"},
      {"3eaaaaab ff800000 7fc00000\n", "3eaaaaab ff80000g 7fc00000\n",
       "line 32: parameter: 8 hexadecimal digits expected"},
      {"order 4\n2 0 3 1\n", "order 4\n2 0 3 3\n", "line 51: order: a permutation of the graphs expected"},
      {"order 4\n2 0 3 1\n", "order 4\n2 0 3 1\nextra 1\n", "line 52: the checksum expected"},
      {"stage 4\n", "stage 7\n", "the loop's position is not one a run saves"},
      {"rng 0000ffffffffffff\n", "rng 0001000000000000\n", "the loop's position is not one a run saves"},
      {"online 1\n", "online 0\n", "the loop's kind is not the one its options name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Each edit starts from the text first written, so no case sees the change of another.
    WriteFile(file, Edited(text, c.from, c.to));
    TrainState r;
    std::string why;
    EXPECT_FALSE(ReadTrainState(file.c_str(), Identity(), kParameters, kGraphs, &r, &why));
    EXPECT_EQ(why, "cannot resume from " + file + ": the file is damaged (" + c.reason + ")");
  }
  // A pipe is no state: refused at once, without waiting for a writer.
  const std::string fifo = dir / "fifo.state";
  // Opening a FIFO for reading normally blocks until a writer opens it, so a reader that simply
  // opened the path would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TrainState r;
  std::string why;
  EXPECT_FALSE(ReadTrainState(fifo.c_str(), Identity(), kParameters, kGraphs, &r, &why));
  EXPECT_EQ(why, "cannot resume from " + fifo + ": it is not a regular file");
}

}  // namespace
