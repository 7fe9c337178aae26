// Pool and heap arrays: growth, element lifetimes, insertion and extraction, range errors.
#include "util/mempool/util_mempool_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/cont/util_array.h"

namespace {

// Counts constructions and destructions and notices use or destruction of a dead element.
struct Counted {
  // Every constructor leaves kAlive in magic, and the destructor overwrites it with kDead. Touch
  // takes any other value as a sign that the storage holds no living element.
  static constexpr uint32_t kAlive = 0xA11CEu;
  static constexpr uint32_t kDead = 0xDEADu;
  // These counters are shared by all elements of both array kinds, so they carry over from test to
  // test unless SetUp resets them.
  static inline int live = 0;
  static inline int faults = 0;

  // The default argument makes this the default constructor too, with value 0. The zeros expected
  // after growing with SetCnt come from here.
  Counted(int x = 0) : v(x) { ++live; }
  Counted(const Counted& o) : v(o.v) {
    Touch(o);
    ++live;
  }
  // The source stays alive with its value, so it still needs its own destruction. That is why live
  // goes up here as in the copy constructor.
  Counted(Counted&& o) noexcept : v(o.v) {
    Touch(o);
    ++live;
  }
  Counted& operator=(const Counted& o) {
    // Assignment needs a living target as well as a living source. Assigning into raw storage,
    // where a construction was needed, counts as a fault, and live stays unchanged.
    Touch(*this);
    Touch(o);
    v = o.v;
    return *this;
  }
  Counted& operator=(Counted&& o) noexcept { return *this = static_cast<const Counted&>(o); }
  ~Counted() {
    // The check comes before the mark is overwritten, so a second destruction finds kDead and is
    // counted.
    Touch(*this);
    magic = kDead;
    --live;
  }
  // Only counts, since it also runs inside noexcept members and destructors. The failure is
  // reported later by TearDown.
  static void Touch(const Counted& c) {
    if (c.magic != kAlive) ++faults;
  }

  int v;
  uint32_t magic = kAlive;
};

// Both array kinds behind one face: the pool kind passes its pool to every growing operation.
struct PoolKind {
  using Array = qel_CUtilMemPoolArray<Counted>;
  using OutOfRange = qel_CUtilMemPoolArrayOutOfRange;
  static constexpr const char* kCode = "util/mempool/util_mempool_array.idx_out_of_range";
  // The fixture holds this through its kind member, while the arrays are locals of the test
  // bodies. The pool therefore outlives every array that took memory from it.
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  void InsertBack(Array& a, const Counted& v) { a.InsertBack(pool.Get(), v); }
  void InsertAt(Array& a, int i, const Counted& v) { a.InsertAt(pool.Get(), i, v); }
  void InsertBackArray(Array& a, const Array& o) { a.InsertBackArray(pool.Get(), o); }
  void SetCnt(Array& a, int n) { a.SetCnt(pool.Get(), n); }
  void Assign(Array& a, const Array& o) { a.Assign(pool.Get(), o); }
  void Reserve(Array& a, int n) { a.Reserve(pool.Get(), n); }
};

// Offers the same calls as PoolKind without a pool, so a typed test can write
// this->kind.InsertBack(a, v) for either array.
struct HeapKind {
  using Array = qel_CUtilArray<Counted>;
  using OutOfRange = qel_CUtilArrayOutOfRange;
  // Each kind has its own range error type and code. Both must fill in the same text and infos,
  // which the range error test compares.
  static constexpr const char* kCode = "util/cont/util_array.idx_out_of_range";
  void InsertBack(Array& a, const Counted& v) { a.InsertBack(v); }
  void InsertAt(Array& a, int i, const Counted& v) { a.InsertAt(i, v); }
  void InsertBackArray(Array& a, const Array& o) { a.InsertBackArray(o); }
  void SetCnt(Array& a, int n) { a.SetCnt(n); }
  void Assign(Array& a, const Array& o) { a.Assign(o); }
  void Reserve(Array& a, int n) { a.Reserve(n); }
};

template <class K>
class UtilArrayKinds : public testing::Test {
 protected:
  using Array = typename K::Array;

