// Shared test helpers: temporary directories, files, and running the real programs.
#ifndef VELK_TESTUTIL_H
#define VELK_TESTUTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute.h"

// VELK_ASAN: built under AddressSanitizer, which cannot run under a limit on the address space.
#if defined(__SANITIZE_ADDRESS__)
#define VELK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_ASAN 1
#endif
#endif

namespace velktest {

inline std::string Prog(const std::string &name) { return std::string(VELK_BIN_DIR) + "/" + name; }
inline std::string Example(const std::string &name) {
  return std::string(VELK_EXAMPLES_DIR) + "/" + name;
}
inline std::string Tool(const std::string &name) { return std::string(VELK_TOOLS_DIR) + "/" + name; }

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

// The whitespace-separated words of a text (the fields of a log line, for example).
inline std::vector<std::string> Words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// The first n lines of a text (the first lines of a cost log, for example).
inline std::vector<std::string> Lines(const std::string &text, size_t n) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < n && std::getline(in, line)) lines.push_back(line);
  return lines;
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

// A fresh directory, removed with its content at the end of the scope. When none can be
// made the test fails (the exception ends it): it never falls back on a shared directory,
// which the clean-up would delete.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/velktest.XXXXXX";
    char *p = mkdtemp(tmpl);
    if (p == nullptr) throw std::runtime_error("cannot make a temporary directory (mkdtemp)");
    path = p;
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

// A graph file's header (from its Dimension line) and the fan-out of every graph: what two
// files must share for one network to read both.
inline std::string HeaderAndFanouts(const std::string &gph) {
  size_t first = gph.find("\ngraph ");
  std::string out = gph.substr(gph.find("Dimension"), first - gph.find("Dimension"));
  for (size_t at = first; at != std::string::npos; at = gph.find("\ngraph ", at + 1))
    out += gph.substr(gph.find(',', at), gph.find('\n', at + 1) - gph.find(',', at)) + " ";
  return out;
}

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

// Runs argv in dir with every file it writes limited to maxBytes (ulimit -f), as on a nearly
// full disk. The size signal stays at its default, which ends a program that does not turn
// it off itself: the programs must make a write past the limit fail instead. Standard error
// comes through a pipe, which has no limit.
inline RunResult RunLimited(const std::vector<std::string> &argv, const std::string &dir, rlim_t maxBytes) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return RunResult();
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit lim = {maxBytes, maxBytes};
    signal(SIGXFSZ, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0 || chdir(dir.c_str()) != 0 || null < 0 ||
        dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(fds[1], 2) < 0)
      _exit(126);
    close(fds[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
  close(fds[0]);
  int rc = 0;
  waitpid(pid, &rc, 0);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// Runs argv in dir (standard input empty) under a limit of `threads` processes and threads
// for its user (ulimit -u). The limit counts every process of the user, and binds no
// superuser: run as root, the program runs as a user of its own that has no other process
// (the directory `owned`, which holds dir, and its files are handed to it first, with a copy
// of the program: the build tree may be closed to other users).
inline RunResult RunThreadLimited(std::vector<std::string> argv, const std::string &dir, rlim_t threads,
                                  const std::string &owned) {
  const bool root = geteuid() == 0;
  const uid_t user = (uid_t)(60000 + getpid() % 5000);
  if (root) {
    const std::string copy = owned + "/.prog-" + argv[0].substr(argv[0].rfind('/') + 1);
    if (system(("cp " + Quote(argv[0]) + " " + Quote(copy)).c_str()) != 0) return RunResult();
    argv[0] = copy;
    if (system(("chown -R " + std::to_string(user) + ":" + std::to_string(user) + " " + Quote(owned)).c_str()) != 0)
      return RunResult();
  }
  std::string cmd = "cd " + Quote(dir) + " && exec";
  for (const auto &a : argv) cmd += " " + Quote(a);
  cmd += " </dev/null >.stdout 2>.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit lim = {threads, threads};
    if ((root && (setgid((gid_t)user) != 0 || setuid(user) != 0)) || setrlimit(RLIMIT_NPROC, &lim) != 0)
      _exit(126);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
    _exit(127);
  }
  int rc = 0;
  waitpid(pid, &rc, 0);
  RunResult r;
  r.out = ReadFile(dir + "/.stdout");
  r.err = ReadFile(dir + "/.stderr");
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  unlink((dir + "/.stdout").c_str());
  unlink((dir + "/.stderr").c_str());
  return r;
}

// A program running in the background, for the tests that signal it: started in dir with
// standard input from a file holding input, its output going to files in dir.
struct Background {
  pid_t pid = -1;
  std::string dir;

  Background(const std::vector<std::string> &argv, const std::string &input,
             const std::string &where)
      : dir(where) {
    WriteFile(dir + "/.stdin", input);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int in = chdir(dir.c_str()) == 0 ? open(".stdin", O_RDONLY) : -1;
      int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  bool Signal(int sig) const { return pid > 0 && kill(pid, sig) == 0; }

  // The exit status (0..255) once the program ends; -1 when a signal ended it or when it
  // is still running after timeout seconds (it is then killed).
  int Wait(double timeout) {
    int rc = 0;
    for (double waited = 0;; waited += 0.01) {
      pid_t r = waitpid(pid, &rc, WNOHANG);
      if (r == pid) break;
      if (r < 0 || waited >= timeout) {
        kill(pid, SIGKILL);
        waitpid(pid, &rc, 0);
        pid = -1;
        return -1;
      }
      usleep(10000);
    }
    pid = -1;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::string Out() const { return ReadFile(dir + "/.stdout"); }
  std::string Err() const { return ReadFile(dir + "/.stderr"); }
};

// Sends the core library's message stream to the null device for its lifetime, then puts
// back the stream it found.
class QuietMsg {
 public:
  QuietMsg() : saved_(msg) {
    FILE *null = fopen("/dev/null", "w");
    if (null != nullptr) msg = null;
  }
  ~QuietMsg() {
    if (msg != saved_) fclose(msg);
    msg = saved_;
  }
  QuietMsg(const QuietMsg &) = delete;
  QuietMsg &operator=(const QuietMsg &) = delete;

 private:
  FILE *saved_;
};

// Polls until ready() holds, at most timeout seconds; true when it did.
template <class Ready>
inline bool WaitUntil(Ready ready, double timeout) {
  for (double waited = 0; waited < timeout; waited += 0.01) {
    if (ready()) return true;
    usleep(10000);
  }
  return ready();
}

}  // namespace velktest

#endif
