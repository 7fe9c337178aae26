// Ordered map whose nodes come from a memory pool.
#pragma once

#include <cassert>
#include <utility>

#include "util/mempool/util_mempool.h"
#include "util/util_compare.h"
#include "util/util_tree.h"

template <class K, class V, class C = qel_CUtilCompare<K>>
class qel_CUtilMemPoolMap {
 public:
  struct Node : qel_CUtilTreeBaseNode {
    Node(const K& k, const V& v) : key(k), value(v) {}
    K key;
    V value;
    Node* GetNext() const { return static_cast<Node*>(qel_CUtilTreeBaseNode::GetNext()); }
    Node* GetPrev() const { return static_cast<Node*>(qel_CUtilTreeBaseNode::GetPrev()); }
    const K& GetKey() const { return key; }
    V& RefValue() { return value; }
    const V& GetValue() const { return value; }
  };

  qel_CUtilMemPoolMap() = default;
  qel_CUtilMemPoolMap(const qel_CUtilMemPoolMap&) = delete;
  qel_CUtilMemPoolMap& operator=(const qel_CUtilMemPoolMap&) = delete;

  static qel_CUtilMemPoolMap* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CUtilMemPoolMap>(pool); }

  // An existing key gets the new value (its node keeps its place): true.
  // Otherwise a node is inserted before the first greater key: false.
  bool DefineAt(qel_CUtilMemPool* pool, const K& k, const V& v) {
    Node* lb = LowerBound(k);
    if (lb && C::Compare(lb->key, k) == 0) {
      lb->value = v;
      return true;
    }
    Node* n = NewNode(pool, k, v);
    m_Tree.InsertBefore(n, lb);
    return false;
  }
  // Appends a key greater than every key present, with no search; keys given in ascending
  // order build the same map as DefineAt.
  void DefineLast(qel_CUtilMemPool* pool, const K& k, const V& v) {
    assert(IsEmpty() || C::Compare(GetLastNode()->key, k) < 0);
    m_Tree.InsertBefore(NewNode(pool, k, v), nullptr);
  }
  // the value of the key, inserting V() first when it is absent
  V& RefAtDefine(qel_CUtilMemPool* pool, const K& k) {
    Node* lb = LowerBound(k);
    if (lb && C::Compare(lb->key, k) == 0) return lb->value;
    Node* n = NewNode(pool, k, V());
    m_Tree.InsertBefore(n, lb);
    return n->value;
  }
  V GetAtDefault(const K& k, const V& def) const {
    Node* n = FindNode(k);
    return n ? n->value : def;
  }
  // pointer to the value, none when absent
  V* RefAtOrNull(const K& k) const {
    Node* n = FindNode(k);
    return n ? &n->value : nullptr;
  }
  bool IsDefined(const K& k) const { return FindNode(k) != nullptr; }
  bool UndefineAt(const K& k) {
    Node* n = FindNode(k);
    if (!n) return false;
    ExtractNode(n);
    return true;
  }
  void ExtractNode(Node* n) {
    n->Extract();
    n->~Node();
    m_Free = new (static_cast<void*>(n)) FreeLink{m_Free};
  }

  // first node whose key is not less than k, none when all are less
  Node* LowerBound(const K& k) const {
    qel_CUtilTreeBaseNode* t = m_Tree.GetRoot();
    Node* found = nullptr;
    while (t) {
      Node* n = static_cast<Node*>(t);
      if (C::Compare(n->key, k) < 0) {
        t = t->GetRight();
      } else {
        found = n;
        t = t->GetLeft();
      }
    }
    return found;
  }
  Node* FindNode(const K& k) const {
    Node* n = LowerBound(k);
    return n && C::Compare(n->key, k) == 0 ? n : nullptr;
  }
  Node* GetFirstNode() const { return static_cast<Node*>(m_Tree.GetFirst()); }
  Node* GetLastNode() const { return static_cast<Node*>(m_Tree.GetLast()); }
  int GetCnt() const { return m_Tree.GetCnt(); }
  bool IsEmpty() const { return m_Tree.IsEmpty(); }

 private:
  Node* NewNode(qel_CUtilMemPool* pool, const K& k, const V& v) {
    if (m_Free) {
      FreeLink* f = m_Free;
      m_Free = f->next;
      return new (static_cast<void*>(f)) Node(k, v);
    }
    return qel_PoolNew<Node>(pool, k, v);
  }

  struct FreeLink {
    FreeLink* next;
  };
  static_assert(sizeof(FreeLink) <= sizeof(Node));

  qel_CUtilTreeBase m_Tree;
  FreeLink* m_Free = nullptr;  // storage of extracted nodes, reused before new nodes are taken
};
