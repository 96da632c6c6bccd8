// Helpers shared by the end-to-end tests of VELKSim: formatting, small fixture files and
// a runner that starts the simulator in a temporary directory.
#ifndef VELK_TEST_SIM_UTIL_H
#define VELK_TEST_SIM_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace simtest {

inline std::string Fmt(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

inline bool EndsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Two linear units without state inputs; unit k outputs label component k, so the
// network's outputs at a node are exactly its first two label values. Loading it prints
// "44" on standard output.
inline const char kLinNet[] =
    "2 4\n"
    "0\n"
    "0\n"
    "4 1 0 1\n"
    "0 0 -2\n"
    "1 0 -1\n"
    "4 1 0 1\n"
    "0 0 -2\n"
    "1 1 -1\n"
    "2\n"
    "0\n"
    "1\n";

// What VELKSim says on standard error, under "-quiet" too, of graphs with a child: kLinNet
// reads none.
inline const char kLinUnreadChild[] =
    "Warning: nodes of the graphs have up to 1 children, the network reads 0: the other children are "
    "ignored.\n";

// Runs VELKSim with args in dir.
inline velktest::RunResult Sim(const velktest::TempDir &dir, std::vector<std::string> args,
                               const std::string &input = "") {
  args.insert(args.begin(), velktest::Prog("VELKSim"));
  return velktest::Run(args, input, dir.path);
}

// Copies an example file into dir.
inline void CopyExample(const velktest::TempDir &dir, const std::string &name) {
  velktest::WriteFile(dir / name, velktest::ReadFile(velktest::Example(name)));
}

}  // namespace simtest

#endif
