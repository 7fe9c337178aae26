// Pool map and set: key order, redefinition in place, removal, text keys, agreement with std::map.
#include "util/mempool/util_mempool_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/mempool/util_mempool_set.h"

namespace {

// Walks the node links from the first node to the last, so comparing the result checks the key
// order and the forward links as well as the values.
template <class M>
std::vector<std::pair<int, int>> Entries(const M& m) {
  std::vector<std::pair<int, int>> r;
  for (auto* n = m.GetFirstNode(); n; n = n->GetNext()) r.emplace_back(n->GetKey(), n->GetValue());
  return r;
}

class UtilMemPoolMap : public testing::Test {
 protected:
  // Maps and sets do not keep a pool of their own; each defining call gets this one. It must
  // outlive them, which holds as they are locals of the tests.
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
};

TEST_F(UtilMemPoolMap, DefineAtOfAnExistingKeyChangesOnlyTheValue) {
  qel_CUtilMemPoolMap<int, int> m;
  EXPECT_TRUE(m.IsEmpty());
  // DefineAt returns whether the key was there before, so new keys give false. They are passed out
  // of order to show that the map sorts them.
  for (int k : {5, 1, 9, 3, 7}) EXPECT_FALSE(m.DefineAt(pool.Get(), k, k * 10));
  EXPECT_EQ(m.GetCnt(), 5);
  EXPECT_EQ(Entries(m), (std::vector<std::pair<int, int>>{{1, 10}, {3, 30}, {5, 50}, {7, 70}, {9, 90}}));

  // The node and its neighbours are remembered before the redefinition, to show that pointers to
  // them stay valid and the links unchanged.
  auto* node = m.FindNode(5);
  ASSERT_NE(node, nullptr);
  auto* prev = node->GetPrev();
  auto* next = node->GetNext();
  size_t used = pool->GetUsedSize();
  EXPECT_TRUE(m.DefineAt(pool.Get(), 5, -1));
  // Redefining writes the value into the existing node and takes nothing from the pool.
  EXPECT_EQ(pool->GetUsedSize(), used);
  EXPECT_EQ(m.FindNode(5), node);
  EXPECT_EQ(node->GetPrev(), prev);
  EXPECT_EQ(node->GetNext(), next);
  EXPECT_EQ(m.GetCnt(), 5);
  EXPECT_EQ(Entries(m), (std::vector<std::pair<int, int>>{{1, 10}, {3, 30}, {5, -1}, {7, 70}, {9, 90}}));

  EXPECT_EQ(m.GetAtDefault(7, 0), 70);
  EXPECT_EQ(m.GetAtDefault(8, -3), -3);
  // A missing key gives null and is not defined by the lookup, unlike with RefAtDefine below.
  EXPECT_EQ(m.RefAtOrNull(4), nullptr);
  *m.RefAtOrNull(3) = 33;
  // The first call defines key 4 with value 0 and adds 2; the second finds it and adds 2 again,
  // which makes 4.
  m.RefAtDefine(pool.Get(), 4) += 2;
  m.RefAtDefine(pool.Get(), 4) += 2;
  EXPECT_EQ(m.GetAtDefault(4, 0), 4);
  EXPECT_EQ(m.GetAtDefault(3, 0), 33);
  EXPECT_EQ(m.GetFirstNode()->GetKey(), 1);
  EXPECT_EQ(m.GetLastNode()->GetKey(), 9);
  // Gives the first node whose key is not less than the argument: 6 is missing, so 7 is found.
  // Past the last key, 9, the result is null.
  EXPECT_EQ(m.LowerBound(6)->GetKey(), 7);
  EXPECT_EQ(m.LowerBound(10), nullptr);
}

TEST_F(UtilMemPoolMap, AgreesWithStdMapUnderRandomDefinesAndRemovals) {
  qel_CUtilMemPoolMap<int, int> m;
  std::map<int, int> ref;
  // The fixed seed makes the run repeatable, so the operation number printed on a failure leads
  // back to the same step.
  std::mt19937 rng(1234);
  // Only 1001 different keys for 20000 operations, so redefinitions and removals of present keys
  // occur often.
  std::uniform_int_distribution<int> key(-500, 500);
  for (int op = 0; op < 20000; ++op) {
    int k = key(rng);
    // About one operation in three is a removal, whether or not the key is present.
    if (rng() % 3 == 0) {
      bool had = ref.erase(k) > 0;
      ASSERT_EQ(m.UndefineAt(k), had) << op;
    } else {
      // Has to be read before the next line, because ref[k] creates a missing key.
      bool had = ref.count(k) > 0;
      ref[k] = op;
      ASSERT_EQ(m.DefineAt(pool.Get(), k, op), had) << op;
    }
    ASSERT_EQ(m.GetCnt(), static_cast<int>(ref.size()));
    // Walking the whole map is costly, so the full comparison is made once in 1000 operations,
    // while the count is compared after each one.
    if (op % 1000 == 0) {
      ASSERT_EQ(Entries(m), (std::vector<std::pair<int, int>>(ref.begin(), ref.end())));
    }
  }
  EXPECT_EQ(Entries(m), (std::vector<std::pair<int, int>>(ref.begin(), ref.end())));
  // removed nodes' storage is reused: defining keys again after removals takes no pool memory
  int removed = 0;
  // Takes the lowest keys present until 50 are gone and counts only the calls that removed
  // something.
  for (int k = -500; k <= 500 && removed < 50; ++k) removed += m.UndefineAt(k) ? 1 : 0;
  size_t used = pool->GetUsedSize();
  // These keys lie outside -500 to 500, so each one needs a node of its own. There are exactly as
  // many as were removed, so the freed nodes suffice.
  for (int k = 0; k < removed; ++k) m.DefineAt(pool.Get(), 10000 + k, k);
  EXPECT_EQ(pool->GetUsedSize(), used);
}

TEST_F(UtilMemPoolMap, TextKeysOrderByBytesWithNullAsEmpty) {
  qel_CUtilMemPoolMap<qel_CUtilCoStr, int> m;
  // Each call makes a fresh copy, so equal keys have different addresses and can be matched only
  // by their text.
  auto str = [&](const char* s) { return qel_CUtilMemPoolStr::Alloc(pool.Get(), s); };
  EXPECT_FALSE(m.DefineAt(pool.Get(), str("beta"), 1));
  EXPECT_FALSE(m.DefineAt(pool.Get(), str("Beta"), 2));
  EXPECT_FALSE(m.DefineAt(pool.Get(), qel_CUtilCoStr(), 3));
  EXPECT_FALSE(m.DefineAt(pool.Get(), str("alpha"), 4));
  EXPECT_FALSE(m.DefineAt(pool.Get(), str("b"), 5));
  // the empty text is the same key as null
  EXPECT_TRUE(m.DefineAt(pool.Get(), str(""), 6));
  EXPECT_EQ(m.GetAtDefault(qel_CUtilCoStr(), 0), 6);
  // a different copy of the same text finds the key
  EXPECT_EQ(m.GetAtDefault(str("beta"), 0), 1);
  std::vector<std::string> keys;
  for (auto* n = m.GetFirstNode(); n; n = n->GetNext()) keys.push_back(n->GetKey().GetChars());
  // Upper case comes first because 'B' is 66 and 'a' is 97, and "b" precedes "beta" as its
  // beginning. The null key, also reached as empty text, leads the order.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "Beta", "alpha", "b", "beta"}));
}

TEST_F(UtilMemPoolMap, SetDefineIsDefinedUndefine) {
  qel_CUtilMemPoolSet<int> s;
  EXPECT_FALSE(s.IsDefined(3));
  EXPECT_FALSE(s.DefineAt(pool.Get(), 3));
  // As with the map, true means that the key was already there; the set still holds it once.
  EXPECT_TRUE(s.DefineAt(pool.Get(), 3));
  EXPECT_FALSE(s.DefineAt(pool.Get(), -8));
  EXPECT_FALSE(s.DefineAt(pool.Get(), 12));
  EXPECT_TRUE(s.IsDefined(3));
  EXPECT_EQ(s.GetCnt(), 3);
  std::vector<int> keys;
  for (auto* n = s.GetFirstNode(); n; n = n->GetNext()) keys.push_back(n->GetKey());
  EXPECT_EQ(keys, (std::vector<int>{-8, 3, 12}));
  EXPECT_TRUE(s.UndefineAt(3));
  // The second removal finds nothing and returns false rather than failing.
  EXPECT_FALSE(s.UndefineAt(3));
  EXPECT_FALSE(s.IsDefined(3));
  EXPECT_EQ(s.GetCnt(), 2);
  // Removes by node instead of by key. The node has to belong to this set, so it is looked up
  // there first.
  s.ExtractNode(s.FindNode(-8));
  EXPECT_EQ(s.GetFirstNode()->GetKey(), 12);
  EXPECT_TRUE(s.UndefineAt(12));
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.GetFirstNode(), nullptr);

