// Helpers of the generation stages: corner groups by frame-value key, in-place sums, record blocks.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tool/prep/tool_prep.h"
#include "tool/prep/tool_prep_par.h"

// The once-per-model progress message of a stage: kind 1, the model's name as [1].
inline void ReportStageProgress(qel_CUtilMsgHandler* handler, const char* code, const char* text,
                                const qel_CToolPrepModel* model) {
  qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_INFO, qel_CUtilMsg(code, text, {qel_CUtilStr(), ModelNameOf(model)}));
}

// corner k of a face whose corners are all present
inline const qel_CToolPrepVertex* CornerOf(const qel_CToolPrepFace* face, int k) {
  const qel_CToolPrepVertex* v = face->vertex_array.FetchAtRaw(k);
  assert(v);
  return v;
}

// the largest frame count among the per-frame operands, 0 when all are constants
template <class... T>
int PerFrmCnt(const T&... operands) {
  int cnt = 0;
  ((cnt = operands.HasFrmArray() ? std::max(cnt, operands.GetFrmCnt()) : cnt), ...);
  return cnt;
}

// Gives acc a per-frame array of at least cnt frames that no other value shares, with the
// frames acc reads now, so that sums can be written into it.
template <class T>
void OwnFrms(qel_CUtilMemPool* pool, T& acc, int cnt) {
  typename T::Rec* rec = acc.GetRec();
  if (rec && rec->share_cnt == 1 && rec->elem_array.GetCnt() >= cnt) return;
  if (rec) cnt = std::max(cnt, rec->elem_array.GetCnt());
  auto* own = qel_ToolPrepNewFrmRec<typename T::Elem>(pool, cnt);
  for (int i = 0; i < cnt; ++i) own->elem_array.InsertBack(pool, acc.GetFrmAt(i));
  acc = T(own);
}

// Frames on the pools given and on the pools of the operands' per-frame records, each once, for
// the span of a computation: the temporaries of frame value arithmetic, made in the pool of
// their first per-frame operand, go when it ends. What is made to last is made before.
class qel_CToolPrepTermFrms {
 public:
  template <class... T>
  explicit qel_CToolPrepTermFrms(std::initializer_list<qel_CUtilMemPool*> pools, const T&... operands) {
    for (qel_CUtilMemPool* pool : pools) Open(pool);
    (Open(operands.GetFrmPool()), ...);
  }
  qel_CToolPrepTermFrms(const qel_CToolPrepTermFrms&) = delete;
  qel_CToolPrepTermFrms& operator=(const qel_CToolPrepTermFrms&) = delete;
  ~qel_CToolPrepTermFrms() {
    for (int i = m_Cnt - 1; i >= 0; --i) m_aFrm[i].reset();
  }

 private:
  static constexpr int kMaxCnt = 8;
  void Open(qel_CUtilMemPool* pool) {
    if (!pool) return;
    for (int i = 0; i < m_Cnt; ++i)
      if (m_aPool[i] == pool) return;
    // beyond the room, temporaries made there stay until their pool goes
    if (m_Cnt == kMaxCnt) return;
    m_aPool[m_Cnt] = pool;
    m_aFrm[m_Cnt++].emplace(pool);
  }
  qel_CUtilMemPool* m_aPool[kMaxCnt] = {};
  std::optional<qel_CUtilMemPoolFrm> m_aFrm[kMaxCnt];
  int m_Cnt = 0;
};

inline void AddStageElem(qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) {
  a.x = a.x + b.x;
  a.y = a.y + b.y;
  a.z = a.z + b.z;
}
inline void AddStageElem(qel_CToolPrepMat3& a, const qel_CToolPrepMat3& b) {
  for (int k = 0; k < 9; ++k) a.m[k] = a.m[k] + b.m[k];
}

