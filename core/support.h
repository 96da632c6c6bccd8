// Support helpers of the whole library: the message stream, allocation with its
// out-of-memory report, the queue, file names, read-ahead of streams, and the mode selectors
// that the trainer's options set.
#ifndef VELK_SUPPORT_H
#define VELK_SUPPORT_H

#include <cstddef>
#include <cstdio>
#include <string>

// ---- Messages -------------------------------------------------------------------------
// Banner, settings and progress; standard error unless "-quiet" points it at /dev/null.
extern FILE *msg;

// ---- Allocation ------------------------------------------------------------------------
// Each prints its two-line report on standard error when the heap is exhausted.
void *MyMalloc(size_t size);        // uninitialised; null on failure
void *MyCalloc(size_t size);        // zero-filled; null on failure
void *FailsafeMalloc(size_t size);  // zero-filled; ends the program (status 1) on failure

// Multiplies counts for an allocation size; SIZE_MAX when the product overflows, so that
// the allocation fails cleanly instead of wrapping.
size_t VelkSize(size_t a, size_t b, size_t c = 1);

// ---- Queue -----------------------------------------------------------------------------
struct QNODE {
  void *data;
  QNODE *next;
};

struct QUEUE {
  int nElements;
  QNODE *head;
  QNODE *tail;
};

QUEUE *InitQueue(void);
QNODE *QueueInsert(void *element, QUEUE *queue);
void *QueueExtract(QUEUE *queue);
void DeleteQueue(QUEUE *queue);

// ---- File names ------------------------------------------------------------------------
// Copies src into dst and appends ext unless src already ends with it (dst may be src).
void AddNameExtension(char *dst, const char *src, const char *ext);

// ---- Read-ahead ------------------------------------------------------------------------
// Drops the bytes of `ahead` before `*pos`, then reads from the file until `ahead` holds
// `want` bytes; false at end of file or when memory runs out. The loaders measure streams
// that cannot be measured otherwise this way, and read on from the bytes kept.
bool ReadAhead(FILE *file, std::string *ahead, size_t *pos, size_t want);

// ---- Mode selectors (set by the trainer's options) -------------------------------------
extern int _VELK_Train_Method;  // 0 plain, 1 momentum, 2 RProp, 3 quickprop
extern int _VELK_Unsup;         // 0 supervised, 1 repulsion, 2 fast repulsion
extern int _VELK_Kmean;         // number of K-means clusters, 0 off
extern int _VELK_Train_lvq;     // LVQ mode
extern int _VELK_permut;        // shuffle the graphs before each epoch
extern int _VELK_Seed;          // seed of the random generator

#endif
