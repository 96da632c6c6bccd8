// The training state file: its writer and its checked reader, the network's shape hash and
// the cost log's mark.
#include "train_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outfile.h"

namespace {

// Saves a training run as text and restores it only once the text has proved whole and made for
// the same run. The writing side builds the complete text in memory, ends it with a checksum and
// hands it to ReplaceFile. Both directions pass through Transfer, which names each field once, so
// the Writer and the Reader cannot disagree on the order. The Reader keeps its first error and
// ignores later requests, so callers make many reads and test the error afterwards. The cost log
// is a separate file: LogHashAdd builds its hash, and ResumeCostLog checks the log against the
// saved length and hash before cutting it.
const char kMagic[] = "VELKTrain training state";
// The reader accepts this number alone. A change to the fields or their order in Transfer needs a
// new one, so that older files are refused by version and not reported as damaged.
const int kVersion = 1;

// The digits of v, most significant first; a large network's state is mostly these.
void AppendHex(std::string *out, uint64_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  // Room for the 16 digits of a full 64-bit value; digits must not exceed that.
  char buf[16];
  // Fills from the right, taking the lowest four bits each time: 0x3f800000 with 8 digits gives
  // "3f800000", and leading zeros are kept.
  for (int i = digits - 1; i >= 0; i--, v >>= 4) buf[i] = kDigits[v & 15];
  out->append(buf, (size_t)digits);
}

// The value of exactly `digits` lower-case hexadecimal digits at p; false for anything else.
bool ParseHex(const char *p, size_t available, size_t digits, uint64_t *v) {
  // The length is tested first, so a truncated text is never read past its end.
  if (available < digits) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < digits; i++) {
    const char c = p[i];
    // Upper-case letters give -1 too: the writer produces lower case only, so each value has a
    // single spelling.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    // Shifts the earlier digits up by one place: "1a" goes from 1 to 1 * 16 + 10 = 26.
    x = x << 4 | (uint64_t)d;
  }
  *v = x;
  return true;
}

// One line per field, "name value"; a vector is "name count" and then its values, eight
// to a line, as the hexadecimal bit patterns of the floats (exact, whatever they hold).
class Writer {
 public:
  std::string text;
  void Line(const std::string &s) { text += s + '\n'; }
  void Int(const char *name, const int &v) { Line(std::string(name) + ' ' + std::to_string(v)); }
  void Long(const char *name, const long &v) { Line(std::string(name) + ' ' + std::to_string(v)); }
  void U64(const char *name, const uint64_t &v) {
    char hex[24];
    snprintf(hex, sizeof hex, "%016" PRIx64, v);
    Line(std::string(name) + ' ' + hex);
  }
  void Float(const char *name, const float &f) {
    // The bits are copied through memcpy because reading a float through an integer pointer is
    // undefined; 1.0f becomes "3f800000".
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    char hex[16];
    snprintf(hex, sizeof hex, "%08" PRIx32, bits);
    Line(std::string(name) + ' ' + hex);
  }
  // The two unnamed parameters, size and optional, matter only to the Reader; they are here so
  // that Transfer can make the same call on either class.
  void Floats(const char *name, const std::vector<float> &v, size_t, bool) {
    Line(std::string(name) + ' ' + std::to_string(v.size()));
    // Eight digits and one separator for each value, reserved at once to avoid repeated growth.
    text.reserve(text.size() + 9 * v.size());
    for (size_t i = 0; i < v.size(); i++) {
      uint32_t bits;
      memcpy(&bits, &v[i], sizeof bits);
      AppendHex(&text, bits, 8);
      // A line ends after every eighth value and after the last: 10 values make a line of 8 and a
      // line of 2. An empty vector has its count line and nothing more.
      text += i % 8 == 7 || i + 1 == v.size() ? '\n' : ' ';
    }
  }
  void Ints(const char *name, const std::vector<int> &v, size_t) {
    Line(std::string(name) + ' ' + std::to_string(v.size()));
    for (size_t i = 0; i < v.size(); i++) text += std::to_string(v[i]) + (i % 8 == 7 || i + 1 == v.size() ? "\n" : " ");
  }
};

