// Seal generation: flat-shaded face copies closed by zero-area polygons along their edges.
#include "tool/prep/tool_prep.h"

#include <algorithm>
#include <cstdint>

#include "util/util_tree.h"

namespace {

struct qel_CToolPrepSealEdge;

// Place of an edge record in one of the two edge trees. The key is the pair of rank
// classes of the source ends A and B: equal ranks are exactly the vertices that the
// tree's vertex ordering holds equal, and ranks keep that ordering.
struct SealNode : qel_CUtilTreeBaseNode {
  qel_CToolPrepSealEdge* edge = nullptr;
  uint32_t key_a = 0;
  uint32_t key_b = 0;
};

struct qel_CToolPrepSealEdge {
  qel_CToolPrepVertex* NewVertU = nullptr;
  qel_CToolPrepVertex* NewVertV = nullptr;
  const qel_CToolPrepVertex* A = nullptr;
  const qel_CToolPrepVertex* B = nullptr;
  qel_CToolPrepFrmVec3 FaceNormal;
  qel_CToolPrepFrmVec3 FarPoint;
  int u_idx = 0;  // places of NewVertU and NewVertV among the new face vertices
  int v_idx = 0;
  SealNode strong_node;  // in StrongTree
  SealNode weak_node;    // in WeakTree
};

// A corner of a usable face, for grouping the corners by their source vertex.
struct CornerRef {
  uint64_t serial;
  int slot;  // 3 * usable face index + corner
  const qel_CToolPrepVertex* vert;
};

// One distinct source vertex and its run of corners in the grouped corner list.
struct SourceVert {
  const qel_CToolPrepVertex* vert;
  int begin;
  int end;
};

struct NeighbPair {
  qel_CToolPrepVertex* vert;
  qel_CToolPrepVertex* other;
  int other_idx;
};

struct FollowNode : qel_CUtilTreeBaseNode {
  uint64_t key = 0;  // serial of first
  qel_CToolPrepVertex* first = nullptr;
  qel_CToolPrepVertex* second = nullptr;
};

// Stable bottom-up merge sort with scratch from the pool. It stays within the array
// even when the ordering is not consistent (NaN components compare equal).
template <class T, class Less>
void MergeSort(qel_CUtilMemPool* pool, T* data, int cnt, Less less) {
  if (cnt < 2) return;
  T* scratch = static_cast<T*>(pool->AllocBlock(sizeof(T) * static_cast<size_t>(cnt), alignof(T) < 4 ? 4 : alignof(T)));
  T* src = data;
  T* dst = scratch;
  for (int width = 1; width < cnt; width *= 2) {
    for (int lo = 0; lo < cnt; lo += 2 * width) {
      const int mid = std::min(lo + width, cnt);
      const int hi = std::min(lo + 2 * width, cnt);
      int i = lo, j = mid, o = lo;
      while (i < mid && j < hi) dst[o++] = less(src[j], src[i]) ? src[j++] : src[i++];
      while (i < mid) dst[o++] = src[i++];
      while (j < hi) dst[o++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != data) std::copy(src, src + cnt, data);
}

int CompareKey(const SealNode* n, uint32_t a, uint32_t b) {
  if (n->key_a != a) return n->key_a < a ? -1 : 1;
  if (n->key_b != b) return n->key_b < b ? -1 : 1;
  return 0;
}

// first node whose key is not less than (a, b), none when all are less
SealNode* LowerBound(const qel_CUtilTreeBase& tree, uint32_t a, uint32_t b) {
  SealNode* found = nullptr;
  for (qel_CUtilTreeBaseNode* t = tree.GetRoot(); t;) {
    SealNode* n = static_cast<SealNode*>(t);
    if (CompareKey(n, a, b) < 0) {
      t = t->GetRight();
    } else {
      found = n;
      t = t->GetLeft();
    }
  }
  return found;
}

// the newest node of key (a, b), none when there is no such node
SealNode* FindNewest(const qel_CUtilTreeBase& tree, uint32_t a, uint32_t b) {
  SealNode* n = LowerBound(tree, a, b);
  return n && CompareKey(n, a, b) == 0 ? n : nullptr;
}

// before every node of an equal key, so that the newest of a key comes first
void InsertNewest(qel_CUtilTreeBase& tree, SealNode* node) {
  tree.InsertBefore(node, LowerBound(tree, node->key_a, node->key_b));
}

void ExtractEdge(qel_CToolPrepSealEdge* edge) {
  edge->strong_node.Extract();
  edge->weak_node.Extract();
}

// after every node of an equal key, so that the earliest of a key comes first
void InsertFollow(qel_CUtilTreeBase& tree, FollowNode* node) {
  FollowNode* pos = nullptr;
  for (qel_CUtilTreeBaseNode* t = tree.GetRoot(); t;) {
    FollowNode* n = static_cast<FollowNode*>(t);
    if (n->key <= node->key) {
      t = t->GetRight();
    } else {
      pos = n;
      t = t->GetLeft();
    }
  }
  tree.InsertBefore(node, pos);
}

FollowNode* FindFollow(const qel_CUtilTreeBase& tree, uint64_t key) {
  FollowNode* found = nullptr;
  for (qel_CUtilTreeBaseNode* t = tree.GetRoot(); t;) {
    FollowNode* n = static_cast<FollowNode*>(t);
    if (n->key < key) {
      t = t->GetRight();
    } else {
      found = n;
      t = t->GetLeft();
    }
  }
  return found && found->key == key ? found : nullptr;
}

qel_CToolPrepFace* AppendFace(qel_CUtilMemPool* pool, qel_CToolPrepVariant* r, qel_CToolPrepFamily* family,
                              qel_CToolPrepVertex* v0, qel_CToolPrepVertex* v1, qel_CToolPrepVertex* v2) {
  qel_CToolPrepFace* face = qel_CToolPrepFace::Create(pool);
  face->family = family;
  face->vertex_array.RefAtRaw(0) = v0;
  face->vertex_array.RefAtRaw(1) = v1;
  face->vertex_array.RefAtRaw(2) = v2;
  r->face_array->InsertBack(pool, face);
  return face;
}

// a vertex at the point of v with its bone weights and the zero normal
qel_CToolPrepVertex* ZeroNormalCopy(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* v) {
  qel_CToolPrepVertex* copy = qel_CToolPrepVertex::Create(pool);
  copy->point = v->point;
  copy->bone_wgh_map = v->bone_wgh_map;
  return copy;
}

// Strong (point, bones, normal) and weak (point, bones) rank classes of the corners of
// the usable faces, per corner slot: one sort of the distinct source vertices.
void RankCorners(qel_CUtilMemPool* pool, const qel_CUtilMemPoolArray<const qel_CToolPrepFace*>& faces,
                 uint32_t* strong_rank, uint32_t* weak_rank) {
  const int slot_cnt = 3 * faces.GetCnt();
  if (slot_cnt == 0) return;
  qel_CUtilMemPoolArray<CornerRef> corners;
  corners.Reserve(pool, slot_cnt);
  for (int f = 0; f < faces.GetCnt(); ++f)
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* v = faces.FetchAtRaw(f)->vertex_array.FetchAtRaw(k);
      corners.InsertBack(pool, CornerRef{v->serial, 3 * f + k, v});
    }
  // group the corners of one vertex record together
  std::sort(corners.begin(), corners.end(), [](const CornerRef& a, const CornerRef& b) {
    return a.serial != b.serial ? a.serial < b.serial : a.slot < b.slot;
  });
  qel_CUtilMemPoolArray<SourceVert> sources;
  for (int i = 0; i < slot_cnt;) {
    int j = i + 1;
    while (j < slot_cnt && corners.FetchAtRaw(j).vert == corners.FetchAtRaw(i).vert) ++j;
    sources.InsertBack(pool, SourceVert{corners.FetchAtRaw(i).vert, i, j});
    i = j;
  }
  MergeSort(pool, sources.GetPtrRaw(), sources.GetCnt(), [](const SourceVert& a, const SourceVert& b) {
    return a.vert != b.vert && CompareVertexPosNormal(a.vert, b.vert) < 0;
  });
  // the order by point, bones and normal is also ordered by point and bones
  uint32_t strong = 0;
  uint32_t weak = 0;
  for (int s = 0; s < sources.GetCnt(); ++s) {
    const SourceVert& cur = sources.FetchAtRaw(s);
    if (s > 0) {
      const qel_CToolPrepVertex* prev = sources.FetchAtRaw(s - 1).vert;
      if (prev != cur.vert) {
        if (CompareVertexPos(prev, cur.vert) != 0) {
          ++weak;
          ++strong;
        } else if (CompareVertexPosNormal(prev, cur.vert) != 0) {
          ++strong;
        }
      }
    }
    for (int i = cur.begin; i < cur.end; ++i) {
      strong_rank[corners.FetchAtRaw(i).slot] = strong;
      weak_rank[corners.FetchAtRaw(i).slot] = weak;
    }
  }
}

}  // namespace

qel_CToolPrepModel* GenSeal(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                            const qel_CToolPrepModel* model) {
  if (!model) return nullptr;
  qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_INFO,
                                qel_CUtilMsg("tool/prep/tool_prep_normal.generating_seal",
                                             "Generating seal polygons for \"[1]\"...",
                                             {qel_CUtilStr(), ModelNameOf(model)}));
  bool caulk = false;
  return RunStage(
      pool, model, cfg->seal_new_kind,
      [&](qel_CToolPrepVariant* v) {
        if (!IsKindMatching(handler, cfg->seal_gen_kind_pat_info, cfg->seal_gen_kind_pat, v)) return false;
        caulk = IsKindMatching(handler, cfg->seal_caulk_kind_pat_info, cfg->seal_caulk_kind_pat, v);
        return true;
      },
      [&](qel_CToolPrepVariant* v) { return GenSealVariant(pool, v, caulk); });
}

