// Speed and memory of the graph file reader. Without file arguments it writes two sets into
// a temporary directory and measures both:
//   - the benchmark shape: random trees of 10-30 nodes, fan-out 4, 4 numeric label
//     components and a numeric target on the root (kind 4), 50,000 graphs by default;
//   - a symbol-coded set (kind 1) with a label code of 1000 components and one-node
//     graphs, where every node names a symbol: the case of the largest code per byte.
// With file arguments it measures those files. For each set it prints the median load
// speed of several runs (MB/s and nodes/s) and the heap the loaded set holds, per node and
// as a multiple of the file size. --threads n lets the reader use up to n threads (the
// parts of a large file read at once); a list such as 1,2,4,8 measures each count in turn,
// the counts of one repeat side by side.
//
//   velk_load_bench [--graphs n] [--repeats r] [--threads n[,n...]] [file.gph ...]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "doag.h"

namespace {

// Bytes the heap holds now, small chunks and mapped blocks together.
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Random trees: node i > 0 hangs in a free slot of a random earlier node.
void WriteTreeSet(FILE *f, int graphs) {
  srand48(7);
  fprintf(f, "Dimension 4\nOutputs 1\n");
  std::vector<int> child;
  for (int g = 0; g < graphs; g++) {
    int n = 10 + (int)(drand48() * 21);
    child.assign((size_t)n * 4, -1);
    for (int i = 1; i < n; i++) {
      int at;
      do at = (int)(drand48() * i * 4); while (child[at] >= 0);
      child[at] = i;
    }
    fprintf(f, "graph t%d (%d,4)\n", g, n);
    for (int i = 0; i < n; i++) {
      if (i == 0)
        fprintf(f, "0 %.6f", drand48());
      else
        fprintf(f, "%d *", i);
      for (int l = 0; l < 4; l++) fprintf(f, " %.4f", drand48() * 2 - 1);
      for (int k = 0; k < 4; k++) {
        if (child[i * 4 + k] < 0)
          fputs(" -", f);
        else
          fprintf(f, " %d", child[i * 4 + k]);
      }
      fputc('\n', f);
    }
  }
}

void WriteCodedSet(FILE *f, int graphs) {
  fprintf(f, "Symbols 2\nCoding 1000\n");
  for (const char *sym : {"a", "b"}) {
    fprintf(f, "%s = [", sym);
    for (int j = 0; j < 1000; j++) fprintf(f, j ? ",%d" : "%d", (j + sym[0]) % 2);
    fprintf(f, "]\n");
  }
  fprintf(f, "Targets 1\nOutputs 1\np = [1]\n");
  for (int g = 0; g < graphs; g++) fprintf(f, "graph c%d (1,1)\n%c %c -\n", g, g % 2 ? 'a' : 'b', g % 3 ? '*' : 'p');
}

void Measure(const char *path, int repeats, const std::vector<int> &threads) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(1);
  }
  fseek(f, 0, SEEK_END);
  double bytes = (double)ftell(f);
  fclose(f);
  std::vector<std::vector<double>> secs(threads.size());
  long nodes = 0, graphs = 0;
  size_t held = 0;
  for (int r = 0; r < repeats; r++) {
    for (size_t t = 0; t < threads.size(); t++) {
      size_t before = HeapInUse();
      auto t0 = std::chrono::steady_clock::now();
      doag *set = LoadGraphs(path, threads[t]);
      auto t1 = std::chrono::steady_clock::now();
      if (set == nullptr) {
        fprintf(stderr, "%s\n", _DOAG_ErrorMsg);
        exit(1);
      }
      held = HeapInUse() - before;
      nodes = graphs = 0;
      for (doag *g = set; g != nullptr; g = g->next) nodes += g->nNodes, graphs++;
      DeleteGraphs(set);
      secs[t].push_back(std::chrono::duration<double>(t1 - t0).count());
    }
  }
  printf("%s: %.1f MB, %ld graphs, %ld nodes\n", path, bytes / 1e6, graphs, nodes);
  for (size_t t = 0; t < threads.size(); t++) {
    std::sort(secs[t].begin(), secs[t].end());
    double s = secs[t][secs[t].size() / 2];
    printf("  load  : %d thread%s, %.3f s median of %d, %.1f MB/s, %.2f M nodes/s\n", threads[t],
           threads[t] == 1 ? "" : "s", s, repeats, bytes / 1e6 / s, nodes / 1e6 / s);
  }
  printf("  memory: %.1f bytes per node, %.2f times the file size\n", (double)held / nodes,
         (double)held / bytes);
}

}  // namespace

int main(int argc, char **argv) {
  int graphs = 50000, repeats = 5;
  std::vector<int> threads;
  bool badThreads = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--graphs") == 0 && i + 1 < argc)
      graphs = atoi(argv[++i]);
    else if (strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
      repeats = atoi(argv[++i]);
    else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      for (char *p = argv[++i]; *p != '\0'; p += *p == ',') {
        char *end;
        long n = strtol(p, &end, 10);
        badThreads |= end == p || n < 1 || n > 1024;
        if (end == p) break;
        threads.push_back((int)n);
        p = end;
      }
    else
      files.push_back(argv[i]);
  }
  if (threads.empty()) threads.push_back(1);
  if (graphs < 1 || repeats < 1 || badThreads) {
    fprintf(stderr, "usage: velk_load_bench [--graphs n] [--repeats r] [--threads n[,n...]] [file.gph ...]\n");
    return 2;
  }
  std::string dir;
  if (files.empty()) {
    char tmpl[] = "/tmp/velkload.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
    files = {dir + "/trees.gph", dir + "/coded.gph"};
    FILE *f = fopen(files[0].c_str(), "w");
    FILE *c = fopen(files[1].c_str(), "w");
    if (f == nullptr || c == nullptr) return 1;
    WriteTreeSet(f, graphs);
    WriteCodedSet(c, graphs);
    fclose(f);
    fclose(c);
  }
  for (const auto &file : files) Measure(file.c_str(), repeats, threads);
  if (!dir.empty()) {
    for (const auto &file : files) unlink(file.c_str());
    rmdir(dir.c_str());
  }
  return 0;
}
