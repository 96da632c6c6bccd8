// Network file: loading with its checks and messages, saving, and the round trip.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compute.h"
#include "network.h"
#include "neurons.h"
#include "testutil.h"

namespace {

using velktest::ReadFile;
using velktest::TempDir;
using velktest::WriteFile;

// Two units, five entries: unit 0 (tanh) reads a bias, unit 0 of the first child and label
// component 0; unit 1 (logistic, the output) reads a bias and unit 0 of its own node.
const std::vector<std::string> kExample = {
    "2 5", "1", "0", "0", "0 1 1 1", "0.1 0 -2", "0.5 0 1", "-0.3 0 -1",
    "6 1 1 0", "0.2 0 -2", "0.7 0 0", "1", "1",
};

// Ends each line with a line feed, the last one too, so a text built here never stops in the
// middle of a line.
std::string Join(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

// The example with line `n` (counted from 1) replaced.
std::string With(int n, const std::string &text) {
  std::vector<std::string> lines = kExample;
  lines[n - 1] = text;
  return Join(lines);
}

// The first n lines of the example.
std::string Upto(int n) {
  return Join(std::vector<std::string>(kExample.begin(), kExample.begin() + n));
}

// `text` padded with blanks to `width` characters.
std::string Pad(const std::string &text, size_t width) {
  // The text must not be longer than the width, as the unsigned difference would wrap round to a
  // huge count.
  return text + std::string(width - text.size(), ' ');
}

using NetPtr = std::unique_ptr<NETWORK, void (*)(NETWORK *)>;

// What one call of LoadNet left behind. The network is owned here and goes to DeleteNetwork with
// the struct; it is null when the load failed, while codes and err are filled either way.
struct Loaded {
  NetPtr net{nullptr, DeleteNetwork};
  std::string codes;  // the type codes written to the stream LoadNet was given
  std::string err;
};

// Loads with a stream for the type codes; standard output stays untouched.
Loaded Load(const std::string &path) {
  Loaded r;
  char *text = nullptr;
  size_t size = 0;
  // The memory stream allocates and grows the buffer itself. It sets text and size only on a flush
  // or close, so neither can be read before the fclose below.
  FILE *codes = open_memstream(&text, &size);
  EXPECT_NE(codes, nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.net.reset(LoadNet(path.c_str(), codes));
  // Reading the capture also ends it, so this must run after every LoadNet call. The check applies
  // to each test that loads through here, whether its file is well formed or not.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << path;
  r.err = testing::internal::GetCapturedStderr();
  if (codes != nullptr) fclose(codes);
  r.codes.assign(text != nullptr ? text : "", size);
  // The buffer of open_memstream belongs to the caller and outlives the stream; it is released
  // once the codes have been copied.
  free(text);
  return r;
}

// Uses the same file name on every call, so a later text replaces the earlier one and error
// messages name net.net in the given directory.
Loaded LoadText(const TempDir &dir, const std::string &text) {
  WriteFile(dir / "net.net", text);
  return Load(dir / "net.net");
}

// Gives the names in a directory without its two dot entries, or an empty list if it can't be
// opened. Hidden names are kept, so a leftover temporary file would show up too.
std::vector<std::string> ListDir(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, and the callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the first n elements so that a whole table can be compared and printed by one EXPECT_EQ.
// The pointer must reach at least n elements.
template <typename T>
std::vector<T> Table(const T *p, int n) {
  return std::vector<T>(p, p + n);
}

// Checks each table against the example. The five entries are numbered through both units in file
// order, and sender, channel and parameter share that index. Channel -2 marks a bias, -1 a label
// component, 0 a unit of the same node and 1 a unit of the first child.
TEST(LoadNet, WorkedExampleGivesTablesAndBookkeeping) {
  TempDir dir;
  Loaded r = LoadText(dir, Join(kExample));
  ASSERT_NE(r.net, nullptr) << LoadNetError;
  NETWORK *net = r.net.get();
  EXPECT_EQ(r.codes, "06");
  EXPECT_EQ(net->nNeurons, 2);
  EXPECT_EQ(net->nParameters, 5);
  EXPECT_EQ(Table(net->x0, 2), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(Table(net->parameter, 5), (std::vector<float>{0.1f, 0.5f, -0.3f, 0.2f, 0.7f}));
  EXPECT_EQ(Table(net->sender, 5), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(Table(net->channel, 5), (std::vector<int>{-2, 1, -1, -2, 0}));
  // Each unit holds three runs in the order bias, state, label, and each base is the previous base
  // plus the previous count. Unit 1 starts at 3 after the three entries of unit 0; its empty label
  // run gets base 5, one past the last entry.
  struct Unit {
    int nBias, BiasBase, nXIn, XInBase, nLIn, LInBase, Type;
  } want[] = {{1, 0, 1, 1, 1, 2, 0}, {1, 3, 1, 4, 0, 5, 6}};
  for (int u = 0; u < 2; u++) {
    const NEURON &n = net->Neuron[u];
    const Unit &w = want[u];
    EXPECT_EQ(n.nBias, w.nBias) << u;
    EXPECT_EQ(n.BiasBase, w.BiasBase) << u;
    EXPECT_EQ(n.nXIn, w.nXIn) << u;
    EXPECT_EQ(n.XInBase, w.XInBase) << u;
    EXPECT_EQ(n.nLIn, w.nLIn) << u;
    EXPECT_EQ(n.LInBase, w.LInBase) << u;
    EXPECT_EQ(n.Type, w.Type) << u;
    EXPECT_EQ(n.Index, u);
    EXPECT_EQ(n.O, &FOrderO);
    EXPECT_EQ(n.BP, &FOrderBP);
  }
  // MaxInput is the highest index read, not a count: the example reads label component 0 and gets
  // 0.
  EXPECT_EQ(net->MaxInput, 0);
  EXPECT_EQ(net->MaxCh, 1);
  EXPECT_EQ(net->nCh0, 1);
  EXPECT_EQ(net->nOutputs, 1);
  EXPECT_EQ(Table(net->OutMap, 1), (std::vector<int>{1}));
  // Unit 0 is listed because a parent reads it over channel 1, unit 1 because it is the output.
  EXPECT_EQ(Table(net->StateMap, net->nStateMap), (std::vector<int>{0, 1}));
  EXPECT_EQ(Table(net->G, 5), std::vector<float>(5, 0.0f));
  EXPECT_EQ(net->LastStep, nullptr);
  EXPECT_EQ(net->XRows, nullptr);
  // MaxCh+1 slots (the sanitizer build catches a short table).
  net->xCh[1] = net->x0;
  net->yCh[1] = net->x0;
}

// A program that links the library and loads without a stream for the codes gets nothing on
// its standard output, whether the file loads or not.
TEST(LoadNet, WithoutAStreamNothingOnStandardOutput) {
  TempDir dir;
  // The second text fails at the type of unit 1, after unit 0 was accepted, so the failing load
  // has already had a type code to write.
  for (const std::string &text : {Join(kExample), With(9, "2 1 1 0")}) {
    WriteFile(dir / "net.net", text);
    testing::internal::CaptureStdout();
    NetPtr net(LoadNet((dir / "net.net").c_str()), DeleteNetwork);
    // Text still waiting in the stdio buffer has to count as captured as well.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(net != nullptr, text == Join(kExample)) << LoadNetError;
  }
}

// With mode 0 a single state line stands for all units, so this text is one line shorter than the
// example. The numbers come with leading blanks, tabs, exponents, a plus sign and trailing words,
// and must still give the example's parameters.
TEST(LoadNet, ModeZeroCopiesOneValueAndRemarksAreIgnored) {
  TempDir dir;
  Loaded r = LoadText(dir,
                      "  2 5\t- units, entries\n"
                      "0 - one value\n"
                      "2.5e-1 for all\n"
                      "0 1 1 1 - unit\n"
                      "1e-1 0 -2 bias\n"
                      "+.5 0 1\n"
                      "-0.3 0 -1 x\n"
                      "6 1 1 0\n"
                      "0.2 0 -2\n"
                      "7E-1 0 0\n"
                      "1\t- outputs\n"
                      "1 trailing\n");
  ASSERT_NE(r.net, nullptr) << LoadNetError;
  EXPECT_EQ(Table(r.net->x0, 2), (std::vector<float>{0.25f, 0.25f}));
  EXPECT_EQ(Table(r.net->parameter, 5), (std::vector<float>{0.1f, 0.5f, -0.3f, 0.2f, 0.7f}));
}

TEST(LoadNet, LongLineRemainderIsTheNextLine) {
  TempDir dir;
  // The unit line fills a whole read; the entry line behind it on the same physical line
  // is read as the following line.
  std::vector<std::string> lines = kExample;
  lines[4] = Pad("0 1 1 1", 255) + "0.1 0 -2";
  // The entry now stands behind the padded unit line; leaving the old line in place would give
  // unit 0 a fourth entry line and shift all that follow.
  lines.erase(lines.begin() + 5);
  Loaded r = LoadText(dir, Join(lines));
  ASSERT_NE(r.net, nullptr) << LoadNetError;
  EXPECT_EQ(r.net->parameter[0], 0.1f);
  // Unit 1 starting at 3 shows that unit 0 still got exactly its three entries.
  EXPECT_EQ(r.net->Neuron[1].BiasBase, 3);
  // 254 characters and the line end fit in one read.
  Loaded fits = LoadText(dir, With(5, Pad("0 1 1 1", 254)));
  EXPECT_NE(fits.net, nullptr) << LoadNetError;
}

// Units 0 to 3 are read by nobody and are not outputs, so they must stay out of the map. An output
// listed twice keeps both places, since the map's tail follows the output table position by
// position.
TEST(LoadNet, StateMapListsFeedingUnitsThenOutputs) {
  TempDir dir;
  // Units 4 and 5 feed parents (channels 1 and 2); unit 6 is listed twice as an output.
  Loaded r = LoadText(dir, Join({"7 8", "1", "0", "0", "0", "0", "0", "0", "0",
                                  "0 1 0 0", "0 0 -2", "0 1 0 0", "0 0 -2",
                                  "0 1 0 0", "0 0 -2", "0 1 0 0", "0 0 -2",
                                  "0 1 0 0", "0 0 -2", "0 0 0 1", "0.5 3 -1",
                                  "4 0 2 0", "1 4 1", "1 5 2", "2", "6", "6"}));
  ASSERT_NE(r.net, nullptr) << LoadNetError;
  EXPECT_EQ(r.codes, "0000004");
  EXPECT_EQ(Table(r.net->StateMap, r.net->nStateMap), (std::vector<int>{4, 5, 6, 6}));
  EXPECT_EQ(r.net->MaxCh, 2);
  // The 3 comes from the label entry of unit 5. The state senders 4 and 5 are larger but index
  // units, so they do not count.
  EXPECT_EQ(r.net->MaxInput, 3);
  EXPECT_EQ(r.net->nCh0, 0);
  r.net->xCh[2] = r.net->yCh[2] = nullptr;  // three slots
}

TEST(LoadNet, WithoutStateInputsOneChannelSlot) {
  TempDir dir;
  Loaded r = LoadText(dir, Join({"1 2", "1", "0.5", "4 1 0 1", "0 0 -2", "1 2 -1", "1", "0"}));
  ASSERT_NE(r.net, nullptr) << LoadNetError;
  // No entry has a channel above 0, so the highest channel is 0 and the channel tables still need
  // their slot for the node itself.
  EXPECT_EQ(r.net->MaxCh, 0);
  EXPECT_EQ(r.net->MaxInput, 2);
  EXPECT_EQ(r.net->nStateMap, 1);
  r.net->xCh[0] = r.net->yCh[0] = nullptr;
}

TEST(LoadNet, LastStepOnlyForMomentumAndQuickprop) {
  TempDir dir;
  WriteFile(dir / "net.net", Join(kExample));
  // The file stays the same and only the global training method changes between loads, as LoadNet
  // decides by it whether to allocate LastStep.
  for (int method : {0, 1, 2, 3}) {
    _VELK_Train_Method = method;
    Loaded r = Load(dir / "net.net");
    ASSERT_NE(r.net, nullptr) << LoadNetError;
    if (method == 1 || method == 3)
      EXPECT_EQ(Table(r.net->LastStep, 5), std::vector<float>(5, 0.0f));
    else
      EXPECT_EQ(r.net->LastStep, nullptr) << method;
  }
  // The method is global to the test program; the worked example, for one, expects a null
  // LastStep.
  _VELK_Train_Method = 0;
}

// One text that must be refused. The message carries the number of the line last read, and the
// codes show how far the loader came: a unit's code is written once its type is accepted, before
// its entries are read.
struct BadFile {
  const char *name;
  std::string text;
  const char *message;  // after "File <path> "
  const char *codes;    // type codes written before the failure
};

TEST(LoadNet, MalformedFilesFailWithTheirMessage) {
  const BadFile cases[] = {
      {"empty file", "", "(1): incorrect network dimensions (error=10)", ""},
      {"no entries", With(1, "3 0"), "(1): incorrect network dimensions (error=10)", ""},
      {"header of one number", With(1, "3"), "(1): incorrect network dimensions (error=10)", ""},
      {"no units", With(1, "0 5"), "(1): incorrect network dimensions (error=10)", ""},
      {"mode 2", With(2, "2"), "(2): incorrect initial state load mode (error=2)", ""},
      {"mode missing", With(2, "one"), "(2): data field not specified (error=4)", ""},
      {"state value missing", With(4, "-"), "(4): data field not specified (error=4)", ""},
      {"unit line of three", With(5, "0 1 1"), "(5): data field not specified (error=4)", ""},
      {"negative count", With(5, "0 1 -1 1"), "(5): incorrect numerical value (error=3)", ""},
      {"type 1", With(5, "1 1 1 1"), "(5): unknown neuron type (error=8)", ""},
      {"type 2 after a tanh unit", With(9, "2 1 1 0"), "(9): unknown neuron type (error=8)", "0"},
      {"bias on channel -1", With(6, "0.1 0 -1"),
       "(6): connection is not of expected type (error=6)", "0"},
      {"bias sender -1", With(6, "0.1 -1 -2"), "(6): incorrect presynaptic index (error=7)", "0"},
      {"entry of two numbers", With(6, "0.1 0"), "(6): data field not specified (error=4)", "0"},
      {"state sender nNeurons", With(7, "0.5 2 1"),
       "(7): incorrect presynaptic index (error=7)", "0"},
      {"state sender -1", With(7, "0.5 -1 1"), "(7): incorrect presynaptic index (error=7)", "0"},
      {"state input on channel -1", With(7, "0.5 0 -1"),
       "(7): connection is not of expected type (error=6)", "0"},
      {"label input on channel 0", With(8, "-0.3 0 0"),
       "(8): connection is not of expected type (error=6)", "0"},
      {"label sender -1", With(8, "-0.3 -1 -1"),
       "(8): incorrect presynaptic index (error=7)", "0"},
      {"unit asks for more than remain", With(9, "6 3 0 0"),
       "(9): incorrect total number of parameters (error=12)", "06"},
      {"state run ends beyond", With(1, "2 4"),
       "(10): incorrect total number of parameters (error=12)", "06"},
      {"units use fewer than declared", With(1, "2 6"),
       "(11): incorrect total number of parameters (error=12)", "06"},
      {"truncated in the entries", Upto(7), "(8): data field not specified (error=4)", "0"},
      {"output count missing", Upto(11), "(12): incorrect output table dimension (error=9)", "06"},
      {"output count 0", With(12, "0"), "(12): incorrect output table dimension (error=9)", "06"},
      {"output index missing", Upto(12), "(13): data field not specified (error=4)", "06"},
      {"output index nNeurons", With(13, "2"), "(13): incorrect numerical value (error=3)", "06"},
      {"output index -1", With(13, "-1"), "(13): incorrect numerical value (error=3)", "06"},
      {"output index beyond int", With(13, "99999999999"),
       "(13): incorrect numerical value (error=3)", "06"},
      {"255 characters leave the line end as an empty line", With(5, Pad("0 1 1 1", 255)),
       "(6): data field not specified (error=4)", "0"},
      // Declared sizes the file cannot hold: refused before any table is allocated.
      {"huge header", With(1, "2147483647 2147483647"),
       "(1): cannot get enough memory (error=1)", ""},
      {"huge entry count", With(1, "2 2147483647"), "(1): cannot get enough memory (error=1)", ""},
      {"unit count beyond int", With(1, "99999999999 5"),
       "(1): cannot get enough memory (error=1)", ""},
      {"file ends after its header", "2 5\n", "(2): data field not specified (error=4)", ""},
      {"huge output count", With(12, "2147483647"),
       "(12): cannot get enough memory (error=1)", "06"},
      // Found by fuzzing: two channel tables of 2^31 slots each were requested.
      {"channel beyond any fan-out", With(7, "0.5 0 2147483647"),
       "(11): cannot get enough memory (error=1)", "06"},
  };
  TempDir dir;
  for (const BadFile &c : cases) {
    Loaded r = LoadText(dir, c.text);
    EXPECT_EQ(r.net, nullptr) << c.name;
    // Compares the whole message, so the directory's path has to be short enough for it to stay
    // within the 255 characters that LoadNetError keeps.
    EXPECT_EQ(std::string(LoadNetError), "File " + (dir / "net.net") + " " + c.message) << c.name;
    EXPECT_EQ(r.codes, c.codes) << c.name;
    EXPECT_EQ(r.err, "") << c.name;  // no allocation was attempted, nothing printed
  }
}

// Line number 0 means that nothing was read. In the second part the name alone has 250 characters,
// so with "File " and the directory the text passes 255 and is cut inside the name, before the
// reason.
TEST(LoadNet, MissingFileAndLongNameAreCut) {
  TempDir dir;
  Loaded r = Load(dir / "absent.net");
  EXPECT_EQ(r.net, nullptr);
  EXPECT_EQ(std::string(LoadNetError),
            "File " + (dir / "absent.net") + " (0): cannot open file (error=0)");
  std::string name = dir / std::string(250, 'n');
  Load(name);
  EXPECT_EQ(std::string(LoadNetError), ("File " + name).substr(0, 255));
}

// Writes text into a named pipe from another thread while the loader reads it.
Loaded LoadThroughPipe(const TempDir &dir, const std::string &text) {
  std::string fifo = dir / "pipe.net";
  // The test calls this twice in one directory, and mkfifo fails on a name that exists.
  unlink(fifo.c_str());
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe blocks until the other end is opened too, so writer and loader can't share one
  // thread.
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // A failed write is tolerated, because the loader may close its end early when it refuses the
    // header.
    if (write(fd, text.data(), text.size()) < 0) {
    }
    // Closing the only write end is what gives the loader its end of file.
    close(fd);
  });
  Loaded r = Load(fifo);
  // The thread uses text and fifo by reference, so it must finish before they go out of scope.
  writer.join();
  return r;
}

TEST(LoadNet, PipeIsReadLikeAFileAndHugeHeaderRefused) {
  TempDir dir;
  // Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole test
  // program; ignored, it becomes an ordinary write error.
  void (*old)(int) = signal(SIGPIPE, SIG_IGN);
  Loaded good = LoadThroughPipe(dir, Join(kExample));
  ASSERT_NE(good.net, nullptr) << LoadNetError;
  EXPECT_EQ(good.codes, "06");
  EXPECT_EQ(Table(good.net->OutMap, 1), (std::vector<int>{1}));
  Loaded huge = LoadThroughPipe(dir, With(1, "2 2147483647"));
  EXPECT_EQ(huge.net, nullptr);
  EXPECT_EQ(std::string(LoadNetError),
            "File " + (dir / "pipe.net") + " (1): cannot get enough memory (error=1)");
  signal(SIGPIPE, old);
}

// The example as SaveNet writes it: one state line per unit, and entries numbered through all
// units, not anew in each. The parameters show their float values, so 0.1 becomes 0.100000001. The
// remarks after the tabs are skipped on loading.
const char kExampleSaved[] =
    "2 5\n"
    "1\t- initial state\n"
    "0\n"
    "0\n"
    "0 1 1 1\t- unit #0\n"
    "0.100000001 0 -2\t- #0\n"
    "0.5 0 1\t- #1\n"
    "-0.300000012 0 -1\t- #2\n"
    "6 1 1 0\t- unit #1\n"
    "0.200000003 0 -2\t- #3\n"
    "0.699999988 0 0\t- #4\n"
    "1\t- outputs\n"
    "1\n";

TEST(SaveNet, RoundTripIsByteIdentical) {
  TempDir dir;
  Loaded a = LoadText(dir, Join(kExample));
  ASSERT_NE(a.net, nullptr) << LoadNetError;
  ASSERT_EQ(SaveNet((dir / "a.net").c_str(), a.net.get()), 1);
  EXPECT_EQ(ReadFile(dir / "a.net"), kExampleSaved);
  // Loading the saved file and saving again must reproduce it byte for byte, so repeated saves
  // can't let the parameters drift.
  Loaded b = Load(dir / "a.net");
  ASSERT_NE(b.net, nullptr) << LoadNetError;
  ASSERT_EQ(SaveNet((dir / "b.net").c_str(), b.net.get()), 1);
  EXPECT_EQ(ReadFile(dir / "b.net"), kExampleSaved);

  // Mode 0 comes back as mode 1; nine significant digits read back as the same float.
  Loaded c = LoadText(dir, Join({"2 2", "0", "0.123456789", "4 1 0 0", "-1234567.8 3 -2",
                                  "0 0 0 1", "1e-30 0 -1", "2", "1", "0"}));
  ASSERT_NE(c.net, nullptr) << LoadNetError;
  ASSERT_EQ(SaveNet((dir / "c.net").c_str(), c.net.get()), 1);
  EXPECT_EQ(ReadFile(dir / "c.net"),
            "2 2\n1\t- initial state\n0.123456791\n0.123456791\n"
            "4 1 0 0\t- unit #0\n-1234567.75 3 -2\t- #0\n"
            "0 0 0 1\t- unit #1\n1e-30 0 -1\t- #1\n"
            "2\t- outputs\n1\n0\n");
  Loaded d = Load(dir / "c.net");
  ASSERT_NE(d.net, nullptr) << LoadNetError;
  // The outputs keep the order of the file, 1 before 0, and are not sorted.
  EXPECT_EQ(Table(d.net->OutMap, 2), (std::vector<int>{1, 0}));
  // The 3 is the sender of the bias entry, as the only label entry reads component 0: a bias
  // sender counts towards MaxInput too.
  EXPECT_EQ(d.net->MaxInput, 3);
  EXPECT_EQ(d.net->parameter[0], c.net->parameter[0]);
  EXPECT_EQ(d.net->parameter[1], c.net->parameter[1]);
  EXPECT_EQ(d.net->x0[0], c.net->x0[0]);
}

// A saved network over which a failed save must not leave any trace.
struct SaveTarget {
  TempDir dir;
  NetPtr net{nullptr, DeleteNetwork};
  // Built from dir, so dir has to be declared before it.
  std::string path = dir / "keep.net";
  SaveTarget() {
    WriteFile(path, "old content\n");
    WriteFile(dir / "src.net", Join(kExample));
    net = std::move(Load(dir / "src.net").net);
    // Only keep.net may remain, so that the directory listing below reveals anything a failed save
    // leaves behind.
    unlink((dir / "src.net").c_str());
  }
  // Checks both that the old content survived and that no further file, such as a half-written
  // temporary one, stayed in the directory.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(path), "old content\n");
    EXPECT_EQ(ListDir(dir.path), std::vector<std::string>{"keep.net"});
  }
};

TEST(SaveNet, FailedWriteReturnsZeroAndKeepsTheOldFile) {
  SaveTarget t;
  ASSERT_NE(t.net, nullptr);
  // Writes beyond 64 bytes fail (as on a full disk).
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the size limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error that SaveNet can report.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; an ordinary process could not raise the hard one again.
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and checked after the limit is lifted, since the limit holds for the whole
  // process and would also hit test output sent to a file.
  int result = SaveNet(t.path.c_str(), t.net.get());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(result, 0);
  t.ExpectUntouched();

  // This device can be opened but refuses every write for lack of space, so the failure comes
  // after a successful open. The next call fails earlier, as the directory does not exist.
  EXPECT_EQ(SaveNet("/dev/full", t.net.get()), 0);
  EXPECT_EQ(SaveNet((t.dir / "missing/x.net").c_str(), t.net.get()), 0);
  t.ExpectUntouched();
}

TEST(SaveNet, ReadOnlyDirectoryOrFileIsLeftAlone) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  SaveTarget t;
  ASSERT_NE(t.net, nullptr);
  // The directory is still writable, so replacing the file by a rename would be possible; the 0
  // shows that the file's own mode is respected.
  chmod(t.path.c_str(), 0444);
  EXPECT_EQ(SaveNet(t.path.c_str(), t.net.get()), 0);
  chmod(t.path.c_str(), 0644);
  // Now the reverse: the file could be overwritten in place, but no new file can be created beside
  // it, and the save is refused as well.
  chmod(t.dir.path.c_str(), 0555);
  EXPECT_EQ(SaveNet(t.path.c_str(), t.net.get()), 0);
  // Without write permission on the directory nothing in it could be removed afterwards.
  chmod(t.dir.path.c_str(), 0755);
  t.ExpectUntouched();
}

TEST(SaveNet, ReplacesKeepingModeAndFollowsLinks) {
  SaveTarget t;
  ASSERT_NE(t.net, nullptr);
  // A mode unlike the usual 0644, so that a file created anew with default permissions would be
  // noticed.
  chmod(t.path.c_str(), 0640);
  ASSERT_EQ(SaveNet(t.path.c_str(), t.net.get()), 1);
  EXPECT_EQ(ReadFile(t.path), kExampleSaved);
  struct stat st;
  ASSERT_EQ(stat(t.path.c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::string link = t.dir / "link.net";
  ASSERT_EQ(symlink("keep.net", link.c_str()), 0);
  // Puts the old text back, so that the check after the next save proves it wrote through the
  // link.
  WriteFile(t.path, "old content\n");
  ASSERT_EQ(SaveNet(link.c_str(), t.net.get()), 1);
  EXPECT_EQ(ReadFile(t.path), kExampleSaved);
  // lstat looks at the link itself, where stat would follow it; a save that replaced the link with
  // a regular file would show here.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ListDir(t.dir.path), (std::vector<std::string>{"keep.net", "link.net"}));
}

TEST(NetworkOutputs, TypeSwitchTouchesOnlyOutputUnits) {
  TempDir dir;
  // Two outputs, both unit 1, so unit 0 is no output and the second switch of unit 1 must do no
  // harm.
  Loaded r = LoadText(dir, With(12, "2\n1"));
  ASSERT_NE(r.net, nullptr) << LoadNetError;
  SetLinearOutput(r.net.get());
  EXPECT_EQ(r.net->Neuron[0].Type, 0);
  EXPECT_EQ(r.net->Neuron[1].Type, 4);
  SetOutputToTanh(r.net.get());
  EXPECT_EQ(r.net->Neuron[1].Type, 0);
  // Unit 0 gets another type so that both a tanh and a logistic unit are seen to be left alone
  // when they are not outputs.
  r.net->Neuron[0].Type = 6;
  SetLinearOutput(r.net.get());
  EXPECT_EQ(r.net->Neuron[0].Type, 6);
}

}  // namespace
