// Static array: elements in place, zero-initialised, range errors naming the fixed size.
#include "util/cont/util_staticarray.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Exercises a fixed-size array of three ints through its checked and raw accessors. The first test
// writes through one accessor and reads through another, so they must all reach the same storage,
// and it ends by checking that a copy is independent. The second test runs each bad index as a
// stored closure and compares the thrown error with text built from the function name and the
// index.
TEST(UtilStaticArray, ElementsStartZeroAndAreHeldInPlace) {
  qel_CUtilStaticArray<int, 3> a;
  static_assert(qel_CUtilStaticArray<int, 3>::GetCnt() == 3);
  // The size equality rules out a stored count or pointer beside the elements; GetCnt is usable at
  // compile time.
  static_assert(sizeof(a) == 3 * sizeof(int));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.GetAt(i), 0);
  a.SetAt(0, 7);
  a.RefAt(1) = 8;
  a.RefAtRaw(2) = 9;
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a.GetAt(1), 8);
  const auto& ca = a;
  EXPECT_EQ(ca.RefAt(2), 9);
  EXPECT_EQ(ca.FetchAtRaw(0), 7);
  qel_CUtilStaticArray<int, 3> b = a;
  b.SetAt(0, 1);
  EXPECT_EQ(a[0], 7);
}

TEST(UtilStaticArray, RangeErrors) {
  qel_CUtilStaticArray<int, 3> a;
  const auto& ca = a;
  struct Case {
    const char* func;
    int idx;
    std::function<void()> op;
  };
  const std::vector<Case> cases = {
      {"operator[]", 3, [&] { (void)a[3]; }},      {"GetAt", -1, [&] { (void)a.GetAt(-1); }},
      {"RefAt", 3, [&] { (void)a.RefAt(3); }},     {"RefAt", -1, [&] { (void)ca.RefAt(-1); }},
      {"SetAt", 100, [&] { a.SetAt(100, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.func) + " " + std::to_string(c.idx));
    try {
      c.op();
      ADD_FAILURE() << "no throw";
    } catch (const qel_CUtilStaticArrayOutOfRange& e) {
      EXPECT_EQ(e.GetCode().GetStd(), "util/cont/util_staticarray.idx_out_of_range");
      EXPECT_EQ(e.GetSubstText().GetStd(), std::string("Array of element type \"?\". Function \"") + c.func +
                                               "\". Containing 3 elements. Index " + std::to_string(c.idx) +
                                               " is out of range.");
      // Info 0, the context, is empty here, info 1 is the element type and info 3 the element
      // count. For GetAt(-1) the text ends in "Containing 3 elements. Index -1 is out of range."
      ASSERT_EQ(e.GetInfoCnt(), 5);
      EXPECT_EQ(e.GetInfo(0).GetStd(), "");
      EXPECT_EQ(e.GetInfo(1).GetStd(), "?");
      EXPECT_EQ(e.GetInfo(3).GetStd(), "3");
    }
  }
}

}  // namespace
