// Heap array with the growth rule and range errors of the pool arrays.
#pragma once

#include <cassert>
#include <new>
#include <utility>

#include "util/mempool/util_mempool_array.h"

// Thrown by the checked accessors of qel_CUtilArray with the count and the offending index;
// GetBack and ExtractBack on an empty array report index -1.
class qel_CUtilArrayOutOfRange : public qel_CUtilMsg {
 public:
  qel_CUtilArrayOutOfRange(const char* func, int cnt, int idx)
      : qel_CUtilMsg(qel_UtilArrayRangeMsg("util/cont/util_array.idx_out_of_range", func, cnt, idx)) {}
};

// Owner of a raw heap block of T (no elements constructed).
template <class T>
class qel_CUtilOwnArray {
 public:
  qel_CUtilOwnArray() = default;
  qel_CUtilOwnArray(const qel_CUtilOwnArray&) = delete;
  // The source is left null, so its destructor frees nothing.
  qel_CUtilOwnArray(qel_CUtilOwnArray&& o) noexcept : m_P(o.m_P) { o.m_P = nullptr; }
  // assignment hands the block over
  qel_CUtilOwnArray& operator=(qel_CUtilOwnArray&& o) noexcept {
    // Without this test a self-assignment would free the block and then keep null.
    if (this != &o) {
      Free();
      m_P = o.m_P;
      o.m_P = nullptr;
    }
    return *this;
  }
  ~qel_CUtilOwnArray() { Free(); }
  // Frees the old block first without destroying elements, so the caller must have moved or
  // destroyed them. If the allocation throws, the owner is left with null.
  void Alloc(int n) {
    Free();
    m_P = static_cast<T*>(::operator new(sizeof(T) * static_cast<size_t>(n > 0 ? n : 1)));
  }
  T* Get() const { return m_P; }

 private:
  void Free() {
    ::operator delete(m_P);
    m_P = nullptr;
  }
  T* m_P = nullptr;
};

// Slots 0 to m_Cnt - 1 hold constructed elements and the rest up to m_Cap is raw memory. The array
// constructs and destroys elements itself; m_Block only frees the memory, after the destructor's
// Clear.
template <class T>
class qel_CUtilArray {
 public:
  qel_CUtilArray() = default;
  qel_CUtilArray(const qel_CUtilArray& o) { Assign(o); }
  qel_CUtilArray& operator=(const qel_CUtilArray& o) {
    Assign(o);
    return *this;
  }
  ~qel_CUtilArray() { Clear(); }

  int GetCnt() const { return m_Cnt; }
  int GetCntInt() const { return m_Cnt; }
  bool IsEmpty() const { return m_Cnt == 0; }
  int GetCapacity() const { return m_Cap; }

  // Returns a copy; use RefAt to change an element in place.
  T operator[](int i) const { return Ptr()[Check("operator[]", i)]; }
  T GetAt(int i) const { return Ptr()[Check("GetAt", i)]; }
  T& RefAt(int i) { return Ptr()[Check("RefAt", i)]; }
  const T& RefAt(int i) const { return Ptr()[Check("RefAt", i)]; }
  T& RefAtRaw(int i) {
    assert(i >= 0 && i < m_Cnt);
    return Ptr()[i];
  }
  const T& FetchAtRaw(int i) const {
    assert(i >= 0 && i < m_Cnt);
    return Ptr()[i];
  }
  T* GetPtrRaw() { return Ptr(); }
  const T* GetPtrRaw() const { return Ptr(); }
  T GetAtDefault(int i, const T& def) const { return i >= 0 && i < m_Cnt ? Ptr()[i] : def; }
  void SetAt(int i, const T& v) { Ptr()[Check("SetAt", i)] = v; }

