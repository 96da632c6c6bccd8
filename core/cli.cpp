// Command-line helpers of the two programs over the core library.
#include "cli.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELK_VERSION
#define VELK_VERSION "unknown"
#endif

bool ParseFloatArg(const char *text, float *value) {
  char *end;
  errno = 0;
  float v = strtof(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseIntArg(const char *text, int *value) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = (int)v;
  return true;
}

bool IsHelpRequest(const char *arg) { return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0; }

bool IsVersionRequest(const char *arg) { return strcmp(arg, "--version") == 0; }

void PrintVersion(const char *program) { printf("%s (VELK) %s\n", program, VELK_VERSION); }

bool LooksLikeOption(const char *arg) { return arg[0] == '-' && arg[1] != '\0'; }

int FinalStatus(int status) {
  errno = 0;
  bool failed = fflush(stdout) != 0;
  int err = errno;
  if (ferror(stdout)) failed = true;
  if (!failed) return status;
  fprintf(stderr, "Error: cannot write the results to standard output (%s)\n",
          err != 0 ? strerror(err) : "write error");
  return status == kExitOk ? kExitFailed : status;
}
