// Shared pieces of the fuzz harnesses: the loaders read files, so every input is written
// to a private temporary file first.
#ifndef VELK_FUZZ_UTIL_H
#define VELK_FUZZ_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velkfuzz {

// A file of this process that each input overwrites; removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const char *suffix) {
    char dir[] = "/tmp/velkfuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    dir_ = dir;
    path_ = dir_ + "/input" + suffix;
  }
  ~ScratchFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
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

 private:
  std::string dir_, path_;
};

// The loaders print type codes on standard output; the fuzzer's own reports go to
// standard error, so standard output is sent to the null device once.
inline void SilenceStdout() {
  fflush(stdout);
  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) abort();
  close(fd);
}

}  // namespace velkfuzz

#endif