// Reads the fields back in the writer's order; the first fault stops it with the line and
// what was expected.
class Reader {
 public:
  // The line argument is the number of lines already consumed before pos. The text is held by
  // reference and must outlive the reader.
  Reader(const std::string &text, size_t pos, int line) : text_(text), pos_(pos), line_(line) {}
  std::string error;
  int line() const { return line_; }

  // The next line, which must start with the name and a blank; its rest in *rest.
  bool Field(const char *name, std::string *rest) {
    // After a fault all further fields are skipped, which lets Transfer run through its list
    // without testing anything.
    if (!error.empty()) return false;
    std::string l;
    if (!NextLine(&l)) return Fail(std::string("missing ") + name);
    size_t n = strlen(name);
    // The blank right after the name is needed because names share beginnings: looking for "old",
    // the line "oldg 12" matches three letters but has 'g' where the blank belongs. An empty value
    // is refused as well.
    if (l.compare(0, n, name) != 0 || l.size() <= n + 1 || l[n] != ' ')
      return Fail(std::string("'") + name + "' expected");
    *rest = l.substr(n + 1);
    return true;
  }
  void Int(const char *name, int &v) {
    long l = 0;
    if (Number(name, &l) && (l < INT_MIN || l > INT_MAX)) Fail(std::string(name) + " out of range");
    // The target keeps its former value on any fault, here as in the other scalar readers.
    if (error.empty()) v = (int)l;
  }
  void Long(const char *name, long &v) {
    long l = 0;
    if (Number(name, &l)) v = l;
  }
  void U64(const char *name, uint64_t &v) {
    std::string s;
    if (Field(name, &s)) Hex(s, 16, &v, name);
  }
  void Float(const char *name, float &f) {
    std::string s;
    uint64_t bits;
    if (Field(name, &s) && Hex(s, 8, &bits, name)) {
      uint32_t b = (uint32_t)bits;
      memcpy(&f, &b, sizeof f);
    }
  }
  // n values, or none when the vector is optional.
  void Floats(const char *name, std::vector<float> &v, size_t n, bool optional) {
    size_t count;
    // The count is checked against the expected size before the resize, so a wrong count in the
    // file cannot cause a huge allocation.
    if (!Count(name, n, optional, &count)) return;
    v.resize(count);
    for (size_t i = 0; i < count; i++) {
      uint64_t bits;
      if (!Value(i, name)) return;
      // The character after the eight digits must be a separator or the end of the text; otherwise
      // a ninth digit would be taken for the start of something else.
      if (!ParseHex(text_.data() + pos_, text_.size() - pos_, 8, &bits) ||
          (pos_ + 8 < text_.size() && text_[pos_ + 8] != ' ' && text_[pos_ + 8] != '\n')) {
        Fail(std::string(name) + ": 8 hexadecimal digits expected", true);
        return;
      }
      pos_ += 8;
      uint32_t b = (uint32_t)bits;
      memcpy(&v[i], &b, sizeof b);
    }
    EndOfValues(count, name);
  }
  // A permutation of 0..n-1, or none.
  void Ints(const char *name, std::vector<int> &v, size_t n) {
    size_t count;
    if (!Count(name, n, true, &count)) return;
    v.assign(count, 0);
    std::vector<char> seen(count, 0);
    for (size_t i = 0; i < count; i++) {
      if (!Value(i, name)) return;
      const char *at = text_.c_str() + pos_;
      char *end;
      errno = 0;
      // strtol would skip blanks and line breaks and accept a sign, so it is called only when a
      // digit stands here. Without one, k is -1 and the function returns before the unset end is
      // used.
      long k = *at >= '0' && *at <= '9' ? strtol(at, &end, 10) : -1;
      // Each of count values is below count and none occurs twice, which together make a
      // permutation: with three graphs "2 0 1" passes and "2 0 2" fails at its third value.
      if (k < 0 || errno != 0 || (size_t)k >= count || seen[(size_t)k]) {
        Fail(std::string(name) + ": a permutation of the graphs expected", true);
        return;
      }
      seen[(size_t)k] = 1;
      v[i] = (int)k;
      pos_ = (size_t)(end - text_.c_str());
    }
    EndOfValues(count, name);
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  const std::string &text_;
  size_t pos_;
  int line_;

  // A fault in the line last read, or (in a vector's values) in the line being read.
  bool Fail(const std::string &what, bool inValues = false) {
    // Inside a vector the line is found by counting the line breaks before the position; for
    // single fields line_ already names the line just read.
    const size_t line = inValues ? (size_t)std::count(text_.begin(), text_.begin() + (long)pos_, '\n') + 1 : (size_t)line_;
    // Only the first fault is kept, since later ones would merely follow from it. Returning false
    // lets callers report and leave in one statement.
    if (error.empty()) error = "line " + std::to_string(line) + ": " + what;
    return false;
  }
  void Skip() {
    // Separators inside vectors bypass NextLine, so the line number has to be advanced here.
    if (text_[pos_] == '\n') line_++;
    pos_++;
  }
  bool NextLine(std::string *l) {
    size_t end = text_.find('\n', pos_);
    // A last line without its line break counts as missing, not as a shorter line.
    if (end == std::string::npos) return false;
    line_++;
    *l = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  bool Number(const char *name, long *v) {
    std::string s;
    if (!Field(name, &s)) return false;
    char *end;
    errno = 0;
    *v = strtol(s.c_str(), &end, 10);
    // The whole rest of the line must be the number: "12x" leaves text behind, an empty scan
    // leaves end at the start, and an overflow sets errno.
    if (end == s.c_str() || *end != '\0' || errno != 0) return Fail(std::string(name) + ": a number expected");
    return true;
  }
  bool Hex(const std::string &s, size_t digits, uint64_t *v, const char *name) {
    if (s.size() != digits || !ParseHex(s.data(), s.size(), digits, v))
      return Fail(std::string(name) + ": " + std::to_string(digits) + " hexadecimal digits expected");
    return true;
  }
  bool Count(const char *name, size_t n, bool optional, size_t *count) {
    long l;
    if (!Number(name, &l)) return false;
    // The negative test is needed because the conversion to size_t would turn a negative count
    // into a large positive one.
    if (!((size_t)l == n || (optional && l == 0)) || l < 0)
      return Fail(std::string(name) + ": " + std::to_string(l) + " values, " + (optional ? "0 or " : "") +
                  std::to_string(n) + " expected");
    *count = (size_t)l;
    return true;
  }
  // The start of value i: after the separator that follows the value before it.
  bool Value(size_t i, const char *name) {
    if (i > 0) {
      // Mirrors the writer's layout: a line break stands before values 8, 16 and so on, a blank
      // before the others.
      if (pos_ >= text_.size() || text_[pos_] != (i % 8 == 0 ? '\n' : ' '))
        return Fail(std::string(name) + ": values missing", true);
      Skip();
    }
    if (pos_ >= text_.size() || text_[pos_] == '\n') return Fail(std::string(name) + ": values missing", true);
    return true;
  }
  // The values end their last line.
  void EndOfValues(size_t count, const char *name) {
    // An empty vector has no line of values, so the position is already at the next field.
    if (count == 0) return;
    if (pos_ >= text_.size() || text_[pos_] != '\n') {
      Fail(std::string(name) + ": more values than its count", true);
      return;
    }
    // Steps over the line break so that the next Field starts at the beginning of a line.
    Skip();
  }
};

// The loop's fields, in the file's order; one list for the writer and the reader.
template <class A, class S>
void Transfer(A &a, S &s, size_t n, size_t nGraphs) {
  // Works with a const state for the Writer and a mutable one for the Reader. The sequence of
  // calls is the file format itself.
  a.Int("online", s.online);
  a.Int("stage", s.stage);
  a.Int("epoch", s.epoch);
  a.Float("cost", s.cost);
  a.Float("old", s.old);
  a.Int("costrose", s.costRose);
  a.Float("rate", s.rate);
  a.Float("inc", s.inc);
  a.Float("dec", s.dec);
  a.Float("bonus", s.bonus);
  a.U64("rng", s.rng);
  a.Int("toggle", s.toggle);
  a.Int("safety0", s.safety0);
  a.Int("safety1", s.safety1);
  a.Int("havebest", s.haveBest);
  a.Int("stale", s.stale);
  a.Int("bestepoch", s.bestEpoch);
  a.Float("best", s.best);
  a.Float("accuracy", s.accuracy);
  a.Float("second", s.second);
  a.Int("havegood", s.haveGood);
  a.U64("logsize", s.logSize);
  a.U64("loghash", s.logHash);
  a.Long("adamsteps", s.adamSteps);
  // With false the vector must have exactly n values; with true it may also be empty, for memory
  // this run does not use.
  a.Floats("parameter", s.parameter, n, false);
  a.Floats("oldparameter", s.oldParameter, n, false);
  a.Floats("g", s.g, n, false);
  a.Floats("oldg", s.oldG, n, false);
  a.Floats("laststep", s.lastStep, n, true);
  a.Floats("good", s.good, n, false);
  a.Floats("bestparameters", s.bestParameters, n, true);
  a.Floats("step", s.step, n, true);
  a.Floats("prevg", s.prevG, n, true);
  a.Floats("change", s.change, n, true);
  a.Floats("m", s.m, n, true);
  a.Floats("v", s.v, n, true);
  a.Ints("order", s.order, nGraphs);
}

std::string Hex16(uint64_t v) {
  char hex[24];
  snprintf(hex, sizeof hex, "%016" PRIx64, v);
  return hex;
}

std::string DigestText(const FileDigest &d) { return std::to_string(d.size) + ' ' + Hex16(d.hash); }

// The first word where two option lists differ, or empty.
std::string FirstDifference(const std::string &a, const std::string &b, std::string *other) {
  // Walks both lists in step, one blank-separated word at a time: "a=1 b=2" against "a=1 b=3"
  // returns "b=2" and puts "b=3" in *other. The same words in another order count as a difference.
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    size_t ie = a.find(' ', i), je = b.find(' ', j);
    if (ie == std::string::npos) ie = a.size();
    if (je == std::string::npos) je = b.size();
    std::string wa = a.substr(i, ie - i), wb = b.substr(j, je - j);
    if (wa != wb) {
      *other = wb;
      return wa.empty() ? "(none)" : wa;
    }
    i = ie + 1;
    j = je + 1;
  }
  return "";
}

}  // namespace

