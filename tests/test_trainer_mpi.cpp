// VELKTrain as several processes under mpirun: the same cost log and networks, byte for
// byte, for 1 to 4 processes and 1 or 3 threads with every batch rule, validation and the
// best network; each process's cache of its share; the refusals; a killed process and a
// stopped mpirun. Skipped when the trainer is built without MPI or mpirun is missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using namespace trainertest;

namespace {

bool HaveMpirun() {
#ifdef VELK_WITH_MPI
  return system("command -v mpirun >/dev/null 2>&1") == 0;
#else
  return false;
#endif
}

#define NEED_MPI()                                                            \
  do {                                                                        \
    if (!HaveMpirun()) GTEST_SKIP() << "VELKTrain built without MPI, or no mpirun"; \
  } while (0)

// mpirun's command for np processes. The MPI library keeps memory to the end of the
// process, which a sanitizer build's leak check would report as the trainer's own: the
// processes it starts leave the check out (the trainer's leaks are checked where it runs
// on its own).
std::vector<std::string> Mpirun(int np) {
  const char *asan = getenv("ASAN_OPTIONS");
  return {"mpirun", "--oversubscribe", "-x",
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0", "-np",
          std::to_string(np)};
}

// Random trees of 5-20 nodes, fan-out 4, 4 label components and a target at the root: a
// number, or with symbols one of the classes a = [1] and b = [-1].
std::string Trees(int graphs, uint32_t seed, bool symbols) {
  uint32_t s = seed;
  auto next = [&s]() { return s = s * 1664525u + 1013904223u; };
  auto value = [&]() { return (int)(next() >> 8) % 2000 / 1000.0 - 1.0; };
  std::ostringstream o;
  o << "Dimension 4\n" << (symbols ? "Targets 2\n" : "") << "Outputs 1\n" << (symbols ? "a = [1]\nb = [-1]\n" : "");
  for (int g = 0; g < graphs; g++) {
    const int n = 5 + (int)(next() >> 10) % 16;
    std::vector<std::vector<int>> child((size_t)n, std::vector<int>(4, -1));
    for (int k = 1; k < n; k++) {
      for (;;) {
        int parent = (int)(next() >> 10) % k, slot = (int)(next() >> 10) % 4;
        if (child[(size_t)parent][(size_t)slot] < 0) {
          child[(size_t)parent][(size_t)slot] = k;
          break;
        }
      }
    }
    o << "graph g" << g << " (" << n << ",4)\n";
    for (int k = 0; k < n; k++) {
      o << k << ' ';
      if (k > 0)
        o << '*';
      else if (symbols)
        o << ((next() >> 12) % 2 ? 'a' : 'b');
      else
        o << value();
      for (int l = 0; l < 4; l++) o << ' ' << value();
      for (int c : child[(size_t)k]) o << ' ' << (c < 0 ? std::string("-") : std::to_string(c));
      o << '\n';
    }
  }
  return o.str();
}

// A network of 8 tanh states and a linear output for the trees, from the generator.
struct Sets {
  TempDir dir;
  explicit Sets(bool symbols = false) {
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    WriteFile(dir / "train.gph", Trees(1000, 7, symbols));  // 12,600 nodes: 7 chunks
    WriteFile(dir / "valid.gph", Trees(150, 8, symbols));
    RunResult g = Run({Prog("VELKNetGen"), "-one", "-inputs", "4", "-channels", "4", "-states", "8", "-outputs",
                       "1", "-usedefaults", "-seed", "1", "-out", "c4"},
                      "", dir.path);
    EXPECT_EQ(g.status, 0) << g.err;
  }
  // VELKTrain in its own subdirectory of the sets: alone (np 0) or under mpirun -np np.
  std::vector<std::string> Command(int np, const std::vector<std::string> &args) const {
    std::vector<std::string> a;
    if (np > 0) a = Mpirun(np);
    a.push_back(Prog("VELKTrain"));
    a.insert(a.end(), args.begin(), args.end());
    a.push_back("../c4");
    a.push_back("../train");
    return a;
  }
  RunResult In(const std::string &sub, int np, const std::vector<std::string> &args) const {
    const std::string d = dir / sub;
    if (system(("mkdir -p " + Quote(d)).c_str()) != 0) return {};
    return Run(Command(np, args), "", d);
  }
  std::string File(const std::string &sub, const std::string &name) const { return ReadFile(dir / sub + "/" + name); }
};

const char *const kRules[] = {"-velk", "-momentum", "-rprop", "-quickprop", "-irprop", "-adam"};

// The cost log and every network a run wrote, by name.
std::vector<std::pair<std::string, std::string>> Outputs(const Sets &s, const std::string &sub) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char *name : {"train.cst", "TooEpochs.net", "temp0.net", "temp1.net", "CVbest.net"})
    files.emplace_back(name, FileExists(s.dir / sub + "/" + name) ? s.File(sub, name) : "(none)");
  return files;
}

class SharedRule : public ::testing::TestWithParam<const char *> {};

