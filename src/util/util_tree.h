// Ordered tree of intrusive nodes; the caller decides the order by where it inserts.
#pragma once

#include <cstdint>

class qel_CUtilTreeBase;

class qel_CUtilTreeBaseNode {
 public:
  qel_CUtilTreeBaseNode() = default;
  qel_CUtilTreeBaseNode(const qel_CUtilTreeBaseNode&) = delete;
  qel_CUtilTreeBaseNode& operator=(const qel_CUtilTreeBaseNode&) = delete;

  qel_CUtilTreeBaseNode* GetLeft() const { return m_Left; }
  qel_CUtilTreeBaseNode* GetRight() const { return m_Right; }
  qel_CUtilTreeBaseNode* GetParent() const { return m_Parent; }
  // in-order neighbours; none at the ends
  qel_CUtilTreeBaseNode* GetNext() const;
  qel_CUtilTreeBaseNode* GetPrev() const;
  qel_CUtilTreeBase* GetTree() const { return m_Tree; }
  bool IsInTree() const { return m_Tree != nullptr; }
  // removes the node from its tree (nothing when it is in none)
  void Extract();

 private:
  friend class qel_CUtilTreeBase;
  qel_CUtilTreeBaseNode* m_Left = nullptr;
  qel_CUtilTreeBaseNode* m_Right = nullptr;
  qel_CUtilTreeBaseNode* m_Parent = nullptr;
  qel_CUtilTreeBase* m_Tree = nullptr;
  uint32_t m_Prio = 0;
};

// Balanced by random priorities from a fixed seed (a treap): logarithmic expected
// depth, and the same shape on every run.
class qel_CUtilTreeBase {
 public:
  qel_CUtilTreeBase() = default;
  qel_CUtilTreeBase(const qel_CUtilTreeBase&) = delete;
  qel_CUtilTreeBase& operator=(const qel_CUtilTreeBase&) = delete;

  qel_CUtilTreeBaseNode* GetRoot() const { return m_Root; }
  qel_CUtilTreeBaseNode* GetFirst() const;
  qel_CUtilTreeBaseNode* GetLast() const;
  // inserts node before pos in the order, or at the end when pos is none
  void InsertBefore(qel_CUtilTreeBaseNode* node, qel_CUtilTreeBaseNode* pos);
  void InsertBack(qel_CUtilTreeBaseNode* node) { InsertBefore(node, nullptr); }
  // removes every node (the nodes themselves are not touched beyond their links)
  void ExtractAll();
  bool IsEmpty() const { return m_Root == nullptr; }
  int GetCnt() const { return m_Cnt; }

 private:
  friend class qel_CUtilTreeBaseNode;
  void RotateUp(qel_CUtilTreeBaseNode* n);
  void Remove(qel_CUtilTreeBaseNode* n);
  uint32_t NextPrio();

  qel_CUtilTreeBaseNode* m_Root = nullptr;
  int m_Cnt = 0;
  uint32_t m_Seed = 0x9e3779b9u;
};
