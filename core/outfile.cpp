// Whole-file replacement through a temporary file and a rename.
#include "outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

const char kTempMark[] = ".velk-tmp.";

int OpenForWriting(const char *path, int flags, mode_t mode) {
  int fd;
  do fd = open(path, flags | O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The process id in a temporary file's name "<name>.velk-tmp.<pid>.XXXXXX", or 0 when the
// name is not one of ours.
static pid_t TempOwner(const char *name) {
  const char *mark = strstr(name, kTempMark);
  if (mark == nullptr) return 0;
  const char *p = mark + sizeof kTempMark - 1;
  char *end;
  long pid = strtol(p, &end, 10);
  if (end == p || *end != '.' || strlen(end + 1) != 6 || pid <= 0 || pid > INT_MAX) return 0;
  return (pid_t)pid;
}

void RemoveStaleTemps(const std::string &dir) {
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  const pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    pid_t owner = TempOwner(e->d_name);
    if (owner == 0 || owner == self) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // its process still runs
    std::string path = dir + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  }
  closedir(d);
}

// Writes through write, flushes to the disk and closes f in every case.
static bool WriteAndClose(FILE *f, const std::function<bool(FILE *)> &write, bool durable = true) {
  errno = 0;
  bool ok = write(f) && fflush(f) == 0 && !ferror(f);
  if (ok && durable && fsync(fileno(f)) != 0 && errno != EINVAL) ok = false;  // EINVAL: cannot sync
  int saved = errno;
  if (fclose(f) != 0) return false;
  errno = saved;
  return ok;
}

// A target that is not a regular file: a device or a pipe with a reader is written
// straight into; a pipe without a reader fails at once instead of waiting for one, and
// anything else (a directory, a socket) is refused.
static bool WriteSpecial(const std::string &target, const struct stat &st,
                         const std::function<bool(FILE *)> &write) {
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  int fd = OpenForWriting(target.c_str(), 0, 0);
  if (fd < 0) return false;
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return false;
  }
  return WriteAndClose(f, write);
}

bool ReplaceFile(const char *path, const std::function<bool(FILE *)> &write, bool durable) {
  std::string target = path;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = realpath(path, nullptr);
    if (real != nullptr) target = real;
    free(real);
  }
  bool exists = stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return WriteSpecial(target, st, write);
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
  // The first replacement in a directory clears the leftovers of killed runs there.
  static std::set<std::string> cleaned;
  if (cleaned.insert(dir).second) RemoveStaleTemps(dir);
  std::string base = target.substr(dir.size());
  std::string suffix = kTempMark + std::to_string(getpid()) + ".XXXXXX";
  if (base.size() + suffix.size() > NAME_MAX) base = "VELKout";  // room for the suffix
  std::string tmp = dir + base + suffix;
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return false;
  FILE *f = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
  bool ok;
  if (f == nullptr) {
    close(fd);
    ok = false;
  } else {
    ok = WriteAndClose(f, write, durable);
  }
  if (ok) ok = rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

void WriteFailsAtFileSizeLimit(void) { signal(SIGXFSZ, SIG_IGN); }
