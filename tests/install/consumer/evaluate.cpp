// Loads a network and a graph file with the installed library, links them and prints the
// summed cost of the graphs.
#include <velk/compute.h>
#include <velk/doag.h>
#include <velk/network.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  msg = stderr;
  NETWORK *net = LoadNet(argv[1]);
  doag *graphs = net != nullptr ? LoadGraphs(argv[2]) : nullptr;
  if (graphs == nullptr || !DOAGNetLink(graphs, net)) return 1;
  VELKSetup(net);
  long double cost = 0;
  for (doag *g = graphs; g != nullptr; g = g->next) {
    RunForward(g);
    RunBackward(g);
    cost += _VELK_Cost;
  }
  printf("cost %.6Lg\n", cost);
  DOAGNetUnLink(graphs, net);
  DeleteGraphs(graphs);
  DeleteNetwork(net);
  return 0;
}