  T GetBack() const {
    if (m_Cnt == 0) throw qel_CUtilArrayOutOfRange("GetBack", m_Cnt, -1);
    return Ptr()[m_Cnt - 1];
  }
  T ExtractBack() {
    if (m_Cnt == 0) throw qel_CUtilArrayOutOfRange("ExtractBack", m_Cnt, -1);
    T v = std::move(Ptr()[m_Cnt - 1]);
    Ptr()[--m_Cnt].~T();
    return v;
  }
  void InsertBack(const T& v) {
    // v may refer to an element of this array, which Reserve would move away and free, so it is
    // copied first.
    T copy(v);
    Reserve(m_Cnt + 1);
    new (Ptr() + m_Cnt) T(std::move(copy));
    ++m_Cnt;
  }
  void InsertAt(int i, const T& v) {
    if (i < 0 || i > m_Cnt) throw qel_CUtilArrayOutOfRange("InsertAt", m_Cnt, i);
    T copy(v);
    Reserve(m_Cnt + 1);
    T* p = Ptr();
    if (i == m_Cnt) {
      new (p + m_Cnt) T(std::move(copy));
    } else {
      // Slot m_Cnt is raw memory and needs construction, while the lower slots take assignments.
      // Inserting at 1 into a, b, c constructs c in slot 3, moves b to slot 2 and puts the new
      // value in slot 1.
      new (p + m_Cnt) T(std::move(p[m_Cnt - 1]));
      for (int k = m_Cnt - 1; k > i; --k) p[k] = std::move(p[k - 1]);
      p[i] = std::move(copy);
    }
    ++m_Cnt;
  }
  void InsertBackArray(const qel_CUtilArray& o) {
    if (&o == this) throw qel_CUtilMemPoolArrayParamIsSelf("InsertBackArray", m_Cnt);
    Reserve(m_Cnt + o.m_Cnt);
    for (int k = 0; k < o.m_Cnt; ++k) new (Ptr() + m_Cnt + k) T(o.Ptr()[k]);
    m_Cnt += o.m_Cnt;
  }
  void ExtractRange(int start, int len) {
    if (start < 0) start = 0;
    // Each bound is clamped on its own: with 5 elements, start 3 and length 10 remove the last 2,
    // while start -2 and length 3 remove the first 3.
    if (start > m_Cnt) start = m_Cnt;
    if (len < 0) len = 0;
    if (len > m_Cnt - start) len = m_Cnt - start;
    if (len == 0) return;
    T* p = Ptr();
    for (int k = start; k + len < m_Cnt; ++k) p[k] = std::move(p[k + len]);
    for (int k = m_Cnt - len; k < m_Cnt; ++k) p[k].~T();
    m_Cnt -= len;
  }
  void SetCnt(int n) {
    if (n < 0) n = 0;
    if (n > m_Cnt) {
      Reserve(n);
      // Added elements are value-initialised, so numbers start at 0.
      for (int k = m_Cnt; k < n; ++k) new (Ptr() + k) T();
    } else {
      for (int k = n; k < m_Cnt; ++k) Ptr()[k].~T();
    }
    m_Cnt = n;
  }
  void Assign(const qel_CUtilArray& o) {
    // Clear would otherwise destroy the very elements to be copied.
    if (&o == this) return;
    Clear();
    InsertBackArray(o);
  }
  // grows like the pool array, allocating exactly and freeing the old block
  void Reserve(int n) {
    if (m_Cap >= n) return;
    // At capacity 4, a request for 5 gives 8 and a request for 20 gives 20, so repeated insertion
    // rarely reallocates.
    int cap = m_Cap * 2 > n ? m_Cap * 2 : n;
    qel_CUtilOwnArray<T> block;
    block.Alloc(cap);
    for (int k = 0; k < m_Cnt; ++k) {
      new (block.Get() + k) T(std::move(Ptr()[k]));
      Ptr()[k].~T();
    }
    // The old block is freed here, after its elements were moved out and destroyed. Pointers and
    // references into the array are invalid from then on.
    m_Block = std::move(block);
    m_Cap = cap;
  }
  void Clear() {
    for (int k = 0; k < m_Cnt; ++k) Ptr()[k].~T();
    // The capacity stays, so refilling up to it allocates nothing.
    m_Cnt = 0;
  }

  T* begin() { return Ptr(); }
  T* end() { return Ptr() + m_Cnt; }
  const T* begin() const { return Ptr(); }
  const T* end() const { return Ptr() + m_Cnt; }

 private:
  T* Ptr() const { return m_Block.Get(); }
  int Check(const char* func, int i) const {
    if (i < 0 || i >= m_Cnt) throw qel_CUtilArrayOutOfRange(func, m_Cnt, i);
    return i;
  }

  qel_CUtilOwnArray<T> m_Block;
  int m_Cap = 0;
  int m_Cnt = 0;
};
