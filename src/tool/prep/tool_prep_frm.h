// Frame values: a constant or one element per frame, with per-frame data shared between copies.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// Element helpers: a component is finite when its exponent bits are not all ones; the
// element order compares components in their order, a NaN component counting as equal.
inline bool qel_ToolPrepIsFinite(float f) { return (std::bit_cast<uint32_t>(f) & 0x7f800000u) != 0x7f800000u; }
inline int qel_ToolPrepCompareComp(float a, float b) { return int(b < a) - int(a < b); }

inline bool qel_ToolPrepIsFiniteElem(float e) { return qel_ToolPrepIsFinite(e); }
inline bool qel_ToolPrepIsFiniteElem(const qel_CToolPrepVec2& e) { return qel_ToolPrepIsFinite(e.x) && qel_ToolPrepIsFinite(e.y); }
inline bool qel_ToolPrepIsFiniteElem(const qel_CToolPrepVec3& e) {
  return qel_ToolPrepIsFinite(e.x) && qel_ToolPrepIsFinite(e.y) && qel_ToolPrepIsFinite(e.z);
}
inline bool qel_ToolPrepIsFiniteElem(const qel_CToolPrepVec4& e) {
  return qel_ToolPrepIsFinite(e.x) && qel_ToolPrepIsFinite(e.y) && qel_ToolPrepIsFinite(e.z) && qel_ToolPrepIsFinite(e.w);
}
inline bool qel_ToolPrepIsFiniteElem(const qel_CToolPrepQuat& e) {
  return qel_ToolPrepIsFinite(e.x) && qel_ToolPrepIsFinite(e.y) && qel_ToolPrepIsFinite(e.z) && qel_ToolPrepIsFinite(e.w);
}
inline bool qel_ToolPrepIsFiniteElem(const qel_CToolPrepMat3& e) {
  for (float f : e.m)
    if (!qel_ToolPrepIsFinite(f)) return false;
  return true;
}

inline int qel_ToolPrepCompareElem(float a, float b) { return qel_ToolPrepCompareComp(a, b); }
// every component compared, the first difference chosen without branches
inline int qel_ToolPrepCompareElem(const qel_CToolPrepVec2& a, const qel_CToolPrepVec2& b) {
  const int cx = qel_ToolPrepCompareComp(a.x, b.x);
  const int cy = qel_ToolPrepCompareComp(a.y, b.y);
  return cx ? cx : cy;
}
inline int qel_ToolPrepCompareElem(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) {
  const int cx = qel_ToolPrepCompareComp(a.x, b.x);
  const int cy = qel_ToolPrepCompareComp(a.y, b.y);
  const int cz = qel_ToolPrepCompareComp(a.z, b.z);
  return cx ? cx : (cy ? cy : cz);
}
inline int qel_ToolPrepCompareElem(const qel_CToolPrepVec4& a, const qel_CToolPrepVec4& b) {
  const int cx = qel_ToolPrepCompareComp(a.x, b.x);
  const int cy = qel_ToolPrepCompareComp(a.y, b.y);
  const int cz = qel_ToolPrepCompareComp(a.z, b.z);
  const int cw = qel_ToolPrepCompareComp(a.w, b.w);
  return cx ? cx : (cy ? cy : (cz ? cz : cw));
}
inline int qel_ToolPrepCompareElem(const qel_CToolPrepMat3& a, const qel_CToolPrepMat3& b) {
  for (int k = 0; k < 9; ++k)
    if (int r = qel_ToolPrepCompareComp(a.m[k], b.m[k])) return r;
  return 0;
}

// rows a.x·b, a.y·b, a.z·b
inline qel_CToolPrepMat3 qel_ToolPrepOuterElem(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) {
  qel_CToolPrepMat3 r;
  const float row[3] = {a.x, a.y, a.z};
  for (int k = 0; k < 3; ++k) {
    r.m[k * 3 + 0] = row[k] * b.x;
    r.m[k * 3 + 1] = row[k] * b.y;
    r.m[k * 3 + 2] = row[k] * b.z;
  }
  return r;
}

// Shared per-frame record: the pool it and its elements come from, the elements, and the
// number of frame values that refer to it.
template <class E>
struct qel_CToolPrepFrmArray {
  qel_CUtilMemPool* pool = nullptr;
  qel_CUtilMemPoolArray<E> elem_array;
  int share_cnt = 0;
};

