// Heap array: block ownership, exact growth on the heap, copies.
#include "util/cont/util_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/util_sys.h"

namespace {

// Checks two heap containers through element values and through process-wide counts of heap
// allocations and live blocks. The counting tests read a baseline first and compare against it
// after an inner scope has destroyed the containers, so a leaked block shows as a difference.
// Values copies an array into a vector so that whole contents compare in one expectation.
std::vector<std::string> Values(const qel_CUtilArray<std::string>& a) { return {a.begin(), a.end()}; }

TEST(UtilArray, GrowthAllocatesOneBlockAndFreesTheOld) {
  size_t live0 = qel_SysGetHeapLiveCnt();
  {
    qel_CUtilArray<int> a;
    a.Reserve(5);
    for (int i = 0; i < 5; ++i) a.InsertBack(i);
    size_t allocs = qel_SysGetHeapAllocCnt();
    size_t live = qel_SysGetHeapLiveCnt();
    // The five reserved slots are full, so this sixth insert must grow: one allocation, live count
    // unchanged because the old block is released, capacity 5 to 10.
    a.InsertBack(5);
    size_t grow_allocs = qel_SysGetHeapAllocCnt() - allocs;
    size_t grow_live = qel_SysGetHeapLiveCnt() - live;
    EXPECT_EQ(grow_allocs, 1u);
    EXPECT_EQ(grow_live, 0u);
    EXPECT_EQ(a.GetCapacity(), 10);
    allocs = qel_SysGetHeapAllocCnt();
    for (int i = 6; i < 10; ++i) a.InsertBack(i);
    EXPECT_EQ(qel_SysGetHeapAllocCnt(), allocs);
    EXPECT_EQ(a.GetBack(), 9);
  }
  EXPECT_EQ(qel_SysGetHeapLiveCnt(), live0);
}

TEST(UtilArray, CopiesAreDeepAndAssignmentOfItselfKeepsTheElements) {
  // elements that own heap memory: a shallow copy or a lost destructor shows under the sanitizers
  qel_CUtilArray<std::string> a;
  for (const char* s : {"alpha", "a somewhat longer text that needs the heap", "gamma"}) a.InsertBack(s);
  qel_CUtilArray<std::string> b(a);
  b.RefAt(0) = "changed";
  EXPECT_EQ(Values(a)[0], "alpha");
  EXPECT_EQ(Values(b), (std::vector<std::string>{"changed", "a somewhat longer text that needs the heap", "gamma"}));

  qel_CUtilArray<std::string> c;
  c.InsertBack("old");
  c = a;
  EXPECT_EQ(Values(c), Values(a));
  const qel_CUtilArray<std::string>& same = c;
  // Self-assignment through an alias; clearing the target before copying would lose the elements.
  c = same;
  EXPECT_EQ(Values(c), Values(a));
  // The argument refers into the array being changed, so its value must survive the shifting or
  // reallocation that the insert causes.
  c.InsertAt(1, c.RefAt(2));
  EXPECT_EQ(Values(c), (std::vector<std::string>{"alpha", "gamma", "a somewhat longer text that needs the heap", "gamma"}));
  EXPECT_EQ(c.ExtractBack(), "gamma");
  c.ExtractRange(0, 1);
  EXPECT_EQ(Values(c), (std::vector<std::string>{"gamma", "a somewhat longer text that needs the heap"}));
}

TEST(UtilArray, OwnArrayAssignmentHandsTheBlockOver) {
  size_t live0 = qel_SysGetHeapLiveCnt();
  {
    qel_CUtilOwnArray<int> a;
    EXPECT_EQ(a.Get(), nullptr);
    a.Alloc(4);
    int* block = a.Get();
    ASSERT_NE(block, nullptr);
    qel_CUtilOwnArray<int> b;
    b.Alloc(2);
    b = std::move(a);
    EXPECT_EQ(b.Get(), block);
    EXPECT_EQ(a.Get(), nullptr);
    // Only the block from a remains; the two-int block b held was freed by the move assignment.
    EXPECT_EQ(qel_SysGetHeapLiveCnt(), live0 + 1);
    qel_CUtilOwnArray<int> c(std::move(b));
    EXPECT_EQ(c.Get(), block);
    EXPECT_EQ(b.Get(), nullptr);
    // A zero-length Alloc still yields a non-null block, and it replaces the old one, so the live
    // count stays at live0 + 1.
    c.Alloc(0);
    EXPECT_NE(c.Get(), nullptr);
    EXPECT_EQ(qel_SysGetHeapLiveCnt(), live0 + 1);
  }
  EXPECT_EQ(qel_SysGetHeapLiveCnt(), live0);
}

}  // namespace
