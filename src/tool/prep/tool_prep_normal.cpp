// Smooth normals, opposite vertices and neighbour faces of the variants' triangles.
#include "tool/prep/tool_prep.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <initializer_list>

namespace {

// Look-up caches by source vertex record hold this many slots: room for the vertices of a
// few rows of a large grid, so that a mesh with vertex locality mostly skips the map.
constexpr int kVertexCacheSlotCnt = 1 << 16;

// Three-way order of frame vectors; two constants are ordered without the frame walk and
// without branches on the components (a NaN component compares equal).
int CompareVec3(const qel_CToolPrepFrmVec3& a, const qel_CToolPrepFrmVec3& b) {
  if (a.HasFrmArray() || b.HasFrmArray()) return qel_CToolPrepFrmVec3::Compare(a, b);
  const qel_CToolPrepVec3& p = a.GetConst();
  const qel_CToolPrepVec3& q = b.GetConst();
  const int cx = int(q.x < p.x) - int(p.x < q.x);
  const int cy = int(q.y < p.y) - int(p.y < q.y);
  const int cz = int(q.z < p.z) - int(p.z < q.z);
  return cx ? cx : (cy ? cy : cz);
}

// the largest frame count among the per-frame operands, 0 when all are constants
int PerFrmCnt(std::initializer_list<const qel_CToolPrepFrmVec3*> operands) {
  int cnt = 0;
  for (const qel_CToolPrepFrmVec3* v : operands) {
    if (v->HasFrmArray()) cnt = std::max(cnt, v->GetFrmCnt());
  }
  return cnt;
}

// Gives acc a per-frame array of at least cnt frames that no other value shares, with the
// frames acc reads now, so that sums can be written into it.
void OwnFrms(qel_CUtilMemPool* pool, qel_CToolPrepFrmVec3& acc, int cnt) {
  qel_CToolPrepFrmVec3::Rec* rec = acc.GetRec();
  if (rec && rec->share_cnt == 1 && rec->elem_array.GetCnt() >= cnt) return;
  if (rec) cnt = std::max(cnt, rec->elem_array.GetCnt());
  auto* own = qel_PoolNew<qel_CToolPrepFrmVec3::Rec>(pool);
  own->pool = pool;
  own->elem_array.Reserve(pool, cnt);
  for (int i = 0; i < cnt; ++i) own->elem_array.InsertBack(pool, acc.GetFrmAt(i));
  acc = qel_CToolPrepFrmVec3(own);
}

// acc.AddAssign(term), frame by frame the same sums, but a per-frame sum is kept in one
// array of its own instead of a new array per addition.
void AddInto(qel_CUtilMemPool* pool, qel_CToolPrepFrmVec3& acc, const qel_CToolPrepFrmVec3& term) {
  if (!acc.HasFrmArray() && !term.HasFrmArray()) {
    acc.AddAssign(term);
    return;
  }
  OwnFrms(pool, acc, term.GetFrmCnt());
  qel_CUtilMemPoolArray<qel_CToolPrepVec3>& frames = acc.GetRec()->elem_array;
  for (int i = 0; i < frames.GetCnt(); ++i) {
    qel_CToolPrepVec3& a = frames.RefAtRaw(i);
    const qel_CToolPrepVec3 b = term.GetFrmAt(i);
    a.x = a.x + b.x;
    a.y = a.y + b.y;
    a.z = a.z + b.z;
  }
}

const qel_CToolPrepVertex* CornerOf(const qel_CToolPrepFace* face, int k) {
  const qel_CToolPrepVertex* v = face->vertex_array.FetchAtRaw(k);
  assert(v);
  return v;
}

void AppendFace(qel_CUtilMemPool* pool, qel_CToolPrepVariant* variant, qel_CToolPrepFace* face) {
  qel_InsertBackOf(pool, variant->face_array, face);
}

// An empty face list of the expected size for a result variant (none for no faces).
void ReserveFaces(qel_CUtilMemPool* pool, qel_CToolPrepVariant* variant, int cnt) {
  if (cnt == 0) return;
  variant->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);
  variant->face_array->Reserve(pool, cnt);
}