// acc.AddAssign(term), frame by frame the same sums, but a per-frame sum is kept in one
// array of its own instead of a new array per addition. Allocates only when acc does not
// yet own frames enough for term (see OwnFrms).
template <class T>
void AddInto(qel_CUtilMemPool* pool, T& acc, const T& term) {
  if (!acc.HasFrmArray() && !term.HasFrmArray()) {
    acc.AddAssign(term);
    return;
  }
  OwnFrms(pool, acc, term.GetFrmCnt());
  auto& frames = acc.GetRec()->elem_array;
  for (int i = 0; i < frames.GetCnt(); ++i) AddStageElem(frames.RefAtRaw(i), term.GetFrmAt(i));
}

// ---------------------------------------------------------------------------
// Corner groups (tool_prep_group.cpp). Corner 3 f + k is corner k of face f of the variant.

// Numbers the keys of comp_cnt floats each (none NaN) so that equal keys get one number, the
// numbers counted up as the keys first come; equality is that of the components (-0 equals
// +0), as for Compare and IsEqual. Returns how many numbers were given.
int NumberFlatKeys(const std::vector<float>& aComp, int comp_cnt, std::vector<int>& aKeyNum);

// The frame values of a corner's vertex that make up its key, compared in this order.
enum qel_EToolPrepStageKey { qel_STAGE_KEY_POINT, qel_STAGE_KEY_POINT_NORMAL };

// The distinct vertex records of a variant's corners, numbered as they first come.
struct qel_CToolPrepCornerRecs {
  std::vector<int> aCornerRec;                   // the number of every corner's record
  std::vector<const qel_CToolPrepVertex*> aRec;  // the records by number
};

// With exact, each record is numbered once, as the stages that share new records by source
// record need; otherwise a record the one-thread look-up cache lost may carry a second
// number, which only its key or class ever joins.
void NumberCornerRecs(const qel_CToolPrepVariant* variant, qel_CToolPrepCornerRecs& recs, bool exact);

// True when the model check would leave the record as it is: every value finite in every
// frame, every bone weight finite. The check repairs a record in place and drops the first
// face that meets it broken, so only such records may serve more than one corner.
bool IsVertexSound(const qel_CToolPrepVertex* v);

// The new records of a stage by (source record number, result tag), so that the corners of
// one source record with one result share a record: the first result of each source record
// in a table, further ones in a look-up map. Records that are not sound are never kept, so
// such corners each get a record of their own, as the check expects.
class qel_CToolPrepSharedRecs {
 public:
  explicit qel_CToolPrepSharedRecs(size_t rec_cnt) : m_First(rec_cnt) {}
  // the record kept for (rec, tag), none when there is none
  qel_CToolPrepVertex* Find(int rec, uint64_t tag) const {
    const Slot& slot = m_First[size_t(rec)];
    if (slot.vertex && slot.tag == tag) return slot.vertex;
    if (m_More.empty()) return nullptr;
    const auto it = m_More.find(Key{rec, tag});
    return it == m_More.end() ? nullptr : it->second;
  }
  // keeps v for (rec, tag), found by neither yet, when it is sound
  void Keep(int rec, uint64_t tag, qel_CToolPrepVertex* v) {
    if (!IsVertexSound(v)) return;
    Slot& slot = m_First[size_t(rec)];
    if (!slot.vertex) {
      slot = {tag, v};
      return;
    }
    m_More.emplace(Key{rec, tag}, v);
  }

 private:
  struct Slot {
    uint64_t tag = 0;
    qel_CToolPrepVertex* vertex = nullptr;
  };
  struct Key {
    int rec;
    uint64_t tag;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return size_t((k.tag ^ uint64_t(uint32_t(k.rec))) * 0x9e3779b97f4a7c15ull); }
  };

  std::vector<Slot> m_First;
  std::unordered_map<Key, qel_CToolPrepVertex*, KeyHash> m_More;  // look-up only
};

// The group of every corner, none = -1, corners of one group having equal keys; groups are
// numbered in the order their first corners come.
struct qel_CToolPrepCornerGroups {
  std::vector<int> aCornerGroup;
  int group_cnt = 0;
};