uint64_t StateChecksum(const char *text, size_t n) { return CacheHash(text, n, 0x5e1f57a7eULL); }

uint64_t NetworkShapeHash(const NETWORK *net) {
  // The counts come first and fix how many words each later section has, so the sections cannot
  // run into one another unnoticed.
  std::vector<int32_t> w = {net->nNeurons, net->nParameters, net->nOutputs};
  for (int u = 0; u < net->nNeurons; u++) {
    const NEURON &n = net->Neuron[u];
    int32_t x0;
    // The initial state enters as its bit pattern, so even the smallest change in it gives another
    // word to hash.
    memcpy(&x0, &net->x0[u], sizeof x0);
    w.insert(w.end(), {n.Type, n.nBias, n.BiasBase, n.nXIn, n.XInBase, n.nLIn, n.LInBase, x0});
  }
  for (int e = 0; e < net->nParameters; e++) w.insert(w.end(), {net->sender[e], net->channel[e]});
  w.insert(w.end(), net->OutMap, net->OutMap + net->nOutputs);
  return CacheHash(w.data(), w.size() * sizeof w[0], 0);
}

std::string StatePath(const std::string &networkFile) {
  const std::string ext = ".net";
  // The strict comparison keeps a bare ".net" from losing its whole name: "a.net" gives "a.state",
  // but ".net" gives ".net.state".
  if (networkFile.size() > ext.size() && networkFile.compare(networkFile.size() - ext.size(), ext.size(), ext) == 0)
    return networkFile.substr(0, networkFile.size() - ext.size()) + ".state";
  return networkFile + ".state";
}