  // Here the set object itself is made with the pool, and the test does not delete it.
  auto* ts = qel_CUtilMemPoolSet<qel_CUtilCoStr>::Create(pool.Get());
  EXPECT_FALSE(ts->DefineAt(pool.Get(), qel_CUtilCoStr()));
  EXPECT_TRUE(ts->DefineAt(pool.Get(), qel_CUtilMemPoolStr::Alloc(pool.Get(), "")));
  EXPECT_TRUE(ts->IsDefined(qel_CUtilCoStr("")));
  EXPECT_FALSE(ts->IsDefined(qel_CUtilCoStr("x")));
}

// A composite key with its own comparator.
struct PairCompare {
  // Returns a negative number, zero or a positive number, ordering by first and then by second.
  // Comparing instead of subtracting avoids overflow for values far apart. Zero must mean equal,
  // since that is how a duplicate key is recognized.
  static int Compare(const std::pair<int, int>& a, const std::pair<int, int>& b) {
    if (a.first != b.first) return a.first < b.first ? -1 : 1;
    return a.second < b.second ? -1 : (a.second > b.second ? 1 : 0);
  }
};

TEST_F(UtilMemPoolMap, CompositeKeysUseTheirComparator) {
  qel_CUtilMemPoolSet<std::pair<int, int>, PairCompare> s;
  // The pair 1,9 comes twice and must appear once in the result.
  for (auto k : {std::pair{2, 1}, std::pair{1, 9}, std::pair{2, 0}, std::pair{1, 9}}) s.DefineAt(pool.Get(), k);
  std::vector<std::pair<int, int>> keys;
  for (auto* n = s.GetFirstNode(); n; n = n->GetNext()) keys.push_back(n->GetKey());
  EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{1, 9}, {2, 0}, {2, 1}}));
}

}  // namespace

