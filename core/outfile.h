// Result files replaced as a whole: the content is written to a temporary file beside the
// target and renamed over it only when every write succeeded, so a failed run never
// leaves a half-written file behind and an old file stays until the new one is complete.
#ifndef VELK_OUTFILE_H
#define VELK_OUTFILE_H

#include <cstdio>
#include <functional>

// Writes the file at path through write (which returns false on a failed write). A link
// is followed and the file it points to replaced; an existing file keeps its permissions;
// a read-only file is left alone; a device or pipe is written straight into. True when the whole content reached the
// file; otherwise errno tells why (0 when write itself failed without setting it).
bool ReplaceFile(const char *path, const std::function<bool(FILE *)> &write);

#endif
