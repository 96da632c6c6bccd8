// Queue, file-name helper and allocation wrappers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compute.h"

TEST(Queue, FifoOrderAndEmptyStates) {
  QUEUE *q = InitQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(QueueExtract(q), nullptr);
  EXPECT_EQ(q->nElements, 0);
  int a, b, c, d;
  ASSERT_NE(QueueInsert(&a, q), nullptr);
  ASSERT_NE(QueueInsert(&b, q), nullptr);
  ASSERT_NE(QueueInsert(&c, q), nullptr);
  EXPECT_EQ(q->nElements, 3);
  EXPECT_EQ(QueueExtract(q), &a);
  EXPECT_EQ(QueueExtract(q), &b);
  EXPECT_EQ(QueueExtract(q), &c);
  // Taking out the last node must clear both ends. A stale tail would make the next insert link
  // behind a node that has left the queue, which the insert of d below would show.
  EXPECT_EQ(q->head, nullptr);
  EXPECT_EQ(q->tail, nullptr);
  EXPECT_EQ(q->nElements, 0);
  EXPECT_EQ(QueueExtract(q), nullptr);
  QNODE *n = QueueInsert(&d, q);
  EXPECT_EQ(q->head, n);
  EXPECT_EQ(q->tail, n);
  EXPECT_EQ(QueueExtract(q), &d);
  DeleteQueue(q);
}

TEST(Queue, DeleteWithElementsLeavesThemAlive) {
  QUEUE *q = InitQueue();
  int *x = new int(7);
  QueueInsert(x, q);
  // The same pointer is queued twice, so a DeleteQueue that freed its elements would free x twice,
  // before the delete below. Only the nodes and the queue itself may go.
  QueueInsert(x, q);
  DeleteQueue(q);
  EXPECT_EQ(*x, 7);
  delete x;
}

TEST(AddNameExtension, AppendsOnlyWhenTheTailDiffers) {
  struct Case {
    const char *src, *ext, *want;
  } cases[] = {
      {"net", ".net", "net.net"},       {".net", ".net", ".net"},
      {"x.net", ".net", "x.net"},       {"", ".net", ".net"},
      {"net.net", ".net", "net.net"},   {"model.NET", ".net", "model.NET.net"},
      {"a.gph.bak", ".gph", "a.gph.bak.gph"}, {"b", ".gph", "b.gph"},
  };
  for (const Case &c : cases) {
    char dst[64];
    AddNameExtension(dst, c.src, c.ext);
    EXPECT_STREQ(dst, c.want) << c.src;
    char inplace[64];
    strcpy(inplace, c.src);
    // Source and destination are one buffer here, so the tail of src has to be judged before
    // anything overwrites it.
    AddNameExtension(inplace, inplace, c.ext);
    EXPECT_STREQ(inplace, c.want) << c.src << " in place";
  }
}

TEST(Allocation, ZeroFilledAndOverflowRefused) {
  unsigned char *p = (unsigned char *)MyCalloc(64);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  free(p);
  p = (unsigned char *)FailsafeMalloc(64);
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  free(p);
  // 2^40 times 2^40 is 2^80, which a 64-bit size_t would wrap to 0. Saturating at SIZE_MAX yields
  // a request that the wrappers below refuse, instead of a block that is too small.
  EXPECT_EQ(VelkSize((size_t)1 << 40, (size_t)1 << 40), SIZE_MAX);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MyMalloc(SIZE_MAX), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // byte count open.
  EXPECT_EQ(err.rfind("Error: Out of memory!\nThis error appeared after attempting to allocate ", 0), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MyCalloc(SIZE_MAX), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("\nError: Out of memory!\nFailed to allocate ", 0), 0u);
}

TEST(AllocationDeathTest, FailsafeMallocEndsWithStatusOne) {
  // The call ends its process, so EXPECT_EXIT runs it in a child and checks the status and stderr
  // there.
  EXPECT_EXIT(FailsafeMalloc(SIZE_MAX), testing::ExitedWithCode(1),
              "^Error: Out of memory!\nFailed to allocate [0-9]+ bytes of memory\n$");
}
