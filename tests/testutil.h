// Shared test helpers: temporary directories, files, and running the real programs.
#ifndef VELK_TESTUTIL_H
#define VELK_TESTUTIL_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velktest {

inline std::string Prog(const std::string &name) { return std::string(VELK_BIN_DIR) + "/" + name; }
inline std::string Example(const std::string &name) {
  return std::string(VELK_EXAMPLES_DIR) + "/" + name;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Quotes one word for the shell.
inline std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// A fresh directory, removed with its content at the end of the scope.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/velktest.XXXXXX";
    char *p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf " + Quote(path);
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

struct RunResult {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status as the shell sees it (0..255), -1 if killed
};

// Runs argv in dir with the given standard input; argv[0] is a full program path.
inline RunResult Run(const std::vector<std::string> &argv, const std::string &input,
                     const std::string &dir) {
  std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
  WriteFile(in, input);
  std::string cmd = "cd " + Quote(dir) + " && exec";
  for (const auto &a : argv) cmd += " " + Quote(a);
  cmd += " <" + Quote(in) + " >" + Quote(out) + " 2>" + Quote(err);
  int rc = system(cmd.c_str());
  RunResult r;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

}  // namespace velktest

#endif
