// VELKTrain end to end: "-checkpoint" saves the run's state beside the safety copies and
// the stop networks, and "-resume" goes on from it, so that a run stopped and resumed
// leaves the same cost log and networks, byte for byte, as one never stopped. A damaged,
// foreign or mismatched state is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using trainertest::LongRun;

namespace {

// A directory with the example network and trees.
struct Trees {
  TempDir dir;
  Trees() {
    WriteFile(dir / "tree.net", ReadFile(Example("tree.net")));
    WriteFile(dir / "trees.gph", ReadFile(Example("trees.gph")));
  }
  RunResult Train(const std::vector<std::string> &options) const {
    std::vector<std::string> argv = {Prog("VELKTrain"), "-nocodes"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("tree");
    argv.push_back("trees");
    return velktest::Run(argv, "", dir.path);
  }
  std::string File(const std::string &name) const { return ReadFile(dir / name); }
  bool Has(const std::string &name) const { return FileExists(dir / name); }
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The files two runs must have alike.
void ExpectSameFiles(const Trees &a, const Trees &b, const std::vector<std::string> &files) {
  for (const std::string &f : files) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(a.Has(f));
    ASSERT_TRUE(b.Has(f));
    EXPECT_EQ(a.File(f), b.File(f));
  }
}

struct Rule {
  const char *name;
  std::vector<std::string> options;
};

const Rule kRules[] = {
    {"plain", {}},
    {"momentum", {"-momentum"}},
    {"rprop", {"-rprop"}},
    {"quickprop", {"-quickprop"}},
    {"irprop", {"-irprop", "-r", "0.001"}},
    {"adam", {"-adam"}},
};

// Every rule on both engines, with validation, and the unsupervised objectives on both: 40 epochs
// in one run, and a run that stops at its epoch limit of 15 and is resumed from the state of
// that stop (with a larger limit, the one option that must differ). The stop state stands
// after the stop tests of epoch 16, before the rate grows; the resumed run's progress lines
// go on from there.
TEST(Resume, FromTheEpochLimitGoesOnAsTheRunWithoutIt) {
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  for (const Rule &rule : kRules) {
    runs.push_back({rule.name, Join(rule.options, {"-v", "0.5:3:trees"})});
    runs.push_back({std::string(rule.name) + " -fast", Join(rule.options, {"-v", "0.5:3:trees", "-fast"})});
  }
  for (bool fast : {false, true}) {
    const std::vector<std::string> engine = fast ? std::vector<std::string>{"-fast"} : std::vector<std::string>{};
    runs.push_back({fast ? "-u -fast" : "-u", Join({"-u"}, engine)});
    runs.push_back({fast ? "-U 3 -fast" : "-U 3", Join({"-U", "3"}, engine)});
  }
  for (const auto &run : runs) {
    SCOPED_TRACE(run.first);
    const std::vector<std::string> common = Join(run.second, {"-t", "0", "-s", "7"});
    Trees whole, parts;
    RunResult w = whole.Train(Join(common, {"-e", "40"}));
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_TRUE(whole.Has("TooEpochs.net")) << w.err;
    RunResult first = parts.Train(Join(common, {"-e", "15", "-checkpoint"}));
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(parts.Has("TooEpochs.state"));
    EXPECT_TRUE(parts.Has("temp0.state") && parts.Has("temp1.state"));
    RunResult second = parts.Train(Join(common, {"-e", "40", "-progress", "10", "-resume", "TooEpochs.state"}));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("Resuming the run saved in TooEpochs.state at epoch 16.\n"), std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("of an earlier run is replaced"), std::string::npos);
    EXPECT_EQ(second.err.find("Epoch 10  cost"), std::string::npos);
    EXPECT_NE(second.err.find("Epoch 20  cost"), std::string::npos) << second.err;
    std::vector<std::string> files = {"train.cst", "TooEpochs.net", "temp0.net", "temp1.net"};
    if (std::find(run.second.begin(), run.second.end(), "-v") != run.second.end()) files.push_back("CVbest.net");
    ExpectSameFiles(whole, parts, files);
  }
}

// The script of "-x" stops the run where a cluster job's time limit would: by the
// termination signal (the state of SigExit.net, after the poll of the signals) or by a kill
// that leaves only the safety copies (their states, before the script). The second call of
// the script, at epoch 2r, stops. The resumed run's cost log is cut back to the saved
// epoch and goes on from there.
TEST(Resume, AfterASignalOrAKillGoesOnAsTheRunWithoutIt) {
  struct Case {
    const char *name;
    std::vector<std::string> mode;
    const char *signal;
    const char *state;
  } const cases[] = {
      {"batch, termination", {}, "TERM", "SigExit.state"},
      {"batch, kill", {}, "KILL", "temp0.state"},
      {"online, termination", {"-online"}, "TERM", "SigExit.state"},
      {"online shuffled, termination", {"-online", "-random", "-seed", "5"}, "TERM", "SigExit.state"},
      {"online shuffled, kill", {"-online", "-random", "-seed", "5"}, "KILL", "temp1.state"},
  };
  for (const Case &c : cases)
    for (const Rule &rule : kRules) {
      if (c.mode.size() > 0 && rule.options.size() > 0) continue;  // online trains by the plain rule only
      SCOPED_TRACE(std::string(c.name) + ", " + rule.name);
      std::vector<std::string> common = Join(c.mode, Join(rule.options, {"-t", "0", "-s", "6", "-e", "45"}));
      Trees whole, parts;
      ASSERT_EQ(whole.Train(common).status, 0);
      const std::string script = std::string("13:if [ -e called ]; then kill -") + c.signal + " $PPID; fi; touch called";
      RunResult first = parts.Train(Join(common, {"-checkpoint", "-x", script}));
      if (std::string(c.signal) == "TERM") {
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_NE(first.err.find("\nKill signal intercepted!\nNetwork saved as SigExit.net\n"), std::string::npos)
            << first.err;
      }
      ASSERT_TRUE(parts.Has(c.state)) << first.err;
      RunResult second = parts.Train(Join(common, {"-resume", c.state}));
      ASSERT_EQ(second.status, 0) << second.err;
      ExpectSameFiles(whole, parts, {"train.cst", "TooEpochs.net"});
    }
}

// The termination signal from outside, at whatever moment it comes, as a batch system
// sends it: the run stops with SigExit.net and its state, and the resumed run ends as one
// that ran to the same limit from the start.
TEST(Resume, TheTerminationSignalAtAnyMoment) {
  for (bool online : {false, true}) {
    SCOPED_TRACE(online ? "online" : "batch");
    LongRun run;
    run.online = online;
    Background train(run.Argv("100000000", {"-s", "1000", "-checkpoint"}), "", run.dir.path);
    ASSERT_TRUE(WaitUntil([&] { return run.LogHasLines(500); }, 30));
    ASSERT_TRUE(train.Signal(SIGTERM));
    ASSERT_EQ(train.Wait(30), 0) << train.Err();
    ASSERT_TRUE(run.Has("SigExit.net") && run.Has("SigExit.state")) << train.Err();
    // The limit a few epochs past the stop; the whole run goes to it from the start.
    const std::vector<std::string> lines = run.LogLines();
    const std::string limit = std::to_string(std::stol(lines.back().substr(0, lines.back().find(' '))) + 20);
    RunResult resumed = velktest::Run(run.Argv(limit, {"-s", "1000", "-resume", "SigExit.state"}), "", run.dir.path);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    LongRun whole;
    whole.online = online;
    ASSERT_EQ(velktest::Run(whole.Argv(limit, {"-s", "1000"}), "", whole.dir.path).status, 0);
    EXPECT_EQ(ReadFile(run.dir / "train.cst"), ReadFile(whole.dir / "train.cst"));
    EXPECT_EQ(ReadFile(run.dir / "TooEpochs.net"), ReadFile(whole.dir / "TooEpochs.net"));
  }
}

// A run on a larger set stopped again and again by the termination signal at pseudo-random
// moments once its files are loaded, each time resumed from its last SigExit.state: in an
// epoch's evaluation, in the retry of a rejected epoch, between epochs, or just before
// training (then it ends with status 1 and the state before stays). In the end its log and
// network are the uninterrupted run's.
TEST(Resume, StoppedAgainAndAgainAtAnyMoment) {
  Trees whole, parts;
  const std::string trees = ReadFile(Example("trees.gph"));
  const size_t first = trees.find("\ngraph ") + 1;
  std::string big = trees.substr(0, first);
  for (int k = 0; k < 150; k++) big += trees.substr(first);
  for (const Trees *t : {&whole, &parts}) WriteFile(t->dir / "trees.gph", big);
  const std::vector<std::string> common = {"-t", "0", "-e", "60"};
  ASSERT_EQ(whole.Train(common).status, 0);
  std::mt19937 random(7);
  std::vector<std::string> argv = Join({Prog("VELKTrain"), "-nocodes", "-checkpoint"}, common);
  for (int stop = 0; stop < 25 && !parts.Has("TooEpochs.net"); stop++) {
    std::vector<std::string> run = Join(argv, {"tree", "trees"});
    if (parts.Has("SigExit.state")) run.insert(run.end() - 2, {"-resume", "SigExit.state"});
    unlink((parts.dir / ".stderr").c_str());  // what the run before wrote there is no sign of this one
    Background train(run, "", parts.dir.path);
    ASSERT_TRUE(WaitUntil([&] { return train.Err().find("Entering train loop") != std::string::npos; }, 60));
    usleep((useconds_t)(random() % 150000));
    train.Signal(SIGTERM);
    const int status = train.Wait(60);
    ASSERT_TRUE(status == 0 || status == 1) << train.Err();
  }
  if (!parts.Has("TooEpochs.net")) {
    ASSERT_EQ(parts.Train(Join(common, {"-resume", "SigExit.state"})).status, 0);
  }
  ExpectSameFiles(whole, parts, {"train.cst", "TooEpochs.net"});
}

// A state that is not the run's is refused before training, with its reason and status 1;
// the cost log stays as it was.
TEST(Resume, RefusesAStateThatIsNotTheRuns) {
  Trees t;
  ASSERT_EQ(t.Train({"-t", "0", "-e", "9", "-checkpoint"}).status, 0);
  const std::string state = t.File("TooEpochs.state"), log = t.File("train.cst");
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string s = state;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  std::string flipped = state;
  flipped[flipped.find("\nparameter ") + 20] ^= 1;
  struct Case {
    const char *name;
    std::string content;  // of bad.state; empty: no such file
    std::vector<std::string> options;
    std::string message;
  } const cases[] = {
      {"missing", "", {}, "Error: cannot resume from bad.state: No such file or directory\n"},
      {"foreign", t.File("tree.net"), {}, "Error: cannot resume from bad.state: it is no training state of VELKTrain\n"},
      {"empty", "\n", {}, "Error: cannot resume from bad.state: it is no training state of VELKTrain\n"},
      {"newer", replaced("version 1\n", "version 2\n"), {},
       "Error: cannot resume from bad.state: it is a state of version 2, this trainer reads version 1\n"},
      {"cut short", state.substr(0, state.size() / 2), {},
       "Error: cannot resume from bad.state: the file is damaged (its checksum does not match)\n"},
      {"one bit changed", flipped, {},
       "Error: cannot resume from bad.state: the file is damaged (its checksum does not match)\n"},
      {"another rule", state, {"-momentum"},
       "Error: cannot resume from bad.state: it was saved with rule=velk, this run has rule=momentum\n"},
      {"another rate", state, {"-r", "0.2"},
       "Error: cannot resume from bad.state: it was saved with rate=0.100000001, this run has rate=0.200000003\n"},
      {"another engine", state, {"-fast"},
       "Error: cannot resume from bad.state: it was saved with engine=exact, this run has engine=fast\n"},
      {"online", state, {"-online"},
       "Error: cannot resume from bad.state: it was saved with mode=batch, this run has mode=online\n"},
      {"with validation", state, {"-v", "0.5:3:trees"},
       "Error: cannot resume from bad.state: it was saved for another validation set\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((t.dir / "bad.state").c_str());
    if (!c.content.empty()) WriteFile(t.dir / "bad.state", c.content);
    RunResult r = t.Train(Join(c.options, {"-t", "0", "-e", "20", "-resume", "bad.state"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Entering train loop"), std::string::npos);
    EXPECT_EQ(t.File("train.cst"), log);
  }

  // Another network, other graphs, a cost log that is not the one of the state.
  WriteFile(t.dir / "bad.state", state);
  std::string net = t.File("tree.net");
  WriteFile(t.dir / "other.net", net.substr(0, net.rfind("3\n4\n")) + "4\n3\n");  // the outputs swapped
  RunResult r = velktest::Run({Prog("VELKTrain"), "-t", "0", "-resume", "bad.state", "other", "trees"}, "", t.dir.path);
  std::string graphs = t.File("trees.gph");
  WriteFile(t.dir / "more.gph", graphs + graphs.substr(graphs.find("\ngraph ") + 1));
  RunResult g = velktest::Run({Prog("VELKTrain"), "-t", "0", "-resume", "bad.state", "tree", "more"}, "", t.dir.path);
  std::string changed = log;
  changed[log.find(' ') + 1] ^= 1;  // a digit of the first cost
  WriteFile(t.dir / "train.cst", changed);
  RunResult l = t.Train({"-t", "0", "-e", "20", "-resume", "bad.state"});
  WriteFile(t.dir / "train.cst", log.substr(0, log.size() - 1));
  RunResult s = t.Train({"-t", "0", "-e", "20", "-resume", "bad.state"});
  struct {
    const RunResult &run;
    std::string message;
  } const others[] = {
      {r, "Error: cannot resume from bad.state: it was saved for another network (its units, connections or outputs differ)\n"},
      {g, "Error: cannot resume from bad.state: it was saved for another graph file (the training graphs differ)\n"},
      {l, "Error: cannot resume with the cost log train.cst: its first " + std::to_string(log.size()) +
              " bytes are not the lines the state was saved with\n"},
      {s, "Error: cannot resume with the cost log train.cst: it has " + std::to_string(log.size() - 1) +
              " bytes, the state was saved with " + std::to_string(log.size()) + "\n"},
  };
  for (const auto &o : others) {
    EXPECT_EQ(o.run.status, 1);
    EXPECT_NE(o.run.err.find(o.message), std::string::npos) << o.run.err;
  }
}

// The K-means modes' cluster targets are not part of the state: the command line is refused.
TEST(Resume, RefusedWithClusterTargets) {
  Trees t;
  for (const char *option : {"-checkpoint", "-resume"}) {
    std::vector<std::string> options = {"-kmean", "2", option};
    if (std::string(option) == "-resume") options.push_back("x.state");
    RunResult r = t.Train(options);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("Error: option '") + option +
                         "' cannot be used with '-kmean': the cluster targets are not saved\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
