// Command-line helpers shared by VELKSim and VELKTrain: the exit statuses, strict number
// parsing for option values, help and version requests, and the final check of standard
// output.
#ifndef VELK_CLI_H
#define VELK_CLI_H

#include <cstdio>
#include <string>

// Exit statuses: 0 success (or an explicit help or version request), 1 a failed run,
// 2 an invalid command line. The "-x" script's failure (255) and a graph with more than one
// supervised root (255) keep their own statuses.
enum { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitMinusOne = 255 };

// The whole text is one finite float (leading blanks allowed, nothing after the number).
bool ParseFloatArg(const char *text, float *value);
// The whole text is one decimal integer that fits an int (leading blanks allowed).
bool ParseIntArg(const char *text, int *value);

// "-h", "--help", "-help" or "-?".
bool IsHelpRequest(const char *arg);
// "--version".
bool IsVersionRequest(const char *arg);
// Prints "<program> (VELK) <project version>" on standard output.
void PrintVersion(const char *program);
// An argument that looks like an option: it starts with '-' and has more after it.
bool LooksLikeOption(const char *arg);

struct NETWORK;
struct doag;
// Warns about what the network does not read of the graphs: children beyond its
// channels, label components beyond its inputs and target components beyond its outputs
// (they are ignored without a word otherwise). Called before the graphs are linked; the
// programs write the warnings on standard error, under "-quiet" too.
// childrenInUse: the highest child slot in use over the set (1 for the first) where the
// graphs are hollow (read through a sink that counted it); -1: counted from the nodes.
void WarnUnreadGraphData(FILE *out, const NETWORK *net, doag *graphs, int childrenInUse = -1);

// Prints the lines of the text (each ending with a newline, as the library's error texts
// do) indented by two blanks, under the error line they explain.
void PrintIndented(FILE *out, const char *lines);

// Whether the two names are one existing file (links followed).
bool SameFile(const char *a, const char *b);
// Whether the name is the regular file open on the descriptor (standard output, say).
bool IsFileOf(const char *name, int fd);
// The absolute name of the path with its links, "." and ".." resolved as far as it
// exists, the rest taken as written: two names of one file, or of one file still to be
// made, give the same text. Empty when the working directory cannot be named.
std::string NormalPath(const char *path);

// The program's final status: flushes standard output and turns a write error on it (a
// full disk, a closed pipe) into status 1 with a message on standard error.
int FinalStatus(int status);

#endif
