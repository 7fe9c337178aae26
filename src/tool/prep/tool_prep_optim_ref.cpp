// Scoring of triangle placements and the step-by-step choice of the next triangle.
#include "tool/prep/tool_prep_optim.h"

namespace {

// candidate vertices of one triangle: corners, opposite vertices, corners of three neighbours
constexpr int kMaxTriVertices = 3 + 3 + 9;

// The list has no bounds check, so its size must cover the most distinct keys a caller can pass: 4
// for the triangle with three neighbours, 15 for their vertices. Dropping duplicates makes a
// vertex shared by several of these count once in the score.
template <class K, int N>
void AddDistinct(K (&list)[N], int& cnt, const K& key) {
  for (int k = 0; k < cnt; ++k)
    if (K::Compare(list[k], key) == 0) return;
  list[cnt++] = key;
}

int CompareInt(int a, int b) { return a < b ? -1 : (b < a ? 1 : 0); }

// The first node is fetched afresh each round, so no node pointer is used after its extraction.
void ClearTriSet(qel_CToolPrepRtTriSet* set) {
  while (auto* n = set->GetFirstNode()) set->ExtractNode(n);
}

}  // namespace

int qel_CToolPrepRtScore::Compare(const qel_CToolPrepRtScore& a, const qel_CToolPrepRtScore& b) {
  // An earlier field outweighs all later ones together: a triangle with fits 1 and new_tris -4
  // beats one with fits 0 and new_tris -1.
  if (int r = CompareInt(a.fits, b.fits)) return r;
  if (int r = CompareInt(a.new_tris, b.new_tris)) return r;
  if (int r = CompareInt(a.new_verts, b.new_verts)) return r;
  if (int r = CompareInt(a.new_bones, b.new_bones)) return r;
  if (int r = CompareInt(a.same_wghs, b.same_wghs)) return r;
  if (int r = CompareInt(a.same_bones, b.same_bones)) return r;
  if (a.dist_score < b.dist_score) return -1;
  if (b.dist_score < a.dist_score) return 1;
  return 0;
}

// Walks both bone maps in step, comparing names pair by pair. A missing vertex or map counts as an
// empty one, so two corners without bones match with weights.
qel_EToolPrepRtBoneMatch BoneMatchOf(const qel_CToolPrepVertex* prev, const qel_CToolPrepVertex* vertex) {
  const qel_CToolPrepBoneWghMap* a = prev ? prev->bone_wgh_map : nullptr;
  const qel_CToolPrepBoneWghMap* b = vertex ? vertex->bone_wgh_map : nullptr;
  auto* na = a ? a->GetFirstNode() : nullptr;
  auto* nb = b ? b->GetFirstNode() : nullptr;
  bool same_wgh = true;
  for (; na && nb; na = na->GetNext(), nb = nb->GetNext()) {
    if (qel_CUtilCoStr::Compare(na->GetKey(), nb->GetKey()) != 0) return qel_BONE_MATCH_NONE;
    // A differing weight only lowers the result; the walk goes on because a later name can still
    // differ and turn it into no match.
    if (!(na->GetValue() == nb->GetValue())) same_wgh = false;
  }
  // A node left over means one map holds more bones than the other, although the names so far
  // agreed.
  if (na || nb) return qel_BONE_MATCH_NONE;
  return same_wgh ? qel_BONE_MATCH_WEIGHTS : qel_BONE_MATCH_NAMES;
}

float DistScoreOf(const qel_CToolPrepCfgPack* pack, int d) {
  int len = pack ? pack->vertex_dist_score_array.GetCnt() : 0;
  // With a table of two elements, d = 2 reads element 1, while d = 3 falls through to 1 / 3. The
  // division needs d to be other than 0.
  if (d >= 1 && d - 1 < len) return pack->vertex_dist_score_array.FetchAtRaw(d - 1);
  return 1.0f / static_cast<float>(d);
}

void FindCandidates(qel_CUtilMemPool* pool, const qel_CToolPrepRtFamily* rt_family,
                    const qel_CToolPrepRtTriSet* remaining, const qel_CToolPrepFace* tri,
                    qel_CToolPrepRtTriSet* result) {
  // Emptied before the null checks, so a caller that reuses the set never sees candidates of an
  // earlier triangle.
  ClearTriSet(result);
  if (!rt_family || !remaining || !tri) return;
  for (int k = 0; k < 3; ++k) {
    qel_CToolPrepVertex* v = tri->vertex_array.FetchAtRaw(k);
    if (!v) continue;
    const qel_CToolPrepRtTriSet* tris = rt_family->vertex_tri_map.GetAtDefault(qel_CToolPrepRtVertexKey::Of(v), nullptr);
    if (!tris) continue;
    // A triangle sharing two corners with tri is met twice here; the result is a set and keeps it
    // once.
    for (auto* n = tris->GetFirstNode(); n; n = n->GetNext())
      if (remaining->IsDefined(n->GetKey())) result->DefineAt(pool, n->GetKey());
  }
}

void ScoreCorner(const qel_CToolPrepRtPacket* packet, const qel_CToolPrepVertex* prev,
                 const qel_CToolPrepVertex* vertex, int c, const qel_CToolPrepCfgPack* pack,
                 qel_CToolPrepRtScore& score) {
  qel_CToolPrepRtVertexKey key = qel_CToolPrepRtVertexKey::Of(const_cast<qel_CToolPrepVertex*>(vertex));
  int x = packet && vertex ? packet->vertex_idx_map.GetAtDefault(key, -1) : -1;
  if (x >= 0) {
    int last = packet->vertex_last_map.GetAtDefault(key, 0);
    // Distance from the vertex's last index position to the one this corner would take. With 9
    // indices in the packet, last use at 7 and c = 1, d is 9 + 1 - 7 = 3.
    int d = packet->idx_array.GetCnt() + c - last;
    score.dist_score += DistScoreOf(pack, d);
    return;
  }
  if (!prev) return;
  switch (BoneMatchOf(prev, vertex)) {
    case qel_BONE_MATCH_WEIGHTS:
      ++score.same_wghs;
      break;
    case qel_BONE_MATCH_NAMES:
      ++score.same_bones;
      break;
    case qel_BONE_MATCH_NONE:
      break;
  }
}

