// Whole-file replacement through a temporary file and a rename.
#include "outfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

// Writes through write, flushes to the disk and closes f in every case.
static bool WriteAndClose(FILE *f, const std::function<bool(FILE *)> &write) {
  errno = 0;
  bool ok = write(f) && fflush(f) == 0 && !ferror(f);
  if (ok && fsync(fileno(f)) != 0 && errno != EINVAL) ok = false;  // EINVAL: cannot sync
  int saved = errno;
  if (fclose(f) != 0) return false;
  errno = saved;
  return ok;
}

bool ReplaceFile(const char *path, const std::function<bool(FILE *)> &write) {
  std::string target = path;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = realpath(path, nullptr);
    if (real != nullptr) target = real;
    free(real);
  }
  bool exists = stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    FILE *f = fopen(target.c_str(), "w");
    return f != nullptr && WriteAndClose(f, write);
  }
  if (exists && access(target.c_str(), W_OK) != 0) return false;  // a read-only file stays
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = target.substr(dir.size());
  if (base.size() + 7 > NAME_MAX) base = ".VELKout";  // room for the suffix
  std::string tmp = dir + base + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return false;
  FILE *f = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
  bool ok;
  if (f == nullptr) {
    close(fd);
    ok = false;
  } else {
    ok = WriteAndClose(f, write);
  }
  if (ok) ok = rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}