// Common part of every frame value type over the element type E.
//
// Storage: the constant, or the address of the per-frame record with the constant part zero.
// An element of eight bytes or more holds that address in its own bytes, told apart by a
// flag, so a value takes the element and four bytes; a smaller element keeps both apart.
template <class E>
class qel_CToolPrepFrm {
 public:
  using Elem = E;
  using Rec = qel_CToolPrepFrmArray<E>;

  qel_CToolPrepFrm() = default;
  explicit qel_CToolPrepFrm(const E& c) : m_Const(c) {}
  // refers to the record (share count + 1); none gives the constant zero
  explicit qel_CToolPrepFrm(Rec* rec) {
    SetRec(rec);
    if (rec) ++rec->share_cnt;
  }
  qel_CToolPrepFrm(const qel_CToolPrepFrm& o) {
    CopyFrom(o);
    if (Rec* rec = GetRec()) ++rec->share_cnt;
  }
  qel_CToolPrepFrm& operator=(const qel_CToolPrepFrm& o) {
    if (Rec* rec = o.GetRec()) ++rec->share_cnt;
    if (Rec* rec = GetRec()) --rec->share_cnt;
    CopyFrom(o);
    return *this;
  }
  ~qel_CToolPrepFrm() {
    if (Rec* rec = GetRec()) --rec->share_cnt;
  }
  // Takes o's value and its share of the per-frame record, o becoming the constant zero; this
  // value holds no record before. No share count changes, so two threads may each move a
  // value of one record.
  void TakeFrom(qel_CToolPrepFrm& o) {
    assert(!GetRec());
    CopyFrom(o);
    o.SetRec(nullptr);
  }

  bool HasFrmArray() const {
    if constexpr (kRecInConst)
      return m_Slot.has_rec != 0;
    else
      return m_Slot.rec != nullptr;
  }
  int GetFrmCnt() const {
    const Rec* rec = GetRec();
    return rec ? rec->elem_array.GetCnt() : 1;
  }
  // the constant part for a constant; the zero element outside the array
  E GetFrmAt(int i) const {
    const Rec* rec = GetRec();
    if (!rec) return m_Const;
    if (i < 0 || i >= rec->elem_array.GetCnt()) return E();
    return rec->elem_array.FetchAtRaw(i);
  }
  qel_CUtilMemPool* GetFrmPool() const {
    const Rec* rec = GetRec();
    return rec ? rec->pool : nullptr;
  }
  // the zero element for a value with a per-frame array
  const E& GetConst() const {
    if constexpr (kRecInConst)
      return m_Slot.has_rec ? kZeroElem : m_Const;
    else
      return m_Const;
  }
  Rec* GetRec() const {
    if constexpr (kRecInConst) {
      if (!m_Slot.has_rec) return nullptr;
      Rec* rec;
      std::memcpy(&rec, &m_Const, sizeof(rec));
      return rec;
    } else {
      return m_Slot.rec;
    }
  }

  // appends one frame: unshares first; a constant becomes a one-frame value
  void InsertBackFrm(qel_CUtilMemPool* pool, const E& e);
  // every component of every frame is finite
  bool IsValid() const;
  // -1, 0, +1: constants by element order; else frame by frame, the shorter first
  static int Compare(const qel_CToolPrepFrm& a, const qel_CToolPrepFrm& b);

 protected:
  // gives the value a record of its own when the record is shared, copied into the old
  // record's pool (fallback when that record has none)
  void UnshareFrm(qel_CUtilMemPool* fallback = nullptr);
  // the record (none: the constant zero) without touching share counts
  void SetRec(Rec* rec) {
    m_Const = E();
    if constexpr (kRecInConst) {
      if (rec) std::memcpy(static_cast<void*>(&m_Const), &rec, sizeof(rec));
      m_Slot.has_rec = rec != nullptr;
    } else {
      m_Slot.rec = rec;
    }
  }

 private:
  static constexpr bool kRecInConst = sizeof(E) >= sizeof(Rec*);
  struct RecFlag {
    uint32_t has_rec = 0;
  };
  struct RecRef {
    Rec* rec = nullptr;
  };
  inline static const E kZeroElem{};

  // the bytes as they are, an address among them
  void CopyFrom(const qel_CToolPrepFrm& o) {
    std::memcpy(static_cast<void*>(&m_Const), &o.m_Const, sizeof(E));
    m_Slot = o.m_Slot;
  }

 protected:
  E m_Const{};  // read through GetConst
 private:
  std::conditional_t<kRecInConst, RecFlag, RecRef> m_Slot;
};

