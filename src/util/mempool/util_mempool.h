// Memory pool with frames: bump allocation, released in bulk when a frame ends.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "util/util_ptr.h"
#include "util/util_str.h"

class qel_CUtilMemPool : public qel_CUtilPtrBase {
 public:
  qel_CUtilMemPool() = default;
  qel_CUtilMemPool(const qel_CUtilMemPool&) = delete;
  qel_CUtilMemPool& operator=(const qel_CUtilMemPool&) = delete;
  ~qel_CUtilMemPool() override;

  // A block of at least one byte, aligned to align (a power of two, at least 4).
  // Never returned on its own: it goes when the frame open at its allocation ends.
  void* AllocBlock(size_t size, size_t align = 4);

  // A number that grows with every call: a fixed, machine-independent order of records.
  uint64_t NextSerial() { return ++m_Serial; }
  // Serials from here on follow every serial the other pool gave so far: records made here
  // order after records made there.
  void ContinueSerials(const qel_CUtilMemPool& other) {
    if (m_Serial < other.m_Serial) m_Serial = other.m_Serial;
  }

  // bytes handed out and not yet released by a frame
  size_t GetUsedSize() const { return m_UsedSize; }
  // bytes of the chunks that hold blocks (one released chunk kept for reuse not counted)
  size_t GetReservedSize() const { return m_ReservedSize; }
  // Calls f(begin, end) on the address range of every chunk that holds blocks: each block
  // handed out and not yet released lies in one of them.
  template <class F>
  void ForEachChunkRange(F&& f) const {
    for (const Chunk* c = m_Top; c; c = c->prev) {
      const char* begin = reinterpret_cast<const char*>(c + 1);
      f(static_cast<const void*>(begin), static_cast<const void*>(begin + c->size));
    }
  }

 private:
  friend class qel_CUtilMemPoolFrm;
  struct Chunk {
    Chunk* prev;
    size_t size;  // bytes of data after the header
    size_t used;
    size_t shared;  // holds many small blocks (else one large one); keeps the data 16-aligned
  };
  void* AllocSlow(size_t size, size_t align);
  void ReleaseTo(Chunk* top, size_t top_used, size_t used_size);

  Chunk* m_Top = nullptr;
  Chunk* m_Spare = nullptr;
  size_t m_UsedSize = 0;
  size_t m_ReservedSize = 0;
  uint64_t m_Serial = 0;
};

class qel_CUtilMemPoolStdCreator {
 public:
  static qel_CUtilPtr<qel_CUtilMemPool> CreatePrimalMemPool();
};

// Everything allocated from the pool while the frame is open is released when it ends.
// Frames nest; they must end in reverse order of opening.
class qel_CUtilMemPoolFrm {
 public:
  explicit qel_CUtilMemPoolFrm(qel_CUtilMemPool* pool);
  qel_CUtilMemPoolFrm(const qel_CUtilMemPoolFrm&) = delete;
  qel_CUtilMemPoolFrm& operator=(const qel_CUtilMemPoolFrm&) = delete;
  ~qel_CUtilMemPoolFrm() { End(); }
  void End();

 private:
  qel_CUtilPtr<qel_CUtilMemPool> m_Pool;
  qel_CUtilMemPool::Chunk* m_Top;
  size_t m_TopUsed;
  size_t m_UsedSize;
};

inline void* qel_CUtilMemPool::AllocBlock(size_t size, size_t align) {
  if (size == 0) size = 1;
  if (align < 4) align = 4;
  assert(align <= 16 && (align & (align - 1)) == 0);
  if (m_Top) {
    size_t start = (m_Top->used + align - 1) & ~(align - 1);
    if (start <= m_Top->size && size <= m_Top->size - start) {
      m_UsedSize += start + size - m_Top->used;
      m_Top->used = start + size;
      return reinterpret_cast<char*>(m_Top + 1) + start;
    }
  }
  return AllocSlow(size, align);
}

// Constructs a T in the pool; its destructor never runs.
template <class T, class... A>
T* qel_PoolNew(qel_CUtilMemPool* pool, A&&... a) {
  void* p = pool->AllocBlock(sizeof(T), alignof(T) < 4 ? 4 : alignof(T));
  return new (p) T(std::forward<A>(a)...);
}

class qel_CUtilMemPoolStr {
 public:
  // a copy of the text in the pool; a null text gives a null handle
  static qel_CUtilCoStr Alloc(qel_CUtilMemPool* pool, const char* text);
  static qel_CUtilCoStr Alloc(qel_CUtilMemPool* pool, const char* text, size_t len);
};
