// Shared pieces of the fuzz harnesses: the loaders read files, so every input is written
// to a private temporary file first.
#ifndef VELK_FUZZ_UTIL_H
#define VELK_FUZZ_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velkfuzz {

// A file of this process that each input overwrites, in a directory of its own; both are
// removed at exit (not after a crash, whose input the fuzzer saves anyway).
class ScratchFile {
 public:
  explicit ScratchFile(const char *suffix) {
    // In memory when the system has a memory file system: an input then costs no disk
    // write, which makes the harnesses 4 to 40 times faster.
    std::string dir = "/dev/shm/velkfuzz.XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
      dir = "/tmp/velkfuzz.XXXXXX";
      if (mkdtemp(&dir[0]) == nullptr) abort();
    }
    dir_ = dir;
    path_ = dir_ + "/input" + suffix;
    // The harnesses keep their scratch files to the end, where no destructor runs: the
    // fuzzer ends with exit(), so the files go with an exit handler.
    Live().push_back(this);
    static const bool registered = atexit([] {
      for (ScratchFile *f : Live()) f->Remove();
    }) == 0;
    (void)registered;
  }
  ~ScratchFile() {
    Remove();
    Live().erase(std::find(Live().begin(), Live().end(), this));
  }
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;
  const char *Write(const uint8_t *data, size_t size) {
    FILE *f = fopen(path_.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    if (fclose(f) != 0) abort();
    return path_.c_str();
  }
  const char *Write(const std::string &text) {
    return Write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  }
  const char *Path() const { return path_.c_str(); }

 private:
  void Remove() {
    if (dir_.empty()) return;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
  // Constructed before the exit handler is registered, so destroyed after it has run.
  static std::vector<ScratchFile *> &Live() {
    static std::vector<ScratchFile *> live;
    return live;
  }
  std::string dir_, path_;
};

// The bytes of a file (of a harness's own making: any failure aborts).
inline std::string ReadAll(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) abort();
  std::string bytes;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  if (ferror(f) || fclose(f) != 0) abort();
  return bytes;
}

// The loaders print type codes on standard output; the fuzzer's own reports go to
// standard error, so standard output is sent to the null device once.
inline void SilenceStdout() {
  fflush(stdout);
  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) abort();
  close(fd);
}

// The null device as a stream, for the programs' message stream.
inline FILE *NullStream() {
  FILE *f = fopen("/dev/null", "w");
  if (f == nullptr) abort();
  return f;
}

}  // namespace velkfuzz

#endif
