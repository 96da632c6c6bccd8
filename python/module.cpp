// velk._velk: the C++ API as a Python extension. The package velk (python/velk/__init__.py)
// adds the conversions from Python lists and SMILES on top.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>

#include <velk/velk.h>

#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Binds the C++ classes for epochs, results, graph sets and networks to Python, turning arguments
// into settings structs and results into numpy arrays. Graph sets come from a file or from
// prepared graph data, networks from a file or a generator; a network then predicts on or trains
// with a graph set. File loading, prediction and training go through one helper that gives up the
// GIL, while numpy arrays and dicts are built only with it held. Training takes the GIL back after
// an epoch to look for signals and run the caller's callback. C++ exceptions leave as Python ones.
py::array_t<float> ToArray(const velk::Matrix &m) {
  py::array_t<float> a({(py::ssize_t)m.rows, (py::ssize_t)m.cols});
  // The array is laid out in C order, so the values must come row by row: with 3 columns,
  // values[4] lands at row 1, column 1. The copy's length comes from the values and not from the
  // shape, so there must be exactly rows * cols of them.
  std::copy(m.values.begin(), m.values.end(), a.mutable_data());
  return a;
}

// Builds one numpy column out of the epoch records by calling get on each. As get is a plain
// function pointer, only lambdas without captures fit, and callers must spell out T because it
// can't be deduced from a lambda.
template <typename T>
py::array_t<T> Column(const std::vector<velk::Epoch> &h, T (*get)(const velk::Epoch &)) {
  // An empty history gives an array of length 0, and the loop then writes nothing.
  py::array_t<T> a((py::ssize_t)h.size());
  T *p = a.mutable_data();
  for (size_t i = 0; i < h.size(); i++) p[i] = get(h[i]);
  return a;
}

// Gives the Python spelling of a stop reason, used by History.stop and by its repr. The results
// are string literals, so the pointer stays valid for good. A new enumerator needs a case here and
// a word in the doc of the stop property.
const char *StopName(velk::Stop s) {
  switch (s) {
    case velk::Stop::MinCost: return "min_cost";
    case velk::Stop::Epochs: return "epochs";
    case velk::Stop::SmallGradient: return "small_gradient";
    case velk::Stop::SmallRate: return "small_rate";
    case velk::Stop::Patience: return "patience";
    case velk::Stop::Caller: return "caller";
    case velk::Stop::NonFinite: return "non_finite";
    case velk::Stop::Failed: return "failed";
  }
  // Reached only by a value that matches no case; it keeps the function from running off its end
  // without a result.
  return "failed";
}

// Looks a rule up by its exact name, so case matters: "adam" is found and "Adam" is not. The names
// are also written out in the error text and in kTrainDoc, and a new row in the table has to be
// added to both by hand.
velk::Rule RuleOf(const std::string &name) {
  static const struct {
    const char *name;
    velk::Rule rule;
  } kRules[] = {{"velk", velk::Rule::Velk},   {"momentum", velk::Rule::Momentum},   {"rprop", velk::Rule::Rprop},
                {"quickprop", velk::Rule::Quickprop}, {"irprop", velk::Rule::IRprop}, {"adam", velk::Rule::Adam}};
  for (const auto &r : kRules)
    if (name == r.name) return r.rule;
  // pybind11 turns this into a Python ValueError. Network.train calls the function before it gives
  // up the GIL and before training starts, so a wrong name leaves the network as it was.
  throw py::value_error("rule must be one of velk, momentum, rprop, quickprop, irprop, adam; not '" + name + "'");
}