// ---------------------------------------------------------------------------
// normals

struct qel_CToolPrepNormalKey {
  qel_CToolPrepFrmVec3 point;
  qel_CToolPrepFrmVec3 normal;
};

struct qel_CToolPrepNormalKeyCompare {
  static int Compare(const qel_CToolPrepNormalKey& a, const qel_CToolPrepNormalKey& b) {
    int c = CompareVec3(a.point, b.point);
    return c ? c : CompareVec3(a.normal, b.normal);
  }
};

using qel_CToolPrepNormalMap =
    qel_CUtilMemPoolMap<qel_CToolPrepNormalKey, qel_CToolPrepFrmVec3, qel_CToolPrepNormalKeyCompare>;

qel_CToolPrepNormalKey NormalKeyOf(const qel_CToolPrepVertex* v) { return {v->point, v->normal}; }

// The entries of recently seen vertex records: corners of one record have one key. Direct
// mapped by address; a slot only ever names the entry of its own vertex, so the answers do
// not depend on where records lie.
class qel_CToolPrepNormalCache {
 public:
  explicit qel_CToolPrepNormalCache(qel_CUtilMemPool* pool) { m_SlotArray.SetCnt(pool, kVertexCacheSlotCnt); }

  qel_CToolPrepFrmVec3& RefAtDefine(qel_CUtilMemPool* pool, qel_CToolPrepNormalMap& map,
                                    const qel_CToolPrepVertex* v) {
    Slot& slot = SlotOf(v);
    if (slot.vertex != v) {
      slot.vertex = v;
      slot.entry = &map.RefAtDefine(pool, NormalKeyOf(v));
    }
    return *slot.entry;
  }
  const qel_CToolPrepFrmVec3* GetAtOrNull(const qel_CToolPrepNormalMap& map, const qel_CToolPrepVertex* v) {
    Slot& slot = SlotOf(v);
    if (slot.vertex == v) return slot.entry;
    return map.RefAtOrNull(NormalKeyOf(v));
  }

 private:
  struct Slot {
    const qel_CToolPrepVertex* vertex = nullptr;
    qel_CToolPrepFrmVec3* entry = nullptr;
  };
  Slot& SlotOf(const qel_CToolPrepVertex* v) {
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(v)) >> 4) * 0x9e3779b97f4a7c15ull;
    return m_SlotArray.RefAtRaw(int(h >> 48));
  }
  static_assert(kVertexCacheSlotCnt == 1 << 16);

  qel_CUtilMemPoolArray<Slot> m_SlotArray;
};

// The unit normal of the face into face_normal; false when the face is flat in some frame.
// A per-frame normal is written into scratch, whose array is reused from face to face; the
// intermediate values of animated faces go with a pool frame of their own.
bool FaceNormalOf(qel_CUtilMemPool* pool, const qel_CToolPrepFace* face, qel_CToolPrepFrmVec3::Rec* scratch,
                  qel_CToolPrepFrmVec3& face_normal) {
  const qel_CToolPrepFrmVec3& point_a = CornerOf(face, 0)->point;
  const qel_CToolPrepFrmVec3& point_b = CornerOf(face, 1)->point;
  const qel_CToolPrepFrmVec3& point_c = CornerOf(face, 2)->point;
  const int cnt = PerFrmCnt({&point_a, &point_b, &point_c});
  if (cnt == 0) {
    const qel_CToolPrepFrmVec3 face_ortho = qel_CToolPrepFrmVec3::Cross(qel_CToolPrepFrmVec3::Sub(point_b, point_a),
                                                                        qel_CToolPrepFrmVec3::Sub(point_c, point_a));
    if (face_ortho.IsZero()) return false;
    face_normal = qel_CToolPrepFrmVec3::Normalized(face_ortho);
    return face_normal.IsValid();
  }

  scratch->elem_array.Reserve(pool, cnt);
  {
    qel_CUtilMemPoolFrm frm(pool);
    const qel_CToolPrepFrmVec3 face_ortho = qel_CToolPrepFrmVec3::Cross(qel_CToolPrepFrmVec3::Sub(point_b, point_a),
                                                                        qel_CToolPrepFrmVec3::Sub(point_c, point_a));
    if (face_ortho.IsZero()) return false;
    const qel_CToolPrepFrmVec3 normal = qel_CToolPrepFrmVec3::Normalized(face_ortho);
    if (!normal.IsValid()) return false;
    scratch->elem_array.SetCnt(pool, cnt);
    for (int i = 0; i < cnt; ++i) scratch->elem_array.RefAtRaw(i) = normal.GetFrmAt(i);
  }
  face_normal = qel_CToolPrepFrmVec3(scratch);
  return true;
}

