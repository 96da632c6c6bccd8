// The C++ API against the programs: generation, prediction and training give what
// VELKNetGen, VELKSim and VELKTrain give for the same settings, to the bit; and its errors.
#include <velk/velk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using velktest::Example;
using velktest::Prog;
using velktest::ReadFile;
using velktest::TempDir;

namespace {

// The generator's network for trees.gph, as in the README's first run.
velk::Network TreesNet() {
  // The fixed seed makes every call give the same network, which lets tests train two copies from
  // one start and compare their weights. The sizes not set here (inputs, channels, outputs) come
  // from the graph set passed along.
  velk::GraphSet trees = velk::GraphSet::load(Example("trees.gph"));
  velk::GenerateSettings g;
  g.architecture = velk::Architecture::TwoLayers;
  g.states = 4;
  g.hiddens = 6;
  g.seed = 7;
  return velk::Network::generate(g, &trees);
}

// A history as the trainer's cost log writes it.
std::string CostLog(const velk::TrainResult &r) {
  std::string log;
  for (const velk::Epoch &e : r.history) {
    char line[256];
    // The "%-10Lg" fields are padded to ten characters, so the trailing blanks count too when this
    // text is compared with the log file. n is the length written so far, where a validated
    // epoch's two extra columns go on.
    int n = snprintf(line, sizeof line, "%lu %-10Lg %-10Lg %-10Lg", (unsigned long)e.epoch, (long double)e.cost,
                     (long double)e.gradient, (long double)e.rate);
    if (e.validated) snprintf(line + n, sizeof line - n, " %-10Lg %-10Lg", (long double)e.accuracy, (long double)e.second);
    log += std::string(line) + "\n";
  }
  return log;
}

// The out<k> columns of VELKSim's predictions table, one row per graph, as printed.
std::vector<std::vector<std::string>> PredictedColumns(const std::string &table, int outputs) {
  std::vector<std::vector<std::string>> rows;
  size_t at = table.find('\n') + 1;  // after the header
  // Counts on every row, the last included, ending in a newline, since the next row starts one
  // past it. A table of a header alone gives no rows.
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    std::vector<std::string> fields;
    size_t f = at;
    for (;;) {
      size_t tab = table.find('\t', f);
      // A tab beyond the newline belongs to a later row, so the current field is the row's last
      // and ends at the newline.
      if (tab == std::string::npos || tab > end) {
        fields.push_back(table.substr(f, end - f));
        break;
      }
      fields.push_back(table.substr(f, tab - f));
      f = tab + 1;
    }
    // Drops the first field and whatever follows the outputs: with 2 outputs, the fields a, 0.1,
    // 0.2, 7 give 0.1, 0.2. A row needs at least outputs + 1 fields.
    rows.emplace_back(fields.begin() + 1, fields.begin() + 1 + outputs);
    at = end + 1;
  }
  return rows;
}

