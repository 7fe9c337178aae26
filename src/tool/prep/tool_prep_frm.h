// Frame values: a constant or one element per frame, with per-frame data shared between copies.
#pragma once

#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"

struct qel_CToolPrepVec2 {
  float x = 0, y = 0;
};
struct qel_CToolPrepVec3 {
  float x = 0, y = 0, z = 0;
};
struct qel_CToolPrepVec4 {
  float x = 0, y = 0, z = 0, w = 0;
};
// row by row: m00 m01 m02 m10 ... m22
struct qel_CToolPrepMat3 {
  float m[9] = {};
};
struct qel_CToolPrepQuat {
  float x = 0, y = 0, z = 0, w = 0;
};

// Shared per-frame record: the pool it and its elements come from, the elements, and the
// number of frame values that refer to it.
template <class E>
struct qel_CToolPrepFrmArray {
  qel_CUtilMemPool* pool = nullptr;
  qel_CUtilMemPoolArray<E> elem_array;
  int share_cnt = 0;
};

// Common part of every frame value type over the element type E.
template <class E>
class qel_CToolPrepFrm {
 public:
  using Elem = E;
  using Rec = qel_CToolPrepFrmArray<E>;

  qel_CToolPrepFrm() = default;
  explicit qel_CToolPrepFrm(const E& c) : m_Const(c) {}
  // refers to the record (share count + 1); none gives the constant zero
  explicit qel_CToolPrepFrm(Rec* rec) : m_Rec(rec) {
    if (m_Rec) ++m_Rec->share_cnt;
  }
  qel_CToolPrepFrm(const qel_CToolPrepFrm& o) : m_Const(o.m_Const), m_Rec(o.m_Rec) {
    if (m_Rec) ++m_Rec->share_cnt;
  }
  qel_CToolPrepFrm& operator=(const qel_CToolPrepFrm& o) {
    if (o.m_Rec) ++o.m_Rec->share_cnt;
    if (m_Rec) --m_Rec->share_cnt;
    m_Const = o.m_Const;
    m_Rec = o.m_Rec;
    return *this;
  }
  ~qel_CToolPrepFrm() {
    if (m_Rec) --m_Rec->share_cnt;
  }

  bool HasFrmArray() const { return m_Rec != nullptr; }
  int GetFrmCnt() const { return m_Rec ? m_Rec->elem_array.GetCnt() : 1; }
  // the constant part for a constant; the zero element outside the array
  E GetFrmAt(int i) const {
    if (!m_Rec) return m_Const;
    if (i < 0 || i >= m_Rec->elem_array.GetCnt()) return E();
    return m_Rec->elem_array.FetchAtRaw(i);
  }
  qel_CUtilMemPool* GetFrmPool() const { return m_Rec ? m_Rec->pool : nullptr; }
  const E& GetConst() const { return m_Const; }
  Rec* GetRec() const { return m_Rec; }

  // appends one frame: unshares first; a constant becomes a one-frame value
  void InsertBackFrm(qel_CUtilMemPool* pool, const E& e);
  // every component of every frame is finite
  bool IsValid() const;
  // -1, 0, +1: constants by element order; else frame by frame, the shorter first
  static int Compare(const qel_CToolPrepFrm& a, const qel_CToolPrepFrm& b);

 protected:
  void UnshareFrm();

  E m_Const{};
  Rec* m_Rec = nullptr;
};

class qel_CToolPrepFrmMat3;

class qel_CToolPrepFrmFloat : public qel_CToolPrepFrm<float> {
 public:
  using qel_CToolPrepFrm<float>::qel_CToolPrepFrm;
  qel_CToolPrepFrmFloat() = default;
  qel_CToolPrepFrmFloat(const qel_CToolPrepFrm<float>& o) : qel_CToolPrepFrm<float>(o) {}

  // first frame whose element is not less than key (0 for a constant)
  int FindFrm(float key) const;
  bool IsEqual(const qel_CToolPrepFrmFloat& o) const;
  float MaxAbsFrm() const;
};

class qel_CToolPrepFrmVec2 : public qel_CToolPrepFrm<qel_CToolPrepVec2> {
 public:
  using qel_CToolPrepFrm<qel_CToolPrepVec2>::qel_CToolPrepFrm;
  qel_CToolPrepFrmVec2() = default;
  qel_CToolPrepFrmVec2(const qel_CToolPrepFrm<qel_CToolPrepVec2>& o) : qel_CToolPrepFrm<qel_CToolPrepVec2>(o) {}

