// Frame values: combination rule, sharing, ordering, lookups, reductions and element arithmetic.
#include "tool/prep/tool_prep_frm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "fixtures/fixture_mesh.h"

namespace {

using V3 = qel_CToolPrepVec3;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Written out as a decimal that rounds to the largest finite float. The reductions start from this
// value, with one sign or the other, so a run of nothing but NaN gives it back.
constexpr float kMax = 3.4028235e38f;

// An operand as a test table writes it: a constant, or frames (possibly none).
struct Operand {
  // Kept apart from the number of frames because an array with no frames is a different value from
  // a constant: Frames({}) has this flag set and an empty list.
  bool has_array;
  std::vector<V3> frames;  // the constant part alone when has_array is false
};

Operand Const(V3 c) { return {false, {c}}; }
Operand Frames(std::vector<V3> f) { return {true, std::move(f)}; }

// Builds the value that an operand describes. The record's pool field is set by hand, since
// operations take the pool of their result from it. The record lives in the given pool, so the
// pool has to outlive the value; the tests declare the pool first, and it is therefore destroyed
// last.
qel_CToolPrepFrmVec3 Make(qel_CUtilMemPool* pool, const Operand& o) {
  if (!o.has_array) return qel_CToolPrepFrmVec3(o.frames.at(0));
  auto* rec = qel_PoolNew<qel_CToolPrepFrmArray<V3>>(pool);
  rec->pool = pool;
  for (const V3& e : o.frames) rec->elem_array.InsertBack(pool, e);
  return qel_CToolPrepFrmVec3(rec);
}

// Uses float equality, so -0 matches 0 and a NaN component matches nothing, not even itself.
// Expected NaN results need std::isnan or IsValid instead.
bool Same(const V3& a, const V3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// exact comparison with an expected operand, array presence included
void ExpectValue(const qel_CToolPrepFrmVec3& v, const Operand& want) {
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
  // check.
  ASSERT_EQ(v.HasFrmArray(), want.has_array);
  if (!want.has_array) {
    EXPECT_TRUE(Same(v.GetConst(), want.frames[0]));
    return;
  }
  // The counts have to agree before the loop, because the index into want.frames is bounded by the
  // count of v.
  ASSERT_EQ(v.GetFrmCnt(), static_cast<int>(want.frames.size()));
  for (int i = 0; i < v.GetFrmCnt(); ++i) {
    SCOPED_TRACE(i);
    V3 e = v.GetFrmAt(i);
    const V3& w = want.frames[static_cast<size_t>(i)];
    EXPECT_EQ(e.x, w.x);
    EXPECT_EQ(e.y, w.y);
    EXPECT_EQ(e.z, w.z);
  }
  EXPECT_TRUE(Same(v.GetConst(), V3{}));
  // The value must be the sole holder of its record here. For results and operands of Add this
  // shows that no reference to a record was left behind; a caller that still holds a copy of v
  // would fail on this line.
  EXPECT_EQ(v.GetRec()->share_cnt, 1);
}

TEST(ToolPrepFrm, GetFrmAtOutsideTheArrayIsZeroAndConstantsAnswerEveryIndex) {
  qel_TestPool pool;
  qel_CToolPrepFrmVec3 c(V3{1, 2, 3});
  EXPECT_EQ(c.GetFrmCnt(), 1);
  EXPECT_FALSE(c.HasFrmArray());
  EXPECT_EQ(c.GetFrmPool(), nullptr);
  // A constant has no range to leave, so even -1 gives its value, while the array below gives zero
  // on both sides of its three frames.
  for (int i : {-1, 0, 1, 1000000}) EXPECT_TRUE(Same(c.GetFrmAt(i), V3{1, 2, 3})) << i;

  qel_CToolPrepFrmVec3 v = TestFrames3(pool, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  EXPECT_EQ(v.GetFrmCnt(), 3);
  EXPECT_EQ(v.GetFrmPool(), pool.Get());
  EXPECT_TRUE(Same(v.GetFrmAt(2), V3{3, 3, 3}));
  EXPECT_TRUE(Same(v.GetFrmAt(-1), V3{}));
  EXPECT_TRUE(Same(v.GetFrmAt(3), V3{}));
}

TEST(ToolPrepFrm, AddFollowsTheCombinationRule) {
  struct Case {
    const char* name;
    Operand a, b, want;
  };
  // A constant counts for each frame, and a shorter array reads as zero past its end instead of
  // repeating its last frame. The result has the larger count, with a constant counted as one
  // frame: (1, 2, 3) plus an empty array has max(1, 0) = 1 frame, 0 + (1, 2, 3).
  const Case cases[] = {
      {"two constants", Const({1, 2, 3}), Const({4, 5, 6}), Const({5, 7, 9})},
      {"constant and frames", Const({1, 2, 3}), Frames({{10, 0, 0}, {20, 0, 0}, {30, 0, 0}}),
       Frames({{11, 2, 3}, {21, 2, 3}, {31, 2, 3}})},
      {"frames and constant", Frames({{10, 0, 0}, {20, 0, 0}, {30, 0, 0}}), Const({1, 2, 3}),
       Frames({{11, 2, 3}, {21, 2, 3}, {31, 2, 3}})},
      {"shorter first", Frames({{1, 0, 0}, {2, 0, 0}}), Frames({{0, 1, 0}, {0, 2, 0}, {0, 3, 0}}),
       Frames({{1, 1, 0}, {2, 2, 0}, {0, 3, 0}})},
      {"longer first", Frames({{0, 1, 0}, {0, 2, 0}, {0, 3, 0}}), Frames({{1, 0, 0}, {2, 0, 0}}),
       Frames({{1, 1, 0}, {2, 2, 0}, {0, 3, 0}})},
      {"empty array and constant", Frames({}), Const({1, 2, 3}), Frames({{1, 2, 3}})},
      {"constant and empty array", Const({1, 2, 3}), Frames({}), Frames({{1, 2, 3}})},
      {"two empty arrays", Frames({}), Frames({}), Frames({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel_TestPool pool;
    qel_CToolPrepFrmVec3 a = Make(pool, c.a);
    qel_CToolPrepFrmVec3 b = Make(pool, c.b);
    ExpectValue(qel_CToolPrepFrmVec3::Add(a, b), c.want);
    // operands are left as they were
    ExpectValue(a, c.a);
    // Together with the check of a, this also confirms that each record is back at a share count
    // of 1 once the temporary result is gone.
    ExpectValue(b, c.b);
  }
}

TEST(ToolPrepFrm, ResultTakesThePoolOfTheFirstOperandWithAnArray) {
  qel_TestPool p1, p2;
  qel_CToolPrepFrmVec3 c(V3{1, 1, 1});
  qel_CToolPrepFrmVec3 v1 = TestFrames3(p1, {{1, 0, 0}});
  qel_CToolPrepFrmVec3 v2 = TestFrames3(p2, {{0, 1, 0}, {0, 2, 0}});
  // The constant comes first but has no pool, so the choice passes on to v2.
  EXPECT_EQ(qel_CToolPrepFrmVec3::Add(c, v2).GetFrmPool(), p2.Get());
  // Position decides, not length: v1 has one frame and v2 has two, yet the pool is p1. Swapping
  // the operands in the next line swaps the pool.
  EXPECT_EQ(qel_CToolPrepFrmVec3::Add(v1, v2).GetFrmPool(), p1.Get());
  EXPECT_EQ(qel_CToolPrepFrmVec3::Add(v2, v1).GetFrmPool(), p2.Get());

  // an array without a pool gives the constant zero, even when a later operand has one
  qel_CToolPrepFrmArray<V3> orphan;
  // The storage of the elements comes from p1, but the pool field of the record stays unset, and
  // that field is what the operations look at. The record is a local declared before o, so it
  // outlives the value that refers to it.
  orphan.elem_array.InsertBack(p1, V3{5, 5, 5});
  qel_CToolPrepFrmVec3 o(&orphan);
  for (const qel_CToolPrepFrmVec3& r : {qel_CToolPrepFrmVec3::Add(o, v2), qel_CToolPrepFrmVec3::Normalized(o)}) {
    EXPECT_FALSE(r.HasFrmArray());
    EXPECT_TRUE(Same(r.GetConst(), V3{}));
  }
  // With the orphan second, v2 already supplies a pool, so the addition goes ahead and keeps the
  // two frames of v2.
  EXPECT_EQ(qel_CToolPrepFrmVec3::Add(v2, o).GetFrmCnt(), 2);
}

TEST(ToolPrepFrm, MulByFrameFloatAndByFloat) {
  qel_TestPool pool;
  qel_CToolPrepFrmVec3 v = TestFrames3(pool, {{1, 2, 3}, {4, 5, 6}, {-1, 0, 1}});
  ExpectValue(qel_CToolPrepFrmVec3::Mul(v, qel_CToolPrepFrmFloat(2.0f)), Frames({{2, 4, 6}, {8, 10, 12}, {-2, 0, 2}}));
  ExpectValue(qel_CToolPrepFrmVec3::Mul(v, 0.5f), Frames({{0.5f, 1, 1.5f}, {2, 2.5f, 3}, {-0.5f, 0, 0.5f}}));
  // per-frame factors longer than the vector: the vector reads as zero beyond its end
  qel_CToolPrepFrmVec3 w = TestFrames3(pool, {{1, 1, 1}});
  // Two factors against one frame give two frames: 1 * 3 = 3 in frame 0, then 0 * 4 = 0 in frame
  // 1.
  ExpectValue(qel_CToolPrepFrmVec3::Mul(w, TestKeys(pool, {3, 4})), Frames({{3, 3, 3}, {0, 0, 0}}));
  ExpectValue(qel_CToolPrepFrmVec3::Mul(qel_CToolPrepFrmVec3(V3{1, 2, 3}), 2.0f), Const({2, 4, 6}));
}

TEST(ToolPrepFrm, VectorElementOperations) {
  using F = qel_CToolPrepFrmVec3;
  F a(V3{1, 2, 3});
  F b(V3{4, 5, 6});
  ExpectValue(F::Sub(a, b), Const({-3, -3, -3}));
  // 1 * 4 + 2 * 5 + 3 * 6 = 32. Small whole numbers are exact in floats, which is why these checks
  // can use plain equality.
  EXPECT_EQ(F::Dot(a, b).GetConst(), 32.0f);
  EXPECT_FALSE(F::Dot(a, b).HasFrmArray());
  // (2 * 6 - 3 * 5, 3 * 4 - 1 * 6, 1 * 5 - 2 * 4) = (-3, 6, -3). Swapped operands would flip each
  // sign.
  ExpectValue(F::Cross(a, b), Const({-3, 6, -3}));
  ExpectValue(F::Cross(F(V3{1, 0, 0}), F(V3{0, 1, 0})), Const({0, 0, 1}));
  // (1, 2, 0) against (0, 2, 0): the part along b goes
  ExpectValue(F::Ortho(F(V3{1, 2, 0}), F(V3{0, 2, 0})), Const({1, 0, 0}));
  // b is not a unit vector here, so the division by its squared length matters: a.b = 4, b.b = 2,
  // and (3, 1, 2) - 2 * (1, 1, 0) = (1, -1, 2).
  ExpectValue(F::Ortho(F(V3{3, 1, 2}), F(V3{1, 1, 0})), Const({1, -1, 2}));

  qel_CToolPrepMat3 o = qel_CToolPrepFrmVec3::Outer(a, b).GetConst();
  // Row-major: element 3 * r + c is a[r] * b[c], so the second row is 2 * (4, 5, 6).
  const float outer[9] = {4, 5, 6, 8, 10, 12, 12, 15, 18};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(o.m[k], outer[k]) << k;

  qel_CToolPrepFrmMat3 m(qel_CToolPrepMat3{{1, 2, 3, 4, 5, 6, 7, 8, 9}});
  ExpectValue(F::MulVecMat(F(V3{1, 0, 0}), m), Const({1, 2, 3}));
  // The vector multiplies from the left as a row, so the result is a sum of matrix rows: (1, 2, 3)
  // + (4, 5, 6) + 2 * (7, 8, 9) = (19, 23, 27). A column vector would give other numbers.
  ExpectValue(F::MulVecMat(F(V3{1, 1, 2}), m), Const({19, 23, 27}));

  F s = a;
  s.AddAssign(b);
  ExpectValue(s, Const({5, 7, 9}));
  ExpectValue(a, Const({1, 2, 3}));

  qel_TestPool pool;
  F t = TestFrames3(pool, {{1, 0, 0}, {0, 1, 0}});
  // Kept so that the old record can be examined after t has moved to a new one.
  qel_CToolPrepFrmArray<V3>* before = t.GetRec();
  t.AddAssign(a);
  ExpectValue(t, Frames({{2, 2, 3}, {1, 3, 3}}));
  // AddAssign gives t the record of the sum and lets go of the old one, whose count falls from 1
  // to 0. Reading it here relies on the pool still holding that memory.
  EXPECT_EQ(before->share_cnt, 0);
}

TEST(ToolPrepFrm, OtherElementTypes) {
  qel_TestPool pool;
  using F2 = qel_CToolPrepFrmVec2;
  F2 u = TestFrames2(pool, {{1, 2}, {3, 4}});
  F2 sum = F2::Add(u, F2(qel_CToolPrepVec2{10, 20}));
  ASSERT_EQ(sum.GetFrmCnt(), 2);
  EXPECT_EQ(sum.GetFrmAt(1).x, 13);
  EXPECT_EQ(sum.GetFrmAt(1).y, 24);
  F2 diff = F2::Sub(u, u);
  EXPECT_EQ(diff.GetFrmAt(1).x, 0);
  EXPECT_EQ(F2::Mul(u, 2.0f).GetFrmAt(0).y, 4);
  qel_CToolPrepFrmFloat y = u.GetY();
  ASSERT_EQ(y.GetFrmCnt(), 2);
  EXPECT_EQ(y.GetFrmAt(0), 2);
  EXPECT_EQ(y.GetFrmAt(1), 4);
  EXPECT_EQ(u.GetX().GetFrmAt(1), 3);
  EXPECT_EQ(F2(qel_CToolPrepVec2{7, 8}).GetX().GetConst(), 7);
  EXPECT_FALSE(F2(qel_CToolPrepVec2{7, 8}).GetY().HasFrmArray());

  using F4 = qel_CToolPrepFrmVec4;
  qel_CToolPrepVec4 c = F4::Add(F4(qel_CToolPrepVec4{1, 2, 3, 4}), F4(qel_CToolPrepVec4{1, 1, 1, 1})).GetConst();
  EXPECT_EQ(c.w, 5);
  EXPECT_EQ(c.x, 2);
  EXPECT_EQ(F4::Mul(F4(qel_CToolPrepVec4{1, 2, 3, 4}), 3.0f).GetConst().w, 12);

  qel_CToolPrepFrmMat3 m(qel_CToolPrepMat3{{1, 2, 3, 4, 5, 6, 7, 8, 9}});
  // A default value is the constant zero, so it can serve as the start of a sum: after two
  // additions element k is 2 * (k + 1).
  qel_CToolPrepFrmMat3 acc;
  acc.AddAssign(m);
  acc.AddAssign(m);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(acc.GetConst().m[k], 2.0f * static_cast<float>(k + 1)) << k;
}

TEST(ToolPrepFrm, Normalized) {
  using F = qel_CToolPrepFrmVec3;
  V3 n = F::Normalized(F(V3{3, 0, 4})).GetConst();
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_EQ(n.y, 0.0f);
  EXPECT_FLOAT_EQ(n.z, 0.8f);
  EXPECT_EQ(F::Normalized(F(V3{0, 0, 2})).GetConst().z, 1.0f);

  // Zero length is not special-cased into a zero vector. The result is not finite, and callers can
  // find that out through IsValid.
  F zero = F::Normalized(F(V3{0, 0, 0}));
  EXPECT_FALSE(zero.IsValid());

  qel_TestPool pool;
  F v = F::Normalized(TestFrames3(pool, {{0, 5, 0}, {0, 0, 0}, {0, 0, -2}}));
  ASSERT_EQ(v.GetFrmCnt(), 3);
  EXPECT_EQ(v.GetFrmAt(0).y, 1.0f);
  // Each frame is normalized by itself: the zero frame turns into NaN while its neighbours stay
  // unit vectors, yet that one frame makes the whole value invalid.
  EXPECT_TRUE(std::isnan(v.GetFrmAt(1).x));
  EXPECT_EQ(v.GetFrmAt(2).z, -1.0f);
  EXPECT_FALSE(v.IsValid());
}

TEST(ToolPrepFrm, InverseOfAKnownMatrix) {
  // determinant 1, so the inverse is the adjugate and exact in floats
  qel_CToolPrepFrmMat3 m(qel_CToolPrepMat3{{1, 2, 3, 0, 1, 4, 5, 6, 0}});
  // The first entry, for example, is 1 * 0 - 4 * 6 = -24. The list is in row order, so a result
  // left transposed would fail at index 1, with 20 in place of 18.
  const float want[9] = {-24, 18, 5, 20, -15, -4, -5, 4, 1};
  qel_CToolPrepMat3 inv = qel_CToolPrepFrmMat3::Inverse(m).GetConst();
  for (int k = 0; k < 9; ++k) EXPECT_EQ(inv.m[k], want[k]) << k;

  qel_CToolPrepMat3 d = qel_CToolPrepFrmMat3::Inverse(qel_CToolPrepFrmMat3(qel_CToolPrepMat3{{2, 0, 0, 0, 4, 0, 0, 0, 8}})).GetConst();
  EXPECT_EQ(d.m[0], 0.5f);
  EXPECT_EQ(d.m[4], 0.25f);
  EXPECT_EQ(d.m[8], 0.125f);
  EXPECT_EQ(d.m[1], 0.0f);

  // The second row is twice the first, so the determinant is 0 and the inverse cannot be finite.
  // The failure shows in the elements of the result, not in a status.
  qel_CToolPrepFrmMat3 singular(qel_CToolPrepMat3{{1, 2, 3, 2, 4, 6, 0, 0, 1}});
  EXPECT_FALSE(qel_CToolPrepFrmMat3::Inverse(singular).IsValid());
}

TEST(ToolPrepFrm, CopiesShareAndInsertBackFrmUnsharesFromTheOldPool) {
  qel_TestPool pool, other;
  qel_CToolPrepFrmVec3 v = TestFrames3(pool, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  qel_CToolPrepFrmArray<V3>* rec = v.GetRec();
  EXPECT_EQ(rec->share_cnt, 1);
  {
    qel_CToolPrepFrmVec3 copy = v;
    EXPECT_EQ(copy.GetRec(), rec);
    EXPECT_EQ(rec->share_cnt, 2);
    // The argument names the other pool, but a value that already has an array stays with the pool
    // of its record, even when sharing forces a new record. The argument counts only for a value
    // without an array.
    copy.InsertBackFrm(other, V3{4, 0, 0});
    EXPECT_NE(copy.GetRec(), rec);
    EXPECT_EQ(copy.GetRec()->share_cnt, 1);
    EXPECT_EQ(copy.GetFrmPool(), pool.Get());
    EXPECT_EQ(rec->share_cnt, 1);
    ExpectValue(copy, Frames({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
    ExpectValue(v, Frames({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));

    // an unshared record is extended in place
    qel_CToolPrepFrmArray<V3>* own = copy.GetRec();
    copy.InsertBackFrm(other, V3{5, 0, 0});
    EXPECT_EQ(copy.GetRec(), own);
    EXPECT_EQ(copy.GetFrmCnt(), 5);
  }
  {
    qel_CToolPrepFrmVec3 assigned;
    assigned = v;
    EXPECT_EQ(rec->share_cnt, 2);
    // Assigning over a value has to release the record it held, or the count would stay at 2 and
    // later appends to v would copy needlessly.
    assigned = qel_CToolPrepFrmVec3(V3{1, 1, 1});
    EXPECT_EQ(rec->share_cnt, 1);
    // Takes a share again, so that the end of the scope tests the release by the destructor.
    assigned = v;
  }
  EXPECT_EQ(rec->share_cnt, 1);
  v.InsertBackFrm(pool, V3{9, 0, 0});
  // The count is back at 1, so the append works in place and the record pointer stays the same.
  EXPECT_EQ(v.GetRec(), rec);
}

// A constant of any bits stays a constant through copies, and a per-frame value of any
// element type reads its record and the zero constant part.
template <class F>
void ExpectStorageKeepsApart(qel_CUtilMemPool* pool) {
  using E = typename F::Elem;
  // No pattern may be mistaken for a mark that an array is present, so the distinction cannot be
  // drawn from the bits of the element.
  for (uint32_t bits : {0u, 0xffffffffu, 0x7fa00001u, 0x80000000u, 0x12345678u}) {
    SCOPED_TRACE(bits);
    E e;
    uint32_t words[sizeof(E) / 4];
    for (uint32_t& w : words) w = bits;
    std::memcpy(static_cast<void*>(&e), words, sizeof(E));
    const F c(e);
    F copy = c;
    F assigned;
    assigned = copy;
    // The list holds pointers so that these three objects themselves are examined; a list of
    // values would hold further copies.
    for (const F* v : std::initializer_list<const F*>{&c, &copy, &assigned}) {
      EXPECT_FALSE(v->HasFrmArray());
      EXPECT_EQ(v->GetRec(), nullptr);
      // Compares bytes because float equality would reject an unchanged NaN and would not notice a
      // lost sign of zero.
      EXPECT_EQ(std::memcmp(&v->GetConst(), words, sizeof(E)), 0);
    }
  }
  auto* rec = qel_PoolNew<qel_CToolPrepFrmArray<E>>(pool);
  rec->pool = pool;
  rec->elem_array.InsertBack(pool, E{});
  const F v(rec);
  const F copy = v;
  EXPECT_TRUE(copy.HasFrmArray());
  EXPECT_EQ(copy.GetRec(), rec);
  EXPECT_EQ(rec->share_cnt, 2);
  const E zero{};
  EXPECT_EQ(std::memcmp(&copy.GetConst(), &zero, sizeof(E)), 0);
  EXPECT_EQ(F::Compare(v, copy), 0);
}

TEST(ToolPrepFrm, StorageKeepsConstantsAndArraysApart) {
  qel_TestPool pool;
  ExpectStorageKeepsApart<qel_CToolPrepFrmFloat>(pool);
  ExpectStorageKeepsApart<qel_CToolPrepFrmVec2>(pool);
  ExpectStorageKeepsApart<qel_CToolPrepFrmVec3>(pool);
  ExpectStorageKeepsApart<qel_CToolPrepFrmVec4>(pool);
  ExpectStorageKeepsApart<qel_CToolPrepFrmMat3>(pool);
  // one array with NaN frames, shared, compares equal
  qel_CToolPrepFrmVec3 nan = TestFrames3(pool, {{kNan, 0, 0}, {0, kNan, 0}});
  const qel_CToolPrepFrmVec3 share = nan;
  EXPECT_EQ(qel_CToolPrepFrmVec3::Compare(nan, share), 0);
}

TEST(ToolPrepFrm, InsertBackFrmOnAConstantGivesOneFrame) {
  qel_TestPool pool;
  qel_CToolPrepFrmVec3 c(V3{5, 5, 5});
  qel_CToolPrepFrmVec3 before = c;
  c.InsertBackFrm(pool, V3{1, 2, 3});
  // The constant is dropped, not kept as frame 0: the result is one frame, without (5, 5, 5). The
  // pool comes from the argument, as a constant has none.
  ExpectValue(c, Frames({{1, 2, 3}}));
  EXPECT_EQ(c.GetFrmPool(), pool.Get());
  ExpectValue(before, Const({5, 5, 5}));
  // an element read from the value's own array may be appended
  qel_CToolPrepFrmVec3 w = TestFrames3(pool, {{7, 7, 7}});
  // Raises the share count to 2, so the append below has to move w to a new record while the
  // element it is given comes from the old one.
  qel_CToolPrepFrmVec3 share = w;
  w.InsertBackFrm(pool, w.GetRec()->elem_array.FetchAtRaw(0));
  ExpectValue(w, Frames({{7, 7, 7}, {7, 7, 7}}));
}

TEST(ToolPrepFrm, CompareOrdersElementsThenFrames) {
  struct Case {
    const char* name;
    Operand a, b;
    int want;
  };
  // Frame 0 is compared before the count, and a constant acts as one frame. A NaN component is
  // passed over: (NaN, 1, 0) against (5, 2, 0) is decided by 1 < 2. NaN thus ties with different
  // numbers that do not tie with each other, so this is no strict ordering for a sort over values
  // with NaN.
  const Case cases[] = {
      {"constant before longer value with equal frame 0", Const({1, 2, 3}), Frames({{1, 2, 3}, {0, 0, 0}}), -1},
      {"last component decides", Const({1, 2, 3}), Const({1, 2, 4}), -1},
      {"first component decides", Const({2, 0, 0}), Const({1, 9, 9}), 1},
      {"equal constants", Const({1, 2, 3}), Const({1, 2, 3}), 0},
      {"NaN component counts equal", Const({kNan, 1, 0}), Const({5, 1, 0}), 0},
      {"NaN component skipped", Const({kNan, 1, 0}), Const({5, 2, 0}), -1},
      {"-0 equals 0", Const({-0.0f, 0, 0}), Const({0, 0, 0}), 0},
      {"constant equals one frame", Const({1, 2, 3}), Frames({{1, 2, 3}}), 0},
      {"frame 0 before count", Const({2, 0, 0}), Frames({{1, 0, 0}, {0, 0, 0}}), 1},
      {"later frame decides", Frames({{0, 0, 0}, {1, 0, 0}}), Frames({{0, 0, 0}, {2, 0, 0}}), -1},
      {"prefix first", Frames({{0, 0, 0}}), Frames({{0, 0, 0}, {0, 0, 0}}), -1},
      {"empty array first", Frames({}), Const({0, 0, 0}), -1},
      {"equal frames", Frames({{1, 0, 0}, {2, 0, 0}}), Frames({{1, 0, 0}, {2, 0, 0}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel_TestPool pool;
    qel_CToolPrepFrmVec3 a = Make(pool, c.a);
    qel_CToolPrepFrmVec3 b = Make(pool, c.b);
    EXPECT_EQ(qel_CToolPrepFrmVec3::Compare(a, b), c.want);
    // Swapping the operands must flip the sign, which catches a comparison that tests one
    // direction only.
    EXPECT_EQ(qel_CToolPrepFrmVec3::Compare(b, a), -c.want);
    // the stages' shortcut for constants orders the same way
    EXPECT_EQ(qel_ToolPrepCompareFrm(a, b), c.want);
    EXPECT_EQ(qel_ToolPrepCompareFrm(b, a), -c.want);
  }

  // the other element types compare in component order too
  using F4 = qel_CToolPrepFrmVec4;
  EXPECT_EQ(F4::Compare(F4(qel_CToolPrepVec4{1, 1, 1, 0}), F4(qel_CToolPrepVec4{1, 1, 1, 1})), -1);
  // The x component decides first, although the other three point the other way; the line above
  // shows w deciding last.
  EXPECT_EQ(F4::Compare(F4(qel_CToolPrepVec4{0, 9, 9, 9}), F4(qel_CToolPrepVec4{1, 0, 0, 0})), -1);
  using F2 = qel_CToolPrepFrmVec2;
  EXPECT_EQ(F2::Compare(F2(qel_CToolPrepVec2{1, 3}), F2(qel_CToolPrepVec2{1, 2})), 1);
  using FM = qel_CToolPrepFrmMat3;
  qel_CToolPrepMat3 m1{}, m2{};
  m2.m[8] = 1;
  EXPECT_EQ(FM::Compare(FM(m1), FM(m2)), -1);
  EXPECT_EQ(qel_CToolPrepFrmFloat::Compare(qel_CToolPrepFrmFloat(2.0f), qel_CToolPrepFrmFloat(1.0f)), 1);
}

TEST(ToolPrepFrm, HasNanLooksAtTheConstantOrEveryFrame) {
  struct Case {
    const char* name;
    Operand v;
    bool want;
  };
  // This test is narrower than IsValid: infinity passes here but makes a value invalid there.
  const Case cases[] = {
      {"finite constant", Const({1, 2, 3}), false},
      {"NaN in the last component", Const({1, 2, kNan}), true},
      {"infinity is not NaN", Const({kInf, -kInf, 0}), false},
      {"NaN in the last frame only", Frames({{0, 0, 0}, {1, 1, 1}, {0, kNan, 0}}), true},
      {"finite frames", Frames({{0, 0, 0}, {kMax, -kMax, 1}}), false},
      {"no frames", Frames({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel_TestPool pool;
    EXPECT_EQ(qel_ToolPrepHasNan(Make(pool, c.v)), c.want);
  }
  EXPECT_TRUE(qel_ToolPrepHasNan(qel_CToolPrepFrmVec2(qel_CToolPrepVec2{0, kNan})));
  EXPECT_FALSE(qel_ToolPrepHasNan(qel_CToolPrepFrmFloat(kInf)));
}

TEST(ToolPrepFrm, NewFrmRecIsAnEmptyUnsharedRecordOfThePool) {
  qel_TestPool pool;
  qel_CToolPrepFrmArray<V3>* rec = qel_ToolPrepNewFrmRec<V3>(pool, 5);
  EXPECT_EQ(rec->pool, pool.Get());
  // A new record has no holder yet. The value built from it below takes the first share, so
  // setting the count to 1 here would leave one share too many.
  EXPECT_EQ(rec->share_cnt, 0);
  EXPECT_EQ(rec->elem_array.GetCnt(), 0);
  // The 5 reserves room and adds no frames, and the array may round the capacity up.
  EXPECT_GE(rec->elem_array.GetCapacity(), 5);
  qel_CToolPrepFrmVec3 v(rec);
  EXPECT_EQ(rec->share_cnt, 1);
  EXPECT_EQ(v.GetFrmPool(), pool.Get());
}

TEST(ToolPrepFrm, IsEqual) {
  qel_TestPool pool;
  qel_CToolPrepFrmVec3 v = TestFrames3(pool, {{1, 2, 3}, {4, 5, 6}});
  qel_CToolPrepFrmVec3 same = TestFrames3(pool, {{1, 2, 3}, {4, 5, 6}});
  qel_CToolPrepFrmVec3 longer = TestFrames3(pool, {{1, 2, 3}, {4, 5, 6}, {0, 0, 0}});
  qel_CToolPrepFrmVec3 nan = TestFrames3(pool, {{kNan, 0, 0}});
  struct Case {
    const char* name;
    qel_CToolPrepFrmVec3 a, b;
    bool want;
  };
  // Stricter than Compare, which yields 0 for a constant against one equal frame and for two NaN
  // constants; both are unequal here. Two values on the same record are equal whatever the frames
  // hold, so NaN frames match there but not across two records.
  const Case cases[] = {
      {"equal constants", qel_CToolPrepFrmVec3(V3{1, 2, 3}), qel_CToolPrepFrmVec3(V3{1, 2, 3}), true},
      {"-0 and 0", qel_CToolPrepFrmVec3(V3{-0.0f, 0, 0}), qel_CToolPrepFrmVec3(V3{0, 0, 0}), true},
      {"different constants", qel_CToolPrepFrmVec3(V3{1, 2, 3}), qel_CToolPrepFrmVec3(V3{1, 2, 4}), false},
      {"NaN constants", qel_CToolPrepFrmVec3(V3{kNan, 0, 0}), qel_CToolPrepFrmVec3(V3{kNan, 0, 0}), false},
      {"constant and one frame", qel_CToolPrepFrmVec3(V3{1, 2, 3}), TestFrames3(pool, {{1, 2, 3}}), false},
      {"shared record", v, v, true},
      {"equal frames", v, same, true},
      {"different counts", v, longer, false},
      {"NaN frames in the same record", nan, nan, true},
      {"NaN frames in two records", nan, TestFrames3(pool, {{kNan, 0, 0}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.IsEqual(c.b), c.want);
    EXPECT_EQ(c.b.IsEqual(c.a), c.want);
  }
  EXPECT_TRUE(TestKeys(pool, {0, 1}).IsEqual(TestKeys(pool, {0, 1})));
  EXPECT_FALSE(TestKeys(pool, {0, 1}).IsEqual(TestKeys(pool, {0, 2})));
  EXPECT_TRUE(TestFrames2(pool, {{1, 2}}).IsEqual(TestFrames2(pool, {{1, 2}})));
  EXPECT_FALSE(TestFrames2(pool, {{1, 2}}).IsEqual(TestFrames2(pool, {{1, 3}})));
}

TEST(ToolPrepFrm, FindFrmIsTheLowerBound) {
  qel_TestPool pool;
  struct Case {
    std::vector<float> keys;
    float key;
    int want;
  };
  // The result is the first index whose key is not less than the one sought: 1.5 in {0, 1, 2}
  // gives 2, a repeated key gives its first place, and a key past the end gives the count, which
  // is not a valid frame index. The keys have to be in ascending order.
  const Case cases[] = {
      {{0, 1, 2}, 1, 1},      {{0, 1, 2}, 1.5f, 2}, {{0, 1, 2}, 5, 3},  {{0, 1, 2}, -1, 0},
      {{0, 1, 1, 1, 2}, 1, 1}, {{0}, 0, 0},          {{0}, 0.5f, 1},     {{0, 1, 2, 3, 4, 5, 6}, 5.5f, 6},
  };
  for (const Case& c : cases) {
    qel_CToolPrepFrmFloat keys;
    // The first append replaces the default constant, so no extra zero gets in front of the keys.
    for (float k : c.keys) keys.InsertBackFrm(pool, k);
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keys.FindFrm(c.key), c.want);
  }
  // A constant answers 0 even for a key above its value, unlike an array of one key, where 0.5
  // against {0} gives 1.
  EXPECT_EQ(qel_CToolPrepFrmFloat(7.0f).FindFrm(100.0f), 0);
}

TEST(ToolPrepFrm, ReductionsStartFromTheLargestFloatAndSkipNaN) {
  qel_TestPool pool;
  EXPECT_EQ(TestKeys(pool, {-4, 2}).MaxAbsFrm(), 4.0f);
  EXPECT_EQ(TestKeys(pool, {kNan, -2}).MaxAbsFrm(), 2.0f);
  // With nothing to replace it the negative start value comes back, so a negative result from
  // MaxAbsFrm means that no frame had a number.
  EXPECT_EQ(TestKeys(pool, {kNan}).MaxAbsFrm(), -kMax);
  EXPECT_EQ(qel_CToolPrepFrmFloat(-3.0f).MaxAbsFrm(), 3.0f);
  EXPECT_EQ(TestKeys(pool, {-kInf, 1}).MaxAbsFrm(), kInf);

  qel_CToolPrepFrmVec3 v = TestFrames3(pool, {{1, 5, 2}, {3, 0, 7}});
  V3 mn = v.MinFrm();
  V3 mx = v.MaxFrm();
  // Each component is reduced by itself, so the result need not be one of the frames: (1, 0, 2)
  // takes x and z from frame 0 and y from frame 1.
  EXPECT_TRUE(Same(mn, V3{1, 0, 2}));
  EXPECT_TRUE(Same(mx, V3{3, 5, 7}));

  qel_CToolPrepFrmVec3 n = TestFrames3(pool, {{kNan, 1, 1}, {2, kNan, 2}});
  // NaN is skipped per component: x comes from frame 1, y from frame 0, and z is the smaller of 1
  // and 2.
  EXPECT_TRUE(Same(n.MinFrm(), V3{2, 1, 1}));
  EXPECT_TRUE(Same(n.MaxFrm(), V3{2, 1, 2}));
  qel_CToolPrepFrmVec3 all_nan = TestFrames3(pool, {{kNan, kNan, kNan}});
  EXPECT_TRUE(Same(all_nan.MinFrm(), V3{kMax, kMax, kMax}));
  EXPECT_TRUE(Same(all_nan.MaxFrm(), V3{-kMax, -kMax, -kMax}));

  qel_CToolPrepFrmVec3 c(V3{kNan, -1, 4});
  // A constant is returned as it stands, so its NaN survives, whereas a NaN frame in an array is
  // skipped.
  EXPECT_TRUE(std::isnan(c.MinFrm().x));
  EXPECT_EQ(c.MaxFrm().y, -1.0f);
}

TEST(ToolPrepFrm, IsValidAndIsZeroPerComponent) {
  struct Case {
    float f;
    bool valid, zero;
  };
  // Zero is tested without a tolerance: the smallest denormal is valid and not zero. A value that
  // is not finite is neither valid nor zero.
  const Case cases[] = {
      {0.0f, true, true},
      {-0.0f, true, true},
      {1.0f, true, false},
      {kMax, true, false},
      {-kMax, true, false},
      {std::numeric_limits<float>::denorm_min(), true, false},
      {kInf, false, false},
      {-kInf, false, false},
      {kNan, false, false},
  };
  qel_TestPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    // The other two components stay zero, so both answers depend on the one being set, and a check
    // that left out a component would fail.
    for (int comp = 0; comp < 3; ++comp) {
      V3 e{};
      (comp == 0 ? e.x : comp == 1 ? e.y : e.z) = c.f;
      qel_CToolPrepFrmVec3 k(e);
      EXPECT_EQ(k.IsValid(), c.valid);
      EXPECT_EQ(k.IsZero(), c.zero);
      // a bad frame anywhere among good ones
      qel_CToolPrepFrmVec3 v = TestFrames3(pool, {{0, 0, 0}, {0, 0, 0}, e});
      EXPECT_EQ(v.IsValid(), c.valid);
      EXPECT_EQ(v.IsZero(), c.zero);
    }
    EXPECT_EQ(qel_CToolPrepFrmFloat(c.f).IsValid(), c.valid);
    EXPECT_EQ(qel_CToolPrepFrmVec2(qel_CToolPrepVec2{1, c.f}).IsValid(), c.valid);
    EXPECT_EQ(qel_CToolPrepFrmVec4(qel_CToolPrepVec4{1, 1, 1, c.f}).IsValid(), c.valid);
    qel_CToolPrepMat3 m{};
    // The last element is set, so a loop over the matrix that stops early would be noticed.
    m.m[8] = c.f;
    EXPECT_EQ(qel_CToolPrepFrmMat3(m).IsValid(), c.valid);
  }
  // a value with an array reads only its frames
  qel_CToolPrepFrmVec3 after(V3{kNan, 0, 0});
  after.InsertBackFrm(pool, V3{0, 0, 0});
  EXPECT_TRUE(after.IsValid());
  EXPECT_TRUE(after.IsZero());
}

}  // namespace