// Works as RuleOf does, for the architecture names of Network.generate. The names are short forms,
// such as "rcc" for RccLike, and they are repeated in the error text and in generate's doc string.
velk::Architecture ArchitectureOf(const std::string &name) {
  static const struct {
    const char *name;
    velk::Architecture a;
  } kArchitectures[] = {{"one", velk::Architecture::OneLayer},       {"two", velk::Architecture::TwoLayers},
                        {"three", velk::Architecture::ThreeLayers},  {"single", velk::Architecture::SingleLayer},
                        {"double", velk::Architecture::DoubleLayer}, {"channel", velk::Architecture::ChannelOrder},
                        {"input_switched", velk::Architecture::InputSwitched}, {"rcc", velk::Architecture::RccLike}};
  for (const auto &a : kArchitectures)
    if (name == a.name) return a.a;
  throw py::value_error(
      "architecture must be one of one, two, three, single, double, channel, input_switched, rcc; not '" + name + "'");
}

// Runs a call of the library with the GIL released; what it throws comes out with the GIL
// held again.
template <typename F>
auto WithoutGil(F &&f) -> decltype(f()) {
  std::exception_ptr failure;
  // The result is created before the call and assigned inside it, so f must return something that
  // can be default-constructed and assigned. A pointer fits, which is why the loaders and train
  // return the address of a new object; it starts out null.
  decltype(f()) result{};
  {
    // Must be entered with the GIL held. Until this block ends, f may not touch a Python object
    // unless it takes the GIL back itself, as the progress function in train does.
    py::gil_scoped_release release;
    try {
      result = f();
    } catch (...) {
      // Holds on to whatever f threw, Python errors raised inside a callback included, so that it
      // can be thrown again below once the block has ended and the GIL is back.
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

std::vector<velk::Symbol> Identity(std::vector<velk::Symbol> v) { return v; }

// Maps each symbol, as a string of one character, to a float32 array with its own copy of the
// code. If a symbol occurs twice the later code replaces the earlier one, and no symbols give an
// empty dict.
py::dict SymbolTable(const std::vector<velk::Symbol> &symbols) {
  py::dict d;
  for (const velk::Symbol &s : symbols) {
    py::array_t<float> code((py::ssize_t)s.code.size());
    std::copy(s.code.begin(), s.code.end(), code.mutable_data());
    d[py::str(std::string(1, s.symbol))] = code;
  }
  return d;
}

// Becomes the doc string of Network.train. pybind11 puts the signature with the default values in
// front of it, so the defaults aren't repeated here; the argument names must match the py::arg
// list of that binding.
const char kTrainDoc[] = R"(Trains the network as VELKTrain does with the same settings, without writing files.

Arguments (VELKTrain's option in brackets):
  train_set: the training GraphSet.
  valid_set: a GraphSet to validate on every validate_every epochs (-v), or None.
  rule: the update rule: "velk", "momentum", "rprop", "quickprop", "irprop" or "adam".
  epochs: the most epochs (-e).
  fast: train on the fast engine (-fast); what it does not cover trains on the exact one.
  threads: the fast engine's threads (-threads).
  callback: called after every accepted epoch with a velk.Epoch (epoch, cost, gradient,
    rate, accuracy, second); a true result stops training with the network of that epoch.
  rate: the learning rate, or the first step of iRprop+ (-r).
  min_cost: stop once the cost falls below it (-t); float("-inf") for no such stop.
  min_mean_cost: stop once the cost per training graph falls below it (-tmean), or None.
  increase, decrease: the rate factors after an accepted and a rejected epoch (-a).
  bonus: the cost increase an epoch may have and still be accepted (-b).
  validate_every, threshold: validation every that many epochs, with that rejection
    threshold for classification (-v t:r:file).
  patience: stop after that many validations without a better figure; the best validated
    network is the result (-patience); 0 for none.
  online, shuffle: online training (-online), the graphs shuffled before every epoch (-random).
  betas: Adam's moment decays (-betas).
  seed: the seed of the random generator (-seed).
  unsupervised, fast_unsupervised, kmean, lvq: the modes -u, -U acc, -kmean n, -lvq n
    (0 and -1: off).

Returns a velk.History: numpy arrays epoch, cost, gradient, rate, accuracy and second
(validation figures, NaN without a validation set), one entry per accepted epoch as in the
cost log, and the stop, its reason and the engine.

The GIL is released while training runs. Ctrl-C raises KeyboardInterrupt and leaves the
network of the last accepted epoch; an exception raised by the callback stops training
the same way and comes out of train().)";

}  // namespace

// The name _velk must equal the file name of the extension, or the import fails. Signatures in doc
// strings are made when a method is bound and show Python names only for classes registered by
// then, so GraphSet comes before Network, which takes it as an argument.
PYBIND11_MODULE(_velk, m) {
  m.doc() = "VELK's C++ API: networks, graph sets, training and prediction.";

  // Messages go to the C stream stderr and not to Python's sys.stderr, so replacing sys.stderr in
  // Python doesn't catch them. A call without an argument turns them on.
  m.def("show_messages", [](bool on) { velk::SetMessages(on ? stderr : nullptr); }, py::arg("on") = true,
        "Shows the library's messages (warnings, the trainer's texts) on standard error, or none "
        "for False (the default).");
  // Error derives from RuntimeError and SessionBusy from Error, so "except Error" in Python
  // catches both. pybind11 asks the translator registered last first, so the narrower exception
  // has to be registered second to get its own type.
  auto error = py::register_exception<velk::Error>(m, "Error", PyExc_RuntimeError);
  py::register_exception<velk::SessionBusy>(m, "SessionBusy", error.ptr());

  py::class_<velk::Epoch>(m, "Epoch", "The figures of one accepted epoch, as a line of the cost log.")
      .def_readonly("epoch", &velk::Epoch::epoch)
      .def_readonly("cost", &velk::Epoch::cost)
      .def_readonly("gradient", &velk::Epoch::gradient)
      .def_readonly("rate", &velk::Epoch::rate)
      .def_property_readonly("accuracy", [](const velk::Epoch &e) { return e.validated ? e.accuracy : NAN; },
                             "The validation figure (mean absolute error, or the fraction right); NaN without validation.")
      .def_property_readonly("second", [](const velk::Epoch &e) { return e.validated ? e.second : NAN; },
                             "The second validation figure (largest error, or the fraction rejected).")
      .def("__repr__", [](const velk::Epoch &e) {
        // Python's own repr formats the cost after it is widened to double, so a float cost of 0.1
        // reads 0.10000000149011612.
        return "Epoch(" + std::to_string(e.epoch) + ", cost=" + py::repr(py::float_(e.cost)).cast<std::string>() + ")";
      });

  // Wraps the training result. Every access to one of the array properties walks the history and
  // builds a new array, so code that reads a column in a loop should keep it in a variable, and
  // writing to the array doesn't change the result.
  py::class_<velk::TrainResult>(m, "History", "What training did: one entry per accepted epoch, and why it stopped.")
      .def("__len__", [](const velk::TrainResult &r) { return r.history.size(); })
      .def_property_readonly("epoch", [](const velk::TrainResult &r) {
        return Column<int>(r.history, [](const velk::Epoch &e) { return e.epoch; });
      }, "numpy int32 array: the epoch numbers.")
      .def_property_readonly("cost", [](const velk::TrainResult &r) {
        return Column<float>(r.history, [](const velk::Epoch &e) { return e.cost; });
      }, "numpy float32 array: the cost of every accepted epoch.")
      .def_property_readonly("gradient", [](const velk::TrainResult &r) {
        return Column<float>(r.history, [](const velk::Epoch &e) { return e.gradient; });
      }, "numpy float32 array: the gradient measure.")
      .def_property_readonly("rate", [](const velk::TrainResult &r) {
        return Column<float>(r.history, [](const velk::Epoch &e) { return e.rate; });
      }, "numpy float32 array: the learning rate.")
      .def_property_readonly("accuracy", [](const velk::TrainResult &r) {
        // NAN is a float, so the conditional stays a float and the lambda fits the pointer type
        // that Column<float> expects. Epochs without validation keep their place as NaN, which
        // leaves all columns equally long.
        return Column<float>(r.history, [](const velk::Epoch &e) { return e.validated ? e.accuracy : NAN; });
      }, "numpy float32 array: the last validation figure at every epoch (NaN without validation).")
      .def_property_readonly("second", [](const velk::TrainResult &r) {
        return Column<float>(r.history, [](const velk::Epoch &e) { return e.validated ? e.second : NAN; });
      }, "numpy float32 array: the second validation figure.")
      .def_property_readonly("stop", [](const velk::TrainResult &r) { return StopName(r.stop); },
                             "Why training stopped: min_cost, epochs, small_gradient, small_rate, patience, "
                             "caller, non_finite or failed.")
      .def_readonly("reason", &velk::TrainResult::reason, "The trainer's words for the stop.")
      .def_readonly("engine", &velk::TrainResult::engine, "The engine training ran on.")
      .def("__repr__", [](const velk::TrainResult &r) {
        // For 12 accepted epochs ended by patience this reads History(12 epochs, stop='patience').
        return "History(" + std::to_string(r.history.size()) + " epochs, stop='" + StopName(r.stop) + "')";
      });

  py::class_<velk::GraphSet>(m, "GraphSet", "A set of labelled trees or DAGs.")
      .def_static("from_file", [](const std::string &path, int threads) {
        // The path is already a C++ string here, so loading needs no Python object and can run
        // without the GIL. The take_ownership policy hands the new object to Python, which deletes
        // it with its wrapper.
        return WithoutGil([&] { return new velk::GraphSet(velk::GraphSet::load(path, threads)); });
      }, py::arg("path"), py::arg("threads") = 1,
         "Reads a graph file (no extension is added); threads: the most threads the reader uses.",
         py::return_value_policy::take_ownership)
      .def_static("_build", [](const std::vector<velk::GraphData> &graphs, int label_dim, int fan_out, int target_dim) {
        // Unlike from_file, this keeps the GIL while the set is built. The graphs arrive as a C++
        // vector that pybind11 has filled from a Python sequence.
        return new velk::GraphSet(velk::GraphSet::build(graphs, label_dim, fan_out, target_dim));
      }, py::return_value_policy::take_ownership)
      .def("__len__", &velk::GraphSet::size)
      .def_property_readonly("names", &velk::GraphSet::names, "The graphs' names, in file order.")
      .def_property_readonly("label_dim", &velk::GraphSet::label_dim)
      .def_property_readonly("target_dim", &velk::GraphSet::target_dim)
      .def_property_readonly("fan_out", &velk::GraphSet::fan_out)
      .def_property_readonly("nodes", &velk::GraphSet::nodes)
      .def_property_readonly("supervised", &velk::GraphSet::supervised, "The nodes with a target.")
      .def_property_readonly("label_symbols", [](const velk::GraphSet &s) { return SymbolTable(Identity(s.label_symbols())); },
                             "The label symbols and their codes (a dict; empty for numeric labels).")
      .def_property_readonly("target_symbols", [](const velk::GraphSet &s) { return SymbolTable(Identity(s.target_symbols())); },
                             "The target symbols and their codes (a dict; empty for numeric targets).")
      .def_property_readonly("root_targets", [](const velk::GraphSet &s) { return ToArray(s.root_targets()); },
                             "numpy float32 array (graphs x target_dim): the target at every root, NaN for none.")
      .def("__repr__", [](const velk::GraphSet &s) {
        return "GraphSet(" + std::to_string(s.size()) + " graphs, " + std::to_string(s.nodes()) + " nodes)";
      });

  py::class_<velk::GraphData>(m, "_GraphData")
      .def(py::init([](std::string name, int nodes, std::vector<float> labels, std::vector<int> children,
                       std::vector<float> targets) {
        // Aggregate initialization fills the fields by position. Labels and targets are both float
        // vectors, so swapping them would still compile; the order has to follow the declaration
        // of GraphData. The arguments are taken by value and moved on, which saves a second copy
        // of the vectors.
        return velk::GraphData{std::move(name), nodes, std::move(labels), std::move(children), std::move(targets)};
      }));

  py::class_<velk::Network>(m, "Network", "A recursive network: a table of units with one table of weights.")
      .def_static("load", [](const std::string &path) {
        return WithoutGil([&] { return new velk::Network(velk::Network::load(path)); });
      }, py::arg("path"), "Reads a network file (no extension is added).", py::return_value_policy::take_ownership)
      .def_static("generate", [](const std::string &architecture, const velk::GraphSet *like, int inputs, int channels,
                                 int outputs, int states, int hiddens, bool extended, bool rbf, int seed, double lower,
                                 double upper, std::vector<float> initial_state) {
        velk::GenerateSettings g;
        // An unknown name throws here, before a network is created. The GIL stays held throughout
        // generation, and None for like arrives as a null pointer.
        g.architecture = ArchitectureOf(architecture);
        g.inputs = inputs;
        g.channels = channels;
        g.outputs = outputs;
        g.states = states;
        g.hiddens = hiddens;
        g.extended = extended;
        g.rbf = rbf;
        g.seed = seed;
        // Python floats are doubles and the settings hold floats: the default bounds -0.5 and 0.5
        // survive the cast exactly, while a bound such as 0.1 is rounded to the nearest float.
        g.lower = (float)lower;
        g.upper = (float)upper;
        g.initial_state = std::move(initial_state);
        return new velk::Network(velk::Network::generate(g, like));
      }, py::arg("architecture") = "two", py::arg("like") = nullptr, py::arg("inputs") = 0, py::arg("channels") = 0,
         py::arg("outputs") = 0, py::arg("states") = 0, py::arg("hiddens") = 0, py::arg("extended") = false,
         py::arg("rbf") = false, py::arg("seed") = 1, py::arg("lower") = -0.5, py::arg("upper") = 0.5,
         py::arg("initial_state") = std::vector<float>(), py::return_value_policy::take_ownership,
         R"(A new network with seeded random weights, as VELKNetGen writes it.

Arguments (VELKNetGen's option in brackets):
  architecture: "one", "two", "three", "single", "double", "channel", "input_switched" or "rcc".
  like: a GraphSet whose label components, children in use and target components give the
    sizes left at 0 (-like).
  inputs, channels, outputs, states, hiddens: the sizes (-inputs, ...); hiddens for the
    architectures with hidden units.
  extended, rbf: the extended model, radial-basis units (-extended, -rbf).
  seed: the seed of the weights (-seed).
  lower, upper: the range of the weights.
  initial_state: one value per state unit; empty: 1, 0, 0, ...)")
      .def("save", [](const velk::Network &n, const std::string &path) { n.save(path); }, py::arg("path"),
           "Writes the network file, replaced whole.")
      .def_property_readonly("units", &velk::Network::units)
      .def_property_readonly("parameters", &velk::Network::parameters)
      .def_property_readonly("inputs", &velk::Network::inputs, "The label components the network reads.")
      .def_property_readonly("channels", &velk::Network::channels, "The children the network reads.")
      .def_property_readonly("outputs", &velk::Network::outputs)
      .def_property_readonly("weights", [](const velk::Network &n) {
        // The array gets its memory from numpy and shares none with the network, so changing an
        // element in Python leaves the weights alone.
        std::vector<float> w = n.weights();
        py::array_t<float> a((py::ssize_t)w.size());
        std::copy(w.begin(), w.end(), a.mutable_data());
        return a;
      }, "numpy float32 array: a copy of the parameter table.")
      .def("predict", [](velk::Network &n, velk::GraphSet &set, bool fast, int threads) {
        // Split in two steps because only the computation may run without the GIL; ToArray creates
        // a numpy array and needs it back. The network and the graph set are used by reference and
        // not copied.
        velk::Matrix m = WithoutGil([&] { return n.predict(set, fast, threads); });
        return ToArray(m);
      }, py::arg("graph_set"), py::arg("fast") = false, py::arg("threads") = 1,
         R"(The outputs at every graph's root: a numpy float32 array (graphs x outputs), rows in
file order, VELKSim's predictions to the bit. fast, threads: on the fast engine (-fast,
-threads). The GIL is released while it runs.)")
      .def("train", [](velk::Network &n, velk::GraphSet &train_set, velk::GraphSet *valid_set, const std::string &rule,
                       int epochs, bool fast, int threads, const std::function<py::object(const velk::Epoch &)> &callback,
                       double rate, double min_cost, std::optional<double> min_mean_cost, double increase,
                       double decrease, double bonus, int validate_every, double threshold, int patience,
                       bool online, bool shuffle, std::pair<double, double> betas,
                       int seed, bool unsupervised, int fast_unsupervised, int kmean, int lvq) {
        // Every field set below without a condition takes its value from the py::arg defaults of
        // this binding, so those decide what Python callers get and not the defaults in
        // TrainSettings.
        velk::TrainSettings s;
        s.rule = RuleOf(rule);
        s.epochs = epochs;
        s.fast = fast;
        s.threads = threads;
        s.rate = (float)rate;
        // Negative infinity stays negative infinity as a float, and no cost is below it, which is
        // how float("-inf") switches this stop off.
        s.min_cost = (float)min_cost;
        // With None the field keeps the value TrainSettings gave it, so no number has to stand for
        // "not set".
        if (min_mean_cost) s.min_mean_cost = (float)*min_mean_cost;
        s.increase = (float)increase;
        s.decrease = (float)decrease;
        s.bonus = (float)bonus;
        s.validate_every = validate_every;
        s.threshold = (float)threshold;
        s.patience = patience;
        s.online = online;
        s.shuffle = shuffle;
        s.beta1 = betas.first;
        s.beta2 = betas.second;
        s.seed = seed;
        s.unsupervised = unsupervised;
        s.fast_unsupervised = fast_unsupervised;
        s.kmean = kmean;
        s.lvq = lvq;
        // Every epoch takes the GIL for a moment: for the signals (Ctrl-C) and the callback.
        velk::Progress progress = [&callback](const velk::Epoch &e) {
          // Training runs inside WithoutGil, so the GIL must be taken before any Python call. It
          // is given up again when the function returns or throws.
          py::gil_scoped_acquire gil;
          // Python only notes a Ctrl-C when it arrives and runs the handler later; without this
          // check that would wait until training had returned. It comes before the callback, so an
          // interrupted epoch doesn't call it.
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          // None as callback gives an empty function, so the test ends at its left side with false
          // and training goes on. Otherwise Python's truth rules apply: a callback without a
          // return statement yields None and continues, while 1 or True stops.
          return callback && py::bool_(callback(e)).cast<bool>();
        };
        // The settings, the progress function and the callback it refers to are locals of this
        // call and outlive the training, which finishes before the result is built. A null
        // valid_set means no validation set.
        return WithoutGil([&] { return new velk::TrainResult(n.train(train_set, s, valid_set, progress)); });
      }, py::arg("train_set"), py::arg("valid_set") = nullptr, py::arg("rule") = "irprop", py::arg("epochs") = 3000,
         py::arg("fast") = true, py::arg("threads") = 4, py::arg("callback") = py::none(), py::arg("rate") = 0.1,
         py::arg("min_cost") = 0.1, py::arg("min_mean_cost") = py::none(), py::arg("increase") = 1.1,
         py::arg("decrease") = 0.5, py::arg("bonus") = 0.01, py::arg("validate_every") = 5,
         py::arg("threshold") = 0.5, py::arg("patience") = 0, py::arg("online") = false, py::arg("shuffle") = false,
         py::arg("betas") = std::pair<double, double>(0.9, 0.999), py::arg("seed") = 1, py::arg("unsupervised") = false,
         py::arg("fast_unsupervised") = 0, py::arg("kmean") = 0, py::arg("lvq") = -1,
         py::return_value_policy::take_ownership, kTrainDoc)
      .def("__repr__", [](const velk::Network &n) {
        return "Network(" + std::to_string(n.units()) + " units, " + std::to_string(n.parameters()) + " parameters, " +
               std::to_string(n.outputs()) + " outputs)";
      });
}