// A new variant of flat-shaded face copies (flat neighbours within seal_tol share averaged
// normals), seal pairs on the other shared edges, caulking fans when caulk is set and
// quads to zero-normal copies on edges without a partner. Faces of zero area or with a
// non-finite normal in some frame are left out.
qel_CToolPrepVariant* GenSealVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, bool caulk) {
  if (!variant) return nullptr;
  const float tol = variant->seal_tol;
  qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
  qel_CToolPrepVariant* r = qel_CToolPrepVariant::Create(pool);
  r->kind_set = variant->kind_set;
  r->prec = variant->prec;
  r->key = variant->key;
  r->has_normal = true;
  r->has_bones = static_cast<bool>(variant->has_bones);
  r->sealed = true;
  if (!variant->face_array) return r;
  r->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);

  // usable faces and their normals
  qel_CUtilMemPoolArray<const qel_CToolPrepFace*> faces;
  qel_CUtilMemPoolArray<qel_CToolPrepFrmVec3> face_normals;
  faces.Reserve(pool, variant->face_array->GetCnt());
  face_normals.Reserve(pool, variant->face_array->GetCnt());
  for (const qel_CToolPrepFace* face : *variant->face_array) {
    if (!face) continue;
    const qel_CToolPrepVertex* v0 = face->vertex_array.FetchAtRaw(0);
    const qel_CToolPrepVertex* v1 = face->vertex_array.FetchAtRaw(1);
    const qel_CToolPrepVertex* v2 = face->vertex_array.FetchAtRaw(2);
    if (!v0 || !v1 || !v2) continue;
    const qel_CToolPrepFrmVec3 face_ortho = qel_CToolPrepFrmVec3::Cross(qel_CToolPrepFrmVec3::Sub(v1->point, v0->point),
                                                                         qel_CToolPrepFrmVec3::Sub(v2->point, v0->point));
    if (face_ortho.IsZero()) continue;
    const qel_CToolPrepFrmVec3 face_normal = qel_CToolPrepFrmVec3::Normalized(face_ortho);
    if (!face_normal.IsValid()) continue;
    faces.InsertBack(pool, face);
    face_normals.InsertBack(pool, face_normal);
  }
  const int face_cnt = faces.GetCnt();
  const int slot_cnt = 3 * face_cnt;
  uint32_t* strong_rank = static_cast<uint32_t*>(pool->AllocBlock(sizeof(uint32_t) * static_cast<size_t>(slot_cnt)));
  uint32_t* weak_rank = static_cast<uint32_t*>(pool->AllocBlock(sizeof(uint32_t) * static_cast<size_t>(slot_cnt)));
  RankCorners(pool, faces, strong_rank, weak_rank);

  // face copies; edges either join a flat neighbour registered before or are registered
  qel_CUtilTreeBase strong_tree;
  qel_CUtilTreeBase weak_tree;
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> new_verts;  // sNewVert in serial order
  qel_CUtilMemPoolArray<NeighbPair> neighbs;              // aNeighb
  new_verts.Reserve(pool, slot_cnt);
  r->face_array->Reserve(pool, face_cnt);
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = faces.FetchAtRaw(f);
    const qel_CToolPrepFrmVec3& face_normal = face_normals.FetchAtRaw(f);
    qel_CToolPrepFace* new_face = qel_CToolPrepFace::Create(pool);
    new_face->family = family;
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* corner = face->vertex_array.FetchAtRaw(k);
      qel_CToolPrepVertex* new_vert = qel_CToolPrepVertex::Create(pool);
      new_vert->point = corner->point;
      new_vert->bone_wgh_map = corner->bone_wgh_map;
      new_vert->normal = face_normal;
      new_face->vertex_array.RefAtRaw(k) = new_vert;
      new_verts.InsertBack(pool, new_vert);
    }
    r->face_array->InsertBack(pool, new_face);

    for (int k = 0; k < 3; ++k) {
      const int ka = k;
      const int kb = (k + 1) % 3;
      const int kc = (k + 2) % 3;
      const qel_CToolPrepVertex* a = face->vertex_array.FetchAtRaw(ka);
      const qel_CToolPrepVertex* b = face->vertex_array.FetchAtRaw(kb);
      const qel_CToolPrepVertex* c = face->vertex_array.FetchAtRaw(kc);
      const int u_idx = 3 * f + ka;
      const int v_idx = 3 * f + kb;
      qel_CToolPrepVertex* new_vert_u = new_verts.FetchAtRaw(u_idx);
      qel_CToolPrepVertex* new_vert_v = new_verts.FetchAtRaw(v_idx);
      const uint32_t sa = strong_rank[3 * f + ka];
      const uint32_t sb = strong_rank[3 * f + kb];

      bool joined = false;
      SealNode* n = FindNewest(strong_tree, sb, sa);
      if (n) {
        const qel_CToolPrepFrmVec3 delta = qel_CToolPrepFrmVec3::Sub(c->point, a->point);
        for (; n && CompareKey(n, sb, sa) == 0; n = static_cast<SealNode*>(n->GetNext())) {
          qel_CToolPrepSealEdge* e = n->edge;
          const qel_CToolPrepFrmVec3 other_delta = qel_CToolPrepFrmVec3::Sub(e->FarPoint, a->point);
          const float dist = qel_CToolPrepFrmVec3::Dot(delta, e->FaceNormal).MaxAbsFrm();
          const float other_dist = qel_CToolPrepFrmVec3::Dot(other_delta, face_normal).MaxAbsFrm();
          if (dist < tol && other_dist < tol) {
            ExtractEdge(e);
            neighbs.InsertBack(pool, NeighbPair{new_vert_u, e->NewVertV, e->v_idx});
            neighbs.InsertBack(pool, NeighbPair{e->NewVertV, new_vert_u, u_idx});
            neighbs.InsertBack(pool, NeighbPair{new_vert_v, e->NewVertU, e->u_idx});
            neighbs.InsertBack(pool, NeighbPair{e->NewVertU, new_vert_v, v_idx});
            joined = true;
            break;
          }
        }
      }
      if (joined) continue;

      qel_CToolPrepSealEdge* e = qel_PoolNew<qel_CToolPrepSealEdge>(pool);
      e->NewVertU = new_vert_u;
      e->NewVertV = new_vert_v;
      e->A = a;
      e->B = b;
      e->FaceNormal = face_normal;
      e->FarPoint = c->point;
      e->u_idx = u_idx;
      e->v_idx = v_idx;
      e->strong_node.edge = e;
      e->strong_node.key_a = sa;
      e->strong_node.key_b = sb;
      e->weak_node.edge = e;
      e->weak_node.key_a = weak_rank[3 * f + ka];
      e->weak_node.key_b = weak_rank[3 * f + kb];
      InsertNewest(strong_tree, &e->strong_node);
      InsertNewest(weak_tree, &e->weak_node);
    }
  }

  // families of flat neighbours share the normalized sum of their normals
  MergeSort(pool, neighbs.GetPtrRaw(), neighbs.GetCnt(),
            [](const NeighbPair& x, const NeighbPair& y) { return x.vert->serial < y.vert->serial; });
  {
    const int vert_cnt = new_verts.GetCnt();
    uint8_t* taken = static_cast<uint8_t*>(pool->AllocBlock(static_cast<size_t>(vert_cnt)));
    std::fill(taken, taken + vert_cnt, uint8_t{0});
    qel_CUtilMemPoolArray<qel_CToolPrepVertex*> family_verts;  // aFamily
    qel_CUtilMemPoolArray<qel_CToolPrepVertex*> open_verts;    // aOpen
    const NeighbPair* neighb_begin = neighbs.begin();
    const NeighbPair* neighb_end = neighbs.end();
    for (int first = 0; first < vert_cnt; ++first) {
      if (taken[first]) continue;
      taken[first] = 1;
      family_verts.Clear();
      open_verts.Clear();
      family_verts.InsertBack(pool, new_verts.FetchAtRaw(first));
      open_verts.InsertBack(pool, new_verts.FetchAtRaw(first));
      while (!open_verts.IsEmpty()) {
        qel_CToolPrepVertex* vert = open_verts.ExtractBack();
        const NeighbPair* p = std::lower_bound(neighb_begin, neighb_end, vert->serial,
                                               [](const NeighbPair& x, uint64_t s) { return x.vert->serial < s; });
        for (; p != neighb_end && p->vert == vert; ++p) {
          if (taken[p->other_idx]) continue;
          taken[p->other_idx] = 1;
          family_verts.InsertBack(pool, p->other);
          open_verts.InsertBack(pool, p->other);
        }
      }
      qel_CToolPrepFrmVec3 normal_sum;
      for (const qel_CToolPrepVertex* v : family_verts) normal_sum.AddAssign(v->normal);
      const qel_CToolPrepFrmVec3 normal = qel_CToolPrepFrmVec3::Normalized(normal_sum);
      for (qel_CToolPrepVertex* v : family_verts) v->normal = normal;
    }
  }

  // seal pairs between the two copies of an edge, in StrongTree order
  qel_CUtilTreeBase follow_tree;
  qel_CUtilMemPoolArray<qel_CToolPrepSealEdge*> missing;
  r->face_array->Reserve(pool, r->face_array->GetCnt() + 2 * strong_tree.GetCnt());
  while (!strong_tree.IsEmpty()) {
    qel_CToolPrepSealEdge* edge = static_cast<SealNode*>(strong_tree.GetFirst())->edge;
    ExtractEdge(edge);
    SealNode* o_node = FindNewest(weak_tree, edge->weak_node.key_b, edge->weak_node.key_a);
    if (!o_node) {
      missing.InsertBack(pool, edge);
      continue;
    }
    qel_CToolPrepSealEdge* o = o_node->edge;
    ExtractEdge(o);
    AppendFace(pool, r, family, edge->NewVertV, edge->NewVertU, o->NewVertV);
    AppendFace(pool, r, family, o->NewVertV, o->NewVertU, edge->NewVertV);
    if (caulk) {
      FollowNode* f0 = qel_PoolNew<FollowNode>(pool);
      f0->key = o->NewVertV->serial;
      f0->first = o->NewVertV;
      f0->second = edge->NewVertU;
      InsertFollow(follow_tree, f0);
      FollowNode* f1 = qel_PoolNew<FollowNode>(pool);
      f1->key = edge->NewVertV->serial;
      f1->first = edge->NewVertV;
      f1->second = o->NewVertU;
      InsertFollow(follow_tree, f1);
    }
  }

  // caulking: a fan over each chain of seal pairs around a position
  if (caulk) {
    while (!follow_tree.IsEmpty()) {
      FollowNode* head = static_cast<FollowNode*>(follow_tree.GetFirst());
      head->Extract();
      qel_CToolPrepVertex* start = head->first;
      qel_CToolPrepVertex* cur_vert = head->second;
      for (;;) {
        FollowNode* step = FindFollow(follow_tree, cur_vert->serial);
        if (!step) break;
        step->Extract();
        qel_CToolPrepVertex* next = step->second;
        if (next == start) break;
        AppendFace(pool, r, family, start, cur_vert, next);
        cur_vert = next;
      }
    }
    r->caulked = true;
  }

  // edges without a partner close to copies of their ends with the zero normal
  for (qel_CToolPrepSealEdge* e : missing) {
    qel_CToolPrepVertex* vv = ZeroNormalCopy(pool, e->NewVertV);
    qel_CToolPrepVertex* uu = ZeroNormalCopy(pool, e->NewVertU);
    AppendFace(pool, r, family, e->NewVertV, e->NewVertU, uu);
    AppendFace(pool, r, family, uu, vv, e->NewVertV);
  }
  r->closed = missing.IsEmpty();
  return r;
}
