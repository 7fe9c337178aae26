// Growable array whose blocks come from a memory pool.
#pragma once

#include <cassert>
#include <new>
#include <type_traits>
#include <utility>

#include "util/mempool/util_mempool.h"
#include "util/util_msg.h"

// Range error text shared by the arrays of the utility layer.
inline qel_CUtilMsg qel_UtilArrayRangeMsg(const char* code, const char* func, int cnt, int idx) {
  return qel_CUtilMsg(code,
                      "Array of element type \"[1]\". Function \"[2]\". Containing [3] elements. Index [4] is out of range.",
                      {qel_CUtilStr(), qel_CUtilStr("?"), qel_CUtilStr(func), StrOfInt(cnt, 0, 0), StrOfInt(idx, 0, 0)});
}

class qel_CUtilMemPoolArrayOutOfRange : public qel_CUtilMsg {
 public:
  qel_CUtilMemPoolArrayOutOfRange(const char* func, int cnt, int idx)
      : qel_CUtilMsg(qel_UtilArrayRangeMsg("util/mempool/util_mempool_array.idx_out_of_range", func, cnt, idx)) {}
};

class qel_CUtilMemPoolArrayParamIsSelf : public qel_CUtilMsg {
 public:
  qel_CUtilMemPoolArrayParamIsSelf(const char* func, int cnt)
      : qel_CUtilMsg("util/mempool/util_mempool_array.param_is_self",
                     "Array of element type \"[1]\". Function \"[2]\". Containing [3] elements. Parameter is the array itself.",
                     {qel_CUtilStr(), qel_CUtilStr("?"), qel_CUtilStr(func), StrOfInt(cnt, 0, 0)}) {}
};

// Elements are constructed in place; growth moves them into a new block and leaves the
// old block in the pool. The array's own destructor never runs when it lives in the pool,
// so elements must not own heap memory.
template <class T>
class qel_CUtilMemPoolArray {
 public:
  qel_CUtilMemPoolArray() = default;
  qel_CUtilMemPoolArray(const qel_CUtilMemPoolArray&) = delete;
  qel_CUtilMemPoolArray& operator=(const qel_CUtilMemPoolArray&) = delete;
  ~qel_CUtilMemPoolArray() { Clear(); }

