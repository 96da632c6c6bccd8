// The lock on a directory's training files: two trainers in one directory would interleave
// one cost log and overwrite each other's networks.
#ifndef VELK_DIRLOCK_H
#define VELK_DIRLOCK_H

#include <string>

enum LockResult { kLocked, kLockHeld, kLockUnavailable };

// Locks the training files of dir ("." for the working directory) for the life of the
// process: the file VELKTrain.lock there, held with flock and removed at exit. kLockHeld
// when another process holds it (holder then names its process id when known);
// kLockUnavailable when the file cannot be created (holder then names the reason).
LockResult LockTrainingFiles(const char *dir, std::string *holder);

// Removes the lock file this process holds, if any; safe in a signal handler. Called at
// exit, and by a stop request before training, which ends the program at once.
void RemoveTrainingLock(void);

// The lock file's path in dir.
std::string LockFileName(const char *dir);

#endif