bool WriteTrainState(const char *path, const StateIdentity &id, const TrainState &s) {
  Writer w;
  w.Line(kMagic);
  w.Line("version " + std::to_string(kVersion));
  w.Line("network " + Hex16(id.network));
  w.Line("graphs " + DigestText(id.graphs));
  w.Line("validation " + DigestText(id.validation));
  // The options must be one non-empty line, because Field refuses an empty rest and stops at the
  // line break.
  w.Line("options " + id.options);
  Transfer(w, s, s.parameter.size(), s.order.size());
  // The sum is computed before Line appends, so it covers everything up to and including the
  // preceding line break, the same range the reader checks.
  w.Line("checksum " + Hex16(StateChecksum(w.text.data(), w.text.size())));
  return ReplaceFile(path, [&w](FILE *f) { return fwrite(w.text.data(), 1, w.text.size(), f) == w.text.size(); });
}

// Checks run from the outside in: file kind, length, magic line, version, checksum, identity,
// fields, then the loop's position. *s is assigned only after all have passed, so a failure leaves
// it as it was.
bool ReadTrainState(const char *path, const StateIdentity &id, int nParameters, int nGraphs, TrainState *s,
                    std::string *why) {
  const std::string head = std::string("cannot resume from ") + path + ": ";
  // Opened without waiting for the writer of a pipe: only a regular file is a state.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = head + (fd < 0 ? strerror(errno) : S_ISDIR(st.st_mode) ? strerror(EISDIR) : "it is not a regular file");
    if (fd >= 0) close(fd);
    return false;
  }
  FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    *why = head + strerror(errno);
    // fdopen did not take over the descriptor, so it must be closed here; after a success fclose
    // closes it.
    close(fd);
    return false;
  }
  // Nothing but the state of this network and set is read whole: a longer file is no state
  // of this run (every value takes at most nine characters).
  const uint64_t limit = 4096 + 9 * (uint64_t)13 * (uint64_t)nParameters + 12 * (uint64_t)nGraphs + id.options.size();
  std::string text;
  char buf[65536];
  size_t got;
  bool tooLong = false;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, got);
    if (text.size() > limit) {
      tooLong = true;
      break;
    }
    // The first read may deliver fewer bytes than the magic line has, so only the part present is
    // compared.
    const size_t m = std::min(text.size(), sizeof kMagic - 1);
    if (text.compare(0, m, kMagic, m) != 0) break;  // foreign: read no further
  }
  const bool failed = ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  fclose(f);
  if (failed) {
    *why = head + strerror(err);
    return false;
  }
  const size_t eol = text.find('\n');
  if (eol == std::string::npos || text.compare(0, eol, kMagic) != 0) {
    *why = head + "it is no training state of VELKTrain";
    return false;
  }
  // Starts after the magic line, with one line counted as read. The version is looked at before
  // the checksum so that a state of another version is named as such and not called damaged.
  Reader r(text, eol + 1, 1);
  int version = 0;
  r.Int("version", version);
  if (r.error.empty() && version != kVersion) {
    *why = head + "it is a state of version " + std::to_string(version) + ", this trainer reads version " +
           std::to_string(kVersion);
    return false;
  }
  // The checksum line ends the file.
  const size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  uint64_t sum = 0;
  // Here last is the line break before the final line, so that line starts at last + 1 and its
  // digits follow the nine characters of "checksum ". The sum covers the first last + 1 bytes.
  if (tooLong || text.empty() || text.back() != '\n' || last == std::string::npos ||
      text.compare(last + 1, 9, "checksum ") != 0 ||
      sscanf(text.c_str() + last + 10, "%16" SCNx64, &sum) != 1 || StateChecksum(text.data(), last + 1) != sum) {
    *why = head + "the file is damaged (" + (r.error.empty() ? "its checksum does not match" : r.error) + ")";
    return false;
  }
  // The reader refers to this same string, so removing the checksum line makes AtEnd true right
  // after the last field.
  text.resize(last + 1);
  std::string network, graphs, validation, options;
  r.Field("network", &network);
  r.Field("graphs", &graphs);
  r.Field("validation", &validation);
  r.Field("options", &options);
  // If one of the four lines could not be read, the comparisons are skipped; Transfer then does
  // nothing and the error is reported as damage below.
  if (r.error.empty()) {
    std::string mine;
    if (network != Hex16(id.network)) {
      *why = head + "it was saved for another network (its units, connections or outputs differ)";
      return false;
    }
    if (graphs != DigestText(id.graphs)) {
      *why = head + "it was saved for another graph file (the training graphs differ)";
      return false;
    }
    if (validation != DigestText(id.validation)) {
      *why = head + "it was saved for another validation set";
      return false;
    }
    std::string theirs = FirstDifference(options, id.options, &mine);
    if (!theirs.empty()) {
      *why = head + "it was saved with " + theirs + ", this run has " + (mine.empty() ? "(none)" : mine);
      return false;
    }
  }
  TrainState read;
  Transfer(r, read, (size_t)nParameters, (size_t)nGraphs);
  if (r.error.empty() && !r.AtEnd()) r.error = "line " + std::to_string(r.line() + 1) + ": the checksum expected";
  // The loop the state holds is the one its options name (the options match this run's).
  const bool onlineOptions = options.compare(0, 12, "mode=online ") == 0 || options == "mode=online";
  if (r.error.empty() && read.online != (int)onlineOptions) r.error = "the loop's kind is not the one its options name";
  // A matching checksum does not prove that the values make sense together. A batch state has an
  // epoch of at least 1 and no order; an online state may have epoch 0, must have an order and is
  // never at the retake stage. The random state must fit in 48 bits.
  if (r.error.empty() && (read.stage < kStageRetake || read.stage > kStageStep || read.online < 0 ||
                          read.online > 1 || read.epoch < 1 - read.online || (read.online == 1 && read.stage == kStageRetake) || (read.online == 1) != !read.order.empty() ||
                          read.rng >> 48 != 0))
    r.error = "the loop's position is not one a run saves";
  if (!r.error.empty()) {
    *why = head + "the file is damaged (" + r.error + ")";
    return false;
  }
  *s = std::move(read);
  return true;
}

