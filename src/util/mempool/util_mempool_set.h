// Ordered set whose nodes come from a memory pool.
#pragma once

#include "util/mempool/util_mempool_map.h"

template <class K, class C = qel_CUtilCompare<K>>
class qel_CUtilMemPoolSet {
 public:
  struct Empty {};
  using Map = qel_CUtilMemPoolMap<K, Empty, C>;
  using Node = typename Map::Node;

  qel_CUtilMemPoolSet() = default;
  qel_CUtilMemPoolSet(const qel_CUtilMemPoolSet&) = delete;
  qel_CUtilMemPoolSet& operator=(const qel_CUtilMemPoolSet&) = delete;

  static qel_CUtilMemPoolSet* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CUtilMemPoolSet>(pool); }

  // true if the key was present, else inserted and false
  bool DefineAt(qel_CUtilMemPool* pool, const K& k) { return m_Map.DefineAt(pool, k, Empty()); }
  // a key greater than every key present, appended with no search
  void DefineLast(qel_CUtilMemPool* pool, const K& k) { m_Map.DefineLast(pool, k, Empty()); }
  bool IsDefined(const K& k) const { return m_Map.IsDefined(k); }
  // removes the key's node; true if it was present
  bool UndefineAt(const K& k) { return m_Map.UndefineAt(k); }
  void ExtractNode(Node* n) { m_Map.ExtractNode(n); }
  Node* LowerBound(const K& k) const { return m_Map.LowerBound(k); }
  Node* FindNode(const K& k) const { return m_Map.FindNode(k); }
  Node* GetFirstNode() const { return m_Map.GetFirstNode(); }
  Node* GetLastNode() const { return m_Map.GetLastNode(); }
  int GetCnt() const { return m_Map.GetCnt(); }
  bool IsEmpty() const { return m_Map.IsEmpty(); }

 private:
  Map m_Map;
};
