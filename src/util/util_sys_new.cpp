// Heap hooks and the replacement of every global operator new and delete.
#include "util/util_sys.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define QEL_SYS_HUGE_PAGES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_SYS_HUGE_PAGES 0
#endif
#endif
#if !defined(QEL_SYS_HUGE_PAGES) && defined(__linux__) && defined(MADV_HUGEPAGE)
#define QEL_SYS_HUGE_PAGES 1
#endif

// Large blocks ask for huge pages on the whole 2 MiB pages inside them: a fresh block is
// then faulted in a few large steps instead of one step per 4 KiB page, and addressed
// through far fewer translation entries. Advice only; nothing depends on it being taken.
#if QEL_SYS_HUGE_PAGES
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeBlockMin = 2 * kHugePage;
#endif

void AdviseHuge(void* p, size_t size) {
#if QEL_SYS_HUGE_PAGES
  if (size < kHugeBlockMin) return;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + size) & ~(uintptr_t(kHugePage) - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)size;
#endif
}

// The counts, spread over cache lines so that threads allocating at once do not contend for
// one line: each thread counts in the shard it took first, a read sums every shard (a
// block freed on another thread than its own leaves the sums right, the live count
// wrapping through the shards). Constant-initialised, so allocations from static
// constructors are counted too.
constexpr int kCntShardCnt = 64;
struct alignas(64) CntShard {
  std::atomic<size_t> alloc_cnt{0};
  std::atomic<size_t> live_cnt{0};
};
CntShard g_aCntShard[kCntShardCnt];
std::atomic<unsigned> g_NextCntShard{0};
thread_local int t_CntShard = -1;

CntShard& OwnCntShard() {
  if (t_CntShard < 0) {
    t_CntShard = static_cast<int>(g_NextCntShard.fetch_add(1, std::memory_order_relaxed) % kCntShardCnt);
  }
  return g_aCntShard[t_CntShard];
}

size_t SumOf(std::atomic<size_t> CntShard::*field) {
  size_t sum = 0;
  for (const CntShard& shard : g_aCntShard) sum += (shard.*field).load(std::memory_order_relaxed);
  return sum;
}

// the new-expression contract: retry through the new handler, throw when there is none
void* NewOrThrow(size_t size) {
  for (;;) {
    if (void* p = qel_SysNewFunc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* NewOrNull(size_t size) noexcept {
  try {
    return NewOrThrow(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Over-aligned blocks come from the plain hook: the block is over-allocated and the
// hook's own pointer is kept in the word just below the aligned address.
void* NewAligned(size_t size, std::align_val_t al, bool nothrow) {
  const size_t align = static_cast<size_t>(al);
  const size_t extra = align + sizeof(void*);
  if (size > SIZE_MAX - extra) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* raw = nothrow ? NewOrNull(size + extra) : NewOrThrow(size + extra);
  if (!raw) return nullptr;
  uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(uintptr_t(align) - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}

void DeleteAligned(void* p) noexcept {
  if (p) qel_SysDeleteFunc(static_cast<void**>(p)[-1]);
}

}  // namespace

void* qel_SysNewFunc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p) {
    AdviseHuge(p, size);
    CntShard& shard = OwnCntShard();
    shard.alloc_cnt.fetch_add(1, std::memory_order_relaxed);
    shard.live_cnt.fetch_add(1, std::memory_order_relaxed);
  }
  return p;
}

void qel_SysDeleteFunc(void* p) {
  if (!p) return;
  OwnCntShard().live_cnt.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void* qel_SysNewInfoFunc(size_t size, const char*, int) { return qel_SysNewFunc(size); }

void qel_SysDeleteInfoFunc(void* p, const char*, int) { qel_SysDeleteFunc(p); }

void qel_SysDeleteArrayFunc(void* p) { qel_SysDeleteFunc(p); }

size_t qel_SysGetHeapAllocCnt() { return SumOf(&CntShard::alloc_cnt); }

size_t qel_SysGetHeapLiveCnt() { return SumOf(&CntShard::live_cnt); }

void* operator new(size_t size) { return NewOrThrow(size); }
void* operator new[](size_t size) { return NewOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new(size_t size, std::align_val_t al) { return NewAligned(size, al, false); }
void* operator new[](size_t size, std::align_val_t al) { return NewAligned(size, al, false); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return NewAligned(size, al, true);
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return NewAligned(size, al, true);
}

void operator delete(void* p) noexcept { qel_SysDeleteFunc(p); }
void operator delete[](void* p) noexcept { qel_SysDeleteArrayFunc(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { qel_SysDeleteFunc(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { qel_SysDeleteArrayFunc(p); }
void operator delete(void* p, size_t) noexcept { qel_SysDeleteFunc(p); }
void operator delete[](void* p, size_t) noexcept { qel_SysDeleteArrayFunc(p); }
void operator delete(void* p, std::align_val_t) noexcept { DeleteAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { DeleteAligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { DeleteAligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { DeleteAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { DeleteAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { DeleteAligned(p); }