// One process on its own is the reference; every process count, one process under mpirun
// included, and either thread count write the same bytes.
TEST_P(SharedRule, WritesTheBytesOfOneProcessForAnyProcessAndThreadCount) {
  NEED_MPI();
  Sets s;
  const std::vector<std::string> common = {"-fast", "-e", "12", "-t", "0", "-s", "5", "-v", "0.5:4:../valid",
                                           "-nocodes", GetParam()};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"-threads", "1"});
  RunResult ref = s.In("alone", 0, args);
  ASSERT_EQ(ref.status, 0) << ref.err;
  const auto expected = Outputs(s, "alone");
  ASSERT_NE(expected[0].second, "(none)");
  ASSERT_NE(expected[4].second, "(none)");
  for (int np = 1; np <= 4; np++)
    for (const char *threads : {"1", "3"}) {
      SCOPED_TRACE(std::to_string(np) + " processes, " + threads + " threads");
      const std::string sub = "np" + std::to_string(np) + "t" + threads;
      args = common;
      args.insert(args.end(), {"-threads", threads});
      RunResult r = s.In(sub, np, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Outputs(s, sub), expected);
      // Process 0 alone prints: one final line.
      EXPECT_EQ(Count(r.err, "Too many epochs!"), 1u) << r.err;
      EXPECT_EQ(Count(r.err, "Sent among the " + std::to_string(np) + " processes: "), np > 1 ? 1u : 0u) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBatchRule, SharedRule, ::testing::ValuesIn(kRules));

// A classification set: the measure counts over every share, -patience stops on it and the
// best network is the result; -progress prints its lines once.
TEST(SharedTraining, ClassificationValidationPatienceAndProgressAsOneProcess) {
  NEED_MPI();
  Sets s(true);
  const std::vector<std::string> args = {"-fast", "-e", "200", "-t", "0", "-v", "0.5:2:../valid", "-patience", "3",
                                         "-progress", "2", "-nocodes"};
  RunResult one = s.In("one", 0, args);
  RunResult three = s.In("three", 3, args);
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(three.status, 0) << three.err;
  EXPECT_NE(one.err.find("Validation has not improved"), std::string::npos) << one.err;
  EXPECT_EQ(s.File("three", "train.cst"), s.File("one", "train.cst"));
  EXPECT_EQ(s.File("three", "CVbest.net"), s.File("one", "CVbest.net"));
  EXPECT_EQ(Count(three.err, "\nEpoch "), Count(one.err, "\nEpoch "));
  EXPECT_GT(Count(three.err, "\nEpoch "), 0u);
}

// Each process writes the cache of its own share and reads it back in the next run, which
// trains as the first did.
TEST(SharedTraining, EachProcessCachesItsShare) {
  NEED_MPI();
  Sets s;
  const std::vector<std::string> args = {"-fast", "-e", "6", "-t", "0", "-nocodes", "-cache", "set.cache"};
  RunResult first = s.In("c", 2, args);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string log = s.File("c", "train.cst");
  EXPECT_TRUE(FileExists(s.dir / "c/set.cache.1of2"));
  EXPECT_TRUE(FileExists(s.dir / "c/set.cache.2of2"));
  RunResult second = s.In("c", 2, args);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("read from the cache"), std::string::npos) << second.err;
  EXPECT_EQ(s.File("c", "train.cst"), log);
  RunResult alone = s.In("alone", 0, {"-fast", "-e", "6", "-t", "0", "-nocodes"});
  EXPECT_EQ(s.File("alone", "train.cst"), log);
}

// What is not shared out is refused before any work, with one line and status 1.
TEST(SharedTraining, RefusesWhatIsNotSharedOut) {
  NEED_MPI();
  Sets s;
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"-e", "3"}, "the exact engine (without -fast) runs as one process"},
      {{"-fast", "-online", "-e", "3"}, "online training runs as one process"},
      {{"-fast", "-kmean", "2", "-e", "3"}, "K-means assisted training runs as one process"},
      {{"-fast", "-u", "-e", "3"}, "unsupervised training runs as one process"},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    const std::string sub = "r" + std::to_string(k++);
    RunResult r = s.In(sub, 2, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("Error: as 2 processes VELKTrain trains in batch mode on the fast engine only; ") +
                         c.says + ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(FileExists(s.dir / sub + "/train.cst"));
  }
}

// Processes that read different graph files or networks (mpirun's programs side by side)
// refuse at start; a set with fewer chunks than processes cannot be shared out.
TEST(SharedTraining, RefusesDifferentFilesAndTooSmallASet) {
  NEED_MPI();
  Sets s;
  WriteFile(s.dir / "other.gph", Trees(1000, 9, false));
  const std::string d = s.dir / "diff";
  ASSERT_EQ(system(("mkdir -p " + Quote(d)).c_str()), 0);
  const std::string v = Prog("VELKTrain");
  std::vector<std::string> both = Mpirun(2);
  both.insert(both.end(), {v, "-fast", "-e", "3", "../c4", "../train", ":", "-np", "1", v, "-fast", "-e", "3", "../c4",
                           "../other"});
  RunResult r = velktest::Run(both, "", d);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: process 2 of 3 sees another graph file ../train.gph than process 0"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(FileExists(d + "/train.cst"));

  WriteFile(s.dir / "small.gph", Trees(60, 3, false));  // about 750 nodes: one chunk
  std::vector<std::string> two = Mpirun(2);
  two.insert(two.end(), {v, "-fast", "-e", "3", "../c4", "../small"});
  RunResult small = velktest::Run(two, "", d);
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("has 1 chunk, too few to share out among 2 processes"), std::string::npos) << small.err;
}

