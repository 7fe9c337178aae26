// Memory pool: bulk release by frames, nesting, alignment, minimum block size and pool texts.
#include "util/mempool/util_mempool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {

// A block taken from the pool together with the byte that was written over all of it. It does not
// own the memory, so it may be read only until the frame around it ends.
struct Block {
  unsigned char* p;
  size_t size;
  unsigned char fill;
};

bool IsAligned(const void* p, size_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

// Allocates blocks of mixed sizes (some larger than a chunk) and fills each with its own byte.
std::vector<Block> AllocMixed(qel_CUtilMemPool* pool, std::mt19937& rng, int cnt) {
  std::vector<Block> blocks;
  // The range includes 0, so blocks of no size are mixed in too.
  std::uniform_int_distribution<int> small(0, 300);
  for (int i = 0; i < cnt; ++i) {
    // Every 97th block is a large one, beginning with the first, so even a short run of 10
    // contains one.
    size_t size = i % 97 == 0 ? 300000 + static_cast<size_t>(small(rng)) : static_cast<size_t>(small(rng));
    // Goes through the alignments 4, 8 and 16 in turn.
    size_t align = size_t(4) << (i % 3);
    auto* p = static_cast<unsigned char*>(pool->AllocBlock(size, align));
    EXPECT_TRUE(IsAligned(p, align));
    // As 31 is odd, the byte repeats only after 256 blocks: 7, 38, 69 and so on. Neighbouring
    // blocks therefore differ, and an overlap between them shows.
    unsigned char fill = static_cast<unsigned char>(i * 31 + 7);
    std::memset(p, fill, size);
    blocks.push_back({p, size, fill});
  }
  return blocks;
}

// Every block still holds its own byte: no two blocks overlap.
void ExpectIntact(const std::vector<Block>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t k = 0; k < blocks[i].size; ++k)
      if (blocks[i].p[k] != blocks[i].fill) {
        // Stops at the first damaged byte, since one overlap could otherwise give thousands of
        // failures.
        ADD_FAILURE() << "block " << i << " byte " << k << " overwritten";
        return;
      }
}

TEST(UtilMemPool, FrameReleasesEverythingItAllocated) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  std::mt19937 rng(17);
  // something before the frame, so that the frame starts inside a used chunk
  std::vector<Block> outside = AllocMixed(pool.Get(), rng, 10);
  size_t used = pool->GetUsedSize();
  size_t reserved = pool->GetReservedSize();
  EXPECT_GT(used, 0u);
  EXPECT_GE(reserved, used);
  // Repeating the frame shows that the pool returns to the same state each time and that memory it
  // released can be used again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      qel_CUtilMemPoolFrm frm(pool.Get());
      std::vector<Block> inside = AllocMixed(pool.Get(), rng, 2000);
      // 2000 blocks contain 21 large ones, so the growth is well over the size of a single one.
      EXPECT_GT(pool->GetUsedSize(), used + 300000);
      EXPECT_GT(pool->GetReservedSize(), reserved);
      // Has to happen within the scope, because the blocks are gone when the frame ends.
      ExpectIntact(inside);
    }
    EXPECT_EQ(pool->GetUsedSize(), used);
    // The memory reserved during the frame is given up too, not only marked as free.
    EXPECT_EQ(pool->GetReservedSize(), reserved);
    ExpectIntact(outside);
  }
}

TEST(UtilMemPool, NestedFramesEndInReverseOrder) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  std::mt19937 rng(5);
  // Measured before the outer frame starts; these are the values that its end has to restore.
  size_t used0 = pool->GetUsedSize();
  size_t reserved0 = pool->GetReservedSize();
  qel_CUtilMemPoolFrm outer(pool.Get());
  std::vector<Block> a = AllocMixed(pool.Get(), rng, 300);
  size_t used1 = pool->GetUsedSize();
  size_t reserved1 = pool->GetReservedSize();
  {
    qel_CUtilMemPoolFrm inner(pool.Get());
    std::vector<Block> b = AllocMixed(pool.Get(), rng, 300);
    ExpectIntact(b);
  }
  // The inner frame goes back to its own start only, so the blocks in a remain.
  EXPECT_EQ(pool->GetUsedSize(), used1);
  EXPECT_EQ(pool->GetReservedSize(), reserved1);
  ExpectIntact(a);
  // memory handed out again after the inner frame must not overlap the outer frame's blocks
  std::vector<Block> c = AllocMixed(pool.Get(), rng, 300);
  ExpectIntact(a);
  ExpectIntact(c);
  // Releases the blocks of a and c together. The vectors still hold their addresses, so they must
  // not be checked after this.
  outer.End();
  EXPECT_EQ(pool->GetUsedSize(), used0);
  EXPECT_EQ(pool->GetReservedSize(), reserved0);
  // ending twice (End, then the destructor) releases nothing more
  outer.End();
  EXPECT_EQ(pool->GetUsedSize(), used0);
}