// ---------------------------------------------------------------------------
// edge pairing

// Pending edges keyed by (first point, second point); equal keys keep their arrival order.
class qel_CToolPrepEdgeTree {
 public:
  explicit qel_CToolPrepEdgeTree(qel_CUtilMemPool* pool) : m_Pool(pool) {}
  qel_CToolPrepEdgeTree(const qel_CToolPrepEdgeTree&) = delete;
  qel_CToolPrepEdgeTree& operator=(const qel_CToolPrepEdgeTree&) = delete;
  ~qel_CToolPrepEdgeTree() {
    while (Node* n = static_cast<Node*>(m_Tree.GetFirst())) {
      n->Extract();
      n->~Node();
    }
  }

  // Edge i of src runs from corner (i + 1) % 3 to (i + 2) % 3. When the oldest pending edge
  // with the reversed points exists, it leaves the tree and store(face, index) gets its face
  // and edge index; otherwise the edge waits in the tree as edge i of new_face.
  template <class S>
  void PairEdges(const qel_CToolPrepFace* src, qel_CToolPrepFace* new_face, int i, S&& store) {
    const qel_CToolPrepFrmVec3& first = CornerOf(src, (i + 1) % 3)->point;
    const qel_CToolPrepFrmVec3& second = CornerOf(src, (i + 2) % 3)->point;

    Node* partner = LowerBound(second, first);
    if (partner && CompareKey(partner, second, first) == 0) {
      qel_CToolPrepFace* face = partner->face;
      const int idx = partner->idx;
      partner->Extract();
      partner->~Node();
      m_Free = new (static_cast<void*>(partner)) FreeLink{m_Free};
      store(face, idx);
      return;
    }

    Node* pos = UpperBound(first, second);
    m_Tree.InsertBefore(NewNode(first, second, new_face, i), pos);
  }

  bool IsEmpty() const { return m_Tree.IsEmpty(); }

 private:
  struct Node : qel_CUtilTreeBaseNode {
    Node(const qel_CToolPrepFrmVec3& f, const qel_CToolPrepFrmVec3& s, qel_CToolPrepFace* fc, int i)
        : first(f), second(s), face(fc), idx(i) {}
    qel_CToolPrepFrmVec3 first;
    qel_CToolPrepFrmVec3 second;
    qel_CToolPrepFace* face;
    int idx;
  };
  struct FreeLink {
    FreeLink* next;
  };
  static_assert(sizeof(FreeLink) <= sizeof(Node));

  static int CompareKey(const Node* n, const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second) {
    int c = CompareVec3(n->first, first);
    return c ? c : CompareVec3(n->second, second);
  }
  // first node whose key is not less than the key
  Node* LowerBound(const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second) const {
    Node* found = nullptr;
    for (qel_CUtilTreeBaseNode* t = m_Tree.GetRoot(); t;) {
      Node* n = static_cast<Node*>(t);
      if (CompareKey(n, first, second) < 0) {
        t = t->GetRight();
      } else {
        found = n;
        t = t->GetLeft();
      }
    }
    return found;
  }
  // first node whose key is greater than the key
  Node* UpperBound(const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second) const {
    Node* found = nullptr;
    for (qel_CUtilTreeBaseNode* t = m_Tree.GetRoot(); t;) {
      Node* n = static_cast<Node*>(t);
      if (CompareKey(n, first, second) <= 0) {
        t = t->GetRight();
      } else {
        found = n;
        t = t->GetLeft();
      }
    }
    return found;
  }
  Node* NewNode(const qel_CToolPrepFrmVec3& first, const qel_CToolPrepFrmVec3& second, qel_CToolPrepFace* face,
                int idx) {
    if (m_Free) {
      FreeLink* f = m_Free;
      m_Free = f->next;
      return new (static_cast<void*>(f)) Node(first, second, face, idx);
    }
    return qel_PoolNew<Node>(m_Pool, first, second, face, idx);
  }

