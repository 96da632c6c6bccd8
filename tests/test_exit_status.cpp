// The exit statuses of the three programs, end to end: 0 for a successful run and for a
// help or version request, 1 for a failed run, 2 for an invalid command line, and the
// documented special statuses (255: the "-x" command failed, a graph with two supervised
// roots, the generator's end of input).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_trainer_util.h"

using namespace velktest;

namespace {

// One linear unit reading label component 0; the graphs have real-valued labels and
// targets, so the run trains a regression.
const char kNet[] = "1 2\n0\n0\n0 1 0 1\n0 0 -2\n0 0 -1\n1\n0\n";
// One graph with a single node: its index 0, its label 0.5, its target 1 and "-" for no link to
// another node. The cyclic and two-root files below vary the same layout.
const char kGraphs[] = "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 0.5 1 -\n";

// The files every case starts from.
void Fixture(const TempDir &dir) {
  WriteFile(dir / "net.net", kNet);
  WriteFile(dir / "data.gph", kGraphs);
  // The only network of the series "n_": a run over "n_" reads n_1.net and then looks for n_2.net,
  // which a case may add as a broken file or a dangling link.
  WriteFile(dir / "n_1.net", kNet);
  // Cut off after its first weight-like row, where kNet has several more lines, so that reading it
  // runs out of fields.
  WriteFile(dir / "bad.net", "2 4\n0\n0\n4 1 0 1\n0 0 -2\n");
  // Node 0 links to node 1 and node 1 links back to node 0, so no order of the nodes puts every
  // child before its parent.
  WriteFile(dir / "cyc.gph", "Dimension 1\nOutputs 1\ngraph c (2,1)\n0 0.5 1 1\n1 * 0 0\n");
  // The network reads label component 3: these graphs do not have it.
  WriteFile(dir / "wide.net", "1 2\n0\n0\n0 1 0 1\n0 0 -2\n0 3 -1\n1\n0\n");
  // Used only by the trainer's SigExit.net case, together with a very large epoch count, so that
  // the run is still training when the signal comes.
  WriteFile(dir / "far.gph", "Dimension 1\nOutputs 1\ngraph g (1,1)\n0 1000000 1 -\n");
  // Neither node links to the other and both have a target, which makes both of them supervised
  // roots.
  WriteFile(dir / "two.gph", "Dimension 1\nOutputs 1\ngraph g (2,1)\n0 0.5 1 -\n1 0.5 1 -\n");
}

// One row of a program's table. Check runs it and compares the status exactly, but the two output
// texts only as substrings.
struct Case {
  const char *what;
  std::string command;  // run by the shell in the fixture directory; $P is the program
  // This is the exit status of the whole shell command. A command that makes a further check of
  // its own keeps the program's status in s, sets s to 99 if that check fails, and ends with "exit
  // $s", so a failed check can't pass for an expected status.
  int status;
  // An empty text is found at position 0 of any string, so "" demands nothing; it does not demand
  // that the stream be empty.
  const char *err;      // a text standard error must hold ("" for any)
  const char *out;      // a text standard output must hold ("" for any)
};

// Puts the assignment of P in front of the case's command and gives both to one shell, so that a
// row can use pipes, redirections and several commands. The rows expand $P without quotes, so the
// path of the program must hold no blanks.
RunResult RunCase(const std::string &program, const Case &c, const TempDir &dir) {
  std::string cmd = "P=" + Quote(Prog(program)) + "; " + c.command;
  return velktest::Run({"/bin/sh", "-c", cmd}, "", dir.path);
}

// Runs every row even after one fails, since the EXPECT checks do not leave the function.
void Check(const std::string &program, const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(program + ": " + c.what + " [" + c.command + "]");
    // Each case gets a directory of its own: many commands leave files, directories or links
    // behind (n_2.net, train.cst, temp1.net) that would change the outcome of the next case.
    TempDir dir;
    Fixture(dir);
    RunResult r = RunCase(program, c, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

// The simulator's rows expect the usage on standard output, even with status 2, while the
// trainer's rows expect theirs on standard error. The texts are equal, but they stand in different
// columns of the tables.
const char kSimUsage[] = "Usage : ";
const char kTrainUsage[] = "Usage : ";

TEST(ExitStatus, Simulator) {
  // The shell takes "-?" as a file name pattern and passes it on unchanged because no file of the
  // fixture matches it. In the refused predictions cases the command also looks into the file
  // afterwards, to see that its content survived. Where standard error goes to err.txt, the
  // message is searched there by grep, so the row's own text is "". Writes to /dev/full fail as on
  // a full disk.
  Check("VELKSim", {
      {"no arguments: the usage as help", "$P", 0, "", kSimUsage},
      {"-h", "$P -h", 0, "", kSimUsage},
      {"-help and -?", "$P -help && $P -?", 0, "", kSimUsage},
      {"--help after an option", "$P -x --help", 0, "", kSimUsage},
      {"--version", "$P --version", 0, "", "VELKSim (VELK) "},
      {"a successful run", "$P net data", 0, "", "Graphs  : 1\n"},
      {"one file name", "$P net", 2, "", kSimUsage},
      {"a threshold not above 0", "$P -e 0 net data", 2, "", kSimUsage},
      {"a threshold with trailing characters", "$P -e 0.5x net data", 2, "", kSimUsage},
      {"a missing threshold", "$P -err", 2, "", kSimUsage},
      {"an unknown option", "$P -y net data", 2, "Error: unknown option '-y'\n", kSimUsage},
      {"an argument left over", "$P net data -e 0.5", 2,
       "Error: argument '-e' after the two file names\n", kSimUsage},
      {"a missing network", "$P nonet data", 1, "cannot open file", ""},
      {"a malformed network", "$P bad data", 1, "data field not specified", ""},
      {"a missing graph file", "$P net nodata", 1, "cannot open file", ""},
      {"a cyclic graph", "$P net cyc", 1, "graph is cyclic", ""},
      {"a network that does not fit", "$P wide data", 1, "Problems while linking", ""},
      {"a series ends at its first missing network", "$P n_ data </dev/null", 0,
       "File n_2.net (0): cannot open file", ""},
      {"a series without its first network", "$P m_ data", 1, "File m_1.net (0)", ""},
      {"a series with a broken network", "cp bad.net n_2.net; $P n_ data </dev/null", 1,
       "File n_2.net (", ""},
      {"a series with a link to a network that is gone", "ln -s gone.net n_2.net; $P n_ data </dev/null",
       1, "File n_2.net (0): cannot open file", ""},
      {"the predictions cannot be written", "$P -predict nodir/p.tsv net data", 1,
       "Error: cannot write the predictions to nodir/p.tsv", ""},
      {"the predictions would replace the graph file", "cp data.gph orig; $P -predict ./data.gph net data;"
       " s=$?; cmp -s data.gph orig || s=99; exit $s", 1, "Error: the predictions file ./data.gph is the graph file of the run: "
       "not replaced\n", ""},
      {"the predictions would replace standard output", "$P -quiet -predict /proc/self/fd/1 net data >out.txt;"
       " s=$?; grep -q 'Graphs  : 1' out.txt || s=99; exit $s", 1, "Error: the predictions file /proc/self/fd/1 is the "
       "program's standard output: not replaced (-predict - writes the table to standard output)\n", ""},
      {"the predictions would replace standard error", "$P -quiet -predict err.txt net data 2>err.txt;"
       " s=$?; grep -q \"err.txt is the program's standard error: not replaced\" err.txt || s=99; exit $s", 1, "", ""},
      {"two supervised roots", "$P net two", 255, "more than one labeled (root) node", ""},
      {"standard output cannot be written", "$P net data >/dev/full", 1,
       "Error: cannot write the results to standard output", ""},
  });
}

// A directory made under the name of an output file makes opening that file for writing fail,
// whatever the user's permissions, root included. The lock case has the flock utility hold
// VELKTrain.lock while it runs the trainer. An unwritable safety copy does not stop the training,
// yet the run still ends with 1.
TEST(ExitStatus, Trainer) {
  // In the file size case, ignoring XFSZ turns the signal into a failed write, and exec keeps it
  // ignored in the trainer. The messages go through a pipe, which the limit does not affect; the
  // status is written outside the limited subshell and read back, because a pipeline returns the
  // status of its last command, cat. In the SigExit.net case, exec gives the trainer the shell's
  // process id, so "kill -INT $$" reaches the trainer and not a waiting shell.
  Check("VELKTrain", {
      {"no arguments: the usage as help", "$P", 0, kTrainUsage, ""},
      {"-h", "$P -h", 0, kTrainUsage, ""},
      {"-help and -?", "$P -help && $P -?", 0, kTrainUsage, ""},
      {"--help as the last argument", "$P -quiet --help", 0, kTrainUsage, ""},
      {"--version", "$P --version", 0, "", "VELKTrain (VELK) "},
      {"a successful run", "$P -e 2 -t 0 net data", 0, "Network saved as TooEpochs.net\n", ""},
      {"one file name", "$P net", 2, kTrainUsage, ""},
      {"an epoch count with trailing characters", "$P -e 1e40 net data", 2, kTrainUsage, ""},
      {"a decrease factor of 1", "$P -a 1.1,1 net data", 2, kTrainUsage, ""},
      {"an unknown option", "$P -fast2 net data", 2, "Error: unknown option '-fast2'\n", ""},
      {"arguments left over", "$P -rprop net data -e 5 -t 0.5", 2,
       "Error: argument '-e' after the two file names\n", ""},
      {"a refused combination", "$P -online -rprop net data", 1, "not yet supported", ""},
      {"a missing network", "$P nonet data", 1, "cannot open file", ""},
      {"a missing graph file", "$P net nodata", 1, "cannot open file", ""},
      {"a missing validation file", "$P -v 0.5:5:noval net data", 1, "noval.gph (0)", ""},
      {"the cache would be the cost log", "$P -fast -cache train.cst net data; s=$?; test -e train.cst && s=99;"
       " exit $s", 2, "Error: the cache train.cst is the run's train.cst: choose another name\n", ""},
      {"the cache would be a network of the run, by another name", "$P -fast -dir out -cache ./out/x/../MinCost.net"
       " net data", 2, "Error: the cache ./out/x/../MinCost.net is the run's MinCost.net: choose another name\n", ""},
      {"the cache would be the lock, through a link", "mkdir out; ln -s out/VELKTrain.lock lk;"
       " $P -fast -dir out -cache lk net data", 2, "Error: the cache lk is the run's lock file: choose another name\n", ""},
      {"the cache would be a kept part of the cost log", "$P -fast -cache train.cst.2 net data", 2,
       "Error: the cache train.cst.2 is the run's cost log part: choose another name\n", ""},
      {"the output directory cannot be made", "touch f; $P -dir f/run net data", 1,
       "Error: cannot make the output directory f/run", ""},
      {"another trainer holds the directory", "flock VELKTrain.lock $P -e 2 -t 0 net data", 1,
       "Error: another VELKTrain is training in . (lock ./VELKTrain.lock)", ""},
      {"a network that does not fit", "$P wide data", 1, "Problems while linking", ""},
      {"the cost log cannot be created", "mkdir train.cst; $P net data", 1,
       "cannot write to cost file", ""},
      {"the cost log cannot be created, under -quiet", "mkdir train.cst; $P -quiet net data", 1,
       "Error: cannot create the cost log train.cst (Is a directory)\n", ""},
      {"the final network cannot be saved", "mkdir TooEpochs.net; $P -e 2 -t 0 net data", 1,
       "Error: cannot write the network to TooEpochs.net\n", ""},
      {"the final network cannot be saved online",
       "mkdir TooEpochs.net; $P -online -e 2 -t 0 net data", 1,
       "Error: cannot write the network to TooEpochs.net\n", ""},
      {"a full disk at the final save (a file size limit of 0)",
       "{ (trap '' XFSZ; ulimit -f 0; exec $P -e 2 -t 0 net data) 2>&1; echo $? >status; } | cat >&2;"
       " exit $(cat status)", 1,
       "Error: cannot write the network to TooEpochs.net\n", ""},
      {"the menu's exit cannot save", "mkdir SigExit.net; (sleep 1; kill -INT $$) & exec $P -e 100000000 -t 0 -a 1,0.5 -r 0.0001 net far </dev/null",
       1, "Error: cannot write the network to SigExit.net\n", ""},
      {"more clusters than the outputs can code", "$P -kmean 5 -e 2 -t 0 net data", 1,
       "Error: Too many clusters or network output dimension too small\n", ""},
      {"a safety copy cannot be written (training goes on)", "mkdir temp1.net; $P -s 1 -e 2 -t 0 net data", 1,
       "Warning: cannot write the network to temp1.net\n", ""},
      {"the script fails", "$P -e 5 -t 0 -x 1:false net data", 255, "Script execution error", ""},
      {"two supervised roots", "$P net two", 255, "more than one labeled (root) node", ""},
      {"standard output cannot be written", "$P -e 2 -t 0 net data >/dev/full", 1,
       "Error: cannot write the results to standard output", ""},
  });
}

TEST(ExitStatus, Generator) {
  // Starts with a blank and ends without one, so it can follow "$P -two" directly, while a file
  // name after it needs its own blank.
  const std::string sizes = " -inputs 1 -channels 1 -states 1 -outputs 1 -hiddens 1 -usedefaults";
  // Without sizes the program asks for them: the last row answers with an end of input and expects
  // 255, while the row with "-inputs 1.5" pipes in a 1 as the answer, so that the run can finish
  // and still report 2.
  Check("VELKNetGen", {
      {"-help", "$P -help", 0, "Valid options are:", ""},
      {"--help", "$P --help", 0, "Valid options are:", ""},
      {"-h", "$P -two -h", 0, "Valid options are:", ""},
      {"--version", "$P --version", 0, "", "VELKNetGen (VELK) "},
      {"a successful run", "$P -two" + sizes + " g", 0, "", "That's all folks!!"},
      {"the file cannot be written", "$P -two" + sizes + " nodir/g", 1, "Cannot open file", ""},
      {"sizes too large for the file format",
       "$P -two -inputs 2000000000 -channels 2 -states 2 -outputs 1 -hiddens 2000000000 -usedefaults g",
       1, "Network too large", ""},
      // The run goes on as for any command-line mistake (the size is asked for, the network
      // written), and its status shows the mistake.
      {"an invalid value", "echo 1 | $P -two -inputs 1.5 -channels 1 -states 1 -outputs 1 -hiddens 1"
       " -usedefaults g", 2, "Invalid command line parameter for option '-inputs'\n", "That's all folks!!"},
      {"a missing value", "$P -two" + sizes + " -out g -seed", 2,
       "Missing command line parameter for option '-seed'\n", "That's all folks!!"},
      {"an invalid option", "$P -two -bogus" + sizes + " g", 2, "Invalid command line option (8 2 ",
       "That's all folks!!"},
      {"standard output cannot be written", "$P -two" + sizes + " g >/dev/full", 1,
       "Error: cannot write to standard output", ""},
      {"end of input during a question", "$P -two g </dev/null", 255, "End of input", ""},
  });
}

// A file-size limit (ulimit -f) makes a program's write fail like any other: the program
// says which file, ends with status 1, removes its temporary file, keeps the older file of
// that name and (the trainer) its lock does not stay behind.
TEST(ExitStatus, AFileSizeLimitFailsTheWriteAndKeepsTheOlderFile) {
  // Hides the outer Case within this test. The arguments are a vector and not a shell command,
  // because RunLimited starts the program itself under the limit.
  struct Case {
    const char *what;
    std::vector<std::string> args;  // after the program
    const char *file;               // the file the limit stops
    // Must be smaller than the file under test, or the write succeeds and the status is 0. A file
    // size limit holds for each file a process writes, so too low a value may stop another file
    // first, with a different message.
    rlim_t limit;
    const char *err;
    // Rows that leave this out get true; only the cache row sets false, and it then expects no
    // file at all after the failure.
    bool older = true;              // an older file of that name is there (a cache is not)
  };
  // Unlike the sizes of the Generator test, these ask for 20 states, to make a network larger than
  // the limits of the first two rows.
  const std::string sizes = "-inputs 1 -channels 1 -states 20 -outputs 1 -usedefaults";
  const std::vector<Case> cases = {
      {"the generator's network", Words("VELKNetGen -one " + sizes + " big"), "big.net", 1024,
       "Cannot write file big.net.\n"},
      {"the trainer's final network", Words("VELKTrain -e 2 -t 0 big many"), "TooEpochs.net", 2048,
       "Error: cannot write the network to TooEpochs.net\n"},
      {"the trainer's cache", Words("VELKTrain -fast -cache c.bin -e 2 -t 0 net many"), "c.bin", 512,
       "Error: cannot write the cache c.bin (File too large).\n", false},
      {"the simulator's predictions", Words("VELKSim -quiet -predict p.tsv net many"), "p.tsv", 64,
       "Error: cannot write the predictions to p.tsv: File too large\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Fixture(dir);
    // Thirty graphs, g0 to g29, of one node each, so that the cache and the table of predictions
    // grow past their limits of 512 and 64.
    std::string many = "Dimension 1\nOutputs 1\n";
    for (int i = 0; i < 30; i++) many += "graph g" + std::to_string(i) + " (1,1)\n0 0.5 1 -\n";
    WriteFile(dir / "many.gph", many);
    // Run needs its namespace here: inside a TEST body the plain name would find the member Run of
    // testing::Test. This unlimited run has to come before the older file is written, since in the
    // first row that file is big.net itself and would be replaced. The ASSERT ends the whole test,
    // as the trainer's first row can't run without this network.
    ASSERT_EQ(velktest::Run(Words(Prog("VELKNetGen") + " -one " + sizes + " big"), "", dir.path).status, 0);
    if (c.older) WriteFile(dir / c.file, "an older file\n");
    std::vector<std::string> argv = c.args;
    // The rows hold bare program names; the copy gets the path to run, and the table stays
    // constant.
    argv[0] = Prog(argv[0]);
    RunResult r = RunLimited(argv, dir.path, c.limit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.older)
      EXPECT_EQ(ReadFile(dir / c.file), "an older file\n");
    else
      EXPECT_FALSE(FileExists(dir / c.file));
    // "test -z" succeeds only if grep prints nothing, so a status of 0 means that ls lists no name
    // containing velk-tmp.
    EXPECT_EQ(system(("test -z \"$(ls " + Quote(dir.path) + " | grep velk-tmp)\"").c_str()), 0);
    // Checked for all rows, though only the two trainer rows could leave a lock behind.
    EXPECT_FALSE(FileExists(dir / "VELKTrain.lock"));
  }
}

// "--version" prints one line, the toolkit's version, and nothing else.
TEST(ExitStatus, VersionIsOneLine) {
  for (const char *program : {"VELKSim", "VELKTrain", "VELKNetGen"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    RunResult r = velktest::Run({Prog(program), "--version"}, "", dir.path);
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, not searched, so one extra line fails the test. VELK_VERSION
    // has to be a string literal, because it is joined with its neighbours at compile time.
    EXPECT_EQ(r.out, std::string(program) + " (VELK) " VELK_VERSION "\n");
    // Here "" does demand an empty stream, unlike the empty texts in the tables above.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