TEST(UtilMemPool, FrameKeepsThePoolAlive) {
  qel_CUtilMemPool* raw = nullptr;
  {
    // The pool pointer inside the lambda is gone when it returns, so the one remaining reference
    // is the frame's, and raw stays valid only as long as frm does.
    auto frm = [&] {
      auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
      raw = pool.Get();
      return std::make_unique<qel_CUtilMemPoolFrm>(pool.Get());
    }();
    EXPECT_EQ(raw->GetRefCnt(), 1);
    EXPECT_NE(raw->AllocBlock(8), nullptr);
  }
}

TEST(UtilMemPool, BlocksAreAlignedAndAtLeastOneByte) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  std::vector<void*> seen;
  for (size_t size : {0, 1, 2, 3, 5, 7}) {
    SCOPED_TRACE(size);
    size_t before = pool->GetUsedSize();
    void* p = pool->AllocBlock(size);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(IsAligned(p, 4));
    // A request for 0 bytes still uses at least one, which gives it an address of its own.
    EXPECT_GE(pool->GetUsedSize() - before, size ? size : 1);
    for (void* q : seen) EXPECT_NE(p, q);
    seen.push_back(p);
  }
  // one byte after another: each starts a new 4-aligned block
  auto* a = static_cast<char*>(pool->AllocBlock(1));
  auto* b = static_cast<char*>(pool->AllocBlock(1));
  // The difference makes sense because the second block follows the first in the pool's memory.
  EXPECT_GE(b - a, 4);
  EXPECT_TRUE(IsAligned(b, 4));

  for (int i = 0; i < 50; ++i) {
    // One byte shifts the next free place, so the alignment asked for next has to be produced by
    // padding and cannot come about by itself.
    pool->AllocBlock(1);
    void* d = pool->AllocBlock(sizeof(double), alignof(double));
    EXPECT_TRUE(IsAligned(d, alignof(double)));
    EXPECT_TRUE(IsAligned(pool->AllocBlock(3, 16), 16));
    // Gets no alignment from the caller and has to use that of the type.
    double* pd = qel_PoolNew<double>(pool.Get(), 2.5);
    EXPECT_TRUE(IsAligned(pd, alignof(double)));
    EXPECT_EQ(*pd, 2.5);
  }
}

TEST(UtilMemPool, SizeBeyondTheAddressSpaceThrows) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  pool->AllocBlock(16);
  size_t used = pool->GetUsedSize();
  // Rounding such a size up would wrap around: SIZE_MAX + 3 is 2, which would look like a small
  // request that fits. The second size leaves a little room, so that padding and offset are put to
  // the test as well.
  EXPECT_THROW(pool->AllocBlock(SIZE_MAX), std::bad_alloc);
  EXPECT_THROW(pool->AllocBlock(SIZE_MAX - 20, 16), std::bad_alloc);
  // A refused request must leave the pool unchanged and usable.
  EXPECT_EQ(pool->GetUsedSize(), used);
  EXPECT_NE(pool->AllocBlock(16), nullptr);
}

TEST(UtilMemPool, SerialsGrow) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  uint64_t a = pool->NextSerial();
  uint64_t b = pool->NextSerial();
  EXPECT_LT(a, b);
  {
    qel_CUtilMemPoolFrm frm(pool.Get());
    EXPECT_LT(b, pool->NextSerial());
  }
  // The serial taken within the frame was at least b + 1. If the end of the frame set the counter
  // back, the next one could be b + 1 again and this would fail.
  EXPECT_LT(b + 1, pool->NextSerial());
}

TEST(UtilMemPool, PoolTexts) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  EXPECT_TRUE(qel_CUtilMemPoolStr::Alloc(pool.Get(), nullptr).IsNull());
  // A null source gives a null text even when a length is passed.
  EXPECT_TRUE(qel_CUtilMemPoolStr::Alloc(pool.Get(), nullptr, 3).IsNull());

  char src[] = "crate";
  qel_CUtilCoStr s = qel_CUtilMemPoolStr::Alloc(pool.Get(), src);
  // Changing the source afterwards shows that the pool text is a copy.
  src[0] = 'X';
  EXPECT_STREQ(s.GetChars(), "crate");

  // Takes the first four characters and ends the text there, although the source goes on.
  qel_CUtilCoStr part = qel_CUtilMemPoolStr::Alloc(pool.Get(), "wooden", 4);
  EXPECT_STREQ(part.GetChars(), "wood");
  qel_CUtilCoStr empty = qel_CUtilMemPoolStr::Alloc(pool.Get(), "abc", 0);
  // Length 0 gives an empty text, which is different from a null one.
  EXPECT_FALSE(empty.IsNull());
  EXPECT_STREQ(empty.GetChars(), "");
}

}  // namespace