// Keys appended in ascending order make a map that finds, orders and removes like DefineAt's.
TEST_F(UtilMemPoolMap, DefineLastBuildsTheSameMapAsDefineAt) {
  qel_CUtilMemPoolMap<int, int> last, defined;
  // DefineLast appends without being given a place, so the keys must come in ascending order. They
  // run from 0 to 1998 in steps of 3.
  for (int k = 0; k < 2000; k += 3) {
    last.DefineLast(pool.Get(), k, -k);
    defined.DefineAt(pool.Get(), k, -k);
  }
  EXPECT_EQ(Entries(last), Entries(defined));
  // Covers a key before the first, present keys, gaps and the end: 1000 leads to 1002, 1998 is the
  // last key, and 1999 and 2000 give null.
  for (int k : {-1, 0, 1, 2, 3, 1000, 1998, 1999, 2000}) {
    SCOPED_TRACE(k);
    auto* a = last.LowerBound(k);
    auto* b = defined.LowerBound(k);
    // Both must agree on whether there is a node at all before the keys can be compared.
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a) {
      EXPECT_EQ(a->GetKey(), b->GetKey());
    }
  }
  // 999 is 3 * 333 and so is present. Removing and defining it again shows that a map built by
  // appending takes ordinary changes, and brings the count back to that of the other map.
  EXPECT_TRUE(last.UndefineAt(999));
  EXPECT_FALSE(last.IsDefined(999));
  EXPECT_FALSE(last.DefineAt(pool.Get(), 999, 1));
  EXPECT_EQ(last.GetCnt(), defined.GetCnt());

  qel_CUtilMemPoolSet<int> set;
  for (int k : {2, 4, 8}) set.DefineLast(pool.Get(), k);
  EXPECT_TRUE(set.IsDefined(4));
  EXPECT_FALSE(set.IsDefined(5));
  EXPECT_EQ(set.GetLastNode()->GetKey(), 8);
}
