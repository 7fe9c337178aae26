// Seal generation: flat-shaded face copies closed by zero-area polygons along their edges.
#include "tool/prep/tool_prep.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "tool/prep/tool_prep_rows.h"
#include "tool/prep/tool_prep_stage.h"

namespace {

constexpr int kNone = -1;

// One registered edge of a face copy, from corner k to corner k + 1 of its face: slot
// 3 f + k of usable face f. The slot reaches the copy's vertices at both ends (new_verts at
// the slot and at NextSlot), the face normal and the far point (corner k + 2 of the source
// face). Its keys are the rank classes of the two source ends (equal ranks are exactly the
// ends that CompareVertexPosNormal, or CompareVertexPos for the weak ranks, holds equal, and
// ranks keep that order), held as dense ids of the rank pairs. Records of one key chain
// through their indices, newest first.
struct qel_CToolPrepSealEdge {
  int slot = 0;
  int weak_neg_id = 0;   // weak id of the reversed edge
  int next_strong = kNone;  // same strong id, older
  int next_weak = kNone;    // same weak id, older
  bool removed = false;
};

// A record's place in seal order: by strong rank of its first end, then of its second.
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

// (vertex, neighbour) of two flat neighbours' copies, both by their place in new_verts,
// which is their serial order
struct NeighbPair {
  int vert_idx;
  int other_idx;
};

template <class T>
T* PoolBlock(qel_CUtilMemPool* pool, int cnt) {
  return static_cast<T*>(pool->AllocBlock(sizeof(T) * static_cast<size_t>(cnt), alignof(T) < 4 ? 4 : alignof(T)));
}

// Stable bottom-up merge sort with scratch from the pool. It stays within the array
// even when the ordering is not consistent (NaN components compare equal).
template <class T, class Less>
void MergeSort(qel_CUtilMemPool* pool, T* data, int cnt, Less less) {
  if (cnt < 2) return;
  T* scratch = PoolBlock<T>(pool, cnt);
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

// Stable counting sort of in into out by key(element) < key_cnt.
template <class T, class Key>
void CountingSort(qel_CUtilMemPool* pool, const T* in, T* out, int cnt, uint32_t key_cnt, Key key) {
  int* start = PoolBlock<int>(pool, static_cast<int>(key_cnt) + 1);
  BuildRows(
      cnt, static_cast<int>(key_cnt), start, [&](int i) { return static_cast<int>(key(in[i])); },
      [&](int i, int place) { out[place] = in[i]; });
}

int NextSlot(int slot) { return slot - slot % 3 + (slot + 1) % 3; }

// a new face of the family over the three vertices, appended to r
void AppendFace(qel_CUtilMemPool* pool, qel_CToolPrepVariant* r, qel_CToolPrepFamily* family, qel_CToolPrepVertex* v0,
                qel_CToolPrepVertex* v1, qel_CToolPrepVertex* v2) {
  qel_CToolPrepFace* face = qel_CToolPrepFace::Create(pool);
  face->family = family;
  face->vertex_array.RefAtRaw(0) = v0;
  face->vertex_array.RefAtRaw(1) = v1;
  face->vertex_array.RefAtRaw(2) = v2;
  r->face_array->InsertBack(pool, face);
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

// Dense ids of the edge keys per slot, the key being (rank of the slot's corner, rank of
// NextSlot's): twice the index of the unordered rank pair, plus one when the first rank is
// the greater. So reversing an edge flips the lowest bit. Returns the number of ids.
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

// Working state of one GenSealVariant call, filled phase by phase. Corner slot 3 f + k is
// corner k of usable face f; new_verts holds the copies by slot.
struct qel_CToolPrepSealBuild {
  qel_CUtilMemPool* pool = nullptr;
  float tol = 0;
  qel_CToolPrepFamily* family = nullptr;  // of every result face
  qel_CToolPrepVariant* result = nullptr;

  // usable faces, of non-zero area and with a finite normal in every frame
  qel_CUtilMemPoolArray<const qel_CToolPrepFace*> faces;
  qel_CUtilMemPoolArray<qel_CToolPrepFrmVec3> face_normals;
  int slot_cnt = 0;

  // edge keys per slot: ranks of the corners, ids of the (slot, next slot) rank pairs
  uint32_t* strong_rank = nullptr;
  uint32_t* weak_rank = nullptr;
  uint32_t rank_cnt = 0;
  int* strong_id = nullptr;
  int* weak_id = nullptr;
  int strong_id_cnt = 0;
  int weak_id_cnt = 0;

  qel_CUtilMemPoolArray<qel_CToolPrepSealEdge> edges;    // in registration order
  int* strong_head = nullptr;                            // per strong id, its newest record
  int* weak_head = nullptr;                              // per weak id, its newest record
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> new_verts;  // by slot, in serial order
  qel_CUtilMemPoolArray<NeighbPair> neighbs;

  StrongEntry* strong_order = nullptr;  // the records still registered, in seal order
  int present_cnt = 0;
  qel_CUtilMemPoolArray<int> missing;  // records that found no reversed partner
  int* follow = nullptr;               // with caulking: per copy vertex, the next of its chain
};

const qel_CToolPrepFrmVec3& FarPoint(const qel_CToolPrepSealBuild& b, int slot) {
  return b.faces.FetchAtRaw(slot / 3)->vertex_array.FetchAtRaw((slot + 2) % 3)->point;
}

qel_CToolPrepVertex* NewVertAt(const qel_CToolPrepSealBuild& b, int slot) { return b.new_verts.FetchAtRaw(slot); }

// The result variant: sealed, with normals, bones as the source; the rest default.
qel_CToolPrepVariant* NewSealVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant) {
  qel_CToolPrepVariant* r = qel_CToolPrepVariant::Create(pool);
  r->kind_set = variant->kind_set;
  r->prec = variant->prec;
  r->key = variant->key;
  r->has_normal = true;
  r->has_bones = static_cast<bool>(variant->has_bones);
  r->sealed = true;
  return r;
}

// the faces with three corners, non-zero area and a finite normal in every frame
void CollectFaces(qel_CToolPrepSealBuild& b, const qel_CToolPrepVariant* variant) {
  b.faces.Reserve(b.pool, variant->face_array->GetCnt());
  b.face_normals.Reserve(b.pool, variant->face_array->GetCnt());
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
    b.faces.InsertBack(b.pool, face);
    b.face_normals.InsertBack(b.pool, face_normal);
  }
  b.slot_cnt = 3 * b.faces.GetCnt();
}

// ranks and key ids of every slot; empty chains for the strong ids
void RankEdgeKeys(qel_CToolPrepSealBuild& b) {
  b.strong_rank = PoolBlock<uint32_t>(b.pool, b.slot_cnt);
  b.weak_rank = PoolBlock<uint32_t>(b.pool, b.slot_cnt);
  b.rank_cnt = RankCorners(b.pool, b.faces, b.strong_rank, b.weak_rank);
  b.strong_id = PoolBlock<int>(b.pool, b.slot_cnt);
  b.weak_id = PoolBlock<int>(b.pool, b.slot_cnt);
  b.strong_id_cnt = PairIds(b.pool, b.strong_rank, b.rank_cnt, b.slot_cnt, b.strong_id);
  b.weak_id_cnt = PairIds(b.pool, b.weak_rank, b.rank_cnt, b.slot_cnt, b.weak_id);
  b.strong_head = PoolBlock<int>(b.pool, b.strong_id_cnt);
  std::fill(b.strong_head, b.strong_head + b.strong_id_cnt, kNone);
}

// The copy of usable face f: three new vertices with the corners' points and bone weights
// and the face normal.
void CopyFace(qel_CToolPrepSealBuild& b, int f) {
  const qel_CToolPrepFace* face = b.faces.FetchAtRaw(f);
  qel_CToolPrepFace* new_face = qel_CToolPrepFace::Create(b.pool);
  new_face->family = b.family;
  for (int k = 0; k < 3; ++k) {
    const qel_CToolPrepVertex* corner = face->vertex_array.FetchAtRaw(k);
    qel_CToolPrepVertex* new_vert = qel_CToolPrepVertex::Create(b.pool);
    new_vert->point = corner->point;
    new_vert->bone_wgh_map = corner->bone_wgh_map;
    new_vert->normal = b.face_normals.FetchAtRaw(f);
    new_face->vertex_array.RefAtRaw(k) = new_vert;
    b.new_verts.InsertBack(b.pool, new_vert);
  }
  b.result->face_array->InsertBack(b.pool, new_face);
}

// Joins the edge of slot u to the newest registered reversed edge (same strong key) whose
// face lies in one plane with its own within tol, both ways: the record leaves its chain
// and the copies at both ends become neighbours. False when no record qualifies.
bool JoinFlatNeighbour(qel_CToolPrepSealBuild& b, int u) {
  int* link = &b.strong_head[NegId(b.strong_rank, b.strong_id, u)];
  if (*link == kNone) return false;
  const int v = NextSlot(u);
  const qel_CToolPrepFrmVec3& point_a = b.faces.FetchAtRaw(u / 3)->vertex_array.FetchAtRaw(u % 3)->point;
  const qel_CToolPrepFrmVec3& face_normal = b.face_normals.FetchAtRaw(u / 3);
  const qel_CToolPrepFrmVec3 delta = qel_CToolPrepFrmVec3::Sub(FarPoint(b, u), point_a);
  for (; *link != kNone; link = &b.edges.RefAtRaw(*link).next_strong) {
    qel_CToolPrepSealEdge& e = b.edges.RefAtRaw(*link);
    const int e_u = e.slot;
    const int e_v = NextSlot(e_u);
    const qel_CToolPrepFrmVec3 other_delta = qel_CToolPrepFrmVec3::Sub(FarPoint(b, e_u), point_a);
    const float dist = qel_CToolPrepFrmVec3::Dot(delta, b.face_normals.FetchAtRaw(e_u / 3)).MaxAbsFrm();
    const float other_dist = qel_CToolPrepFrmVec3::Dot(other_delta, face_normal).MaxAbsFrm();
    if (dist < b.tol && other_dist < b.tol) {
      *link = e.next_strong;
      e.removed = true;
      b.neighbs.InsertBack(b.pool, NeighbPair{u, e_v});
      b.neighbs.InsertBack(b.pool, NeighbPair{e_v, u});
      b.neighbs.InsertBack(b.pool, NeighbPair{v, e_u});
      b.neighbs.InsertBack(b.pool, NeighbPair{e_u, v});
      return true;
    }
  }
  return false;
}

// a new record for the edge of slot u, the newest of its strong id
void RegisterEdge(qel_CToolPrepSealBuild& b, int u) {
  qel_CToolPrepSealEdge e;
  e.slot = u;
  e.weak_neg_id = NegId(b.weak_rank, b.weak_id, u);
  e.next_strong = b.strong_head[b.strong_id[u]];
  b.strong_head[b.strong_id[u]] = b.edges.GetCnt();
  b.edges.InsertBack(b.pool, e);
}

// face copies in source order; each edge joins a flat neighbour registered before or is
// registered itself
void CopyFaces(qel_CToolPrepSealBuild& b) {
  b.new_verts.Reserve(b.pool, b.slot_cnt);
  b.edges.Reserve(b.pool, b.slot_cnt);
  b.result->face_array->Reserve(b.pool, b.faces.GetCnt());
  for (int f = 0; f < b.faces.GetCnt(); ++f) {
    CopyFace(b, f);
    for (int k = 0; k < 3; ++k)
      if (!JoinFlatNeighbour(b, 3 * f + k)) RegisterEdge(b, 3 * f + k);
  }
}

// Each family of copies joined by flat neighbours (a flood over neighbs from each copy not
// yet taken, in new_verts order) shares the normalized sum of its members' normals.
void ShareFlatNormals(qel_CToolPrepSealBuild& b) {
  const int vert_cnt = b.new_verts.GetCnt();
  // neighbs by their first vertex, in input order within one vertex
  NeighbPair* sorted = PoolBlock<NeighbPair>(b.pool, b.neighbs.GetCnt());
  int* run_start = PoolBlock<int>(b.pool, vert_cnt + 1);
  BuildRows(
      b.neighbs.GetCnt(), vert_cnt, run_start, [&](int i) { return b.neighbs.FetchAtRaw(i).vert_idx; },
      [&](int i, int place) { sorted[place] = b.neighbs.FetchAtRaw(i); });

  uint8_t* taken = PoolBlock<uint8_t>(b.pool, vert_cnt);
  std::fill(taken, taken + vert_cnt, uint8_t{0});
  qel_CUtilMemPoolArray<int> family_verts;
  qel_CUtilMemPoolArray<int> open_verts;
  for (int first = 0; first < vert_cnt; ++first) {
    if (taken[first]) continue;
    taken[first] = 1;
    family_verts.Clear();
    open_verts.Clear();
    family_verts.InsertBack(b.pool, first);
    open_verts.InsertBack(b.pool, first);
    while (!open_verts.IsEmpty()) {
      const int vert = open_verts.ExtractBack();
      for (int p = run_start[vert]; p < run_start[vert + 1]; ++p) {
        const int other = sorted[p].other_idx;
        if (taken[other]) continue;
        taken[other] = 1;
        family_verts.InsertBack(b.pool, other);
        open_verts.InsertBack(b.pool, other);
      }
    }
    qel_CToolPrepFrmVec3 normal_sum;
    for (int v : family_verts) normal_sum.AddAssign(NewVertAt(b, v)->normal);
    const qel_CToolPrepFrmVec3 normal = qel_CToolPrepFrmVec3::Normalized(normal_sum);
    for (int v : family_verts) NewVertAt(b, v)->normal = normal;
  }
}

// The records still registered in seal order (by strong key, newest first among equal keys)
// and chained by weak id, newest first.
void OrderEdges(qel_CToolPrepSealBuild& b) {
  const int edge_cnt = b.edges.GetCnt();
  b.strong_order = PoolBlock<StrongEntry>(b.pool, edge_cnt);
  StrongEntry* by_b = PoolBlock<StrongEntry>(b.pool, edge_cnt);
  b.weak_head = PoolBlock<int>(b.pool, b.weak_id_cnt);
  std::fill(b.weak_head, b.weak_head + b.weak_id_cnt, kNone);
  int present_cnt = 0;
  for (int i = 0; i < edge_cnt; ++i) {
    qel_CToolPrepSealEdge& e = b.edges.RefAtRaw(i);
    if (e.removed) continue;
    by_b[present_cnt++] = StrongEntry{b.strong_rank[e.slot], b.strong_rank[NextSlot(e.slot)], i};
    e.next_weak = b.weak_head[b.weak_id[e.slot]];
    b.weak_head[b.weak_id[e.slot]] = i;
  }
  // newest first, then two stable passes: second end, first end
  std::reverse(by_b, by_b + present_cnt);
  CountingSort(b.pool, by_b, b.strong_order, present_cnt, b.rank_cnt, [](const StrongEntry& x) { return x.b; });
  std::copy(b.strong_order, b.strong_order + present_cnt, by_b);
  CountingSort(b.pool, by_b, b.strong_order, present_cnt, b.rank_cnt, [](const StrongEntry& x) { return x.a; });
  b.present_cnt = present_cnt;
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

// In seal order, each record still present takes the newest present record of its reversed
// weak key: two zero-area faces join their copies, and with caulking follow links each copy
// at a position to the next around it. A record without a partner goes to missing. follow
// holds at most one link per vertex, since a copy vertex ends one record's edge only.
void SealEdges(qel_CToolPrepSealBuild& b, bool caulk) {
  if (caulk) {
    b.follow = PoolBlock<int>(b.pool, b.new_verts.GetCnt());
    std::fill(b.follow, b.follow + b.new_verts.GetCnt(), kNone);
  }
  b.result->face_array->Reserve(b.pool, b.result->face_array->GetCnt() + 2 * b.present_cnt);
  for (int i = 0; i < b.present_cnt; ++i) {
    qel_CToolPrepSealEdge& edge = b.edges.RefAtRaw(b.strong_order[i].edge);
    if (edge.removed) continue;
    edge.removed = true;
    const int o = TakeNewestWeak(b.edges.GetPtrRaw(), &b.weak_head[edge.weak_neg_id]);
    if (o == kNone) {
      b.missing.InsertBack(b.pool, b.strong_order[i].edge);
      continue;
    }
    const int edge_u = edge.slot;
    const int edge_v = NextSlot(edge_u);
    const int o_u = b.edges.RefAtRaw(o).slot;
    const int o_v = NextSlot(o_u);
    AppendFace(b.pool, b.result, b.family, NewVertAt(b, edge_v), NewVertAt(b, edge_u), NewVertAt(b, o_v));
    AppendFace(b.pool, b.result, b.family, NewVertAt(b, o_v), NewVertAt(b, o_u), NewVertAt(b, edge_v));
    if (caulk) {
      assert(b.follow[o_v] == kNone && b.follow[edge_v] == kNone);
      b.follow[o_v] = edge_u;
      b.follow[edge_v] = o_u;
    }
  }
}

// A fan over each chain of follow links around a position, centred on the chain's first
// vertex in new_verts order; the links are used up.
void CaulkFans(qel_CToolPrepSealBuild& b) {
  for (int start = 0; start < b.new_verts.GetCnt(); ++start) {
    int cur = b.follow[start];
    if (cur == kNone) continue;
    b.follow[start] = kNone;
    for (;;) {
      const int next = b.follow[cur];
      if (next == kNone) break;
      b.follow[cur] = kNone;
      if (next == start) break;
      AppendFace(b.pool, b.result, b.family, NewVertAt(b, start), NewVertAt(b, cur), NewVertAt(b, next));
      cur = next;
    }
  }
  b.result->caulked = true;
}

// Each edge without a partner closes to copies of its ends with the zero normal.
void CloseOpenEdges(qel_CToolPrepSealBuild& b) {
  for (int e : b.missing) {
    qel_CToolPrepVertex* new_vert_u = NewVertAt(b, b.edges.RefAtRaw(e).slot);
    qel_CToolPrepVertex* new_vert_v = NewVertAt(b, NextSlot(b.edges.RefAtRaw(e).slot));
    qel_CToolPrepVertex* vv = ZeroNormalCopy(b.pool, new_vert_v);
    qel_CToolPrepVertex* uu = ZeroNormalCopy(b.pool, new_vert_u);
    AppendFace(b.pool, b.result, b.family, new_vert_v, new_vert_u, uu);
    AppendFace(b.pool, b.result, b.family, uu, vv, new_vert_v);
  }
  b.result->closed = b.missing.IsEmpty();
}

}  // namespace

qel_CToolPrepModel* GenSeal(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                            const qel_CToolPrepModel* model) {
  if (!model) return nullptr;
  ReportStageProgress(handler, "tool/prep/tool_prep_normal.generating_seal", "Generating seal polygons for \"[1]\"...",
                      model);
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
// non-finite normal in some frame are left out. Result faces: the copies in source order,
// the seal pairs in seal order, the fans, the open-edge quads.
qel_CToolPrepVariant* GenSealVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, bool caulk) {
  if (!variant) return nullptr;
  qel_CToolPrepSealBuild b;
  b.pool = pool;
  b.tol = variant->seal_tol;
  b.family = qel_CToolPrepFamily::Create(pool);
  b.result = NewSealVariant(pool, variant);
  if (!variant->face_array) return b.result;
  b.result->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);

  CollectFaces(b, variant);
  RankEdgeKeys(b);
  CopyFaces(b);
  ShareFlatNormals(b);
  OrderEdges(b);
  SealEdges(b, caulk);
  if (caulk) CaulkFans(b);
  CloseOpenEdges(b);
  return b.result;
}
