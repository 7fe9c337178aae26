// Seal generation: flat-shaded face copies closed by zero-area polygons along their edges.
#include "tool/prep/tool_prep.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace {

constexpr int kNone = -1;

// One registered edge of a face copy, from corner k to corner k + 1 of its face. Its
// slot (3 * usable face index + k) reaches NewVertU and NewVertV (the new face vertices
// of that slot and the next), FaceNormal and the far point (corner k + 2 of the source
// face). The keys are held as rank classes of the ends A and B (equal ranks are exactly
// the ends that the tree's vertex ordering holds equal, and ranks keep that ordering)
// and as dense ids of the key pairs. Records chain through their index.
struct qel_CToolPrepSealEdge {
  int slot = 0;
  int weak_neg_id = 0;  // id of WeakKeyNeg
  int next_strong = -1;  // same strong key, older
  int next_weak = -1;    // same weak key, older
  bool removed = false;
};

// A record's place in StrongTree order.
struct StrongEntry {
  uint32_t a;
  uint32_t b;
  int edge;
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

struct PairRef {
  uint32_t lo;  // the smaller rank of the two ends
  uint32_t hi;
  int slot;
};

// (vertex, neighbour), both also by their place among the new face vertices, which is
// their serial order
struct NeighbPair {
  int vert_idx;
  int other_idx;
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

template <class T>
T* PoolBlock(qel_CUtilMemPool* pool, int cnt) {
  return static_cast<T*>(pool->AllocBlock(sizeof(T) * static_cast<size_t>(cnt), alignof(T) < 4 ? 4 : alignof(T)));
}

// Stable counting sort of in into out by key(element) < key_cnt.
template <class T, class Key>
void CountingSort(qel_CUtilMemPool* pool, const T* in, T* out, int cnt, uint32_t key_cnt, Key key) {
  int* start = PoolBlock<int>(pool, static_cast<int>(key_cnt) + 1);
  std::fill(start, start + key_cnt + 1, 0);
  for (int i = 0; i < cnt; ++i) ++start[key(in[i]) + 1];
  for (uint32_t k = 0; k < key_cnt; ++k) start[k + 1] += start[k];
  for (int i = 0; i < cnt; ++i) out[start[key(in[i])]++] = in[i];
}

int NextSlot(int slot) { return slot - slot % 3 + (slot + 1) % 3; }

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
// Returns the number of strong ranks (at least the number of weak ones).
uint32_t RankCorners(qel_CUtilMemPool* pool, const qel_CUtilMemPoolArray<const qel_CToolPrepFace*>& faces,
                     uint32_t* strong_rank, uint32_t* weak_rank) {
  const int slot_cnt = 3 * faces.GetCnt();
  if (slot_cnt == 0) return 0;
  CornerRef* corners = PoolBlock<CornerRef>(pool, slot_cnt);
  for (int f = 0; f < faces.GetCnt(); ++f)
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* v = faces.FetchAtRaw(f)->vertex_array.FetchAtRaw(k);
      corners[3 * f + k] = CornerRef{v->serial, 3 * f + k, v};
    }
  // group the corners of one vertex record together
  std::sort(corners, corners + slot_cnt, [](const CornerRef& a, const CornerRef& b) {
    return a.serial != b.serial ? a.serial < b.serial : a.slot < b.slot;
  });
  qel_CUtilMemPoolArray<SourceVert> sources;
  for (int i = 0; i < slot_cnt;) {
    int j = i + 1;
    while (j < slot_cnt && corners[j].vert == corners[i].vert) ++j;
    sources.InsertBack(pool, SourceVert{corners[i].vert, i, j});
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
      strong_rank[corners[i].slot] = strong;
      weak_rank[corners[i].slot] = weak;
    }
  }
  return strong + 1;
}