  static qel_CUtilMemPoolArray* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CUtilMemPoolArray>(pool); }

  int GetCnt() const { return m_Cnt; }
  int GetCntInt() const { return m_Cnt; }
  bool IsEmpty() const { return m_Cnt == 0; }
  int GetCapacity() const { return m_Cap; }

  T operator[](int i) const { return m_Block[Check("operator[]", i)]; }
  T GetAt(int i) const { return m_Block[Check("GetAt", i)]; }
  T& RefAt(int i) { return m_Block[Check("RefAt", i)]; }
  const T& RefAt(int i) const { return m_Block[Check("RefAt", i)]; }
  T& RefAtRaw(int i) {
    assert(i >= 0 && i < m_Cnt);
    return m_Block[i];
  }
  const T& FetchAtRaw(int i) const {
    assert(i >= 0 && i < m_Cnt);
    return m_Block[i];
  }
  T* GetPtrRaw() { return m_Block; }
  const T* GetPtrRaw() const { return m_Block; }
  T GetAtDefault(int i, const T& def) const { return i >= 0 && i < m_Cnt ? m_Block[i] : def; }
  void SetAt(int i, const T& v) { m_Block[Check("SetAt", i)] = v; }

  T GetBack() const {
    if (m_Cnt == 0) throw qel_CUtilMemPoolArrayOutOfRange("GetBack", m_Cnt, -1);
    return m_Block[m_Cnt - 1];
  }
  T ExtractBack() {
    if (m_Cnt == 0) throw qel_CUtilMemPoolArrayOutOfRange("ExtractBack", m_Cnt, -1);
    T v = std::move(m_Block[m_Cnt - 1]);
    m_Block[--m_Cnt].~T();
    return v;
  }

  void InsertBack(qel_CUtilMemPool* pool, const T& v) {
    if (m_Cnt == m_Cap) {
      T copy(v);  // v may live in this array
      Reserve(pool, m_Cnt + 1);
      new (m_Block + m_Cnt) T(std::move(copy));
    } else {
      new (m_Block + m_Cnt) T(v);
    }
    ++m_Cnt;
  }
  void InsertAt(qel_CUtilMemPool* pool, int i, const T& v) {
    if (i < 0 || i > m_Cnt) throw qel_CUtilMemPoolArrayOutOfRange("InsertAt", m_Cnt, i);
    T copy(v);
    Reserve(pool, m_Cnt + 1);
    if (i == m_Cnt) {
      new (m_Block + m_Cnt) T(std::move(copy));
    } else {
      // move up from the end downward
      new (m_Block + m_Cnt) T(std::move(m_Block[m_Cnt - 1]));
      for (int k = m_Cnt - 1; k > i; --k) m_Block[k] = std::move(m_Block[k - 1]);
      m_Block[i] = std::move(copy);
    }
    ++m_Cnt;
  }
  void InsertBackArray(qel_CUtilMemPool* pool, const qel_CUtilMemPoolArray& o) {
    if (&o == this) throw qel_CUtilMemPoolArrayParamIsSelf("InsertBackArray", m_Cnt);
    Reserve(pool, m_Cnt + o.m_Cnt);
    for (int k = 0; k < o.m_Cnt; ++k) new (m_Block + m_Cnt + k) T(o.m_Block[k]);
    m_Cnt += o.m_Cnt;
  }
  // start clamped to 0..count, length to what remains; later elements move down
  void ExtractRange(int start, int len) {
    if (start < 0) start = 0;
    if (start > m_Cnt) start = m_Cnt;
    if (len < 0) len = 0;
    if (len > m_Cnt - start) len = m_Cnt - start;
    if (len == 0) return;
    for (int k = start; k + len < m_Cnt; ++k) m_Block[k] = std::move(m_Block[k + len]);
    for (int k = m_Cnt - len; k < m_Cnt; ++k) m_Block[k].~T();
    m_Cnt -= len;
  }
  void SetCnt(qel_CUtilMemPool* pool, int n) {
    if (n < 0) n = 0;
    if (n > m_Cnt) {
      Reserve(pool, n);
      for (int k = m_Cnt; k < n; ++k) new (m_Block + k) T();
    } else {
      for (int k = n; k < m_Cnt; ++k) m_Block[k].~T();
    }
    m_Cnt = n;
  }
  void Assign(qel_CUtilMemPool* pool, const qel_CUtilMemPoolArray& o) {
    if (&o == this) return;
    Clear();
    InsertBackArray(pool, o);
  }
  // capacity becomes the larger of twice the capacity and n
  void Reserve(qel_CUtilMemPool* pool, int n) {
    if (m_Cap >= n) return;
    int cap = m_Cap * 2 > n ? m_Cap * 2 : n;
    T* block = static_cast<T*>(pool->AllocBlock(sizeof(T) * static_cast<size_t>(cap), alignof(T) < 4 ? 4 : alignof(T)));
    for (int k = 0; k < m_Cnt; ++k) {
      new (block + k) T(std::move(m_Block[k]));
      m_Block[k].~T();
    }
    m_Block = block;
    m_Cap = cap;
  }
  void Clear() {
    for (int k = 0; k < m_Cnt; ++k) m_Block[k].~T();
    m_Cnt = 0;
  }
  // Empty, without its block: for an array whose block went with a frame that ended.
  void Forget() {
    static_assert(std::is_trivially_destructible_v<T>, "elements are not destroyed");
    m_Block = nullptr;
    m_Cap = 0;
    m_Cnt = 0;
  }

  T* begin() { return m_Block; }
  T* end() { return m_Block + m_Cnt; }
  const T* begin() const { return m_Block; }
  const T* end() const { return m_Block + m_Cnt; }

 private:
  int Check(const char* func, int i) const {
    if (i < 0 || i >= m_Cnt) throw qel_CUtilMemPoolArrayOutOfRange(func, m_Cnt, i);
    return i;
  }

  T* m_Block = nullptr;
  int m_Cap = 0;
  int m_Cnt = 0;
};

// Appends to an array held through a pointer, creating it in the pool on first insertion.
template <class T>
void qel_InsertBackOf(qel_CUtilMemPool* pool, qel_CUtilMemPoolArray<T>*& array, const T& v) {
  if (!array) array = qel_CUtilMemPoolArray<T>::Create(pool);
  array->InsertBack(pool, v);
}

// Count of an array held through a pointer (absent counts 0).
template <class T>
int qel_CntOf(const qel_CUtilMemPoolArray<T>* array) {
  return array ? array->GetCnt() : 0;
}