  qel_CUtilMemPool* m_Pool;
  qel_CUtilTreeBase m_Tree;
  FreeLink* m_Free = nullptr;  // storage of paired nodes, reused before the pool is asked
};

}  // namespace

qel_CToolPrepModel* GenNormal(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                              const qel_CToolPrepModel* model) {
  const qel_CUtilStr model_name = ModelNameOf(model);
  auto select = [&](qel_CToolPrepVariant* variant) {
    return IsKindMatching(handler, cfg->normal_gen_kind_pat_info, cfg->normal_gen_kind_pat, variant);
  };
  auto worker = [&](qel_CToolPrepVariant* variant) { return GenNormalVariant(handler, pool, variant, model_name); };
  return RunStage(pool, model, cfg->normal_new_kind, select, worker);
}

// Corners sharing a point and a source normal get the normalized sum of the unit normals of
// the faces touching them, once per corner; corners no valid face touched keep their normal.
// A variant without normals is reported and yields none.
qel_CToolPrepVariant* GenNormalVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepVariant* variant, const qel_CUtilStr& model_name) {
  if (!variant) return nullptr;
  if (!variant->has_normal) {
    qel_CUtilMsgHandler::ReportOf(
        handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prep/tool_prep_normal.no_normal",
                     "Cannot generate new normal vectors for object '[1]' since this object has no normal vectors. ",
                     {qel_CUtilStr(), model_name}));
    return nullptr;
  }

  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  const int face_cnt = qel_CntOf(variant->face_array);
  qel_CToolPrepNormalMap map;
  qel_CToolPrepNormalCache cache(pool);

  // accumulate; the entries of accumulated corners are kept for the build
  qel_CUtilMemPoolArray<qel_CToolPrepFrmVec3*> aCornerEntry;
  aCornerEntry.SetCnt(pool, 3 * face_cnt);
  auto* scratch = qel_PoolNew<qel_CToolPrepFrmVec3::Rec>(pool);
  scratch->pool = pool;
  qel_CToolPrepFrmVec3 face_normal;
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    if (!FaceNormalOf(pool, face, scratch, face_normal)) continue;
    for (int k = 0; k < 3; ++k) {
      qel_CToolPrepFrmVec3& entry = cache.RefAtDefine(pool, map, CornerOf(face, k));
      AddInto(pool, entry, face_normal);
      aCornerEntry.RefAtRaw(3 * f + k) = &entry;
    }
  }
  face_normal = qel_CToolPrepFrmVec3();

  // normalize; an entry that is zero in every frame stays the zero vector
  for (qel_CToolPrepNormalMap::Node* n = map.GetFirstNode(); n; n = n->GetNext()) {
    if (!n->value.IsZero()) n->value = qel_CToolPrepFrmVec3::Normalized(n->value);
  }

  // build: one new vertex per corner
  ReserveFaces(pool, result, face_cnt);
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    qel_CToolPrepFace* new_face = CloneFace(pool, face);
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* corner = CornerOf(face, k);
      qel_CToolPrepVertex* vertex = CloneVertex(pool, corner);
      const qel_CToolPrepFrmVec3* entry = aCornerEntry.FetchAtRaw(3 * f + k);
      if (!entry) entry = cache.GetAtOrNull(map, corner);
      if (entry) vertex->normal = *entry;
      new_face->vertex_array.RefAtRaw(k) = vertex;
    }
    AppendFace(pool, result, new_face);
  }
  return result;
}

