// The support helpers: messages, allocation, queue, file names, read-ahead, mode selectors.
#include "support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// Requests for memory pass one size limit before they reach the heap, and a refused or failed one
// is reported on stderr rather than on msg, so redirecting msg does not hide it. The queue takes
// its records from the same allocator and hands elements back first in, first out. The mode
// selectors are plain globals that start at 0, except the seed, which starts at 1.
FILE *msg = stderr;

// ---- Allocation ------------------------------------------------------------------------

// Requests beyond this can never be met; refusing them keeps sanitizer builds quiet too.
static const size_t kMaxRequest = (size_t)1 << 40;

void *MyMalloc(size_t size) {
  void *p = size <= kMaxRequest ? malloc(size) : nullptr;
  if (p == nullptr) {
    fprintf(stderr, "Error: Out of memory!\n");
    fprintf(stderr, "This error appeared after attempting to allocate %zu bytes of memory\n", size);
  }
  return p;
}

void *MyCalloc(size_t size) {
  void *p = size <= kMaxRequest ? calloc(1, size) : nullptr;
  if (p == nullptr) {
    fprintf(stderr, "\nError: Out of memory!\n");
    fprintf(stderr, "Failed to allocate %zu bytes of memory\n", size);
  }
  return p;
}

void *FailsafeMalloc(size_t size) {
  void *p = size <= kMaxRequest ? calloc(1, size) : nullptr;
  if (p == nullptr) {
    fprintf(stderr, "Error: Out of memory!\n");
    fprintf(stderr, "Failed to allocate %zu bytes of memory\n", size);
    exit(1);
  }
  return p;
}

// SIZE_MAX lies above kMaxRequest, so the allocators here refuse it: 2^40 times 2^30 overflows 64
// bits and ends as a reported failure, not as a small block.
size_t VelkSize(size_t a, size_t b, size_t c) {
  size_t ab;
  if (__builtin_mul_overflow(a, b, &ab)) return SIZE_MAX;
  size_t abc;
  if (__builtin_mul_overflow(ab, c, &abc)) return SIZE_MAX;
  return abc;
}

// ---- Queue -----------------------------------------------------------------------------

QUEUE *InitQueue(void) {
  QUEUE *q = (QUEUE *)MyMalloc(sizeof(QUEUE));
  if (q == nullptr) return nullptr;
  q->nElements = 0;
  q->head = nullptr;
  q->tail = nullptr;
  return q;
}

QNODE *QueueInsert(void *element, QUEUE *queue) {
  QNODE *n = (QNODE *)MyMalloc(sizeof(QNODE));
  // The queue is still untouched here, so a failed insert leaves it as it was.
  if (n == nullptr) return nullptr;
  n->data = element;
  n->next = nullptr;
  if (queue->tail != nullptr)
    queue->tail->next = n;
  else
    queue->head = n;
  queue->nElements++;
  queue->tail = n;
  return n;
}

void *QueueExtract(QUEUE *queue) {
  QNODE *h = queue->head;
  // Null also comes back for a stored null element; nElements tells the two apart.
  if (h == nullptr) return nullptr;
  queue->head = h->next;
  // Without this, the next insert would write through a tail that is freed below.
  if (queue->head == nullptr) queue->tail = nullptr;
  queue->nElements--;
  void *data = h->data;
  free(h);
  return data;
}

// Frees the nodes and the queue record but not the elements, which stay the caller's.
void DeleteQueue(QUEUE *queue) {
  QNODE *n = queue->head;
  while (n != nullptr) {
    QNODE *next = n->next;
    free(n);
    n = next;
  }
  free(queue);
}

// ---- File names ------------------------------------------------------------------------

void AddNameExtension(char *dst, const char *src, const char *ext) {
  size_t n = strlen(src), e = strlen(ext);
  // Tested before anything is written, since dst may be src. dst needs room for both strings and
  // the terminator.
  bool has = n >= e && memcmp(src + n - e, ext, e) == 0;
  if (dst != src) memmove(dst, src, n + 1);
  if (!has) memcpy(dst + n, ext, e + 1);
}

// ---- Read-ahead ------------------------------------------------------------------------

bool ReadAhead(FILE *file, std::string *ahead, size_t *pos, size_t want) {
  try {
    // *pos must not exceed the size of ahead, or erase throws an exception that is not caught
    // here.
    ahead->erase(0, *pos);
    *pos = 0;
    char chunk[65536];
    while (ahead->size() < want) {
      size_t got = fread(chunk, 1, sizeof chunk, file);
      // What was read so far stays in ahead. On success it may hold more than want, as whole
      // chunks are appended: 70000 wanted can leave 131072.
      if (got == 0) return false;
      ahead->append(chunk, got);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// ---- Mode selectors --------------------------------------------------------------------

int _VELK_Train_Method = 0;
int _VELK_Unsup = 0;
int _VELK_Kmean = 0;
int _VELK_Train_lvq = 0;
int _VELK_permut = 0;
int _VELK_Seed = 1;

