// Result files replaced as a whole: the content is written to a temporary file beside the
// target and renamed over it only when every write succeeded, so a failed run never
// leaves a half-written file behind and an old file stays until the new one is complete.
//
// The temporary file is named "<target>.velk-tmp.<pid>.XXXXXX" (the id of the writing
// process and six random characters). A process killed while saving leaves it behind; the
// first replacement a later run makes in that directory removes every such file whose
// process no longer runs.
#ifndef VELK_OUTFILE_H
#define VELK_OUTFILE_H

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

// The mark in a temporary file's name, between the target's name and the process id.
extern const char kTempMark[];

// Writes the file at path through write (which returns false on a failed write). A link
// is followed and the file it points to replaced; an existing file keeps its permissions;
// a read-only file is left alone; a device, or a pipe that has a reader, is written
// straight into; a pipe without a reader fails at once. True when the whole content
// reached the file; otherwise errno tells why (0 when write itself failed without setting
// it).
// A report rewritten every epoch passes durable = false: it is still replaced whole, but
// not forced to the disk first.
bool ReplaceFile(const char *path, const std::function<bool(FILE *)> &write, bool durable = true);

// Opens path for writing with the extra open flags (O_APPEND, O_CREAT, ...) without
// waiting for the reader of a pipe: a pipe without one fails with ENXIO. The descriptor
// is blocking again once open. -1 with errno on failure.
int OpenForWriting(const char *path, int flags, mode_t mode);

// Makes a write beyond the process's file-size limit (ulimit -f) fail with EFBIG, like any
// other failed write, instead of ending the process with SIGXFSZ. For the programs to call
// at start: the library itself leaves the process's signals alone.
void WriteFailsAtFileSizeLimit(void);

// Removes the temporary files of processes that no longer run from dir ("" for the
// working directory, otherwise ending in "/").
void RemoveStaleTemps(const std::string &dir);

#endif