qel_CToolPrepModel* GenOpp(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                           const qel_CToolPrepModel* model) {
  auto select = [&](qel_CToolPrepVariant* variant) {
    return IsKindMatching(handler, cfg->opp_gen_kind_pat_info, cfg->opp_gen_kind_pat, variant);
  };
  auto worker = [&](qel_CToolPrepVariant* variant) { return GenOppVariant(handler, pool, variant); };
  return RunStage(pool, model, cfg->opp_new_kind, select, worker);
}

// Each edge slot gets the far corner of the face across the edge, paired by point values
// with a reversed edge; the faces share their vertex records with the source.
qel_CToolPrepVariant* GenOppVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                    const qel_CToolPrepVariant* variant) {
  (void)handler;
  if (!variant) return nullptr;
  qel_CToolPrepVariant* result = CloneVariant(pool, variant);
  result->has_opp = true;
  const int face_cnt = qel_CntOf(variant->face_array);
  ReserveFaces(pool, result, face_cnt);
  qel_CToolPrepEdgeTree tree(pool);
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    qel_CToolPrepFace* new_face = CloneFaceFull(pool, face);
    AppendFace(pool, result, new_face);
    for (int i = 0; i < 3; ++i) new_face->opp_array.RefAtRaw(i) = nullptr;
    for (int i = 0; i < 3; ++i) {
      tree.PairEdges(face, new_face, i, [&](qel_CToolPrepFace* other, int c) {
        new_face->opp_array.RefAtRaw(i) = other->vertex_array.FetchAtRaw(c);
        other->opp_array.RefAtRaw(c) = new_face->vertex_array.FetchAtRaw(i);
      });
    }
  }
  return result;
}

qel_CToolPrepModel* GenNeigh(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                             const qel_CToolPrepModel* model) {
  qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_INFO,
                                qel_CUtilMsg("tool/prep/tool_prep_normal.generating_seal",
                                             "Generating neighbor information for \"[1]\"...",
                                             {qel_CUtilStr(), ModelNameOf(model)}));
  auto select = [&](qel_CToolPrepVariant* variant) {
    return IsKindMatching(handler, cfg->neigh_gen_kind_pat_info, cfg->neigh_gen_kind_pat, variant);
  };
  auto worker = [&](qel_CToolPrepVariant* variant) { return GenNeighVariant(handler, pool, variant); };
  return RunStage(pool, model, cfg->neigh_new_kind, select, worker);
}

// A bare geometric variant: one family, a vertex per corner with the source's point and bone
// weights, the face across each edge; closed when every edge found its reversed partner.
qel_CToolPrepVariant* GenNeighVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                      const qel_CToolPrepVariant* variant) {
  (void)handler;
  if (!variant) return nullptr;
  qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
  qel_CToolPrepVariant* result = qel_CToolPrepVariant::Create(pool);
  result->kind_set = variant->kind_set;
  result->prec = variant->prec;
  result->key = variant->key;
  result->has_bones = variant->has_bones;
  result->has_neigh = true;

  const int face_cnt = qel_CntOf(variant->face_array);
  ReserveFaces(pool, result, face_cnt);
  qel_CToolPrepEdgeTree tree(pool);
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    qel_CToolPrepFace* new_face = qel_CToolPrepFace::Create(pool);
    new_face->family = family;
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* corner = CornerOf(face, k);
      qel_CToolPrepVertex* vertex = qel_CToolPrepVertex::Create(pool);
      vertex->point = corner->point;
      vertex->bone_wgh_map = corner->bone_wgh_map;
      new_face->vertex_array.RefAtRaw(k) = vertex;
    }
    AppendFace(pool, result, new_face);
    for (int i = 0; i < 3; ++i) new_face->neigh_array.RefAtRaw(i) = nullptr;
    for (int i = 0; i < 3; ++i) {
      tree.PairEdges(face, new_face, i, [&](qel_CToolPrepFace* other, int c) {
        new_face->neigh_array.RefAtRaw(i) = other;
        other->neigh_array.RefAtRaw(c) = new_face;
      });
    }
  }
  result->closed = tree.IsEmpty();
  return result;
}