// A fault in the share of a later process: its message names the line of the whole file.
TEST(SharedTraining, AFaultInAShareNamesItsLineInTheFile) {
  NEED_MPI();
  Sets s;
  std::string text = ReadFile(s.dir / "train.gph");
  const size_t at = text.rfind("\ngraph ");
  const int line = (int)std::count(text.begin(), text.begin() + (long)at + 1, '\n') + 2;
  const size_t node = text.find('\n', at + 1) + 1;
  text.replace(node, text.find(' ', node) - node, "x");  // the last graph's first node number
  WriteFile(s.dir / "train.gph", text);
  RunResult r = s.In("f", 2, {"-fast", "-e", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Process 1: File ../train.gph (" + std::to_string(line) + ") : "), std::string::npos) << r.err;
  RunResult alone = s.In("g", 0, {"-fast", "-e", "3"});
  EXPECT_NE(alone.err.find("File ../train.gph (" + std::to_string(line) + ") : "), std::string::npos) << alone.err;
}

// The processes mpirun started, by their parent.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> kids;
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t p; in >> p;) kids.push_back(p);
  return kids;
}

size_t LogLines(const std::string &dir) {
  const std::string log = ReadFile(dir + "/train.cst");
  return Count(log, "\n");
}

// Every network left in the directory loads: whole files only.
void ExpectWholeNetworks(const std::string &dir, size_t parameters) {
  for (const char *name : {"temp0.net", "temp1.net", "SigExit.net"})
    if (FileExists(dir + "/" + name)) {
      EXPECT_EQ(Parameters(dir + "/" + name).size(), parameters) << name;
    }
}

// One process killed: the run ends within seconds with a non-zero status, and the files it
// saved are whole; a stopped mpirun: process 0 saves SigExit.net.
TEST(SharedTraining, AKilledProcessEndsTheRunAndAStoppedOneSaves) {
  NEED_MPI();
  Sets s;
  const size_t parameters = Parameters(s.dir / "c4.net").size();
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "a process killed" : "mpirun stopped");
    const std::string d = s.dir / (sig == SIGKILL ? "kill" : "term");
    ASSERT_EQ(system(("mkdir -p " + Quote(d)).c_str()), 0);
    std::vector<std::string> a = s.Command(3, {"-fast", "-e", "100000000", "-t", "0", "-s", "1", "-r", "1e-6"});
    a[0] = "/usr/bin/mpirun";
    Background run(a, "", d);
    ASSERT_TRUE(WaitUntil([&] { return LogLines(d) >= 5; }, 60)) << run.Err();
    if (sig == SIGKILL) {
      std::vector<pid_t> kids = Children(run.pid);
      ASSERT_FALSE(kids.empty());
      ASSERT_EQ(kill(kids.back(), SIGKILL), 0);
    } else {
      ASSERT_TRUE(run.Signal(SIGTERM));
    }
    const int status = run.Wait(20);
    if (sig == SIGKILL) {
      EXPECT_NE(status, 0);
      EXPECT_NE(run.Err().find("exited on signal 9"), std::string::npos) << run.Err();
    } else {
      EXPECT_NE(run.Err().find("Kill signal intercepted!\nNetwork saved as SigExit.net"), std::string::npos) << run.Err();
      EXPECT_TRUE(FileExists(d + "/SigExit.net"));
    }
    ExpectWholeNetworks(d, parameters);
  }
}

// -checkpoint under mpirun: process 0 alone writes the state, the bytes one process writes;
// a run resumed from it on another process count ends as the run never stopped.
TEST(SharedTraining, TheStateOfOneProcessResumedOnAnyProcessCount) {
  NEED_MPI();
  Sets s;
  auto args = [](const char *epochs, std::vector<std::string> more) {
    std::vector<std::string> a = {"-fast", "-adam", "-e", epochs, "-t", "0", "-s", "5", "-v", "0.5:4:../valid",
                                  "-nocodes"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(s.In("one", 0, args("12", {"-checkpoint"})).status, 0);
  RunResult two = s.In("two", 2, args("12", {"-checkpoint"}));
  ASSERT_EQ(two.status, 0) << two.err;
  for (const char *state : {"TooEpochs.state", "temp0.state", "temp1.state"})
    EXPECT_EQ(s.File("two", state), s.File("one", state)) << state;
  RunResult three = s.In("two", 3, args("25", {"-resume", "TooEpochs.state"}));
  ASSERT_EQ(three.status, 0) << three.err;
  ASSERT_EQ(s.In("whole", 0, args("25", {})).status, 0);
  EXPECT_EQ(Outputs(s, "two"), Outputs(s, "whole"));
}

}  // namespace