// Dense ids of the edge keys (rank of A, rank of B) per slot k (edge from corner k to
// k + 1): twice the index of the unordered pair, plus one when A ranks above B. So
// reversing an edge flips the lowest bit. Returns the number of ids.
int PairIds(qel_CUtilMemPool* pool, const uint32_t* rank, uint32_t rank_cnt, int slot_cnt, int* id) {
  if (slot_cnt == 0) return 0;
  PairRef* pairs = PoolBlock<PairRef>(pool, slot_cnt);
  PairRef* sorted = PoolBlock<PairRef>(pool, slot_cnt);
  for (int i = 0; i < slot_cnt; ++i) {
    const uint32_t a = rank[i];
    const uint32_t b = rank[NextSlot(i)];
    pairs[i] = a < b ? PairRef{a, b, i} : PairRef{b, a, i};
  }
  CountingSort(pool, pairs, sorted, slot_cnt, rank_cnt, [](const PairRef& x) { return x.hi; });
  CountingSort(pool, sorted, pairs, slot_cnt, rank_cnt, [](const PairRef& x) { return x.lo; });
  int group = -1;
  for (int i = 0; i < slot_cnt; ++i) {
    if (i == 0 || pairs[i].lo != pairs[i - 1].lo || pairs[i].hi != pairs[i - 1].hi) ++group;
    const int s = pairs[i].slot;
    id[s] = 2 * group + (rank[s] > rank[NextSlot(s)] ? 1 : 0);
  }
  return 2 * (group + 1);
}

// the id of the reversed key; an edge whose ends rank equal is its own reverse
int NegId(const uint32_t* rank, const int* id, int slot) {
  return rank[slot] == rank[NextSlot(slot)] ? id[slot] : id[slot] ^ 1;
}