// Nine significant digits tell any two different finite floats apart, so equal texts here mean
// equal values.
std::string Nine(float v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

TEST(Api, GenerateWritesTheGeneratorsFile) {
  TempDir dir;
  velk::Network net = TreesNet();
  net.save(dir / "api.net");
  // The program runs inside the temporary directory and is given the bare file name, so the graph
  // file has to lie there.
  velktest::WriteFile(dir / "trees.gph", ReadFile(Example("trees.gph")));
  auto r = velktest::Run({Prog("VELKNetGen"), "-two", "-like", "trees.gph", "-states", "4", "-hiddens", "6", "-usedefaults",
                "-seed", "7", "-out", "gen.net"},
               "", dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  // The same network: its file as the library writes it, and its weights.
  velk::Network::load(dir / "gen.net").save(dir / "gen-saved.net");
  EXPECT_EQ(ReadFile(dir / "api.net"), ReadFile(dir / "gen-saved.net"));
  // Compares the weights in memory with those read back from the program's file, which also
  // requires that file to hold every weight without loss.
  EXPECT_EQ(net.weights(), velk::Network::load(dir / "gen.net").weights());
  EXPECT_EQ(net.inputs(), 3);
  EXPECT_EQ(net.channels(), 2);
  EXPECT_EQ(net.outputs(), 2);
}

TEST(Api, PredictionsAreTheSimulatorsToTheBit) {
  struct Case {
    const char *graphs, *net;
    bool fast;
  } const cases[] = {{"regress.gph", "tree.net", false}, {"regress.gph", "tree.net", true},
                     {"trees.gph", nullptr, false},     {"trees.gph", nullptr, true}};
  // A case without a network file uses the generated one. Either way the network is saved first,
  // so the program reads the very network that the library predicts with.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.graphs) + (c.fast ? " fast" : " exact"));
    TempDir dir;
    velk::Network net = c.net != nullptr ? velk::Network::load(Example(c.net)) : TreesNet();
    net.save(dir / "n.net");
    velk::GraphSet set = velk::GraphSet::load(Example(c.graphs));
    velk::Matrix m = net.predict(set, c.fast, 2);
    std::vector<std::string> args = {Prog("VELKSim"), "-quiet", "-nocodes", "-predict", "p.tsv"};
    // The thread count goes to the program only along with -fast, while predict() is given 2 in
    // both modes.
    if (c.fast) args.insert(args.end(), {"-fast", "-threads", "2"});
    args.insert(args.end(), {"n.net", Example(c.graphs)});
    auto r = velktest::Run(args, "", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = PredictedColumns(ReadFile(dir / "p.tsv"), net.outputs());
    // The sizes are asserted before the loop, which indexes the parsed rows by the matrix's
    // dimensions.
    ASSERT_EQ(m.rows, rows.size());
    ASSERT_EQ(m.cols, (size_t)net.outputs());
    for (size_t i = 0; i < m.rows; i++)
      for (size_t k = 0; k < m.cols; k++) EXPECT_EQ(Nine(m(i, k)), rows[i][k]) << "graph " << i << " output " << k;
  }
}

TEST(Api, TrainingIsTheTrainersToTheBit) {
  // The options and the settings of a case describe the same run, once for the program and once
  // for the library; a change to one needs the same change in the other.
  struct Case {
    const char *name;
    std::vector<std::string> options;
    velk::TrainSettings settings;
    bool validate;
  };
  velk::TrainSettings plain;
  plain.min_cost = 0.5f;
  plain.epochs = 2000;
  velk::TrainSettings irprop;
  irprop.rule = velk::Rule::IRprop;
  irprop.rate = 0.01f;
  irprop.epochs = 60;
  irprop.fast = true;
  irprop.threads = 2;
  // Copied from plain, so the limit of 2000 epochs stays while the rule and the cost threshold are
  // replaced.
  velk::TrainSettings patience = plain;
  patience.rule = velk::Rule::Adam;
  patience.min_cost = 0.01f;
  patience.validate_every = 2;
  patience.patience = 3;
  velk::TrainSettings online;
  online.online = true;
  online.epochs = 30;
  velk::TrainSettings repulsion;
  repulsion.unsupervised = true;
  repulsion.epochs = 20;
  velk::TrainSettings lvq;
  lvq.kmean = 2;
  lvq.lvq = 1;
  lvq.epochs = 20;
  // The "irprop fast" options give 5 where the next case gives its validate_every of 2, but the
  // irprop settings leave that field alone; equal logs therefore rest on the field's default.
  const Case cases[] = {
      {"velk", {"-t", "0.5", "-e", "2000"}, plain, false},
      {"irprop fast", {"-irprop", "-r", "0.01", "-e", "60", "-fast", "-threads", "2", "-v", "0.5:5:trees.gph"},
       irprop, true},
      {"adam patience", {"-adam", "-t", "0.01", "-e", "2000", "-v", "0.5:2:trees.gph", "-patience", "3"}, patience, true},
      {"online", {"-online", "-e", "30"}, online, false},
      {"repulsion", {"-u", "-e", "20"}, repulsion, false},
      {"kmean lvq", {"-kmean", "2", "-lvq", "1", "-e", "20"}, lvq, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    velktest::WriteFile(dir / "trees.gph", ReadFile(Example("trees.gph")));
    velk::Network net = TreesNet();
    // Has to be saved before train(), which changes net in place; the program must start from the
    // untrained weights.
    net.save(dir / "start.net");
    std::vector<std::string> args = {Prog("VELKTrain"), "-quiet", "-nocodes"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", "trained", "start.net", "trees.gph"});
    auto r = velktest::Run(args, "", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;

    velk::GraphSet trees = velk::GraphSet::load(dir / "trees.gph");
    // Loaded a second time although the file is the same: train() refuses a validation set that is
    // the training set itself.
    velk::GraphSet validation = velk::GraphSet::load(dir / "trees.gph");
    // The API writes no file: it trains in a directory of its own, which stays empty.
    TempDir quiet;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(quiet.path.c_str()), 0);
    velk::TrainResult result = net.train(trees, c.settings, c.validate ? &validation : nullptr);
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the next case runs its program.
    ASSERT_EQ(chdir(here), 0);
    EXPECT_TRUE(std::filesystem::is_empty(quiet.path));
    EXPECT_EQ(CostLog(result), ReadFile(dir / "train.cst"));
    net.save(dir / "api.net");
    EXPECT_EQ(ReadFile(dir / "api.net"), ReadFile(dir / "trained.net"));
    EXPECT_FALSE(result.reason.empty());
  }
}

TEST(Api, StopsAndTheirReasons) {
  velk::GraphSet trees = velk::GraphSet::load(Example("trees.gph"));
  velk::TrainSettings s;
  s.epochs = 5;
  velk::Network a = TreesNet();
  velk::TrainResult r = a.train(trees, s);
  EXPECT_EQ(r.stop, velk::Stop::Epochs);
  EXPECT_EQ(r.reason, "Too many epochs!");
  ASSERT_EQ(r.history.size(), 6u);  // the epoch past the limit is logged, as by the trainer

  // A callback that stops at epoch 6 leaves the network of that epoch: the same as the
  // epoch limit's.
  velk::Network b = TreesNet();
  // The limit is now far beyond epoch 6, so the stop there has to come from the callback returning
  // true. The weights can be compared with those of the first run because both networks start out
  // equal.
  s.epochs = 100;
  int calls = 0;
  velk::TrainResult stopped = b.train(trees, s, nullptr, [&](const velk::Epoch &e) {
    calls++;
    return e.epoch == 6;
  });
  EXPECT_EQ(stopped.stop, velk::Stop::Caller);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(stopped.history.size(), 6u);
  EXPECT_EQ(a.weights(), b.weights());

  // What the callback throws ends training and comes out of train().
  velk::Network c = TreesNet();
  // The lambda names its return type because a body that only throws would otherwise be deduced as
  // void, not the bool a callback returns.
  EXPECT_THROW(c.train(trees, s, nullptr, [](const velk::Epoch &) -> bool { throw std::runtime_error("enough"); }),
               std::runtime_error);
}

TEST(Api, ErrorsSayWhy) {
  TempDir dir;
  // Gives the error's text, or "no error" when the call succeeds. That text contains none of the
  // fragments searched for below, so a missing error fails the check.
  auto message = [](auto &&call) -> std::string {
    try {
      call();
    } catch (const velk::Error &e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_NE(message([&] { velk::Network::load(dir / "missing.net"); }).find(dir / "missing.net"), std::string::npos);
  EXPECT_NE(message([&] { velk::GraphSet::load(dir / "missing.gph"); }).find("missing.gph"), std::string::npos);
  // The blank line counts: the x stands in the fifth line of the file, hence the "(5)" expected in
  // the message.
  velktest::WriteFile(dir / "bad.gph", "Dimension 2\nOutputs 1\n\ngraph a (1,1)\n0 1 x 2 -\n");
  EXPECT_NE(message([&] { velk::GraphSet::load(dir / "bad.gph"); }).find("bad.gph (5)"), std::string::npos)
      << message([&] { velk::GraphSet::load(dir / "bad.gph"); });

  // tree.net reads three label components and two children: regress.gph fits, trees.gph's
  // two targets fit too; a set of two-component labels does not.
  velk::Network net = velk::Network::load(Example("tree.net"));
  // One node with two label values, two empty child slots and one target; the numbers after the
  // graphs are these three sizes per node.
  velk::GraphSet narrow = velk::GraphSet::build({{"n", 1, {0.5f, 0.5f}, {-1, -1}, {0.5f}}}, 2, 2, 1);
  const std::string why = message([&] { net.predict(narrow); });
  EXPECT_NE(why.find("does not fit"), std::string::npos) << why;
  EXPECT_NE(why.find("the network reads 3"), std::string::npos) << why;

  velk::GraphSet trees = velk::GraphSet::load(Example("trees.gph"));
  velk::TrainSettings s;
  s.rate = -1;
  EXPECT_NE(message([&] { net.train(trees, s); }).find("-r"), std::string::npos);
  // Starts again from the defaults, so that the negative rate cannot be what the next call
  // complains about.
  s = velk::TrainSettings();
  s.patience = 2;
  EXPECT_NE(message([&] { net.train(trees, s); }).find("-v"), std::string::npos);
  EXPECT_NE(message([&] { net.train(trees, velk::TrainSettings(), &trees); }).find("validation set is the training"),
            std::string::npos);
  velk::GenerateSettings g;
  EXPECT_NE(message([&] { velk::Network::generate(g); }).find("inputs must be at least 1"), std::string::npos);
}

TEST(Api, ASecondSessionIsRefused) {
  velk::GraphSet trees = velk::GraphSet::load(Example("trees.gph"));
  velk::Network net = TreesNet();
  velk::TrainSettings s;
  s.epochs = 3;
  bool busy = false;
  // The callback runs inside the training's session, on the same thread: predict() must throw
  // there instead of waiting for a session that cannot end before the callback returns. Returning
  // false lets training go on.
  net.train(trees, s, nullptr, [&](const velk::Epoch &) {
    try {
      net.predict(trees);
    } catch (const velk::SessionBusy &) {
      busy = true;
    }
    return false;
  });
  EXPECT_TRUE(busy);

  // From another thread while a training runs: refused, and the training is unharmed.
  velk::Network other = TreesNet();
  // The thread waits for running, which the callback sets, so its load is not tried before
  // training is under way. The network for the last check is made beforehand, because TreesNet
  // loads a graph set and would be refused as well.
  std::atomic<bool> running{false}, done{false};
  std::atomic<int> refused{0};
  s.epochs = 200;
  // No finite cost reaches this threshold, so training goes on to the epoch limit, as the check on
  // the stop expects.
  s.min_cost = -INFINITY;
  std::thread t([&] {
    while (!running) std::this_thread::yield();
    try {
      velk::GraphSet::load(Example("trees.gph"));
    } catch (const velk::SessionBusy &) {
      refused++;
    }
    done = true;
  });
  velk::TrainResult r = net.train(trees, s, nullptr, [&](const velk::Epoch &) {
    running = true;
    return false;
  });
  // Joined before refused is read, so the count is final.
  t.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(r.stop, velk::Stop::Epochs);
  // A session ends with its call: the next one runs.
  EXPECT_EQ(other.predict(trees).rows, 24u);
}

TEST(Api, BuiltGraphsAreTheFilesGraphs) {
  // regress.gph's six graphs, node by node.
  std::vector<velk::GraphData> graphs = {
      {"r1", 1, {1, 0, 0}, {-1, -1}, {0.1f, 0.1f}},
      {"r2", 2, {0, 1, 0, 0.5f, 0, 0.5f}, {1, -1, -1, -1}, {0.2f, 0.2f, 0.1f, 0.1f}},
      {"r3", 3, {0, 0, 1, 1, 0, 0, 0.2f, 0.8f, 0}, {1, 2, -1, -1, -1, -1}, {0.3f, 0.2f, 0.1f, 0.1f, NAN, 0}},
  };
  // The values lie flat, node after node: 3 labels, 2 child slots and 2 targets for each node. In
  // r3 node 0 has the children 1 and 2, and -1 marks an empty slot.
  velk::GraphSet built = velk::GraphSet::build(graphs, 3, 2, 2);
  EXPECT_EQ(built.size(), 3u);
  EXPECT_EQ(built.names(), (std::vector<std::string>{"r1", "r2", "r3"}));
  // r1 has 1 node with targets, r2 has 2 and r3 has 2, as the NAN in its third node's targets
  // marks that node as having none: 1 + 2 + 2 = 5.
  EXPECT_EQ(built.supervised(), 5);
  velk::Network net = velk::Network::load(Example("tree.net"));
  velk::GraphSet file = velk::GraphSet::load(Example("regress.gph"));
  velk::Matrix a = net.predict(built), b = net.predict(file);
  // Rows are matched by position over the built set's length, so the file's set has to begin with
  // the same graphs in the same order.
  for (size_t i = 0; i < a.rows; i++)
    for (size_t k = 0; k < a.cols; k++) EXPECT_EQ(a(i, k), b(i, k));
  velk::Matrix t = built.root_targets();
  EXPECT_EQ(t(2, 0), 0.3f);

  // Each graph breaks one rule, and says is a part of the message expected for it. In "c" nodes 0
  // and 1 are each other's child; "s" has 2 label values where one node needs 3.
  struct Bad {
    velk::GraphData graph;
    const char *says;
  } const bad[] = {
      {{"c", 2, {0, 0, 0, 0, 0, 0}, {1, -1, 0, -1}, {}}, "cycle"},
      {{"o", 1, {0, 0, 0}, {3, -1}, {}}, "child 3"},
      {{"s", 1, {0, 0}, {-1, -1}, {}}, "2 label values"},
      {{"t", 1, {0, 0, 0}, {-1, -1}, {1}}, "1 target values"},
      {{"z", 0, {}, {}, {}}, "no nodes"},
      {{"x", 1, {0, NAN, 0}, {-1, -1}, {}}, "not a finite number"},
  };
  for (const Bad &b : bad) {
    try {
      velk::GraphSet::build({b.graph}, 3, 2, 2);
      ADD_FAILURE() << b.says << ": no error";
    } catch (const velk::Error &e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
    }
  }
}

TEST(Api, MessagesGoWhereTheCallerSays) {
  TempDir dir;
  velk::GraphSet trees = velk::GraphSet::load(Example("trees.gph"));
  velk::TrainSettings s;
  s.kmean = 2;
  s.epochs = 2;
  // The trainer's line on standard error and the linking's on its message stream, through
  // the training's stream and through the default one.
  for (bool ownStream : {true, false}) {
    const std::string log = dir / (ownStream ? "train.txt" : "default.txt");
    FILE *f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // In each round one of the two streams is the log and the other is null, so text found in the
    // log shows which route it took.
    s.messages = ownStream ? f : nullptr;
    velk::SetMessages(ownStream ? nullptr : f);
    velk::Network net = TreesNet();
    net.train(trees, s);
    // The default stream is reset before the file is closed, so that no later message goes to a
    // closed stream. Closing also flushes the text that is read next.
    velk::SetMessages(nullptr);
    fclose(f);
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("Obtaining clusters"), std::string::npos) << text;
    EXPECT_NE(text.find("Using tanh(.) output neurons"), std::string::npos) << text;
  }
}
