// Memory pool chunks and frames.
#include "util/mempool/util_mempool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Small blocks share chunks; a block over a quarter of the shared chunk size gets a chunk
// of its own, so that a frame never holds more than one partly used chunk of waste. The
// shared size grows with the pool (an eighth of what it holds, at most kMaxChunkSize), so a
// large pool takes few, large chunks from the heap.
constexpr size_t kMinChunkSize = 256 * 1024;
constexpr size_t kMaxChunkSize = 16 * 1024 * 1024;

size_t SharedChunkSize(size_t reserved) {
  size_t size = kMinChunkSize;
  while (size < kMaxChunkSize && size * 8 < reserved) size *= 2;
  return size;
}

}  // namespace

qel_CUtilMemPool::~qel_CUtilMemPool() {
  ReleaseTo(nullptr, 0, 0);
  ::operator delete(m_Spare);
}

void* qel_CUtilMemPool::AllocSlow(size_t size, size_t align) {
  // a size the address space cannot hold fails like any other heap shortage
  if (size > SIZE_MAX - sizeof(Chunk) - align) throw std::bad_alloc();
  size_t need = size + align;
  size_t shared = SharedChunkSize(m_ReservedSize);
  Chunk* c = nullptr;
  if (need <= shared / 4 && m_Spare && need <= m_Spare->size) {
    // the shared chunk a frame released last: its pages are already in memory
    c = m_Spare;
    m_Spare = nullptr;
  } else {
    size_t data = need > shared / 4 ? need : shared;
    c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + data));
    c->size = data;
    c->shared = need <= shared / 4;
  }
  m_ReservedSize += sizeof(Chunk) + c->size;
  c->prev = m_Top;
  c->used = 0;
  m_Top = c;
  uintptr_t base = reinterpret_cast<uintptr_t>(c + 1);
  size_t start = ((base + align - 1) & ~(uintptr_t(align) - 1)) - base;
  c->used = start + size;
  m_UsedSize += c->used;
  return reinterpret_cast<char*>(c + 1) + start;
}

void qel_CUtilMemPool::ReleaseTo(Chunk* top, size_t top_used, size_t used_size) {
  while (m_Top && m_Top != top) {
    Chunk* gone = m_Top;
    m_Top = gone->prev;
    m_ReservedSize -= sizeof(Chunk) + gone->size;
    // the largest shared chunk stays for the next frame, so that a frame opened and ended
    // again and again does not take fresh memory each time
    if (gone->shared && (!m_Spare || m_Spare->size < gone->size)) std::swap(gone, m_Spare);
    ::operator delete(gone);
  }
  if (m_Top) m_Top->used = top_used;
  m_UsedSize = used_size;
}

qel_CUtilPtr<qel_CUtilMemPool> qel_CUtilMemPoolStdCreator::CreatePrimalMemPool() {
  return qel_CUtilPtr<qel_CUtilMemPool>(new qel_CUtilMemPool());
}

qel_CUtilMemPoolFrm::qel_CUtilMemPoolFrm(qel_CUtilMemPool* pool)
    : m_Pool(pool), m_Top(pool->m_Top), m_TopUsed(pool->m_Top ? pool->m_Top->used : 0), m_UsedSize(pool->m_UsedSize) {}

void qel_CUtilMemPoolFrm::End() {
  if (!m_Pool) return;
  m_Pool->ReleaseTo(m_Top, m_TopUsed, m_UsedSize);
  m_Pool.Release();
}

qel_CUtilCoStr qel_CUtilMemPoolStr::Alloc(qel_CUtilMemPool* pool, const char* text) {
  if (!text) return qel_CUtilCoStr();
  return Alloc(pool, text, std::strlen(text));
}

qel_CUtilCoStr qel_CUtilMemPoolStr::Alloc(qel_CUtilMemPool* pool, const char* text, size_t len) {
  if (!text) return qel_CUtilCoStr();
  char* p = static_cast<char*>(pool->AllocBlock(len + 1, 4));
  if (len) std::memcpy(p, text, len);
  p[len] = 0;
  return qel_CUtilCoStr(p);
}
