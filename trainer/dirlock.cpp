// The directory lock of VELKTrain. The lock is the flock on the file, not the file's
// existence: a file left behind by a killed trainer is no obstacle.
#include "dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The lock file this process holds, removed at exit; a plain string set once, so that a
// signal handler may remove it too.
static char *LockPath = nullptr;
static volatile sig_atomic_t LockTaken = 0;

void RemoveTrainingLock(void) {
  if (LockTaken) unlink(LockPath);
}

std::string LockFileName(const char *dir) {
  std::string d = dir != nullptr && dir[0] != '\0' ? dir : ".";
  if (d.back() != '/') d += '/';
  return d + "VELKTrain.lock";
}

LockResult LockTrainingFiles(const char *dir, std::string *holder) {
  std::string path = LockFileName(dir);
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      *holder = strerror(errno);
      return kLockUnavailable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      char pid[32] = "";
      ssize_t n = read(fd, pid, sizeof pid - 1);
      pid[n > 0 ? n : 0] = '\0';
      pid[strcspn(pid, "\n")] = '\0';
      close(fd);
      if (err != EWOULDBLOCK) {
        *holder = strerror(err);
        return kLockUnavailable;
      }
      *holder = pid;
      return kLockHeld;
    }
    // The holder before us may have removed the file between our open and our lock: then
    // the lock is on a file nobody else sees, and we take it again on the new one.
    struct stat mine, named;
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      char pid[32];
      int len = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
      if (ftruncate(fd, 0) != 0 || write(fd, pid, (size_t)len) != len) {
        // The process id is only information for a second trainer; the lock holds anyway.
      }
      LockPath = strdup(path.c_str());
      if (LockPath != nullptr) {
        LockTaken = 1;
        atexit(RemoveTrainingLock);
      }
      return kLocked;  // fd stays open: the lock lasts as long as the process
    }
    close(fd);
  }
}