  void SetUp() override {
    Counted::live = 0;
    Counted::faults = 0;
  }
  // Runs after the test body has returned and its arrays are destroyed, so any count other than
  // zero means that elements were leaked or destroyed too often.
  void TearDown() override {
    EXPECT_EQ(Counted::live, 0) << "elements left alive or destroyed twice";
    EXPECT_EQ(Counted::faults, 0) << "dead element used or destroyed";
  }

  // Each value passes through a temporary that is gone by the end of its statement, so afterwards
  // live counts only what the arrays hold.
  void Fill(Array& a, std::initializer_list<int> values) {
    for (int v : values) kind.InsertBack(a, Counted(v));
  }
  // Reads the plain ints without creating a Counted, so calling it does not disturb the live
  // count.
  static std::vector<int> Values(const Array& a) {
    std::vector<int> r;
    for (const Counted& c : a) r.push_back(c.v);
    return r;
  }

  K kind;
};

using Kinds = testing::Types<PoolKind, HeapKind>;
// Each TYPED_TEST below is run once per kind, with TypeParam naming PoolKind or HeapKind.
TYPED_TEST_SUITE(UtilArrayKinds, Kinds);

TYPED_TEST(UtilArrayKinds, GrowthRule) {
  typename TestFixture::Array a;
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_TRUE(a.IsEmpty());
  this->Fill(a, {1});
  EXPECT_EQ(a.GetCapacity(), 1);
  this->Fill(a, {2});
  EXPECT_EQ(a.GetCapacity(), 2);
  // The third element does not fit into 2, so the capacity doubles to 4 and one place stays free.
  this->Fill(a, {3});
  EXPECT_EQ(a.GetCapacity(), 4);

  typename TestFixture::Array b;
  // From capacity 0 a reservation is taken exactly: 5 gives 5, not the next power of two.
  this->kind.Reserve(b, 5);
  EXPECT_EQ(b.GetCapacity(), 5);
  this->Fill(b, {1, 2, 3, 4, 5});
  EXPECT_EQ(b.GetCapacity(), 5);
  this->Fill(b, {6});
  EXPECT_EQ(b.GetCapacity(), 10);
  // A reservation below the present capacity changes nothing; it never shrinks the array.
  this->kind.Reserve(b, 3);
  EXPECT_EQ(b.GetCapacity(), 10);
  // The new capacity is the larger of the request and twice the old one. Here 11 is less than 2 *
  // 10, so it becomes 20; below, 100 is more than 2 * 20, so it becomes 100.
  this->kind.Reserve(b, 11);
  EXPECT_EQ(b.GetCapacity(), 20);
  this->kind.Reserve(b, 100);
  EXPECT_EQ(b.GetCapacity(), 100);
  EXPECT_EQ(this->Values(b), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Three elements in a and six in b. Reserved places without an element must not count as
  // constructed.
  EXPECT_EQ(Counted::live, 9);
}

TYPED_TEST(UtilArrayKinds, ElementLifetimesFollowTheCount) {
  typename TestFixture::Array a;
  typename TestFixture::Array b;
  std::vector<int> ref;
  // Compares a with ref, which the test changes in step with it. The live count must match both
  // arrays together, so it also shows elements that were left behind by a move to larger storage.
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(this->Values(a), ref);
    EXPECT_EQ(a.GetCnt(), static_cast<int>(ref.size()));
    EXPECT_EQ(Counted::live, a.GetCnt() + b.GetCnt());
  };
  for (int i = 0; i < 20; ++i) {
    this->kind.InsertBack(a, Counted(i));
    ref.push_back(i);
  }
  check("InsertBack");
  this->kind.InsertAt(a, 0, Counted(100));
  ref.insert(ref.begin(), 100);
  // Index 7 is counted after the insertion at the front, in the array and in ref alike.
  this->kind.InsertAt(a, 7, Counted(107));
  ref.insert(ref.begin() + 7, 107);
  // An index equal to the count is allowed and appends.
  this->kind.InsertAt(a, a.GetCnt(), Counted(199));
  ref.push_back(199);
  check("InsertAt");
  EXPECT_EQ(a.ExtractBack().v, 199);
  ref.pop_back();
  check("ExtractBack");
  // ExtractRange takes a start and a length, while erase takes two ends: 3 and 5 remove the
  // indexes 3 to 7.
  a.ExtractRange(3, 5);
  ref.erase(ref.begin() + 3, ref.begin() + 8);
  check("ExtractRange");
  this->kind.SetCnt(a, a.GetCnt() + 4);
  ref.insert(ref.end(), 4, 0);
  check("SetCnt up");
  this->kind.SetCnt(a, 6);
  ref.resize(6);
  check("SetCnt down");
  this->Fill(b, {7, 8, 9});
  this->kind.InsertBackArray(a, b);
  ref.insert(ref.end(), {7, 8, 9});
  check("InsertBackArray");
  // b gives up its three old elements and takes copies of the nine in a, so 18 are alive
  // afterwards.
  this->kind.Assign(b, a);
  EXPECT_EQ(this->Values(b), ref);
  check("Assign");
  // Destroying the old elements before copying would lose the source here, as both are the same
  // array.
  this->kind.Assign(a, a);
  check("Assign self");
  // Clear must destroy the elements at once: the next check expects live to equal the count of a
  // alone.
  b.Clear();
  a.RefAt(0).v = 55;
  a.SetAt(1, Counted(56));
  ref[0] = 55;
  ref[1] = 56;
  check("SetAt");
}

TYPED_TEST(UtilArrayKinds, InsertingAnElementOfTheArrayItselfWhileGrowing) {
  typename TestFixture::Array a;
  this->Fill(a, {1, 2, 3, 4});
  // The array must be full here, or the next insertion would not grow and the case would not be
  // tested.
  ASSERT_EQ(a.GetCnt(), a.GetCapacity());
  // The argument refers to an element in the old storage. It has to be copied or kept alive until
  // the new element is constructed, otherwise a dead element is read.
  this->kind.InsertBack(a, a.RefAt(0));
  // Growing from 4 to 8 with five elements leaves three free places, which the next Fill uses up.
  ASSERT_EQ(a.GetCnt(), a.GetCapacity() - 3);
  this->Fill(a, {6, 7, 8});
  ASSERT_EQ(a.GetCnt(), a.GetCapacity());
  // Growth and shifting both happen here, and the argument is the last element, whose value is 8.
  // It must arrive at the front unchanged by the shift.
  this->kind.InsertAt(a, 0, a.RefAt(7));
  EXPECT_EQ(this->Values(a), (std::vector<int>{8, 1, 2, 3, 4, 1, 6, 7, 8}));
}

TYPED_TEST(UtilArrayKinds, RangeErrorsNameTheOperationCountAndIndex) {
  using Array = typename TestFixture::Array;
  Array a;
  this->Fill(a, {10, 20, 30});
  Array empty;
  struct Case {
    const char* func;
    int idx;
    std::function<void()> op;
  };
  // Lets one of the cases call RefAt on a const array.
  const Array& ca = a;
  // Index 3 is the first bad one for access to three elements, but InsertAt still accepts it as an
  // append, so its first bad index is 4. The smallest int is written as a difference because
  // 2147483648 does not fit into an int.
  const std::vector<Case> cases = {
      {"operator[]", -1, [&] { (void)a[-1]; }},
      {"operator[]", 3, [&] { (void)a[3]; }},
      {"GetAt", 3, [&] { (void)a.GetAt(3); }},
      {"GetAt", -2147483647 - 1, [&] { (void)a.GetAt(-2147483647 - 1); }},
      {"RefAt", -1, [&] { (void)a.RefAt(-1); }},
      {"RefAt", 4, [&] { (void)ca.RefAt(4); }},
      {"SetAt", 3, [&] { a.SetAt(3, Counted(1)); }},
      {"InsertAt", 4, [&] { this->kind.InsertAt(a, 4, Counted(1)); }},
      {"InsertAt", -1, [&] { this->kind.InsertAt(a, -1, Counted(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.func) + " " + std::to_string(c.idx));
    try {
      c.op();
      ADD_FAILURE() << "no throw";
    } catch (const typename TypeParam::OutOfRange& e) {
      EXPECT_EQ(e.GetCode().GetStd(), TypeParam::kCode);
      EXPECT_EQ(e.GetSubstText().GetStd(), std::string("Array of element type \"?\". Function \"") + c.func +
                                               "\". Containing 3 elements. Index " + std::to_string(c.idx) +
                                               " is out of range.");
      ASSERT_EQ(e.GetInfoCnt(), 5);
      // Info 0 is the context, which is empty here. The infos from 1 on are those the text refers
      // to.
      EXPECT_EQ(e.GetInfo(0).GetStd(), "");
      EXPECT_EQ(e.GetInfo(1).GetStd(), "?");
      EXPECT_EQ(e.GetInfo(2).GetStd(), c.func);
      EXPECT_EQ(e.GetInfo(3).GetStd(), "3");
      EXPECT_EQ(e.GetInfo(4).GetStd(), std::to_string(c.idx));
    }
    // The range check must come before any change, so a refused call leaves the elements as they
    // were.
    EXPECT_EQ(this->Values(a), (std::vector<int>{10, 20, 30}));
  }
  // The last index is the count minus one, so an empty array reports index -1.
  for (const char* func : {"GetBack", "ExtractBack"}) {
    SCOPED_TRACE(func);
    try {
      if (std::string(func) == "GetBack")
        (void)empty.GetBack();
      else
        (void)empty.ExtractBack();
      ADD_FAILURE() << "no throw";
    } catch (const typename TypeParam::OutOfRange& e) {
      EXPECT_EQ(e.GetSubstText().GetStd(), std::string("Array of element type \"?\". Function \"") + func +
                                               "\". Containing 0 elements. Index -1 is out of range.");
      EXPECT_EQ(e.GetInfo(4).GetStd(), "-1");
    }
  }
  EXPECT_EQ(a.GetBack().v, 30);
  // Out of range on either side gives the passed default instead of an exception.
  EXPECT_EQ(a.GetAtDefault(3, Counted(-5)).v, -5);
  EXPECT_EQ(a.GetAtDefault(-1, Counted(-6)).v, -6);
  EXPECT_EQ(a.GetAtDefault(2, Counted(-7)).v, 30);
}

TYPED_TEST(UtilArrayKinds, ExtractRangeClamps) {
  struct Case {
    int start, len;
    std::vector<int> want;
  };
  // A negative start is first raised to 0 and the length is kept: -2,3 removes the indexes 0 to 2,
  // not just 0. A length past the end is cut, and a start at or past the end or a length below 1
  // removes nothing.
  const Case cases[] = {
      {1, 2, {0, 3, 4}},  {-2, 3, {3, 4}},          {3, 10, {0, 1, 2}},   {5, 1, {0, 1, 2, 3, 4}},
      {7, 1, {0, 1, 2, 3, 4}}, {2, -1, {0, 1, 2, 3, 4}}, {0, 5, {}},          {4, 1, {0, 1, 2, 3}},
      {0, 0, {0, 1, 2, 3, 4}}, {-9, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.len));
    typename TestFixture::Array a;
    this->Fill(a, {0, 1, 2, 3, 4});
    a.ExtractRange(c.start, c.len);
    EXPECT_EQ(this->Values(a), c.want);
    EXPECT_EQ(Counted::live, a.GetCnt());
  }
}

TYPED_TEST(UtilArrayKinds, InsertBackArrayOfItselfThrows) {
  typename TestFixture::Array a;
  this->Fill(a, {1, 2, 3});
  try {
    this->kind.InsertBackArray(a, a);
    ADD_FAILURE() << "no throw";
  } catch (const qel_CUtilMemPoolArrayParamIsSelf& e) {
    // Both kinds throw the same exception type with the same code here, unlike for range errors.
    EXPECT_EQ(e.GetCode().GetStd(), "util/mempool/util_mempool_array.param_is_self");
    EXPECT_EQ(e.GetSubstText().GetStd(),
              "Array of element type \"?\". Function \"InsertBackArray\". Containing 3 elements. Parameter is the array itself.");
    // Context, element type, function and count; there is no index in this error.
    ASSERT_EQ(e.GetInfoCnt(), 4);
    EXPECT_EQ(e.GetInfo(0).GetStd(), "");
    EXPECT_EQ(e.GetInfo(1).GetStd(), "?");
    EXPECT_EQ(e.GetInfo(2).GetStd(), "InsertBackArray");
    EXPECT_EQ(e.GetInfo(3).GetStd(), "3");
  }
  EXPECT_EQ(this->Values(a), (std::vector<int>{1, 2, 3}));
}

// Bytes a pool array takes from its pool when it grows.
TEST(UtilMemPoolArray, GrowthTakesOneBlockOfTheNewCapacityFromThePool) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  // The pool is already in use before the first measurement, so the differences below show what
  // the array itself takes.
  pool->AllocBlock(4);
  qel_CUtilMemPoolArray<int> a;
  size_t used = pool->GetUsedSize();
  a.InsertBack(pool.Get(), 1);
  EXPECT_EQ(pool->GetUsedSize() - used, sizeof(int));
  a.Reserve(pool.Get(), 5);
  for (int i = 1; i < 5; ++i) a.InsertBack(pool.Get(), i);
  // The array now holds five elements in five places, so the next insertion has to grow.
  used = pool->GetUsedSize();
  a.InsertBack(pool.Get(), 5);
  // Doubling 5 gives 10, and the whole new block is taken. The five old places are not given back
  // to the pool or subtracted.
  EXPECT_EQ(pool->GetUsedSize() - used, 10 * sizeof(int));
  used = pool->GetUsedSize();
  for (int i = 6; i < 10; ++i) a.InsertBack(pool.Get(), i);
  a.ExtractRange(0, 3);
  // Ten elements less three leaves seven, and going back to ten stays within the capacity, so no
  // pool memory is needed.
  a.SetCnt(pool.Get(), 10);
  EXPECT_EQ(pool->GetUsedSize(), used);

  // double elements keep their alignment in the pool
  qel_CUtilMemPoolArray<double> d;
  // A single byte moves the next free place, so that the array has to ask for the alignment of
  // double itself.
  pool->AllocBlock(1);
  d.InsertBack(pool.Get(), 1.5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d.GetPtrRaw()) % alignof(double), 0u);
}

TEST(UtilMemPoolArray, ArrayHeldThroughAPointerIsCreatedOnFirstInsertion) {
  auto pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilMemPoolArray<qel_CUtilCoStr>* names = nullptr;
  // A null pointer counts as an empty array.
  EXPECT_EQ(qel_CntOf(names), 0);
  // Changes names itself from null to the new array, so the caller's pointer must be the variable
  // that is passed.
  qel_InsertBackOf(pool.Get(), names, qel_CUtilMemPoolStr::Alloc(pool.Get(), "a"));
  ASSERT_NE(names, nullptr);
  auto* first = names;
  // A null text is still an element: the count goes to 2 and the entry reads back as null.
  qel_InsertBackOf(pool.Get(), names, qel_CUtilCoStr());
  EXPECT_EQ(names, first);
  EXPECT_EQ(qel_CntOf(names), 2);
  EXPECT_STREQ(names->GetAt(0).GetChars(), "a");
  EXPECT_TRUE(names->GetAt(1).IsNull());
}

}  // namespace