// Groups every corner by its record's key: constants through NumberFlatKeys, per-frame keys by
// a sort. False, with the groups unusable, when some key holds a NaN component: Compare is
// then no order, and only the ordered map gives the answers a map look-up gives.
bool GroupCornersByKey(const qel_CToolPrepCornerRecs& recs, qel_EToolPrepStageKey key,
                        qel_CToolPrepCornerGroups& groups);

// Groups by (point, normal) through an ordered map keyed by Compare: the corners whose aDefine
// entry is set (all for none) enter their keys in corner order, the key of a vertex record
// once; then the others look theirs up, -1 when the map lacks it. For keys of any value.
void GroupCornersByMap(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant,
                       const std::vector<uint8_t>* aDefine, qel_CToolPrepCornerGroups& groups);

// Storage for cnt records in one pool block, made one by one as Create makes them: each index
// once, records in the order their serials should run. Like every pool record, they go with
// the pool frame and never see their destructors. The block is cleared by the workers at
// once, so that its fresh pages are not taken one by one as the records are made.
template <class T>
class qel_CToolPrepRecBlock {
 public:
  qel_CToolPrepRecBlock(qel_CUtilMemPool* pool, int cnt)
      : m_Block(cnt > 0 ? static_cast<T*>(pool->AllocBlock(sizeof(T) * size_t(cnt), alignof(T))) : nullptr) {
    if (m_Block) ParClearBlock(m_Block, sizeof(T) * size_t(cnt));
  }
  // record i with its defaults and the pool's next serial
  T* NewAt(qel_CUtilMemPool* pool, int i) {
    T* r = new (static_cast<void*>(m_Block + i)) T();
    r->serial = pool->NextSerial();
    return r;
  }
  // record i with its defaults and the given serial, taken from the pool beforehand: the pool
  // is not touched, so records can be made by many threads at once
  T* NewAtWithSerial(int i, uint64_t serial) const {
    T* r = new (static_cast<void*>(m_Block + i)) T();
    r->serial = serial;
    return r;
  }
  // where record i lies, made or not
  T* GetPtrAt(int i) const { return m_Block + i; }

 private:
  T* m_Block;
};

// Record f of the block as a face of the source face's family and label, its corners still
// to be set.
inline qel_CToolPrepFace* NewFaceLike(qel_CToolPrepRecBlock<qel_CToolPrepFace>& block, qel_CUtilMemPool* pool, int f,
                                      const qel_CToolPrepFace* source) {
  qel_CToolPrepFace* face = block.NewAt(pool, f);
  face->family = source->family;
  face->label = source->label;
  return face;
}

// An empty face list of room for cnt faces for a result variant (none for no faces).
inline void ReserveFaces(qel_CUtilMemPool* pool, qel_CToolPrepVariant* variant, int cnt) {
  if (cnt == 0) return;
  variant->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);
  variant->face_array->Reserve(pool, cnt);
}

// the attributes CloneVertex gives a new record: frame values, texture coordinates, bone weights
void CopyVertexAll(qel_CUtilMemPool* pool, qel_CToolPrepVertex* dst, const qel_CToolPrepVertex* src);

// A new record (the pool's next serial) with CopyVertexAll's attributes; its coordinate sets
// come right behind it in the pool, where a walk over the record's fields finds them.
inline qel_CToolPrepVertex* NewVertexCopy(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* src) {
  qel_CToolPrepVertex* v = qel_PoolNew<qel_CToolPrepVertex>(pool);
  v->serial = pool->NextSerial();
  CopyVertexAll(pool, v, src);
  return v;
}

// NewVertexCopy into record i of a block; its coordinate sets come next in the pool.
inline qel_CToolPrepVertex* NewVertexCopyAt(qel_CToolPrepRecBlock<qel_CToolPrepVertex>& block, qel_CUtilMemPool* pool,
                                            int i, const qel_CToolPrepVertex* src) {
  qel_CToolPrepVertex* v = block.NewAt(pool, i);
  CopyVertexAll(pool, v, src);
  return v;
}