template <class E>
void qel_CToolPrepFrm<E>::UnshareFrm(qel_CUtilMemPool* fallback) {
  Rec* old = GetRec();
  if (!old || old->share_cnt <= 1) return;
  qel_CUtilMemPool* pool = old->pool ? old->pool : fallback;
  assert(pool);
  Rec* rec = qel_PoolNew<Rec>(pool);
  rec->pool = pool;
  // room for the append that follows, so the copy is the only block taken
  rec->elem_array.Reserve(pool, old->elem_array.GetCnt() + 1);
  rec->elem_array.Assign(pool, old->elem_array);
  rec->share_cnt = 1;
  --old->share_cnt;
  SetRec(rec);
}

template <class E>
void qel_CToolPrepFrm<E>::InsertBackFrm(qel_CUtilMemPool* pool, const E& e) {
  E copy = e;
  UnshareFrm(pool);
  Rec* rec = GetRec();
  if (!rec) {
    rec = qel_PoolNew<Rec>(pool);
    rec->pool = pool;
    rec->share_cnt = 1;
    SetRec(rec);
  }
  rec->elem_array.InsertBack(pool, copy);
}

template <class E>
bool qel_CToolPrepFrm<E>::IsValid() const {
  const Rec* rec = GetRec();
  if (!rec) return qel_ToolPrepIsFiniteElem(m_Const);
  const E* p = rec->elem_array.GetPtrRaw();
  int n = rec->elem_array.GetCnt();
  for (int i = 0; i < n; ++i)
    if (!qel_ToolPrepIsFiniteElem(p[i])) return false;
  return true;
}

template <class E>
int qel_CToolPrepFrm<E>::Compare(const qel_CToolPrepFrm& a, const qel_CToolPrepFrm& b) {
  const Rec* ra = a.GetRec();
  const Rec* rb = b.GetRec();
  if (!ra && !rb) return qel_ToolPrepCompareElem(a.m_Const, b.m_Const);
  // one array shared by both: equal frame by frame, NaN elements counting equal
  if (ra == rb) return 0;
  // a constant reads as one frame holding its constant part
  const E* pa = ra ? ra->elem_array.GetPtrRaw() : &a.m_Const;
  const E* pb = rb ? rb->elem_array.GetPtrRaw() : &b.m_Const;
  int na = ra ? ra->elem_array.GetCnt() : 1;
  int nb = rb ? rb->elem_array.GetCnt() : 1;
  int n = na > nb ? na : nb;
  for (int i = 0; i < n; ++i) {
    if (i >= na) return -1;
    if (i >= nb) return 1;
    if (int r = qel_ToolPrepCompareElem(pa[i], pb[i])) return r;
  }
  return 0;
}

// A per-frame record from the pool with room for n elements, referred to by nothing yet
// (share count 0).
template <class E>
qel_CToolPrepFrmArray<E>* qel_ToolPrepNewFrmRec(qel_CUtilMemPool* pool, int n) {
  auto* rec = qel_PoolNew<qel_CToolPrepFrmArray<E>>(pool);
  rec->pool = pool;
  rec->elem_array.Reserve(pool, n);
  return rec;
}

// Compare, with two constants ordered here without the call.
template <class E>
inline int qel_ToolPrepCompareFrm(const qel_CToolPrepFrm<E>& a, const qel_CToolPrepFrm<E>& b) {
  if (!a.HasFrmArray() && !b.HasFrmArray()) return qel_ToolPrepCompareElem(a.GetConst(), b.GetConst());
  return qel_CToolPrepFrm<E>::Compare(a, b);
}

// some component of the element is NaN
template <class E>
bool qel_ToolPrepHasNanElem(const E& e) {
  static_assert(sizeof(E) % sizeof(float) == 0, "elements are made of floats");
  float comp[sizeof(E) / sizeof(float)];
  std::memcpy(comp, &e, sizeof(comp));
  for (float f : comp)
    if (f != f) return true;
  return false;
}

// some component of some frame is NaN: the constant part of a constant, every frame otherwise
template <class E>
bool qel_ToolPrepHasNan(const qel_CToolPrepFrm<E>& v) {
  const qel_CToolPrepFrmArray<E>* rec = v.GetRec();
  if (!rec) return qel_ToolPrepHasNanElem(v.GetConst());
  for (const E& e : rec->elem_array)
    if (qel_ToolPrepHasNanElem(e)) return true;
  return false;
}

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