uint64_t LogHashAdd(uint64_t h, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
  // The result depends only on the bytes and their order, so hashing line by line while writing
  // equals hashing in blocks on resuming. The unsigned type keeps bytes above 127 from being
  // sign-extended.
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

bool ResumeCostLog(const char *log, uint64_t size, uint64_t hash, std::string *why) {
  const std::string head = std::string("cannot resume with the cost log ") + log + ": ";
  int fd = open(log, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A log that does not exist is acceptable only if the state recorded none of it; it is not
    // created here.
    if (errno == ENOENT && size == 0) return true;
    *why = head + strerror(errno) + " (the state was saved with " + std::to_string(size) + " bytes of it)";
    return false;
  }
  struct stat st;
  uint64_t h = kLogHashStart, done = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = head + "it is not a regular file";
    close(fd);
    return false;
  }
  bool ok = true;
  if ((uint64_t)st.st_size < size) {
    *why = head + "it has " + std::to_string((uint64_t)st.st_size) + " bytes, the state was saved with " +
           std::to_string(size);
    close(fd);
    return false;
  }
  char buf[65536];
  while (ok && done < size) {
    // Reads no more than the saved length, so lines added after the save do not enter the hash.
    ssize_t n = read(fd, buf, (size_t)std::min<uint64_t>(sizeof buf, size - done));
    if (n < 0 && errno == EINTR) continue;
    // End of file can still occur here if the log shrinks after its size was taken.
    if (n <= 0) {
      ok = false;
      break;
    }
    h = LogHashAdd(h, buf, (size_t)n);
    done += (uint64_t)n;
  }
  if (!ok) {
    *why = head + (errno != 0 ? strerror(errno) : "cannot read it");
    close(fd);
    return false;
  }
  // Nothing has been changed up to this point, so a log that does not match keeps all its lines.
  // With a saved size of 0 no byte is read and the hash must still be kLogHashStart.
  if (h != hash) {
    *why = head + "its first " + std::to_string(size) + " bytes are not the lines the state was saved with";
    close(fd);
    return false;
  }
  // The lines after the saved epoch go: the resumed run writes them again.
  if (ftruncate(fd, (off_t)size) != 0 || close(fd) != 0) {
    *why = head + strerror(errno);
    return false;
  }
  return true;
}
