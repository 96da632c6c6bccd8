// Generates a network for a graph file, trains it and predicts with the installed C++ API;
// prints the stop and the first graph's outputs. A fault: its message, status 1.
#include <velk/velk.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  try {
    velk::GraphSet set = velk::GraphSet::load(argv[1]);
    velk::GenerateSettings g;  // VELKNetGen -two -like FILE -states 4 -hiddens 6 -seed 7
    g.states = 4;
    g.hiddens = 6;
    g.seed = 7;
    velk::Network net = velk::Network::generate(g, &set);
    velk::TrainSettings s;  // VELKTrain -t 0.5 -e 2000
    s.min_cost = 0.5f;
    s.epochs = 2000;
    velk::TrainResult r = net.train(set, s);
    velk::Matrix out = net.predict(set);
    std::printf("%zu epochs: %s\n%s %g %g\n", r.history.size(), r.reason.c_str(), set.names()[0].c_str(),
                out(0, 0), out(0, 1));
  } catch (const velk::Error &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
