// Frame value arithmetic, reductions, tests and lookups, frame by frame in single precision.
#include "tool/prep/tool_prep_frm.h"

#include <cmath>

namespace {

// Starting value of the running extremes below; a record without frames hands it back, so MinFrm
// then gives large positive components, MaxFrm and MaxAbsFrm large negative values.
constexpr float kFloatMax = 3.4028235e38f;

// Read access to the frames of one operand: a constant yields its constant part for every
// frame, an array the zero element beyond its end.
template <class E>
struct FrmView {
  // The view keeps a raw pointer into the record, so it is only good while that record lives and
  // its array does not grow.
  explicit FrmView(const qel_CToolPrepFrm<E>& v)
      : ptr(v.GetRec() ? v.GetRec()->elem_array.GetPtrRaw() : nullptr),
        cnt(v.GetRec() ? v.GetRec()->elem_array.GetCnt() : 0),
        is_const(!v.GetRec()),
        c(v.GetConst()) {}
  E At(int i) const {
    if (is_const) return c;
    return i < cnt ? ptr[i] : E();
  }
  const E* ptr;
  int cnt;
  bool is_const;
  E c;
};

// Unary combination: a constant gives a constant; an array gives a new record of as many frames.
template <class R, class A, class Op>
R Combine1(const A& a, Op op) {
  using RE = typename R::Elem;
  // A constant input needs no pool and allocates no record. An array input without a pool gives
  // the default value of R, so its frames do not reach the result.
  if (!a.HasFrmArray()) return R(op(a.GetConst()));
  qel_CUtilMemPool* pool = a.GetFrmPool();
  if (!pool) return R();
  const auto& src = a.GetRec()->elem_array;
  int n = src.GetCnt();
  qel_CToolPrepFrmArray<RE>* rec = qel_ToolPrepNewFrmRec<RE>(pool, n);
  const auto* pa = src.GetPtrRaw();
  for (int i = 0; i < n; ++i) rec->elem_array.InsertBack(pool, op(pa[i]));
  return R(rec);
}

// Binary combination: two constants give a constant; otherwise the pool of the first operand
// with an array, and as many frames as the longer operand, the shorter reading as zero.
template <class R, class A, class B, class Op>
R Combine2(const A& a, const B& b, Op op) {
  using RE = typename R::Elem;
  bool ha = a.HasFrmArray();
  bool hb = b.HasFrmArray();
  if (!ha && !hb) return R(op(a.GetConst(), b.GetConst()));
  // The result's record is made in an operand's pool, so it must not be used after that pool is
  // gone.
  qel_CUtilMemPool* pool = ha ? a.GetFrmPool() : b.GetFrmPool();
  if (!pool) return R();
  int na = a.GetFrmCnt();
  int nb = b.GetFrmCnt();
  // With arrays of 2 and 5 frames n is 5 and frames 2 to 4 of the first read as zero: a sum keeps
  // the second's values there, a product of finite values gives zero.
  int n = na > nb ? na : nb;
  qel_CToolPrepFrmArray<RE>* rec = qel_ToolPrepNewFrmRec<RE>(pool, n);
  auto& dst = rec->elem_array;
  // the general path only where an array is shorter than the result
  if (ha && hb && na == nb) {
    const auto* pa = a.GetRec()->elem_array.GetPtrRaw();
    const auto* pb = b.GetRec()->elem_array.GetPtrRaw();
    for (int i = 0; i < n; ++i) dst.InsertBack(pool, op(pa[i], pb[i]));
  } else if (!ha && nb == n) {
    const auto ca = a.GetConst();
    const auto* pb = b.GetRec()->elem_array.GetPtrRaw();
    for (int i = 0; i < n; ++i) dst.InsertBack(pool, op(ca, pb[i]));
  } else if (!hb && na == n) {
    const auto* pa = a.GetRec()->elem_array.GetPtrRaw();
    const auto cb = b.GetConst();
    for (int i = 0; i < n; ++i) dst.InsertBack(pool, op(pa[i], cb));
  } else {
    // Reached when two arrays differ in length or a constant's frame count exceeds the array's.
    FrmView va(a);
    FrmView vb(b);
    for (int i = 0; i < n; ++i) dst.InsertBack(pool, op(va.At(i), vb.At(i)));
  }
  return R(rec);
}

// Equality of two frame values given the element equality.
template <class F, class Eq>
bool IsEqualFrm(const F& a, const F& b, Eq eq) {
  // The constant parts must agree even when both values hold arrays.
  if (!eq(a.GetConst(), b.GetConst())) return false;
  // An array never equals a constant, not even one whose frames all repeat it.
  if (!a.HasFrmArray() || !b.HasFrmArray()) return a.HasFrmArray() == b.HasFrmArray();
  // A shared record is equal without a look at its elements, so a NaN in it does no harm here,
  // while two separate records with a NaN at the same frame are unequal.
  if (a.GetRec() == b.GetRec()) return true;
  const auto& xa = a.GetRec()->elem_array;
  const auto& xb = b.GetRec()->elem_array;
  int n = xa.GetCnt();
  // Missing frames are not read as zero here, unlike in Combine2: 2 frames never equal 3.
  if (n != xb.GetCnt()) return false;
  for (int i = 0; i < n; ++i)
    if (!eq(xa.FetchAtRaw(i), xb.FetchAtRaw(i))) return false;
  return true;
}

qel_CToolPrepVec2 AddElem(const qel_CToolPrepVec2& a, const qel_CToolPrepVec2& b) { return {a.x + b.x, a.y + b.y}; }
qel_CToolPrepVec2 SubElem(const qel_CToolPrepVec2& a, const qel_CToolPrepVec2& b) { return {a.x - b.x, a.y - b.y}; }
qel_CToolPrepVec3 AddElem(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
qel_CToolPrepVec3 SubElem(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
qel_CToolPrepVec3 MulElem(const qel_CToolPrepVec3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float DotElem(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) {
  float xx = a.x * b.x;
  float yy = a.y * b.y;
  float zz = a.z * b.z;
  return xx + yy + zz;
}
qel_CToolPrepMat3 AddElem(const qel_CToolPrepMat3& a, const qel_CToolPrepMat3& b) {
  qel_CToolPrepMat3 r;
  for (int k = 0; k < 9; ++k) r.m[k] = a.m[k] + b.m[k];
  return r;
}

}  // namespace

// Binary search for the first frame whose value is not below key; the frames must ascend. With 0,
// 1, 2.5 the key 2 narrows 0..3 to 2..3, then 2..2, and gives 2. A key above every frame gives the
// frame count, which is no valid index; a constant gives 0.
int qel_CToolPrepFrmFloat::FindFrm(float key) const {
  const Rec* rec = GetRec();
  if (!rec) return 0;
  const float* p = rec->elem_array.GetPtrRaw();
  int lo = 0;
  int hi = rec->elem_array.GetCnt();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (p[mid] < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool qel_CToolPrepFrmFloat::IsEqual(const qel_CToolPrepFrmFloat& o) const {
  return IsEqualFrm(*this, o, [](float a, float b) { return a == b; });
}

float qel_CToolPrepFrmFloat::MaxAbsFrm() const {
  const Rec* rec = GetRec();
  if (!rec) return std::fabs(m_Const);
  float m = -kFloatMax;
  for (float e : rec->elem_array) {
    float a = std::fabs(e);
    // A NaN never passes this test, so it is skipped in an array, while a constant NaN is returned
    // as it is.
    if (a > m) m = a;
  }
  return m;
}

qel_CToolPrepFrmVec2 qel_CToolPrepFrmVec2::Add(const qel_CToolPrepFrmVec2& a, const qel_CToolPrepFrmVec2& b) {
  return Combine2<qel_CToolPrepFrmVec2>(a, b, [](const qel_CToolPrepVec2& x, const qel_CToolPrepVec2& y) { return AddElem(x, y); });
}

qel_CToolPrepFrmVec2 qel_CToolPrepFrmVec2::Sub(const qel_CToolPrepFrmVec2& a, const qel_CToolPrepFrmVec2& b) {
  return Combine2<qel_CToolPrepFrmVec2>(a, b, [](const qel_CToolPrepVec2& x, const qel_CToolPrepVec2& y) { return SubElem(x, y); });
}

qel_CToolPrepFrmVec2 qel_CToolPrepFrmVec2::Mul(const qel_CToolPrepFrmVec2& a, float s) {
  return Combine1<qel_CToolPrepFrmVec2>(a, [s](const qel_CToolPrepVec2& x) { return qel_CToolPrepVec2{x.x * s, x.y * s}; });
}

qel_CToolPrepFrmFloat qel_CToolPrepFrmVec2::GetX() const {
  return Combine1<qel_CToolPrepFrmFloat>(*this, [](const qel_CToolPrepVec2& x) { return x.x; });
}

qel_CToolPrepFrmFloat qel_CToolPrepFrmVec2::GetY() const {
  return Combine1<qel_CToolPrepFrmFloat>(*this, [](const qel_CToolPrepVec2& x) { return x.y; });
}

bool qel_CToolPrepFrmVec2::IsEqual(const qel_CToolPrepFrmVec2& o) const {
  return IsEqualFrm(*this, o, [](const qel_CToolPrepVec2& a, const qel_CToolPrepVec2& b) { return a.x == b.x && a.y == b.y; });
}

qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::Add(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b) {
  return Combine2<qel_CToolPrepFrmVec3>(a, b, [](const qel_CToolPrepVec3& x, const qel_CToolPrepVec3& y) { return AddElem(x, y); });
}

qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::Sub(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b) {
  return Combine2<qel_CToolPrepFrmVec3>(a, b, [](const qel_CToolPrepVec3& x, const qel_CToolPrepVec3& y) { return SubElem(x, y); });
}

// With an array involved, Add makes a new record and this value then refers to it; the old record
// is not written, so other values that share it keep their frames.
void qel_CToolPrepFrmVec3::AddAssign(const qel_CToolPrepFrmVec3& o) { *this = Add(*this, o); }

qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::Mul(const qel_CToolPrepFrmVec3& a, float s) {
  return Combine1<qel_CToolPrepFrmVec3>(a, [s](const qel_CToolPrepVec3& x) { return MulElem(x, s); });
}

// Each frame has its own factor; finite frames of a beyond the end of a shorter s array become
// zero vectors.
qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::Mul(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmFloat& s) {
  return Combine2<qel_CToolPrepFrmVec3>(a, s, [](const qel_CToolPrepVec3& x, float y) { return MulElem(x, y); });
}

qel_CToolPrepFrmFloat qel_CToolPrepFrmVec3::Dot(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b) {
  return Combine2<qel_CToolPrepFrmFloat>(a, b, [](const qel_CToolPrepVec3& x, const qel_CToolPrepVec3& y) { return DotElem(x, y); });
}

// Operand order matters: (1, 0, 0) with (0, 1, 0) gives (0, 0, 1), and swapping them flips the
// sign.
qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::Cross(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b) {
  return Combine2<qel_CToolPrepFrmVec3>(a, b, [](const qel_CToolPrepVec3& x, const qel_CToolPrepVec3& y) {
    float yz = x.y * y.z, zy = x.z * y.y;
    float zx = x.z * y.x, xz = x.x * y.z;
    float xy = x.x * y.y, yx = x.y * y.x;
    return qel_CToolPrepVec3{yz - zy, zx - xz, xy - yx};
  });
}

// (3, 0, 4) has squared length 25, so f is 0.2 and the result (0.6, 0, 0.8). Every frame needs a
// length above 0: a zero vector is multiplied by infinity and gives NaN.
qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::Normalized(const qel_CToolPrepFrmVec3& a) {
  return Combine1<qel_CToolPrepFrmVec3>(a, [](const qel_CToolPrepVec3& x) {
    float len2 = DotElem(x, x);
    float len = std::sqrt(len2);
    float f = 1.0f / len;
    return MulElem(x, f);
  });
}

// Takes from a its part along b, which leaves a vector at right angles to b. The division by bb
// means b need not have length 1, but it must not be zero. For (2, 3, 0) and (2, 0, 0), t is 4 / 4
// = 1 and the result (0, 3, 0).
qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::Ortho(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b) {
  return Combine2<qel_CToolPrepFrmVec3>(a, b, [](const qel_CToolPrepVec3& x, const qel_CToolPrepVec3& y) {
    float ab = DotElem(x, y);
    float bb = DotElem(y, y);
    float t = ab / bb;
    return SubElem(x, MulElem(y, t));
  });
}

qel_CToolPrepFrmMat3 qel_CToolPrepFrmVec3::Outer(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b) {
  return Combine2<qel_CToolPrepFrmMat3>(
      a, b, [](const qel_CToolPrepVec3& x, const qel_CToolPrepVec3& y) { return qel_ToolPrepOuterElem(x, y); });
}

// Treats v as a row vector and the matrix as stored row by row: component k sums over column k.
// The vector (0, 1, 0) picks out e[3], e[4], e[5], the second row.
qel_CToolPrepFrmVec3 qel_CToolPrepFrmVec3::MulVecMat(const qel_CToolPrepFrmVec3& v, const qel_CToolPrepFrmMat3& m) {
  return Combine2<qel_CToolPrepFrmVec3>(v, m, [](const qel_CToolPrepVec3& x, const qel_CToolPrepMat3& y) {
    const float* e = y.m;
    float c[3];
    for (int k = 0; k < 3; ++k) {
      float p0 = x.x * e[0 + k];
      float p1 = x.y * e[3 + k];
      float p2 = x.z * e[6 + k];
      c[k] = p0 + p1 + p2;
    }
    return qel_CToolPrepVec3{c[0], c[1], c[2]};
  });
}

// A record without frames counts as zero, and so does -0; a NaN component does not.
bool qel_CToolPrepFrmVec3::IsZero() const {
  auto zero = [](const qel_CToolPrepVec3& e) { return e.x == 0 && e.y == 0 && e.z == 0; };
  const Rec* rec = GetRec();
  if (!rec) return zero(m_Const);
  for (const qel_CToolPrepVec3& e : rec->elem_array)
    if (!zero(e)) return false;
  return true;
}

// Components are reduced separately, so the result need not be one of the frames: (1, 5, 0) and
// (2, 3, 4) give (1, 3, 0).
qel_CToolPrepVec3 qel_CToolPrepFrmVec3::MinFrm() const {
  const Rec* rec = GetRec();
  if (!rec) return m_Const;
  qel_CToolPrepVec3 r{kFloatMax, kFloatMax, kFloatMax};
  for (const qel_CToolPrepVec3& e : rec->elem_array) {
    // A NaN component fails the comparison and so never replaces the running value.
    if (e.x < r.x) r.x = e.x;
    if (e.y < r.y) r.y = e.y;
    if (e.z < r.z) r.z = e.z;
  }
  return r;
}

// Works per component like MinFrm: (1, 5, 0) and (2, 3, 4) give (2, 5, 4).
qel_CToolPrepVec3 qel_CToolPrepFrmVec3::MaxFrm() const {
  const Rec* rec = GetRec();
  if (!rec) return m_Const;
  qel_CToolPrepVec3 r{-kFloatMax, -kFloatMax, -kFloatMax};
  for (const qel_CToolPrepVec3& e : rec->elem_array) {
    if (e.x > r.x) r.x = e.x;
    if (e.y > r.y) r.y = e.y;
    if (e.z > r.z) r.z = e.z;
  }
  return r;
}

bool qel_CToolPrepFrmVec3::IsEqual(const qel_CToolPrepFrmVec3& o) const {
  return IsEqualFrm(*this, o, [](const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  });
}

qel_CToolPrepFrmVec4 qel_CToolPrepFrmVec4::Add(const qel_CToolPrepFrmVec4& a, const qel_CToolPrepFrmVec4& b) {
  return Combine2<qel_CToolPrepFrmVec4>(a, b, [](const qel_CToolPrepVec4& x, const qel_CToolPrepVec4& y) {
    return qel_CToolPrepVec4{x.x + y.x, x.y + y.y, x.z + y.z, x.w + y.w};
  });
}

qel_CToolPrepFrmVec4 qel_CToolPrepFrmVec4::Mul(const qel_CToolPrepFrmVec4& a, float s) {
  return Combine1<qel_CToolPrepFrmVec4>(a, [s](const qel_CToolPrepVec4& x) {
    return qel_CToolPrepVec4{x.x * s, x.y * s, x.z * s, x.w * s};
  });
}

qel_CToolPrepFrmMat3 qel_CToolPrepFrmMat3::Add(const qel_CToolPrepFrmMat3& a, const qel_CToolPrepFrmMat3& b) {
  return Combine2<qel_CToolPrepFrmMat3>(a, b, [](const qel_CToolPrepMat3& x, const qel_CToolPrepMat3& y) { return AddElem(x, y); });
}

void qel_CToolPrepFrmMat3::AddAssign(const qel_CToolPrepFrmMat3& o) { *this = Add(*this, o); }

// Divides the adjugate by the determinant, each frame by itself. For a diagonal of 2, 4, 5: c00 is
// 20, det 40, f 0.025, and the diagonal becomes 0.5, 0.25, 0.2.
qel_CToolPrepFrmMat3 qel_CToolPrepFrmMat3::Inverse(const qel_CToolPrepFrmMat3& a) {
  return Combine1<qel_CToolPrepFrmMat3>(a, [](const qel_CToolPrepMat3& x) {
    const float* m = x.m;
    // The index order carries the cofactor's sign: c01 starts with m[5] * m[6], so no later
    // negation is needed.
    auto minor = [m](int a0, int b0, int a1, int b1) {
      float p = m[a0] * m[b0];
      float q = m[a1] * m[b1];
      return p - q;
    };
    // cofactors of row 0 in the determinant's own order
    float c00 = minor(4, 8, 5, 7);  // m11 m22 - m12 m21
    float c01 = minor(5, 6, 3, 8);  // m12 m20 - m10 m22
    float c02 = minor(3, 7, 4, 6);  // m10 m21 - m11 m20
    float d0 = m[0] * c00;
    float d1 = m[1] * c01;
    float d2 = m[2] * c02;
    float det = d0 + d1 + d2;
    // The determinant must not be 0, or f is not finite and neither is the result.
    float f = 1.0f / det;
    // The cofactors are laid out transposed: those of row 0 fill column 0 (indices 0, 3, 6), which
    // makes this the adjugate rather than the cofactor matrix.
    float adj[9] = {
        c00, minor(2, 7, 1, 8), minor(1, 5, 2, 4),  // m02 m21 - m01 m22, m01 m12 - m02 m11
        c01, minor(0, 8, 2, 6), minor(2, 3, 0, 5),  // m00 m22 - m02 m20, m02 m10 - m00 m12
        c02, minor(1, 6, 0, 7), minor(0, 4, 1, 3),  // m01 m20 - m00 m21, m00 m11 - m01 m10
    };
    qel_CToolPrepMat3 r;
    for (int k = 0; k < 9; ++k) r.m[k] = adj[k] * f;
    return r;
  });
}
