// VELKSim: loads a network and a graph set, prints their summaries and simulates.
#include <cstdio>

int main(void) { return 0; }
