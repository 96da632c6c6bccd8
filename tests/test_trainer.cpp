// VELKTrain end to end in batch mode: options, refusals, the stop conditions with their
// saved networks, the cost log, safety copies and the script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;
using namespace trainertest;

namespace {

// Runs the VELKTrain program as a separate process in a temporary directory and judges it from
// outside: by its exit status, its messages and the files it leaves. Most tests build a Tiny from
// two starting parameters and a target, train with a few options and read back train.cst and the
// saved network. The model is small enough to work out by hand: its output is the sum of the two
// parameters and its cost the squared distance to the target. The text below is compared word for
// word, with the program's path in place of %s.
const char kUsage[] =
    "Usage : %s [Options] netfile graphfile\n"
    "Options are:\n"
    "  -a <inc,dec>  : sets adaptive rates.\n"
    "  -b <bonus>    : sets cost bonus.\n"
    "  -velk         : Apply VELK learning rule (default)\n"
    "  -batch        : Batch mode learning (default)\n"
    "  -e <epochs>   : sets maximum number of epochs.\n"
    "  -i n:m        : re-initialize network before training.\n"
    "  -kmean <n>    : Activate K-means assisted unsupervised learning using\n"
    "                  <n> clusters.\n"
    "  -lvq <n>      : LVQ-mode. Activate mode <n>\n"
    "  -momentum     : Apply VELK with momentum learning rule.\n"
    "  -norandom     : do not randomize the sequence of graphs before every\n"
    "                  iteration.\n"
    "  -nu           : do not train the network unsupervised.\n"
    "  -online       : online mode learning.\n"
    "  -random       : randomize sequence of graphs before each iteration.\n"
    "  -quickprop    : Apply quickprop learning rule.\n"
    "  -quiet        : Quiet mode. Print nothing but errors.\n"
    "  -r <rate>     : sets learning rate.\n"
    "  -rprop        : Apply Rprop learning rule rather than VELK.\n"
    "  -s <save>     : sets network save rate.\n"
    "  -seed <n>     : set seed value for randum number generator. This is\n"
    "                  useful in combination with option -i .\n"
    "  -t <cost>     : sets target cost value.\n"
    "  -u            : train network unsupervised.\n"
    "  -U <acc>      : train network unsupervised fast using accurace acc.\n"
    "                  The higher acc the slower but more exact the results.\n"
    "  -v t:r:file   : activates cross validation using file every r epochs\n"
    "                  using threshold t to test accuracy.\n"
    "  -x r:file     : execute <file> every r epochs. <file> may be a script\n"
    "                  or an executeable.\n"
    "  -progress <n> : a line of progress on standard error every n epochs.\n"
    "  -dir <dir>    : write every output file into <dir> (made if missing).\n"
    "  -irprop       : Apply iRprop+ learning rule (initial step from -r).\n"
    "  -adam         : Apply Adam learning rule (rate from -r, fixed).\n"
    "  -betas <b1,b2>: sets Adam's moment decays (0.9,0.999).\n"
    "  -fast         : train on the fast engine (float sums, vector units, threads).\n"
    "  -threads <n>  : threads of the fast engine (default 1).\n"
    "  -cache <file> : with -fast, keep the training set in <file> and read it from\n"
    "                  there while the graph file stays the same.\n"
    "  -o <file>     : save the final network as <file> (.net added), whatever\n"
    "                  stopped training.\n"
    "  -tmean <cost> : sets target cost per training graph; without -t it replaces\n"
    "                  the target cost, with -t the first reached stops.\n"
    "  -patience <n> : with -v, stop when n validations in a row found no better\n"
    "                  network; the best validated network is the result.\n"
    "  -nocodes      : leave the units' type codes out of standard output.\n"
    "  -checkpoint   : beside every safety copy and stop network, save the run's\n"
    "                  state (temp1.state, SigExit.state, ...) to resume from.\n"
    "  -resume <file>: go on with the run saved in the state <file> exactly as it\n"
    "                  would have gone on; the same network, graphs and options.\n";

// The usage text: a help text without arguments (status 0), otherwise for an invalid
// command line (status 2). Numbers are whole arguments: trailing characters are invalid.
TEST(TrainerOptions, InvalidValuesPrintTheUsageWithStatus2) {
  // Apart from the first four entries, each has an option, its value and two names, so that the
  // value is the only thing wrong. The names need not exist, as these command lines end before a
  // file is loaded.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"net"},
      {"-quiet"},
      {"-r", "0.5", "net"},
      {"-r", "0", "a", "b"},
      {"-r", "-1", "a", "b"},
      {"-r", "x", "a", "b"},
      {"-r", "nan", "a", "b"},
      {"-b", "0", "a", "b"},
      {"-e", "0", "a", "b"},
      {"-e", "x", "a", "b"},
      {"-e", "99999999999", "a", "b"},
      {"-s", "0", "a", "b"},
      {"-seed", "0", "a", "b"},
      {"-kmean", "0", "a", "b"},
      {"-U", "0", "a", "b"},
      {"-t", "x", "a", "b"},
      {"-a", "0,1", "a", "b"},
      {"-a", "1,0", "a", "b"},
      {"-a", "x", "a", "b"},
      {"-a", "1.1,1", "a", "b"},  // a decrease factor of 1 would retry an epoch for ever
      {"-a", "1.1,2", "a", "b"},
      {"-a", "0.9,0.5", "a", "b"},  // an increase factor below 1
      {"-a", "1.1,0.5x", "a", "b"},
      {"-e", "1e40", "a", "b"},
      {"-e", "5x", "a", "b"},
      {"-s", "1:2", "a", "b"},
      {"-r", "1,", "a", "b"},
      {"-t", "0.5.", "a", "b"},
      {"-i", "1:2x", "a", "b"},
      {"-v", "0.5:5x:f", "a", "b"},
      {"-i", "1", "a", "b"},
      {"-i", "1:-1", "a", "b"},
      {"-i", ":3", "a", "b"},
      {"-v", "0.5:0:f", "a", "b"},
      {"-v", "0.5:5", "a", "b"},
      {"-v", "x:5:f", "a", "b"},
      {"-x", "5", "a", "b"},
      {"-x", "x:cmd", "a", "b"},
      {"-betas", "0.9", "a", "b"},
      {"-betas", "1,0.999", "a", "b"},
      {"-betas", "0.9,-0.1", "a", "b"},
      {"-betas", "0.9,0.99x", "a", "b"},
      {"-o", "", "a", "b"},
      {"-tmean", "x", "a", "b"},
      {"-tmean", "nan", "a", "b"},
      {"-patience", "0", "a", "b"},
      {"-patience", "2.5", "a", "b"},
      {"-resume", "", "a", "b"},
  };
  TempDir dir;
  std::string prog = Prog("VELKTrain");
  // The buffer has to hold the whole text: snprintf would cut a longer one, and the comparison
  // with the end of the output would then fail.
  char usage[4096];
  snprintf(usage, sizeof usage, kUsage, prog.c_str());
  for (const auto &c : cases) {
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), c.begin(), c.end());
    SCOPED_TRACE(c.empty() ? "(no arguments)" : c[0] + (c.size() > 1 ? " " + c[1] : ""));
    RunResult r = velktest::Run(argv, "", dir.path);
    // Having no arguments at all is a request for help, not an error, hence the 0.
    EXPECT_EQ(r.status, c.empty() ? 0 : 2);
    EXPECT_EQ(r.out, "");
    // An option with a value before the two names: the value is named before the usage.
    std::string named = c.size() == 4 ? "Error: invalid value '" + c[1] + "' for option '" + c[0] + "'\n" : "";
    // rfind with position 0 can match at the start only, so this tests what the output begins
    // with.
    EXPECT_EQ(r.err.rfind(named + "\n\tV E L K T r a i n\n\tVersion 1.0a\n", 0), 0u) << r.err;
    // Must stop the test here: with a shorter output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(r.err.size(), strlen(usage));
    EXPECT_EQ(r.err.substr(r.err.size() - strlen(usage)), usage);
  }
}