  static qel_CToolPrepFrmVec2 Add(const qel_CToolPrepFrmVec2& a, const qel_CToolPrepFrmVec2& b);
  static qel_CToolPrepFrmVec2 Sub(const qel_CToolPrepFrmVec2& a, const qel_CToolPrepFrmVec2& b);
  static qel_CToolPrepFrmVec2 Mul(const qel_CToolPrepFrmVec2& a, float s);
  qel_CToolPrepFrmFloat GetX() const;
  qel_CToolPrepFrmFloat GetY() const;
  bool IsEqual(const qel_CToolPrepFrmVec2& o) const;
};

class qel_CToolPrepFrmVec3 : public qel_CToolPrepFrm<qel_CToolPrepVec3> {
 public:
  using qel_CToolPrepFrm<qel_CToolPrepVec3>::qel_CToolPrepFrm;
  qel_CToolPrepFrmVec3() = default;
  qel_CToolPrepFrmVec3(const qel_CToolPrepFrm<qel_CToolPrepVec3>& o) : qel_CToolPrepFrm<qel_CToolPrepVec3>(o) {}

  static qel_CToolPrepFrmVec3 Add(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b);
  static qel_CToolPrepFrmVec3 Sub(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b);
  // replaces the value by the sum
  void AddAssign(const qel_CToolPrepFrmVec3& o);
  static qel_CToolPrepFrmVec3 Mul(const qel_CToolPrepFrmVec3& a, float s);
  static qel_CToolPrepFrmVec3 Mul(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmFloat& s);
  static qel_CToolPrepFrmFloat Dot(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b);
  static qel_CToolPrepFrmVec3 Cross(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b);
  // f·a with f = 1 / sqrt(x² + y² + z²) rounded to float once; no guard
  static qel_CToolPrepFrmVec3 Normalized(const qel_CToolPrepFrmVec3& a);
  // a − b·((a·b) / (b·b)); no guard
  static qel_CToolPrepFrmVec3 Ortho(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b);
  // rows a.x·b, a.y·b, a.z·b
  static qel_CToolPrepFrmMat3 Outer(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b);
  // row vector times matrix
  static qel_CToolPrepFrmVec3 MulVecMat(const qel_CToolPrepFrmVec3& v, const qel_CToolPrepFrmMat3& m);
  // every frame equals (0, 0, 0) (−0 counts as zero, NaN does not)
  bool IsZero() const;
  qel_CToolPrepVec3 MinFrm() const;
  qel_CToolPrepVec3 MaxFrm() const;
  bool IsEqual(const qel_CToolPrepFrmVec3& o) const;
};

class qel_CToolPrepFrmVec4 : public qel_CToolPrepFrm<qel_CToolPrepVec4> {
 public:
  using qel_CToolPrepFrm<qel_CToolPrepVec4>::qel_CToolPrepFrm;
  qel_CToolPrepFrmVec4() = default;
  qel_CToolPrepFrmVec4(const qel_CToolPrepFrm<qel_CToolPrepVec4>& o) : qel_CToolPrepFrm<qel_CToolPrepVec4>(o) {}

  static qel_CToolPrepFrmVec4 Add(const qel_CToolPrepFrmVec4& a, const qel_CToolPrepFrmVec4& b);
  static qel_CToolPrepFrmVec4 Mul(const qel_CToolPrepFrmVec4& a, float s);
};

class qel_CToolPrepFrmMat3 : public qel_CToolPrepFrm<qel_CToolPrepMat3> {
 public:
  using qel_CToolPrepFrm<qel_CToolPrepMat3>::qel_CToolPrepFrm;
  qel_CToolPrepFrmMat3() = default;
  qel_CToolPrepFrmMat3(const qel_CToolPrepFrm<qel_CToolPrepMat3>& o) : qel_CToolPrepFrm<qel_CToolPrepMat3>(o) {}

  static qel_CToolPrepFrmMat3 Add(const qel_CToolPrepFrmMat3& a, const qel_CToolPrepFrmMat3& b);
  void AddAssign(const qel_CToolPrepFrmMat3& o);
  // adjugate times the reciprocal of the determinant; no guard
  static qel_CToolPrepFrmMat3 Inverse(const qel_CToolPrepFrmMat3& a);
};