// Takes the newest record of a weak key id out of its chain, skipping and unlinking
// records removed since they were chained; kNone when no record is left.
int TakeNewestWeak(qel_CToolPrepSealEdge* edges, int* head) {
  while (*head != kNone && edges[*head].removed) *head = edges[*head].next_weak;
  const int e = *head;
  if (e != kNone) {
    *head = edges[e].next_weak;
    edges[e].removed = true;
  }
  return e;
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
  uint32_t* strong_rank = PoolBlock<uint32_t>(pool, slot_cnt);
  uint32_t* weak_rank = PoolBlock<uint32_t>(pool, slot_cnt);
  const uint32_t rank_cnt = RankCorners(pool, faces, strong_rank, weak_rank);
  int* strong_id = PoolBlock<int>(pool, slot_cnt);
  int* weak_id = PoolBlock<int>(pool, slot_cnt);
  const int strong_id_cnt = PairIds(pool, strong_rank, rank_cnt, slot_cnt, strong_id);
  const int weak_id_cnt = PairIds(pool, weak_rank, rank_cnt, slot_cnt, weak_id);

  // StrongTree: per strong key id, a chain of its records, newest first
  int* strong_head = PoolBlock<int>(pool, strong_id_cnt);
  std::fill(strong_head, strong_head + strong_id_cnt, kNone);
  qel_CUtilMemPoolArray<qel_CToolPrepSealEdge> edges;    // in registration order
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> new_verts;  // sNewVert in serial order
  qel_CUtilMemPoolArray<NeighbPair> neighbs;              // aNeighb
  new_verts.Reserve(pool, slot_cnt);
  edges.Reserve(pool, slot_cnt);
  r->face_array->Reserve(pool, face_cnt);
  auto far_point = [&](int slot) -> const qel_CToolPrepFrmVec3& {
    return faces.FetchAtRaw(slot / 3)->vertex_array.FetchAtRaw((slot + 2) % 3)->point;
  };

  // face copies; edges either join a flat neighbour registered before or are registered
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
      const int u_idx = 3 * f + k;
      const int v_idx = NextSlot(u_idx);
      const qel_CToolPrepVertex* a = face->vertex_array.FetchAtRaw(k);
      bool joined = false;
      if (int* link = &strong_head[NegId(strong_rank, strong_id, u_idx)]; *link != kNone) {
        const qel_CToolPrepFrmVec3 delta = qel_CToolPrepFrmVec3::Sub(far_point(u_idx), a->point);
        for (; *link != kNone; link = &edges.RefAtRaw(*link).next_strong) {
          qel_CToolPrepSealEdge& e = edges.RefAtRaw(*link);
          const int e_u = e.slot;
          const int e_v = NextSlot(e_u);
          const qel_CToolPrepFrmVec3 other_delta = qel_CToolPrepFrmVec3::Sub(far_point(e_u), a->point);
          const float dist = qel_CToolPrepFrmVec3::Dot(delta, face_normals.FetchAtRaw(e_u / 3)).MaxAbsFrm();
          const float other_dist = qel_CToolPrepFrmVec3::Dot(other_delta, face_normal).MaxAbsFrm();
          if (dist < tol && other_dist < tol) {
            *link = e.next_strong;
            e.removed = true;
            neighbs.InsertBack(pool, NeighbPair{u_idx, e_v});
            neighbs.InsertBack(pool, NeighbPair{e_v, u_idx});
            neighbs.InsertBack(pool, NeighbPair{v_idx, e_u});
            neighbs.InsertBack(pool, NeighbPair{e_u, v_idx});
            joined = true;
            break;
          }
        }
      }
      if (joined) continue;

      qel_CToolPrepSealEdge e;
      e.slot = u_idx;
      e.weak_neg_id = NegId(weak_rank, weak_id, u_idx);
      e.next_strong = strong_head[strong_id[u_idx]];
      strong_head[strong_id[u_idx]] = edges.GetCnt();
      edges.InsertBack(pool, e);
    }
  }

  // families of flat neighbours share the normalized sum of their normals; aNeighb
  // sorted stably by its first vertex, with the start of each vertex's run
  {
    const int vert_cnt = new_verts.GetCnt();
    const int neighb_cnt = neighbs.GetCnt();
    NeighbPair* sorted = PoolBlock<NeighbPair>(pool, neighb_cnt);
    int* run_start = PoolBlock<int>(pool, vert_cnt + 1);
    std::fill(run_start, run_start + vert_cnt + 1, 0);
    for (const NeighbPair& p : neighbs) ++run_start[p.vert_idx + 1];
    for (int i = 0; i < vert_cnt; ++i) run_start[i + 1] += run_start[i];
    for (const NeighbPair& p : neighbs) sorted[run_start[p.vert_idx]++] = p;
    for (int i = vert_cnt; i > 0; --i) run_start[i] = run_start[i - 1];
    run_start[0] = 0;

    uint8_t* taken = PoolBlock<uint8_t>(pool, vert_cnt);
    std::fill(taken, taken + vert_cnt, uint8_t{0});
    qel_CUtilMemPoolArray<int> family_verts;  // aFamily
    qel_CUtilMemPoolArray<int> open_verts;    // aOpen
    for (int first = 0; first < vert_cnt; ++first) {
      if (taken[first]) continue;
      taken[first] = 1;
      family_verts.Clear();
      open_verts.Clear();
      family_verts.InsertBack(pool, first);
      open_verts.InsertBack(pool, first);
      while (!open_verts.IsEmpty()) {
        const int vert = open_verts.ExtractBack();
        for (int p = run_start[vert]; p < run_start[vert + 1]; ++p) {
          const int other = sorted[p].other_idx;
          if (taken[other]) continue;
          taken[other] = 1;
          family_verts.InsertBack(pool, other);
          open_verts.InsertBack(pool, other);
        }
      }
      qel_CToolPrepFrmVec3 normal_sum;
      for (int v : family_verts) normal_sum.AddAssign(new_verts.FetchAtRaw(v)->normal);
      const qel_CToolPrepFrmVec3 normal = qel_CToolPrepFrmVec3::Normalized(normal_sum);
      for (int v : family_verts) new_verts.FetchAtRaw(v)->normal = normal;
    }
  }

  // StrongTree order: by key, newest first among equal keys; WeakTree: per weak key id,
  // a chain of its records, newest first
  const int edge_cnt = edges.GetCnt();
  StrongEntry* strong_order = PoolBlock<StrongEntry>(pool, edge_cnt);
  StrongEntry* by_b = PoolBlock<StrongEntry>(pool, edge_cnt);
  int* weak_head = PoolBlock<int>(pool, weak_id_cnt);
  std::fill(weak_head, weak_head + weak_id_cnt, kNone);
  int present_cnt = 0;
  for (int i = 0; i < edge_cnt; ++i) {
    qel_CToolPrepSealEdge& e = edges.RefAtRaw(i);
    if (e.removed) continue;
    by_b[present_cnt++] = StrongEntry{strong_rank[e.slot], strong_rank[NextSlot(e.slot)], i};
    e.next_weak = weak_head[weak_id[e.slot]];
    weak_head[weak_id[e.slot]] = i;
  }
  std::reverse(by_b, by_b + present_cnt);
  CountingSort(pool, by_b, strong_order, present_cnt, rank_cnt, [](const StrongEntry& x) { return x.b; });
  std::copy(strong_order, strong_order + present_cnt, by_b);
  CountingSort(pool, by_b, strong_order, present_cnt, rank_cnt, [](const StrongEntry& x) { return x.a; });

  // seal pairs between the two copies of an edge, in StrongTree order; FollowTree holds
  // at most one pair per vertex, since a copy vertex is NewVertV of one record only
  qel_CUtilMemPoolArray<int> missing;  // MissingArray, as record indices
  int* follow = nullptr;
  if (caulk) {
    follow = PoolBlock<int>(pool, new_verts.GetCnt());
    std::fill(follow, follow + new_verts.GetCnt(), kNone);
  }
  r->face_array->Reserve(pool, r->face_array->GetCnt() + 2 * present_cnt);
  for (int i = 0; i < present_cnt; ++i) {
    qel_CToolPrepSealEdge& edge = edges.RefAtRaw(strong_order[i].edge);
    if (edge.removed) continue;
    edge.removed = true;
    const int o = TakeNewestWeak(edges.GetPtrRaw(), &weak_head[edge.weak_neg_id]);
    if (o == kNone) {
      missing.InsertBack(pool, strong_order[i].edge);
      continue;
    }
    const int edge_u = edge.slot;
    const int edge_v = NextSlot(edge_u);
    const int o_u = edges.RefAtRaw(o).slot;
    const int o_v = NextSlot(o_u);
    AppendFace(pool, r, family, new_verts.FetchAtRaw(edge_v), new_verts.FetchAtRaw(edge_u), new_verts.FetchAtRaw(o_v));
    AppendFace(pool, r, family, new_verts.FetchAtRaw(o_v), new_verts.FetchAtRaw(o_u), new_verts.FetchAtRaw(edge_v));
    if (caulk) {
      assert(follow[o_v] == kNone && follow[edge_v] == kNone);
      follow[o_v] = edge_u;
      follow[edge_v] = o_u;
    }
  }

  // caulking: a fan over each chain of seal pairs around a position, starting at the
  // chain's pair of the smallest key
  if (caulk) {
    for (int start = 0; start < new_verts.GetCnt(); ++start) {
      int cur = follow[start];
      if (cur == kNone) continue;
      follow[start] = kNone;
      for (;;) {
        const int next = follow[cur];
        if (next == kNone) break;
        follow[cur] = kNone;
        if (next == start) break;
        AppendFace(pool, r, family, new_verts.FetchAtRaw(start), new_verts.FetchAtRaw(cur), new_verts.FetchAtRaw(next));
        cur = next;
      }
    }
    r->caulked = true;
  }

  // edges without a partner close to copies of their ends with the zero normal
  for (int e : missing) {
    qel_CToolPrepVertex* new_vert_u = new_verts.FetchAtRaw(edges.RefAtRaw(e).slot);
    qel_CToolPrepVertex* new_vert_v = new_verts.FetchAtRaw(NextSlot(edges.RefAtRaw(e).slot));
    qel_CToolPrepVertex* vv = ZeroNormalCopy(pool, new_vert_v);
    qel_CToolPrepVertex* uu = ZeroNormalCopy(pool, new_vert_u);
    AppendFace(pool, r, family, new_vert_v, new_vert_u, uu);
    AppendFace(pool, r, family, uu, vv, new_vert_v);
  }
  r->closed = missing.IsEmpty();
  return r;
}