TEST(TrainerOptions, OnlineRefusesTheRulesAndModesItLacksBeforeLoading) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-momentum", "Error: Option '-momentum' not yet supported in online training mode.\n"},
      {"-rprop", "Error: Option '-rprop' not yet supported in online training mode.\n"},
      {"-quickprop", "Error: Option '-quickprop' not yet supported in online training mode.\n"},
      {"-irprop", "Error: Option '-irprop' not yet supported in online training mode.\n"},
      {"-adam", "Error: Option '-adam' not yet supported in online training mode.\n"},
      {"-u", "Error: Option '-U' and '-u' are not yet supported in online training mode.\n"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    // Neither file exists. The missing "Loading net" below shows that the option is refused before
    // the trainer turns to them.
    RunResult r = velktest::Run({Prog("VELKTrain"), "-online", c.first, "missing", "missing"}, "", dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Loading net"), std::string::npos);
  }
}

TEST(TrainerOptions, EveryTrainingModeGoesOnToLoadTheNetwork) {
  // Covers "-lvq" with and without its number: in the second form the next argument is another
  // option or the network's name and must not be taken for the mode.
  const std::vector<std::vector<std::string>> cases = {
      {"-kmean", "3"}, {"-kmean", "3", "-lvq"}, {"-kmean", "2", "-lvq", "2"}, {"-kmean", "2", "-lvq", "3"},
      {"-lvq", "2"},   {"-lvq"},                {"-u"},                       {"-U", "4"},
      {"-i", "2:5"},   {"-u", "-nu", "-i", "0:5"}};
  TempDir dir;
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv = {Prog("VELKTrain")};
    argv.insert(argv.end(), c.begin(), c.end());
    // Once for the network and once for the graphs. The run is meant to fail at the first of them:
    // status 1 with the loader's message, rather than 2 with the usage, proves that the options
    // were accepted.
    argv.push_back("missing");
    argv.push_back("missing");
    RunResult r = velktest::Run(argv, "", dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Loading net missing.net :\n\nFile missing.net (0): cannot open file (error=0)\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(TrainerRun, InitialCostBelowTheMinimumStopsAtEpoch1WithoutAStep) {
  // The output is 0.4 + 0 and the target 0.5, so the cost is 0.1 squared, 0.01. That is below the
  // default minimum of 0.1 before any step is taken.
  Tiny t(0.4f, 0, 0.5f);
  RunResult r = t.Train({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0");  // the loader's type codes
  const std::string head =
      "  #########################################\n"
      " #### \t This is VELK version 1.0a\t####\n";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  // The expected text stops before the CPU time, which differs from run to run; only the " sec"
  // after it is checked.
  const std::string body =
      "The Trainer (Adaptive Learning Rate)\n"
      "Updating method is: VELK\n"
      "Single precision is used.\n\n"
      "Learning rate : 0.1\n"
      "Increase rate : 1.1\n"
      "Decay rate    : 0.5\n"
      "Cost bonus    : 0.01\n"
      "Minimum cost  : 0.1\n"
      "Max epochs    : 100000\n"
      "Net save rate : 50 epochs\n\n"
      "Loading net net.net :\n\n"
      "   1 Neurons\n"
      "   1 outputs\n"
      "   0 channels\n"
      "   1 inputs\n"
      "   0 connections from Ch0\n"
      "   1 state neurons = [0]\n\n"
      "Loading DOAGs from data.gph :\n"
      "Graphs      : 1\n"
      "Label size  : 1\n"
      "Target size : 1\n"
      "Fan out     : 1\n"
      "Depth       : [1,1]\n"
      "Nodes       : [1,1]\n"
      "Supervised  : [1,1]\n"
      "Regression learning task\n"
      "Using linear output neurons\n"
      "\nEntering train loop; press CTRL^C for menu.\n"
      "Batch mode learning\n"
      "\nMinimum cost reached!\n"
      "Network saved as MinCost.net\n"
      "\rCPU time used: ";
  EXPECT_NE(r.err.find(body), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 5), " sec\n");
  EXPECT_EQ(ReadFile(t.dir / "train.cst"), "1 0.01       0.1        0.1       \n");
  // Still the starting values: the stop comes before the first step would change them.
  EXPECT_EQ(Parameters(t.dir / "MinCost.net"), (std::vector<float>{0.4f, 0}));
}

// Runs the trainer in dir with its standard error on a terminal (a pseudo-terminal, whose
// line ends come as "\r\n"), standard input and output on the null device.
RunResult RunOnTerminal(std::vector<std::string> argv, const std::string &dir) {
  // Returned as it is when the terminal cannot be set up, so the caller's checks work on a run
  // without output.
  RunResult r;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) return r;
  // Open before the fork, so that the terminal has its writer from the start.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return r;
  argv.insert(argv.begin(), Prog("VELKTrain"));
  // execv wants a null-terminated array of writable strings. The pointers lead into argv's own
  // strings, so argv must not change from here on.
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    // Only standard error gets the terminal. A child that fails here or in execv leaves through
    // _exit, with 126 or 127, so that it never runs on into the rest of the test program.
    if (null < 0 || chdir(dir.c_str()) != 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(slave, 2) < 0)
      _exit(126);
    close(master);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent has to give up its own end: while any descriptor of the slave side is open, the
  // read below would wait for more instead of failing with EIO.
  close(slave);
  char buf[4096];
  for (;;) {  // until the last writer is gone (EIO)
    ssize_t n = read(master, buf, sizeof buf);
    // An interrupted read is tried again; end of file and other errors end the loop.
    if (n > 0)
      r.err.append(buf, (size_t)n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  close(master);
  int rc = 0;
  // Waits only after the output has been drained. The other way round, a child that fills the
  // terminal's buffer would block in its write while the parent waits for it to end.
  waitpid(pid, &rc, 0);
  // A child killed by a signal has no exit status and is reported as -1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// The self-overwriting epoch counter is for a terminal: a file or a pipe would keep every
// number of it. The line of the best validated network ends the counter's line where there
// is one, and follows the line before it where there is none.
TEST(TrainerRun, TheEpochCounterIsWrittenToATerminalOnly) {
  // The training graphs double as the validation set, checked every epoch. With "-e 2" the run
  // stops at epoch 3, and the target cost 0 keeps it from stopping earlier. RunOnTerminal takes
  // the whole command line, so the two names are included here.
  const std::vector<std::string> options = {"-e", "2", "-t", "0", "-r", "0.01", "-v", "0.5:1:data", "net", "data"};
  Tiny t(0, 0, 0.5f);
  RunResult shown = RunOnTerminal(options, t.dir.path);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("Batch mode learning\r\n\r\t\t                     \rEpoch 0"
                           "\r\t\t                     \rEpoch 1\r\nCVbest.net saved at epoch 1: "),
            std::string::npos)
      << shown.err;
  // The counter goes back with "\r" and overwrites itself, so epoch 3 appears without a line end
  // before it.
  EXPECT_NE(shown.err.find("\rEpoch 3\r\nCVbest.net saved at epoch 3: "), std::string::npos) << shown.err;

  RunResult filed = t.Train({"-e", "2", "-t", "0", "-r", "0.01", "-v", "0.5:1:data"});
  EXPECT_EQ(filed.status, 0);
  // The search is for a capital E, so "saved at epoch 1" does not match.
  EXPECT_EQ(filed.err.find("Epoch "), std::string::npos) << filed.err;
  EXPECT_NE(filed.err.find("Batch mode learning\nCVbest.net saved at epoch 1: "), std::string::npos) << filed.err;

  // On a terminal too: "-progress" lines in place of the counter, and nothing under "-quiet".
  std::vector<std::string> progress = options, quiet = options;
  // Options go in at the front, because the list ends with the two file names.
  progress.insert(progress.begin(), {"-progress", "1"});
  quiet.insert(quiet.begin(), "-quiet");
  RunResult lines = RunOnTerminal(progress, t.dir.path);
  // The terminal turns each line end into "\r\n", so a progress line follows "\n" directly and
  // "\rEpoch" can come from the counter only.
  EXPECT_EQ(lines.err.find("\rEpoch"), std::string::npos) << lines.err;
  EXPECT_NE(lines.err.find("\nEpoch 2  cost "), std::string::npos) << lines.err;
  EXPECT_EQ(RunOnTerminal(quiet, t.dir.path).err, "");
}

TEST(TrainerRun, MaxEpochsTakesStepsAfterEpochs1To3AndLogsEpoch4) {
  // Output 0 against target 0.5 gives the first cost, 0.25. The steps are so small that the cost
  // falls each time, and after every success the rate grows by the default factor 1.1: 0.01,
  // 0.011, 0.0121, 0.01331.
  Tiny t(0, 0, 0.5f);
  RunResult r = t.Train({"-e", "3", "-r", "0.01", "-t", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\nToo many epochs!\n"), std::string::npos) << r.err;
  auto log = t.Log();
  // The loop below indexes four lines, so a shorter log has to end the test here.
  ASSERT_EQ(log.size(), 4u);
  const char *rates[] = {"0.01", "0.011", "0.0121", "0.01331"};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(log[i].size(), 4u);
    EXPECT_EQ(log[i][0], std::to_string(i + 1));
    EXPECT_EQ(log[i][3], rates[i]);
  }
  EXPECT_EQ(log[0][1], "0.25");  // the initial parameters, evaluated again in epoch 1
  // Three steps of the rates 0.011, 0.0121 and 0.01331 along the normalised gradient.
  std::vector<float> p = Parameters(t.dir / "TooEpochs.net");
  ASSERT_EQ(p.size(), 2u);
  // 0.011 + 0.0121 + 0.01331 = 0.03641. Both parameters take the same steps, as both add to the
  // output with weight 1.
  EXPECT_NEAR(p[0], 0.03641, 1e-6);
  EXPECT_NEAR(p[1], 0.03641, 1e-6);
  // The run ends at epoch 4, long before the default save rate of 50 epochs asks for a safety
  // copy.
  EXPECT_FALSE(FileExists(t.dir / "temp1.net"));
}

TEST(TrainerRun, ARejectedEpochIsRetriedUnderItsNumber) {
  // Rate 2 overshoots: epoch 2 is rejected at rates 2 and 1 and accepted at 0.5.
  Tiny t(0, 0, 0.5f);
  // A rate r moves both parameters from 0 to r, so the output is 2r. Rate 2 gives 4 and the cost
  // 12.25, rate 1 gives 2 and 2.25, both above the 0.25 of epoch 1. Rate 0.5 gives 1 and again
  // 0.25, which is no rise and is accepted.
  RunResult r = t.Train({"-r", "2", "-e", "1", "-t", "0"});
  EXPECT_EQ(r.status, 0);
  // Rejected tries leave no line of their own: epoch 2 is logged once, with the rate that was
  // accepted.
  EXPECT_EQ(ReadFile(t.dir / "train.cst"),
            "1 0.25       0.5        2         \n"
            "2 0.25       0.5        0.5       \n");
  EXPECT_EQ(Parameters(t.dir / "TooEpochs.net"), (std::vector<float>{0.5f, 0.5f}));
}

TEST(TrainerRun, EachRuleStepsAndRetriesItsOwnWay) {
  // Each log can be checked against `moved`, as the output is twice that value. Momentum ends at
  // 0.25 + 0.1 * 2 = 0.45, output 0.9, cost 0.4 squared = 0.16. Quickprop ends at 1, output 2,
  // cost 2.25, a rise that is kept. Rprop ends at 0.11, output 0.22, cost 0.28 squared = 0.0784.
  struct Case {
    const char *rule;
    const char *log;
    float moved;  // both parameters of the final network
  } const cases[] = {
      // Rejected at rates 2, 1 and 0.5; each retry adds 0.1 of the step of epoch 1 (2).
      {"-momentum", "1 0.25       0.5        2         \n2 0.16       0.4        0.25      \n",
       0.45f},
      // The raw gradient's magnitudes summed; from epoch 2 on every epoch is accepted.
      {"-quickprop", "1 0.25       1          2         \n2 2.25       3          2         \n",
       1},
      // Signs: every parameter moves by the rate; the measure counts them.
      {"-rprop", "1 0.25       2          0.1       \n2 0.0784     2          0.11      \n",
       0.11f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    Tiny t(0, 0, 0.5f);
    // Rprop moves each parameter by the rate itself. From 0.1 the rate grows once to 0.11, the
    // step seen in the result, whereas the other two start at 2 to overshoot.
    std::string rate = std::string(c.rule) == "-rprop" ? "0.1" : "2";
    RunResult r = t.Train({c.rule, "-r", rate, "-e", "1", "-t", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(t.dir / "train.cst"), c.log);
    std::vector<float> p = Parameters(t.dir / "TooEpochs.net");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_FLOAT_EQ(p[0], c.moved);
    EXPECT_FLOAT_EQ(p[1], c.moved);
  }
}

TEST(TrainerRun, TheRateGrowsPastTheMaximumOnceAndThenStays) {
  // A target of 100 is far out of reach for steps of about 1, so each epoch improves the cost and
  // none is rejected.
  Tiny t(0, 0, 100);
  RunResult r = t.Train({"-r", "0.95", "-e", "3", "-t", "0"});
  EXPECT_EQ(r.status, 0);
  auto log = t.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0][3], "0.95");
  // 0.95 is raised once, to 0.95 * 1.1 = 1.045. Another raise would give 1.1495, but a rate
  // already above 1 is left alone.
  for (int i = 1; i < 4; i++) EXPECT_EQ(log[i][3], "1.045") << i;
}

TEST(TrainerRun, SafetyCopiesAlternateTemp1Temp0Temp1) {
  // The copy of epoch n holds the parameters evaluated in epoch n, as does the final
  // network of a run stopped by "-e n-1".
  std::vector<std::string> common = {"-r", "0.01", "-t", "0", "-s", "2"};
  // Gives the network as evaluated in the given epoch: "-e n-1" lets epoch n be evaluated and then
  // stops. For epoch 4 it passes "-e 3".
  auto stoppedAt = [&](int epoch) {
    Tiny t(0, 0, 0.5f);
    std::vector<std::string> o = common;
    o.push_back("-e");
    o.push_back(std::to_string(epoch - 1));
    t.Train(o);
    return ReadFile(t.dir / "TooEpochs.net");
  };
  Tiny t(0, 0, 0.5f);
  std::vector<std::string> o = common;
  o.push_back("-e");
  o.push_back("6");
  RunResult r = t.Train(o);
  EXPECT_EQ(r.status, 0);
  // With "-s 2" copies are due at epochs 2, 4 and 6, written to temp1, temp0 and temp1. The last
  // one replaces that of epoch 2, so temp1 holds epoch 6 and temp0 epoch 4.
  EXPECT_EQ(ReadFile(t.dir / "temp1.net"), stoppedAt(6));
  EXPECT_EQ(ReadFile(t.dir / "temp0.net"), stoppedAt(4));
  // Without this check, training that never changed the network would pass the two comparisons
  // above.
  EXPECT_NE(ReadFile(t.dir / "temp1.net"), ReadFile(t.dir / "temp0.net"));
}

TEST(TrainerRun, SameCommandGivesIdenticalLogAndNetworks) {
  std::string log[2], net[2];
  for (int i = 0; i < 2; i++) {
    // Each run gets a directory of its own, so the second one cannot pick up anything from the
    // first.
    Tiny t(0.1f, -0.2f, 0.7f);
    // Copies fall on epochs 7, 14, 21, 28 and 35, starting with temp1, so the temp0.net compared
    // below comes from epoch 28.
    t.Train({"-e", "40", "-t", "0", "-s", "7"});
    log[i] = ReadFile(t.dir / "train.cst");
    net[i] = ReadFile(t.dir / "TooEpochs.net") + ReadFile(t.dir / "temp0.net");
  }
  EXPECT_EQ(log[0], log[1]);
  EXPECT_EQ(net[0], net[1]);
  // Two empty logs would be equal as well, so the comparison counts only if there is something in
  // them.
  EXPECT_FALSE(log[0].empty());
}

TEST(TrainerScript, RunsAtItsEpochsAndOnlyUpToTheSecondColon) {
  Tiny t(0, 0, 100);
  // Each run appends the number of log lines so far. This shows both how often the script ran and
  // that the line of the current epoch was already in the file.
  WriteFile(t.dir / "count.sh", "wc -l < train.cst >> ran.txt\n");
  // If the text after the second colon were handed on, the shell would get the name
  // "count.sh:ignored" and find no such script.
  RunResult r = t.Train({"-e", "5", "-t", "0", "-x", "2:sh count.sh:ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Runs after the log line of epochs 2 and 4; epoch 6 stops first.
  EXPECT_EQ(ReadFile(t.dir / "ran.txt"), "2\n4\n");
  EXPECT_NE(r.err.find("\r\t\t(executing script...)"), std::string::npos);

  // An interval of 0 is accepted as an option, and the script is then not run at all.
  Tiny never(0, 0, 100);
  never.Train({"-e", "5", "-t", "0", "-x", "0:sh count.sh"});
  EXPECT_FALSE(FileExists(never.dir / "ran.txt"));
}

TEST(TrainerScript, AFailingScriptEndsWithStatusMinus1) {
  Tiny t(0, 0, 100);
  RunResult r = t.Train({"-e", "5", "-t", "0", "-x", "1:false"});
  // The low eight bits of -1, which is what a parent process sees of an exit status.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("\nScript execution error\n"), std::string::npos) << r.err;
  // The script runs after the log line of its epoch, so the line of epoch 1 is there, and the
  // failure ends the run before epoch 2.
  EXPECT_EQ(t.Log().size(), 1u);
  EXPECT_FALSE(FileExists(t.dir / "TooEpochs.net"));
}

TEST(TrainerFailures, ReportedAndHandled) {
  {  // a cost log that cannot be created: no training, no network
    Tiny t(0, 0, 0.5f);
    // A directory under the log's name makes creating the file fail even for root, whom missing
    // write permission would not stop.
    mkdir((t.dir / "train.cst").c_str(), 0755);
    RunResult r = t.Train({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Batch mode learning\nError: cannot create the cost log train.cst (Is a "
                         "directory)\nTrain error: cannot write to cost file\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(FileExists(t.dir / "MinCost.net"));
  }
  {  // a safety copy that cannot be written is reported, training goes on, the run fails
    Tiny t(0, 0, 100);
    mkdir((t.dir / "temp1.net").c_str(), 0755);
    // Copies are due at epochs 1, 2 and 3. The first goes to temp1 and fails, yet temp0.net must
    // exist afterwards: a failed copy still passes the turn to the other name. The failure is kept
    // until the end, where it turns the status into 1.
    RunResult r = t.Train({"-e", "3", "-t", "0", "-s", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the network to temp1.net"), std::string::npos) << r.err;
    EXPECT_TRUE(FileExists(t.dir / "temp0.net"));
    EXPECT_TRUE(FileExists(t.dir / "TooEpochs.net"));
  }
  {  // load failures: the loader's message, the CPU time, status 1
    TempDir dir;
    RunResult r = velktest::Run({Prog("VELKTrain"), "nonet", "nodata"}, "", dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File nonet.net (0): cannot open file (error=0)\n\rCPU time used: "),
              std::string::npos)
        << r.err;
    // Now the network loads, so the failure of the second run is that of the graph file. Its name
    // is given in full here, whereas "nonet" above had the ending added.
    WriteFile(dir / "net.net", TinyNet(0, 0));
    r = velktest::Run({Prog("VELKTrain"), "net.net", "nodata.gph"}, "", dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File nodata.gph (0) : cannot open file (error=0)\n\rCPU time used: "),
              std::string::npos)
        << r.err;
  }
  {  // a network that needs more label components than the graphs have
    Tiny t(0, 0, 0.5f);
    // Replaces the network that Tiny wrote. It loads without complaint, and the mismatch shows
    // only when it is joined with graphs whose label has one component.
    WriteFile(t.dir / "net.net", "1 2\n0\n0\n0 1 0 1\n0 0 -2\n0 3 -1\n1\n0\n");
    RunResult r = t.Train({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Problems while linking network to DOAGs\n"), std::string::npos)
        << r.err;
  }
}

TEST(TrainerRun, RandomInBatchModeOnlyCautions) {
  // These values meet the minimum cost in epoch 1, so the run ends at once and the caution can be
  // checked without real training.
  Tiny t(0.4f, 0, 0.5f);
  RunResult r = t.Train({"-random"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Caution: Option '-random' useless in batch mode learning.\n"
                       "Disabeling pattern randomization.\n"),
            std::string::npos)
      << r.err;
  // The caution has to come with its effect: the sequence must not be announced as randomized
  // after all.
  EXPECT_EQ(r.err.find("Randomizing sequence"), std::string::npos);
  EXPECT_TRUE(FileExists(t.dir / "MinCost.net"));
}

TEST(TrainerRun, QuietPrintsNothingButErrors) {
  Tiny t(0.4f, 0, 0.5f);
  RunResult r = t.Train({"-quiet"});
  EXPECT_EQ(r.status, 0);
  // Even the CPU time, which other runs print last, is left out.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(FileExists(t.dir / "MinCost.net"));
}

TEST(TrainerLearning, TrainingImprovesTheConfusionTable) {
  Tiny t(0, 0, 0);
  // Tiny serves only as a directory with the usual file names here; both of its files are replaced
  // before the run.
  WriteFile(t.dir / "net.net", kSignsNet);
  WriteFile(t.dir / "data.gph", kSignsGraphs);
  RunResult r = t.Train({"-e", "300", "-t", "0.05"});
  EXPECT_EQ(r.status, 0);
  auto log = t.Log();
  ASSERT_GE(log.size(), 2u);
  // Compares the cost column of the last and first line: training has to bring it below a quarter
  // of where it began.
  EXPECT_LT(std::stod(log.back()[1]), std::stod(log.front()[1]) / 4);
  // Either stop is fine: MinCost.net if the cost reached 0.05, TooEpochs.net if the 300 epochs ran
  // out first.
  std::string trained = FileExists(t.dir / "MinCost.net") ? "MinCost.net" : "TooEpochs.net";
  double before = SimAccuracy("net.net", t.dir.path), after = SimAccuracy(trained, t.dir.path);
  // A negative value is no percentage, and it would make the next check pass whatever the training
  // did.
  EXPECT_GE(before, 0);
  EXPECT_GT(after, before);
  EXPECT_EQ(after, 100);
}

}  // namespace
