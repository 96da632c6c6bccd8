// Command-line helpers of the two programs over the core library.
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "doag.h"
#include "network.h"

#ifndef VELK_VERSION
#define VELK_VERSION "unknown"
#endif

// Writes the value only on success, so a caller's default survives a bad argument. Overflow needs
// no errno test: strtof turns "1e99" into infinity, which isfinite rejects along with the texts
// "inf" and "nan".
bool ParseFloatArg(const char *text, float *value) {
  char *end;
  errno = 0;
  float v = strtof(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseIntArg(const char *text, int *value) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  // strtol clamps a number beyond long to its limit, which would pass the int range test where
  // long is as narrow as int; ERANGE catches that case.
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = (int)v;
  return true;
}

bool IsHelpRequest(const char *arg) {
  return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0 || strcmp(arg, "-help") == 0 || strcmp(arg, "-?") == 0;
}

bool IsVersionRequest(const char *arg) { return strcmp(arg, "--version") == 0; }

void PrintVersion(const char *program) { printf("%s (VELK) %s\n", program, VELK_VERSION); }

bool LooksLikeOption(const char *arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The highest child slot in use (1 for the first), over every node of the set that has
// its nodes; the graphs must not be linked yet (empty slots are null then).
static int ChildrenInUse(const doag *graphs) {
  // The count only rises, and each node is searched from its top slot down to just above it: with
  // 2 found so far and a fan-out of 4, only slots 4 and 3 are tested. Hollow graphs add nothing.
  int used = 0;
  for (const doag *g = graphs; g != nullptr; g = g->next)
    for (int i = 0; !IsHollow(g) && i < g->nNodes; i++)
      for (int k = g->FanOut; k > used; k--)
        if (g->node[i].child[k - 1] != nullptr) used = k;
  return used;
}

void WarnUnreadGraphData(FILE *out, const NETWORK *net, doag *graphs, int childrenInUse) {
  GRAPHINFO info;
  GetGraphInfo(graphs, &info);
  int children = childrenInUse >= 0 ? childrenInUse : ChildrenInUse(graphs);
  if (children > net->MaxCh)
    fprintf(out, "Warning: nodes of the graphs have up to %d children, the network reads %d: "
            "the other children are ignored.\n", children, net->MaxCh);
  // MaxInput counts from zero, hence the + 1: at 3 the network reads 4 components, so labels of 5
  // bring the warning.
  if (info.LDim > net->MaxInput + 1)
    fprintf(out, "Warning: the labels have %d components, the network reads %d: "
            "the other components are ignored.\n", info.LDim, net->MaxInput + 1);
  // Outputs beyond the targets fail the linking; fewer outputs link, and only the first
  // target components are compared.
  if (info.TDim > net->nOutputs && info.MaxSupervised > 0)
    fprintf(out, "Warning: the targets have %d components, the network compares %d: "
            "the other components are ignored.\n", info.TDim, net->nOutputs);
}

void PrintIndented(FILE *out, const char *lines) {
  for (const char *line = lines; *line != '\0';) {
    const char *end = strchr(line, '\n');
    size_t length = end != nullptr ? (size_t)(end - line) : strlen(line);
    fprintf(out, "  %.*s\n", (int)length, line);
    // Steps over the newline only if there is one, so a last line without it ends on the
    // terminator and not beyond.
    line += length + (end != nullptr ? 1 : 0);
  }
}

int FinalStatus(int status) {
  // Cleared so that an old error is not reported as the cause. If an earlier write failed and this
  // flush succeeds, only ferror shows it and the message falls back to "write error".
  errno = 0;
  bool failed = fflush(stdout) != 0;
  int err = errno;
  if (ferror(stdout)) failed = true;
  if (!failed) return status;
  fprintf(stderr, "Error: cannot write the results to standard output (%s)\n",
          err != 0 ? strerror(err) : "write error");
  // A status that already reports a failure is kept; only success is replaced.
  return status == kExitOk ? kExitFailed : status;
}

bool SameFile(const char *a, const char *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsFileOf(const char *name, int fd) {
  struct stat sn, sf;
  // The regular-file test keeps a terminal or /dev/null from matching, even when both sides are
  // the same device.
  return stat(name, &sn) == 0 && S_ISREG(sn.st_mode) && fstat(fd, &sf) == 0 && sn.st_dev == sf.st_dev &&
         sn.st_ino == sf.st_ino;
}

// Works in three steps: make the path absolute, follow links at its last component, then resolve
// the part that exists and append the rest by text.
std::string NormalPath(const char *path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return std::string();
    whole = std::string(cwd.data()) + "/" + whole;
  }
  // A link whose file is still to be made names that file.
  for (int depth = 0; depth < 40; depth++) {
    struct stat st;
    std::vector<char> to(PATH_MAX + 1);
    // lstat looks at the link itself, so a link to a file not yet made is still followed. The loop
    // bound ends a cycle of links.
    if (lstat(whole.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    ssize_t n = readlink(whole.c_str(), to.data(), to.size() - 1);
    if (n <= 0) break;
    std::string target(to.data(), (size_t)n);
    // A relative target counts from the link's own directory: /a/b pointing to c becomes /a/c.
    whole = target[0] == '/' ? target : whole.substr(0, whole.find_last_of('/') + 1) + target;
  }
  // The longest leading part that exists, resolved; then the rest, word by word.
  std::string head = whole, tail;
  for (;;) {
    std::vector<char> real(PATH_MAX + 1);
    if (realpath(head.c_str(), real.data()) != nullptr) {
      head = real.data();
      break;
    }
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    // Moves the last word from head to tail until realpath succeeds. If /tmp exists without new,
    // /tmp/new/../x ends as head /tmp and tail new/../x, which the word loop below joins to
    // /tmp/x.
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
  std::vector<std::string> words;
  for (size_t at = 0; at <= head.size();) {
    size_t end = head.find('/', at);
    if (end == std::string::npos) end = head.size();
    if (end > at) words.push_back(head.substr(at, end - at));
    at = end + 1;
  }
  for (size_t at = 0; at <= tail.size();) {
    size_t end = tail.find('/', at);
    if (end == std::string::npos) end = tail.size();
    std::string w = tail.substr(at, end - at);
    if (w == "..") {
      // At the root there is nothing to remove, so a further ".." stays at "/".
      if (!words.empty()) words.pop_back();
    } else if (!w.empty() && w != ".") {
      words.push_back(w);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string &w : words) out += "/" + w;
  return out.empty() ? "/" : out;
}
