// Memory pool chunks and frames.
#include "util/mempool/util_mempool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Small blocks share chunks of this size; a larger block gets a chunk of its own,
// so that a frame never holds more than one partly used chunk of waste.
constexpr size_t kChunkSize = 256 * 1024;
constexpr size_t kOwnChunkSize = kChunkSize / 4;

}  // namespace

qel_CUtilMemPool::~qel_CUtilMemPool() { ReleaseTo(nullptr, 0, 0); }

void* qel_CUtilMemPool::AllocSlow(size_t size, size_t align) {
  // a size the address space cannot hold fails like any other heap shortage
  if (size > SIZE_MAX - sizeof(Chunk) - align) throw std::bad_alloc();
  size_t need = size + align;
  size_t data = need > kOwnChunkSize ? need : kChunkSize;
  Chunk* c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + data));
  c->prev = m_Top;
  c->size = data;
  c->used = 0;
  m_ReservedSize += sizeof(Chunk) + data;
  m_Top = c;
  uintptr_t base = reinterpret_cast<uintptr_t>(c + 1);
  size_t start = ((base + align - 1) & ~(uintptr_t(align) - 1)) - base;
  c->used = start + size;
  m_UsedSize += c->used;
  return reinterpret_cast<char*>(c + 1) + start;
}

void qel_CUtilMemPool::ReleaseTo(Chunk* top, size_t top_used, size_t used_size) {
  while (m_Top && m_Top != top) {
    Chunk* prev = m_Top->prev;
    m_ReservedSize -= sizeof(Chunk) + m_Top->size;
    ::operator delete(m_Top);
    m_Top = prev;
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
