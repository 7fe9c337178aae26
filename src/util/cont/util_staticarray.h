// Fixed-size array of N elements held in place, with range-checked access.
#pragma once

#include "util/mempool/util_mempool_array.h"

// Thrown by the checked accessors; the count reported is N.
class qel_CUtilStaticArrayOutOfRange : public qel_CUtilMsg {
 public:
  qel_CUtilStaticArrayOutOfRange(const char* func, int cnt, int idx)
      : qel_CUtilMsg(qel_UtilArrayRangeMsg("util/cont/util_staticarray.idx_out_of_range", func, cnt, idx)) {}
};

template <class T, int N>
class qel_CUtilStaticArray {
 public:
  static constexpr int GetCnt() { return N; }
  T operator[](int i) const { return m_A[Check("operator[]", i)]; }
  T GetAt(int i) const { return m_A[Check("GetAt", i)]; }
  T& RefAt(int i) { return m_A[Check("RefAt", i)]; }
  const T& RefAt(int i) const { return m_A[Check("RefAt", i)]; }
  void SetAt(int i, const T& v) { m_A[Check("SetAt", i)] = v; }
  // unchecked, for indices the caller computes modulo N
  T& RefAtRaw(int i) { return m_A[i]; }
  // Has no assert, unlike its namesake in qel_CUtilArray: an index outside 0 to N - 1 reads past
  // the array.
  const T& FetchAtRaw(int i) const { return m_A[i]; }

 private:
  // Static because the limit is the template argument N, not a stored count.
  static int Check(const char* func, int i) {
    if (i < 0 || i >= N) throw qel_CUtilStaticArrayOutOfRange(func, N, i);
    return i;
  }
  // The braces value-initialise all N elements, so an array of ints starts with zeros.
  T m_A[N]{};
};
