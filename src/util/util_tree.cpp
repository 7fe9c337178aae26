// Treap of intrusive nodes with parent links.
#include "util/util_tree.h"

#include <cassert>

namespace {

// Keeps caller-owned nodes in a binary tree whose in-order walk is the sequence and whose smallest
// priority sits at the root. Insertion links a leaf at its place and rotates it up; removal
// rotates the node down and unlinks it. Both share one rotation, which leaves the sequence
// unchanged. Parent links let a walk step to a neighbour without a stack.
qel_CUtilTreeBaseNode* Leftmost(qel_CUtilTreeBaseNode* n) {
  while (n && n->GetLeft()) n = n->GetLeft();
  return n;
}

qel_CUtilTreeBaseNode* Rightmost(qel_CUtilTreeBaseNode* n) {
  while (n && n->GetRight()) n = n->GetRight();
  return n;
}

}  // namespace

qel_CUtilTreeBaseNode* qel_CUtilTreeBaseNode::GetNext() const {
  if (m_Right) return Leftmost(m_Right);
  const qel_CUtilTreeBaseNode* n = this;
  qel_CUtilTreeBaseNode* p = m_Parent;
  // Climbing out of a right subtree passes ancestors that come earlier; the first one reached from
  // its left is next. From the last node the climb ends at null.
  while (p && p->m_Right == n) {
    n = p;
    p = p->m_Parent;
  }
  return p;
}

qel_CUtilTreeBaseNode* qel_CUtilTreeBaseNode::GetPrev() const {
  if (m_Left) return Rightmost(m_Left);
  const qel_CUtilTreeBaseNode* n = this;
  qel_CUtilTreeBaseNode* p = m_Parent;
  while (p && p->m_Left == n) {
    n = p;
    p = p->m_Parent;
  }
  return p;
}

void qel_CUtilTreeBaseNode::Extract() {
  if (m_Tree) m_Tree->Remove(this);
}

qel_CUtilTreeBaseNode* qel_CUtilTreeBase::GetFirst() const { return Leftmost(m_Root); }

qel_CUtilTreeBaseNode* qel_CUtilTreeBase::GetLast() const { return Rightmost(m_Root); }

// The shifts map a nonzero state to a nonzero state, so the sequence cannot get stuck at 0.
uint32_t qel_CUtilTreeBase::NextPrio() {
  // xorshift32
  uint32_t x = m_Seed;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  m_Seed = x;
  return x;
}

// Needs a parent, which is read unchecked. The subtree between n and p in the order changes sides,
// so the sequence stays as it was.
void qel_CUtilTreeBase::RotateUp(qel_CUtilTreeBaseNode* n) {
  qel_CUtilTreeBaseNode* p = n->m_Parent;
  qel_CUtilTreeBaseNode* g = p->m_Parent;
  if (p->m_Left == n) {
    p->m_Left = n->m_Right;
    if (n->m_Right) n->m_Right->m_Parent = p;
    n->m_Right = p;
  } else {
    p->m_Right = n->m_Left;
    if (n->m_Left) n->m_Left->m_Parent = p;
    n->m_Left = p;
  }
  p->m_Parent = n;
  n->m_Parent = g;
  if (!g)
    m_Root = n;
  else if (g->m_Left == p)
    g->m_Left = n;
  else
    g->m_Right = n;
}

void qel_CUtilTreeBase::InsertBefore(qel_CUtilTreeBaseNode* node, qel_CUtilTreeBaseNode* pos) {
  // A node must leave its old tree first, since its links are overwritten here.
  assert(!node->m_Tree);
  assert(!pos || pos->m_Tree == this);
  node->m_Left = node->m_Right = nullptr;
  node->m_Tree = this;
  node->m_Prio = NextPrio();
  // link as a leaf at the in-order place
  if (!m_Root) {
    node->m_Parent = nullptr;
    m_Root = node;
  } else if (!pos) {
    qel_CUtilTreeBaseNode* last = Rightmost(m_Root);
    last->m_Right = node;
    node->m_Parent = last;
  } else if (!pos->m_Left) {
    pos->m_Left = node;
    node->m_Parent = pos;
  } else {
    // The predecessor of pos has no right child, so that slot is free and lies directly before
    // pos.
    qel_CUtilTreeBaseNode* prev = Rightmost(pos->m_Left);
    prev->m_Right = node;
    node->m_Parent = prev;
  }
  ++m_Cnt;
  // restore the heap order of priorities
  while (node->m_Parent && node->m_Prio < node->m_Parent->m_Prio) RotateUp(node);
}

// Raising the child with the smaller priority keeps the heap order among the others: with children
// 5 and 9, the 5 goes up and becomes the parent of the 9's side.
void qel_CUtilTreeBase::Remove(qel_CUtilTreeBaseNode* n) {
  assert(n->m_Tree == this);
  // rotate the node down until it has at most one child
  while (n->m_Left && n->m_Right) RotateUp(n->m_Left->m_Prio < n->m_Right->m_Prio ? n->m_Left : n->m_Right);
  qel_CUtilTreeBaseNode* child = n->m_Left ? n->m_Left : n->m_Right;
  qel_CUtilTreeBaseNode* p = n->m_Parent;
  if (child) child->m_Parent = p;
  if (!p)
    m_Root = child;
  else if (p->m_Left == n)
    p->m_Left = child;
  else
    p->m_Right = child;
  n->m_Left = n->m_Right = n->m_Parent = nullptr;
  n->m_Tree = nullptr;
  --m_Cnt;
}

void qel_CUtilTreeBase::ExtractAll() {
  // iterative post-order unlinking
  qel_CUtilTreeBaseNode* n = m_Root;
  while (n) {
    if (n->m_Left) {
      n = n->m_Left;
    } else if (n->m_Right) {
      n = n->m_Right;
    } else {
      qel_CUtilTreeBaseNode* p = n->m_Parent;
      // Clearing the parent's link turns it into a leaf once both sides are done; otherwise the
      // loop would descend into the same child again.
      if (p) (p->m_Left == n ? p->m_Left : p->m_Right) = nullptr;
      n->m_Parent = nullptr;
      n->m_Tree = nullptr;
      n = p;
    }
  }
  m_Root = nullptr;
  m_Cnt = 0;
}
