// Ordered tree: positional insertion and extraction against a reference order, links, depth.
#include "util/util_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace {

struct TNode : qel_CUtilTreeBaseNode {
  int id = 0;
};

std::vector<TNode*> Forward(const qel_CUtilTreeBase& t) {
  std::vector<TNode*> r;
  for (auto* n = t.GetFirst(); n; n = n->GetNext()) r.push_back(static_cast<TNode*>(n));
  return r;
}

std::vector<TNode*> Backward(const qel_CUtilTreeBase& t) {
  std::vector<TNode*> r;
  for (auto* n = t.GetLast(); n; n = n->GetPrev()) r.push_back(static_cast<TNode*>(n));
  std::reverse(r.begin(), r.end());
  return r;
}

// Walks the whole tree with an explicit stack: every child points back to its parent and
// every node names the tree. Gives the largest depth (a lone root has depth 1) and the count.
std::pair<int, int> Walk(const qel_CUtilTreeBase& t) {
  int max_depth = 0, cnt = 0;
  std::vector<std::pair<qel_CUtilTreeBaseNode*, int>> stack;
  if (t.GetRoot()) {
    EXPECT_EQ(t.GetRoot()->GetParent(), nullptr);
    stack.emplace_back(t.GetRoot(), 1);
  }
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    ++cnt;
    max_depth = std::max(max_depth, d);
    if (n->GetTree() != &t) ADD_FAILURE() << "node outside the tree";
    for (qel_CUtilTreeBaseNode* c : {n->GetLeft(), n->GetRight()}) {
      if (!c) continue;
      if (c->GetParent() != n) ADD_FAILURE() << "broken parent link";
      stack.emplace_back(c, d + 1);
    }
  }
  return {max_depth, cnt};
}

TEST(UtilTree, RandomInsertsAndExtractsKeepTheReferenceOrder) {
  constexpr int kOps = 100000;
  std::vector<TNode> nodes(kOps);
  qel_CUtilTreeBase tree;
  std::vector<TNode*> ref;
  std::mt19937 rng(20240611);
  int next = 0;
  for (int op = 0; op < kOps; ++op) {
    // keep a few thousand nodes in the tree so that both kinds of step stay frequent
    bool insert = ref.empty() || rng() % 100 < (ref.size() < 3000 ? 60u : 40u);
    if (insert) {
      size_t at = rng() % (ref.size() + 1);
      TNode* n = &nodes[static_cast<size_t>(next)];
      n->id = next++;
      tree.InsertBefore(n, at == ref.size() ? nullptr : ref[at]);
      ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(at), n);
      ASSERT_TRUE(n->IsInTree());
    } else {
      size_t at = rng() % ref.size();
      TNode* n = ref[at];
      n->Extract();
      ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_FALSE(n->IsInTree());
      ASSERT_EQ(n->GetTree(), nullptr);
      // a node in no tree is left alone
      n->Extract();
    }
    ASSERT_EQ(tree.GetCnt(), static_cast<int>(ref.size())) << op;
    if (op % 2500 == 0) {
      ASSERT_EQ(Forward(tree), ref) << op;
      ASSERT_EQ(Backward(tree), ref) << op;
      ASSERT_EQ(Walk(tree).second, tree.GetCnt());
    }
  }
  EXPECT_EQ(Forward(tree), ref);
  EXPECT_EQ(Backward(tree), ref);
  EXPECT_EQ(tree.GetFirst(), ref.front());
  EXPECT_EQ(tree.GetLast(), ref.back());
  EXPECT_EQ(ref.front()->GetPrev(), nullptr);
  EXPECT_EQ(ref.back()->GetNext(), nullptr);

  tree.ExtractAll();
  EXPECT_TRUE(tree.IsEmpty());
  EXPECT_EQ(tree.GetCnt(), 0);
  EXPECT_EQ(tree.GetFirst(), nullptr);
  for (TNode* n : ref) {
    ASSERT_FALSE(n->IsInTree());
    ASSERT_EQ(n->GetLeft(), nullptr);
    ASSERT_EQ(n->GetRight(), nullptr);
    ASSERT_EQ(n->GetParent(), nullptr);
  }
  // extracted nodes go into a tree again
  tree.InsertBack(ref[0]);
  tree.InsertBefore(ref[1], ref[0]);
  EXPECT_EQ(Forward(tree), (std::vector<TNode*>{ref[1], ref[0]}));
  tree.ExtractAll();
}

TEST(UtilTree, DepthStaysLogarithmicAtAMillionNodes) {
  constexpr int kCnt = 1000000;
  const int bound = static_cast<int>(4 * std::log2(kCnt));
  std::vector<TNode> nodes(kCnt);
  struct Case {
    const char* name;
    int mode;  // 0 always at the back, 1 always at the front, 2 always before the previous node's successor
  };
  for (Case c : {Case{"back", 0}, Case{"front", 1}, Case{"middle", 2}}) {
    SCOPED_TRACE(c.name);
    qel_CUtilTreeBase tree;
    qel_CUtilTreeBaseNode* pos = nullptr;
    for (int i = 0; i < kCnt; ++i) {
      TNode* n = &nodes[static_cast<size_t>(i)];
      if (c.mode == 0)
        tree.InsertBack(n);
      else if (c.mode == 1)
        tree.InsertBefore(n, tree.GetFirst());
      else {
        tree.InsertBefore(n, pos);
        // alternate the insertion place around a sliding point
        if (i % 2 == 0) pos = n;
      }
    }
    auto [depth, cnt] = Walk(tree);
    EXPECT_EQ(cnt, kCnt);
    EXPECT_LE(depth, bound);
    // extracting every other node keeps it balanced
    for (int i = 0; i < kCnt; i += 2) nodes[static_cast<size_t>(i)].Extract();
    auto [depth2, cnt2] = Walk(tree);
    EXPECT_EQ(cnt2, kCnt / 2);
    EXPECT_EQ(tree.GetCnt(), kCnt / 2);
    EXPECT_LE(depth2, bound);
    tree.ExtractAll();
  }
}

}  // namespace
