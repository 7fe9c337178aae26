// The pools of one model's records through the stages: each stage makes its records in a pool
// of its own, and a pool goes as soon as nothing of the model refers into it any more.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tool/prep/tool_prep.h"

// The model's lasting pool (names, kinds, families: what every stage shares) is never let go
// here; a pool added with a release (the reader's vertices and faces) and the stages' own
// pools are, by Settle, once a walk over the model finds nothing that lies in them. A stage's
// frame values may still allocate in the pool of their operands: such a pool is referred to
// by them, so it stays. A model that takes less than own_min_byte_cnt as read keeps its
// stages in the lasting pool (a pool each would cost more than it gives back).
class qel_CToolPrepModelPools {
 public:
  qel_CToolPrepModelPools(qel_CUtilMemPool* base, size_t own_min_byte_cnt);
  qel_CToolPrepModelPools(const qel_CToolPrepModelPools&) = delete;
  qel_CToolPrepModelPools& operator=(const qel_CToolPrepModelPools&) = delete;
  // the lasting pool's serials go on after every serial given here
  ~qel_CToolPrepModelPools();

  // A pool the model's records lie in, whose records release lets go; its serials are
  // those of the lasting pool (it gives none itself).
  void AddReleasable(qel_CUtilMemPool* pool, std::function<void()> release);
  // the pool of the next stage, its serials following every serial given so far
  qel_CUtilMemPool* Next();
  // the pool of the last stage (the lasting pool before the first)
  qel_CUtilMemPool* GetLast() const { return m_Last; }
  // true once a stage took a pool of its own: the model is not small
  bool HasOwnPools() const { return m_Last != m_Base; }
  // Lets go of every pool that nothing reachable from the model lies in (the last stage's
  // pool stays). A variant walked once is not walked again while it stays in the model.
  void Settle(const qel_CToolPrepModel* model);
  // After the last Settle, once some of the model's variants are no longer needed (their
  // runtime files are written): lets go of every pool that neither the model's own records
  // nor a variant still live (by place in the model's list, as Settle saw it) lie in. The
  // model's records must not have taken other pools since (the check repairs in place).
  // One call at a time.
  void SettleLive(const std::vector<bool>& live);
  // how many releasable pools are held (tests)
  int GetHeldCnt() const;

 private:
  struct Entry {
    qel_CUtilMemPool* pool = nullptr;
    qel_CUtilPtr<qel_CUtilMemPool> own;  // a stage's pool
    std::function<void()> release;       // or the release of an added one
    bool held = true;
  };

  void ReleaseOutside(uint64_t mask);

  qel_CUtilMemPool* m_Base;
  qel_CUtilMemPool* m_Last;
  size_t m_OwnMinByteCnt;
  std::vector<Entry> m_aEntry;
  // the variants of the model at the last Settle, with the pools (bits by entry) they reach
  std::vector<std::pair<const qel_CToolPrepVariant*, uint64_t>> m_aVariantMask;
  uint64_t m_ModelMask = 0;  // the pools the model's own records lie in
};
