// VELKNetGen -like: the sizes of a network that reads a graph file, from the file itself.
//
// The generator shares no code with the library's graph reader (core/doag.cpp): it links
// only the result files' module (cmake/CheckLayers.cmake). This scanner reads a graph file
// by the reader's rules, as far as the sizes need, streaming: it keeps no graph, allocates
// nothing by a size the file declares, and reads every byte at most once, so a short file
// that declares a huge graph fails where its lines run out.
//
// What it checks, as the reader does: the header (its keywords, counts and code tables),
// the graph lines, and the words of every node line (label and target symbols defined,
// node numbers and child links in range, values that are numbers, as many as the header
// and the graph line ask for). Lines are the reader's: blank lines and lines starting with
// '#' are skipped, a line longer than 4195 characters is read as several, and the line
// numbers of its messages are the reader's. What it leaves to the reader: the relations
// between the nodes of a graph (a node number given twice, a cycle).
//
// The sizes:
//   inputs   the components of a label: "Dimension d", or "Coding d" with symbol labels;
//   outputs  the components of a target: "Outputs t";
//   children the highest child slot any node of the file uses (slot k is read by channel
//            k of a network, whatever the slots before it hold), 0 when no node has one;
//   fanOut   the smallest fan-out a graph line declares.
// A network reads every child of the data with at least `children` channels and links to
// every graph with at most `fanOut` (the simulator refuses a graph of a smaller fan-out).
//
// Header only, so that the tests can compare it with the reader; everything is inline.
#ifndef VELK_GRAPHSIZES_H
#define VELK_GRAPHSIZES_H

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace graphsizes {

struct GraphSizes {
  // The components of a label: "Dimension d", or "Coding d" (keyword says which), on line
  // inputsLine.
  int inputs = 0, inputsLine = 0;
  const char *inputsKeyword = "Dimension";
  // The components of a target: "Outputs t", on line outputsLine.
  int outputs = 0, outputsLine = 0;
  // Whether node lines give their labels as symbols of "Symbols n" (only with target
  // symbols), and their targets as symbols of "Targets m".
  bool symbolLabels = false, symbolTargets = false;
  int graphs = 0;
  // The highest child slot in use, first used on line childrenLine, in graph childrenGraph.
  int children = 0, childrenLine = 0;
  std::string childrenGraph;
  // The smallest fan-out declared, first on line fanOutLine, by graph fanOutGraph.
  int fanOut = 0, fanOutLine = 0;
  std::string fanOutGraph;
};

namespace detail {

// The reader's separator sets.
struct Separators {
  bool is[256];
  explicit Separators(const char *chars) {
    for (bool &b : is) b = false;
    for (const char *c = chars; *c != '\0'; c++) is[(unsigned char)*c] = true;
  }
};
struct SeparatorSets {
  Separators head{" =\t\n\r"}, firstValue{" =[,\t\n\r"}, value{" ,\n\t\r"}, node{" \t\n\r"};
  Separators link{" \t"};  // the graph line and the links: the line end stays attached
};
inline const SeparatorSets &Seps() {
  static const SeparatorSets sets;
  return sets;
}

// A word of the file as a message shows it: quoted, cut after 40 characters, with the
// line end and the bytes that do not print written as escapes.
inline std::string Shown(const char *word) {
  std::string s = "\"";
  size_t n = 0;
  for (const char *p = word; *p != '\0'; p++, n++) {
    if (n == 40) {
      s += "...";
      break;
    }
    unsigned char c = (unsigned char)*p;
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\r') {
      s += "\\r";
    } else if (isprint(c)) {
      s += (char)c;
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s + "\"";
}

inline std::string Symbol(unsigned char c) {
  char buf[8];
  if (isprint(c))
    snprintf(buf, sizeof buf, "'%c'", c);
  else
    snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// A decimal integer at the start of text, as the reader reads it (strtol, clamped to the
// int range; the word may go on after the digits).
inline bool ReadInt(const char *text, int *value, const char **end = nullptr) {
  char *e;
  errno = 0;
  long l = strtol(text, &e, 10);
  if (end != nullptr) *end = e;
  if (e == text) return false;
  *value = l > INT_MAX ? INT_MAX : l < INT_MIN ? INT_MIN : (int)l;
  return true;
}

// A finite number at the start of text (the word may go on after it), as the reader's
// "%f" takes it: "0x" must be followed by hexadecimal digits ("0x]" is no number, where
// strtof would read the 0).
inline bool ReadFloat(const char *text) {
  char *e;
  float v = strtof(text, &e);
  const char *p = text;
  while (isspace((unsigned char)*p)) p++;
  if (*p == '+' || *p == '-') p++;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && e <= p + 2) return false;
  return e != text && std::isfinite(v);
}

class Scanner {
 public:
  Scanner(FILE *file, const std::string &name) : file_(file), name_(name) {}

  bool Scan(GraphSizes *out) {
    GraphSizes s;
    if (!ReadHeader(&s)) return false;
    for (;;) {
      if (!ReadLine()) {
        if (!Good()) return false;
        break;
      }
      if (!ReadGraph(&s)) return false;
    }
    if (s.graphs == 0)
      return Fail("the file ends after its header: it holds no graph, so it gives no fan-out");
    if (s.children > s.fanOut) {
      lineNo_ = s.childrenLine;
      return Fail("a node of graph " + Shown(s.childrenGraph.c_str()) + " has a child in slot " +
                  std::to_string(s.children) + ", but graph " + Shown(s.fanOutGraph.c_str()) + " (line " +
                  std::to_string(s.fanOutLine) + ") declares a fan-out of " + std::to_string(s.fanOut) +
                  ": no network reads every child and links to every graph");
    }
    *out = s;
    return true;
  }

  const std::string &Error() const { return error_; }

 private:
  static const size_t kLineCap = 4195;  // the reader's longest line; the rest is the next line

  FILE *file_;
  std::string name_;
  char buf_[1 << 16];
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  int readErrno_ = 0;  // a read that failed
  char line_[kLineCap + 1];
  size_t len_ = 0;
  char *cursor_ = nullptr;  // where the next word starts
  int lineNo_ = 0;          // lines read, blank and comment lines included
  bool nul_ = false;        // the line read last holds a NUL byte
  bool failed_ = false;
  std::string error_;

  // The label and target symbols the header defines.
  bool labelSym_[256] = {};
  bool targetSym_[256] = {};

  bool Fail(const std::string &text) {
    if (!failed_) error_ = "graph file " + name_ + ", line " + std::to_string(lineNo_) + ": " + text;
    failed_ = true;
    return false;
  }

  bool Fill() {
    if (eof_) return false;
    errno = 0;
    size_t got = fread(buf_, 1, sizeof buf_, file_);
    pos_ = 0;
    end_ = got;
    if (got == 0) {
      eof_ = true;
      if (ferror(file_)) readErrno_ = errno != 0 ? errno : EIO;
    }
    return got > 0;
  }

  // One line as the reader takes it: up to and with its line end, at most kLineCap bytes.
  bool ReadRawLine() {
    len_ = 0;
    while (len_ < kLineCap) {
      if (pos_ == end_ && !Fill()) break;
      size_t want = kLineCap - len_, avail = end_ - pos_, n = avail < want ? avail : want;
      const char *nl = (const char *)memchr(buf_ + pos_, '\n', n);
      if (nl != nullptr) n = (size_t)(nl - (buf_ + pos_)) + 1;
      memcpy(line_ + len_, buf_ + pos_, n);
      len_ += n;
      pos_ += n;
      if (nl != nullptr) break;
    }
    line_[len_] = '\0';
    return len_ > 0;
  }

  // The next line that is neither blank nor a comment; false at the end of the file, on a
  // read error and on a line that holds a NUL byte (Good tells which).
  bool ReadLine() {
    while (ReadRawLine()) {
      if (readErrno_ != 0) return false;  // a line cut short by a failed read
      lineNo_++;
      if (memchr(line_, '\0', len_) != nullptr) {
        nul_ = true;
        return false;
      }
      const char *p = line_;
      while (*p == ' ' || *p == '\t') p++;
      if (*p == '#') continue;
      while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
      if (*p == '\0') continue;
      cursor_ = line_;
      return true;
    }
    return false;
  }

  // After ReadLine returned false: true at a plain end of file, else the failure reported.
  bool Good() {
    if (nul_) return Fail("a NUL byte: this is no graph file");
    if (readErrno_ != 0) {
      error_ = "cannot read the graph file " + name_ + " (" + strerror(readErrno_) + ")";
      failed_ = true;
      return false;
    }
    return true;
  }

  // The failure of a line that must come and did not (ReadLine returned false): the file
  // ends `where`, or the reason Good gives.
  bool Ended(const std::string &where) {
    if (!Good()) return false;
    if (lineNo_ == 0) {
      error_ = "graph file " + name_ + " is empty: a graph file starts with \"Dimension d\" or \"Symbols n\"";
      failed_ = true;
      return false;
    }
    return Fail("the file ends " + where);
  }

  // The next word, cut out in place; the separator that ends it is taken with it.
  char *Word(const Separators &seps) {
    char *p = cursor_;
    while (*p != '\0' && seps.is[(unsigned char)*p]) p++;
    if (*p == '\0') {
      cursor_ = p;
      return nullptr;
    }
    char *end = p;
    while (*end != '\0' && !seps.is[(unsigned char)*end]) end++;
    cursor_ = *end != '\0' ? end + 1 : end;
    *end = '\0';
    return p;
  }

  // "Keyword n" with 1 <= n <= max on the current line; expected names what may stand there.
  bool Count(const char *keyword, int max, const std::string &expected, int *value) {
    char *w = Word(Seps().head);
    if (w == nullptr || strcmp(w, keyword) != 0)
      return Fail("expected " + expected + (w != nullptr ? ", found " + Shown(w) : std::string()));
    if ((w = Word(Seps().head)) == nullptr)
      return Fail(std::string("\"") + keyword + "\" without its number");
    if (!ReadInt(w, value) || *value < 1 || *value > max)
      return Fail(std::string("\"") + keyword + " " + Shown(w).substr(1, std::string::npos) +
                  ": the number must be from 1 to " + std::to_string(max));
    return true;
  }

  // n code lines "symbol = [v1,...,vdim]".
  bool Coding(bool *defined, int n, int dim, const char *what, const std::string &declared, int *starLine) {
    for (int i = 0; i < n; i++) {
      if (!ReadLine())
        return Ended("in the " + std::string(what) + " table: " + declared + " declares " +
                     std::to_string(n) + " symbols, the file gives " + std::to_string(i));
      char *w = Word(Seps().head);
      if (w == nullptr)
        return Fail(std::string("expected the code of a ") + what + " symbol, \"s = [v1,...]\"");
      unsigned char sym = (unsigned char)w[0];
      for (int j = 0; j < dim; j++) {
        w = Word(j == 0 ? Seps().firstValue : Seps().value);
        if (w == nullptr)
          return Fail("the code of " + Symbol(sym) + " has " + std::to_string(j) + " of its " +
                      std::to_string(dim) + " values");
        if (!ReadFloat(w)) return Fail("the code of " + Symbol(sym) + ": " + Shown(w) + " is no number");
      }
      if (defined[sym])
        return Fail(std::string("the ") + what + " symbol " + Symbol(sym) + " is coded twice");
      defined[sym] = true;
      if (sym == '*' && starLine != nullptr) *starLine = lineNo_;
    }
    return true;
  }

  bool ReadHeader(GraphSizes *s) {
    int nLabels = 0, nTargets = 0, starLine = 0;
    if (!ReadLine())
      return Ended("before its header: a graph file starts with \"Dimension d\" or \"Symbols n\"");
    s->symbolLabels = strstr(line_, "Symbols") != nullptr;
    if (s->symbolLabels) {
      if (!Count("Symbols", 256, "\"Symbols n\"", &nLabels)) return false;
      if (!ReadLine())
        return Ended("after \"Symbols " + std::to_string(nLabels) + "\": \"Coding d\" must follow");
      if (!Count("Coding", 1000, "\"Coding d\" after \"Symbols n\"", &s->inputs)) return false;
      s->inputsLine = lineNo_;
      s->inputsKeyword = "Coding";
      if (!Coding(labelSym_, nLabels, s->inputs, "label", "\"Symbols " + std::to_string(nLabels) + "\"",
                  nullptr))
        return false;
    } else {
      if (!Count("Dimension", 1000, "\"Dimension d\" or \"Symbols n\"", &s->inputs)) return false;
      s->inputsLine = lineNo_;
    }
    if (!ReadLine())
      return Ended("in its header: \"Outputs t\" (or \"Targets m\", \"Outputs t\") must follow");
    s->symbolTargets = strstr(line_, "Targets") != nullptr;
    if (s->symbolTargets) {
      if (!Count("Targets", 256, "\"Targets m\"", &nTargets)) return false;
      if (!ReadLine())
        return Ended("after \"Targets " + std::to_string(nTargets) + "\": \"Outputs t\" must follow");
    }
    if (!Count("Outputs", 1000, s->symbolTargets ? "\"Outputs t\" after \"Targets m\"" : "\"Outputs t\"",
               &s->outputs))
      return false;
    s->outputsLine = lineNo_;
    if (s->symbolTargets && !Coding(targetSym_, nTargets, s->outputs, "target",
                                    "\"Targets " + std::to_string(nTargets) + "\"", &starLine))
      return false;
    if (starLine != 0) {
      return Fail("the target symbol '*' is coded (line " + std::to_string(starLine) +
                  "): '*' marks a node without a target");
    }
    // Label symbols without target symbols: the labels are given as numbers after all.
    if (!s->symbolTargets) s->symbolLabels = false;
    return true;
  }

  // The graph block whose graph line is the current line.
  bool ReadGraph(GraphSizes *s) {
    char *w = Word(Seps().link);
    if (w == nullptr || strcmp(w, "graph") != 0)
      return Fail("expected a graph line \"graph name (nodes,fan-out)\"" +
                  (w != nullptr ? ", found " + Shown(w) : std::string()));
    char *name = Word(Seps().link);
    if (name == nullptr) return Fail("a graph line without its name and \"(nodes,fan-out)\"");
    std::string graph = name;
    const int graphLine = lineNo_;
    w = Word(Seps().link);
    if (w == nullptr) return Fail("graph " + Shown(name) + " without \"(nodes,fan-out)\"");
    int nodes = 0, fanOut = 0;
    const char *end;
    if (*w != '(' || !ReadInt(w + 1, &nodes, &end) || *end != ',' || !ReadInt(end + 1, &fanOut))
      return Fail("graph " + Shown(name) + ": " + Shown(w) + " is no \"(nodes,fan-out)\"");
    if (nodes < 1 || fanOut < 1)
      return Fail("graph " + Shown(name) + ": (" + std::to_string(nodes) + "," + std::to_string(fanOut) +
                  "): it needs one node and a fan-out of one at least");
    s->graphs++;
    if (s->graphs == 1 || fanOut < s->fanOut) {
      s->fanOut = fanOut;
      s->fanOutLine = graphLine;
      s->fanOutGraph = graph;
    }
    const bool symbolLabels = s->symbolLabels, symbolTargets = s->symbolTargets;
    auto in = [&graph]() { return "graph " + Shown(graph.c_str()) + ": "; };  // a message's start
    for (int k = 0; k < nodes; k++) {
      if (!ReadLine())
        return Ended("in graph " + Shown(graph.c_str()) + " (line " + std::to_string(graphLine) +
                     "): it declares " + std::to_string(nodes) + " nodes, the file gives " +
                     std::to_string(k));
      w = Word(Seps().node);
      if (w == nullptr) return Fail(in() + "a node line without its words");
      if (symbolLabels) {
        if (!labelSym_[(unsigned char)w[0]])
          return Fail(in() + "the label symbol " + Symbol((unsigned char)w[0]) +
                      " is not in the label table");
      } else {
        int index;
        if (!ReadInt(w, &index) || index < 0 || index >= nodes)
          return Fail(in() + Shown(w) + " is no node number from 0 to " + std::to_string(nodes - 1));
      }
      if ((w = Word(Seps().node)) == nullptr)
        return Fail(in() + "a node line without its target (\"*\" for none)");
      if (!symbolTargets) {
        if (w[0] != '*' && !Values(w, s->outputs, "target", graph)) return false;
      } else if (w[0] != '*' && !targetSym_[(unsigned char)w[0]]) {
        return Fail(in() + "the target symbol " + Symbol((unsigned char)w[0]) +
                    " is not in the target table");
      }
      if (!symbolLabels && !Values(nullptr, s->inputs, "label", graph)) return false;
      for (int slot = 1; slot <= fanOut; slot++) {
        if ((w = Word(Seps().link)) == nullptr)
          return Fail(in() + "a node line with " + std::to_string(slot - 1) + " of its " +
                      std::to_string(fanOut) + " child links (\"-\" for none)");
        if (w[0] == '-') continue;
        int child;
        if (!ReadInt(w, &child) || child < 0 || child >= nodes)
          return Fail(in() + "the child link " + Shown(w) + " is no node number from 0 to " +
                      std::to_string(nodes - 1));
        if (slot > s->children) {
          s->children = slot;
          s->childrenLine = lineNo_;
          s->childrenGraph = graph;
        }
      }
    }
    return true;
  }

  // n values of a node line; first, when given, is the first one's word.
  bool Values(const char *first, int n, const char *what, const std::string &graph) {
    auto in = [&graph]() { return "graph " + Shown(graph.c_str()) + ": "; };
    for (int j = 0; j < n; j++) {
      const char *w = j == 0 && first != nullptr ? first : Word(Seps().node);
      if (w == nullptr)
        return Fail(in() + "a node line with " + std::to_string(j) + " of its " + std::to_string(n) + " " +
                    what + " values");
      if (!ReadFloat(w)) return Fail(in() + "the " + what + " value " + Shown(w) + " is no number");
    }
    return true;
  }
};

}  // namespace detail

// Reads the graph file at path (the name as given: no extension is added). True with the
// sizes; false with the message in *error: "graph file <path>, line <n>: <what is wrong>",
// or one that says why the file cannot be opened or read, or that it is empty.
inline bool ScanGraphFile(const std::string &path, GraphSizes *sizes, std::string *error) {
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    *error = "cannot open the graph file " + path + " (" + strerror(errno) + ")";
    return false;
  }
  // The scanner holds a buffer and a line: on the heap, not on the caller's stack.
  detail::Scanner *scanner = new detail::Scanner(file, path);
  bool ok = scanner->Scan(sizes);
  if (!ok) *error = scanner->Error();
  delete scanner;
  fclose(file);
  return ok;
}

}  // namespace graphsizes

#endif