// The triangle, vertex and bone terms are the same for all three rotations; the corner loop at the
// end is what tells rotations apart.
qel_CToolPrepRtScore ScoreTriangle(qel_CToolPrepRtPacketEnv& env, const qel_CToolPrepRtPacket* packet,
                                   const qel_CToolPrepVertex* last_vertex, qel_CToolPrepFace* tri, int rot,
                                   const qel_CToolPrepCfgPack* pack) {
  qel_CToolPrepRtScore score;
  if (!tri) return score;
  // Without a packet, or with one that is still empty, fits stays 0 and every bone of the triangle
  // counts as new.
  if (packet && packet->tri_array.GetCnt() > 0 && !IsPacketExceeded(env, packet, tri)) score.fits = 1;

  // the triangle and its neighbours
  qel_CToolPrepRtTriKey tris[4];
  int tri_cnt = 0;
  AddDistinct(tris, tri_cnt, qel_CToolPrepRtTriKey::Of(tri));
  for (int k = 0; k < 3; ++k)
    if (qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw(k)) AddDistinct(tris, tri_cnt, qel_CToolPrepRtTriKey::Of(n));
  for (int k = 0; k < tri_cnt; ++k)
    if (!packet || (!packet->tri_set.IsDefined(tris[k]) && !packet->pend_tri_set.IsDefined(tris[k])))
      --score.new_tris;

  // corners, opposite vertices, corners of the neighbours
  qel_CToolPrepRtVertexKey verts[kMaxTriVertices];
  int vert_cnt = 0;
  auto add = [&](qel_CToolPrepVertex* v) {
    if (v) AddDistinct(verts, vert_cnt, qel_CToolPrepRtVertexKey::Of(v));
  };
  for (int k = 0; k < 3; ++k) add(tri->vertex_array.FetchAtRaw(k));
  for (int k = 0; k < 3; ++k) add(tri->opp_array.FetchAtRaw(k));
  for (int k = 0; k < 3; ++k)
    if (const qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw(k))
      for (int j = 0; j < 3; ++j) add(n->vertex_array.FetchAtRaw(j));
  for (int k = 0; k < vert_cnt; ++k)
    if (!packet || (!packet->vertex_set.IsDefined(verts[k]) && !packet->pend_vertex_set.IsDefined(verts[k])))
      --score.new_verts;

  CollectTriangleBones(env.pool, tri, true, &env.bone_scratch);
  // The packet is read only when fits is 1, which implies it is not null; the order of the two
  // tests matters.
  for (auto* n = env.bone_scratch.GetFirstNode(); n; n = n->GetNext())
    if (!score.fits || !packet->bone_set.IsDefined(n->GetKey())) --score.new_bones;

  const qel_CToolPrepVertex* prev = last_vertex;
  // The first corner is compared with the vertex placed before this triangle, the others with
  // their predecessor in rotated order. With rot = 1 the corners come as 1, 2, 0.
  for (int c = 0; c < 3; ++c) {
    const qel_CToolPrepVertex* v = tri->vertex_array.FetchAtRaw((rot + c) % 3);
    ScoreCorner(packet, prev, v, c, pack, score);
    prev = v;
  }
  return score;
}

qel_CToolPrepRtChoice ChooseTriangle(qel_CToolPrepRtPacketEnv& env, const qel_CToolPrepRtPacket* packet,
                                     const qel_CToolPrepVertex* last_vertex, const qel_CToolPrepRtTriSet* candidates,
                                     const qel_CToolPrepCfgPack* pack) {
  qel_CToolPrepRtChoice best;
  qel_CToolPrepRtScore best_score;
  if (!candidates) return best;
  for (auto* n = candidates->GetFirstNode(); n; n = n->GetNext())
    for (int rot = 0; rot < 3; ++rot) {
      qel_CToolPrepRtScore s = ScoreTriangle(env, packet, last_vertex, n->GetKey().tri, rot, pack);
      // The first candidate is taken whatever its score. On equal scores the later one wins, so
      // ties go to the last triangle in set order and to its highest rotation.
      if (!best.tri || qel_CToolPrepRtScore::Compare(s, best_score) >= 0) {
        best = {n->GetKey().tri, rot};
        best_score = s;
      }
    }
  return best;
}

qel_CToolPrepRtChoice ChooseNextRef(qel_CToolPrepRtPacketEnv& env, const qel_CToolPrepRtPacket* packet,
                                    const qel_CToolPrepVertex* last_vertex, const qel_CToolPrepRtTriSet* remaining,
                                    const qel_CToolPrepRtFamily* rt_family, const qel_CToolPrepCfgPack* pack) {
  if (packet) {
    qel_CToolPrepRtTriSet candidates;
    // Goes back from the latest placed triangle and stops at the first that still has remaining
    // triangles around it; older ones are then not considered, even if they would offer a better
    // score. When none has any, the whole remaining set is scored.
    for (int j = packet->tri_array.GetCnt() - 1; j >= 0; --j) {
      FindCandidates(env.pool, rt_family, remaining, packet->tri_array.FetchAtRaw(j), &candidates);
      if (!candidates.IsEmpty()) return ChooseTriangle(env, packet, last_vertex, &candidates, pack);
    }
  }
  return ChooseTriangle(env, packet, last_vertex, remaining, pack);
}
