// Packet building: bone influence, packetising a family, extras, adjacency lists and limit warnings.
#include "tool/prep/tool_prep_store.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "util/util_time.h"

namespace {

// a vertex carries at most this many weights in the output
constexpr int kMaxVertexBones = 4;
// candidate vertices of one triangle: corners, opposite vertices, corners of three neighbours
constexpr int kMaxTriVertices = 3 + 3 + 9;

void ClearBoneSet(qel_CToolPrepRtBoneSet* bone_set) {
  while (auto* n = bone_set->GetFirstNode()) bone_set->ExtractNode(n);
}

void AddVertexBones(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* v, qel_CToolPrepRtBoneSet* bone_set) {
  if (!v || !v->bone_wgh_map) return;
  for (auto* n = v->bone_wgh_map->GetFirstNode(); n; n = n->GetNext()) bone_set->DefineAt(pool, n->GetKey());
}

void AppendName(qel_CUtilStrBuf& buf, qel_CUtilCoStr name) {
  if (!buf.IsEmpty()) buf.AppendChar(' ');
  buf.AppendChar('"');
  qel_CUtilStrLit::ExpandStr(buf, name, false, 34, 39);
  buf.AppendChar('"');
}

// the keys quoted and separated by one blank
template <class Cont>
qel_CUtilStr StrOfNames(const Cont* names) {
  qel_CUtilStrBuf buf;
  if (names)
    for (auto* n = names->GetFirstNode(); n; n = n->GetNext()) AppendName(buf, n->GetKey());
  return buf.GetStr();
}
qel_CUtilStr StrOfNames(const std::vector<qel_CUtilCoStr>& names) {
  qel_CUtilStrBuf buf;
  for (qel_CUtilCoStr name : names) AppendName(buf, name);
  return buf.GetStr();
}

// CollectTriangleBones into a sorted list: the same names, the first record of each kept,
// without pool nodes; weightless vertices cost one look each.
void CollectBoneNames(const qel_CToolPrepFace* tri, bool essential, std::vector<qel_CUtilCoStr>& names) {
  names.clear();
  if (!tri) return;
  const qel_CToolPrepBoneWghMap* maps[kMaxTriVertices];
  int cnt = 0;
  auto add = [&](const qel_CToolPrepVertex* v) {
    const qel_CToolPrepBoneWghMap* m = v ? v->bone_wgh_map : nullptr;
    if (!m || m->IsEmpty()) return;
    for (int k = 0; k < cnt; ++k)
      if (maps[k] == m) return;
    maps[cnt++] = m;
  };
  for (int k = 0; k < 3; ++k) add(tri->vertex_array.FetchAtRaw(k));
  if (essential) {
    for (int k = 0; k < 3; ++k) add(tri->opp_array.FetchAtRaw(k));
    for (int k = 0; k < 3; ++k)
      if (const qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw(k))
        for (int j = 0; j < 3; ++j)
          if (n->neigh_array.FetchAtRaw(j) == tri) add(n->vertex_array.FetchAtRaw(j));
  }
  if (cnt == 0) return;
  // one map's names are sorted and distinct already; the others merge in, the first record
  // of a name staying
  for (auto* n = maps[0]->GetFirstNode(); n; n = n->GetNext()) names.push_back(n->GetKey());
  for (int k = 1; k < cnt; ++k) {
    size_t at = 0;
    for (auto* n = maps[k]->GetFirstNode(); n; n = n->GetNext()) {
      qel_CUtilCoStr name = n->GetKey();
      int r = 1;
      auto order = [&] { return names[at].GetRaw() == name.GetRaw() ? 0 : qel_CUtilCoStr::Compare(names[at], name); };
      while (at < names.size() && (r = order()) < 0) ++at;
      if (at < names.size() && r == 0) continue;
      names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), name);
    }
  }
}

bool HasWeights(const qel_CToolPrepVertex* v) { return v && v->bone_wgh_map && !v->bone_wgh_map->IsEmpty(); }

// True when no corner of the faces has bone weights nor, with essential, an opposite vertex
// or a neighbour's corner. The faces are visited in address order, which reads memory
// nearly in sequence.
bool IsWeightless(std::vector<const qel_CToolPrepFace*>& faces, bool essential) {
  std::sort(faces.begin(), faces.end());
  for (const qel_CToolPrepFace* f : faces) {
    if (!f) continue;
    for (int k = 0; k < 3; ++k)
      if (HasWeights(f->vertex_array.FetchAtRaw(k))) return false;
    if (!essential) continue;
    for (int k = 0; k < 3; ++k)
      if (HasWeights(f->opp_array.FetchAtRaw(k))) return false;
    for (int k = 0; k < 3; ++k)
      if (const qel_CToolPrepFace* n = f->neigh_array.FetchAtRaw(k))
        for (int j = 0; j < 3; ++j)
          if (HasWeights(n->vertex_array.FetchAtRaw(j))) return false;
  }
  return true;
}

qel_CUtilStr ModelName(const qel_CToolPrepRtModel* rt_model) {
  return rt_model ? qel_CUtilStr(rt_model->name) : qel_CUtilStr();
}

// What placing a triangle reads, in ranks: the face, its record (-1 for none), its rank, the
// ranks of its corners and opposite vertices (-1 for none), its neighbours with their ranks
// and the ranks of their corners.
struct TriView {
  qel_CToolPrepFace* face = nullptr;
  int rec = -1;
  int rank = -1;
  int vert[6] = {-1, -1, -1, -1, -1, -1};
  qel_CToolPrepFace* neigh[3] = {};
  int neigh_rank[3] = {-1, -1, -1};
  int neigh_vert[3][3] = {{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}};
};

TriView ViewOfRec(const qel_CToolPrepRtRankTable* t, int rec) {
  TriView view;
  view.face = t->tri_face.FetchAtRaw(rec);
  view.rec = rec;
  view.rank = t->tri_rank.FetchAtRaw(rec);
  const int* vert = t->tri_vert.GetPtrRaw() + 6 * rec;
  for (int k = 0; k < 6; ++k) view.vert[k] = vert[k];
  for (int k = 0; k < 3; ++k) {
    int n = t->tri_neigh.FetchAtRaw(3 * rec + k);
    if (n < 0) continue;
    view.neigh[k] = t->tri_face.FetchAtRaw(n);
    view.neigh_rank[k] = t->tri_rank.FetchAtRaw(n);
    for (int j = 0; j < 3; ++j) view.neigh_vert[k][j] = t->tri_vert.FetchAtRaw(6 * n + j);
  }
  return view;
}

// The view of any face: from its record, else looked up (ranks given to what is new).
TriView ViewOf(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t, qel_CToolPrepFace* tri) {
  int rec = FindTriRec(t, tri);
  if (rec >= 0) return ViewOfRec(t, rec);
  TriView view;
  view.face = tri;
  view.rank = RefTriRank(pool, t, tri);
  for (int k = 0; k < 3; ++k) view.vert[k] = RefVertexRank(pool, t, tri->vertex_array.FetchAtRaw(k));
  for (int k = 0; k < 3; ++k) view.vert[3 + k] = RefVertexRank(pool, t, tri->opp_array.FetchAtRaw(k));
  for (int k = 0; k < 3; ++k) {
    qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw(k);
    if (!n) continue;
    view.neigh[k] = n;
    view.neigh_rank[k] = RefTriRank(pool, t, n);
    for (int j = 0; j < 3; ++j) view.neigh_vert[k][j] = RefVertexRank(pool, t, n->vertex_array.FetchAtRaw(j));
  }
  return view;
}

// The packet's rank table: the one it was filled from, else the variant's (made when the
// variant has none), else one of its own.
qel_CToolPrepRtRankTable* TableOf(qel_CUtilMemPool* pool, qel_CToolPrepRtPacket* packet,
                                  qel_CToolPrepRtVariant* rt_variant) {
  if (packet->rank_table) return packet->rank_table;
  qel_CToolPrepRtRankTable* t = rt_variant ? rt_variant->rank_table : nullptr;
  if (!t) {
    t = qel_CToolPrepRtRankTable::Create(pool);
    if (rt_variant) rt_variant->rank_table = t;
  }
  packet->rank_table = t;
  return t;
}

// Makes the table's stamped entries those of the packet, rebuilt from its lists when the
// table last served another packet.
void Activate(qel_CToolPrepRtRankTable* t, qel_CToolPrepRtPacket* packet) {
  if (t->active == packet) return;
  t->active = packet;
  if (++t->stamp == 0) {
    for (uint32_t& s : t->vertex_stamp) s = 0;
    for (uint32_t& s : t->tri_stamp) s = 0;
    t->stamp = 1;
  }
  const uint32_t s = t->stamp;
  // pending first: entries that joined the packet since are overwritten
  for (int r : packet->pend_vertex_list) {
    t->vertex_stamp.RefAtRaw(r) = s;
    t->vertex_slot.RefAtRaw(r) = -1;
  }
  for (int x = 0; x < packet->vertex_rank_array.GetCnt(); ++x) {
    int r = packet->vertex_rank_array.FetchAtRaw(x);
    t->vertex_stamp.RefAtRaw(r) = s;
    t->vertex_slot.RefAtRaw(r) = x;
  }
  for (int r : packet->pend_tri_list) {
    t->tri_stamp.RefAtRaw(r) = s;
    t->tri_slot.RefAtRaw(r) = -1;
  }
  for (int i = 0; i < packet->tri_rank_array.GetCnt(); ++i) {
    int r = packet->tri_rank_array.FetchAtRaw(i);
    t->tri_stamp.RefAtRaw(r) = s;
    t->tri_slot.RefAtRaw(r) = i;
  }
}

// The packet slot of the rank in the active packet: index, -1 pending, -2 absent.
int VertexSlotOf(const qel_CToolPrepRtRankTable* t, int r) {
  return t->vertex_stamp.FetchAtRaw(r) == t->stamp ? t->vertex_slot.FetchAtRaw(r) : -2;
}
int TriSlotOf(const qel_CToolPrepRtRankTable* t, int r) {
  return t->tri_stamp.FetchAtRaw(r) == t->stamp ? t->tri_slot.FetchAtRaw(r) : -2;
}

// GetPacketVertexIdx on an active packet, for a vertex of rank r.
int VertexIdx(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t, qel_CToolPrepRtPacket* packet, int r,
              qel_CToolPrepVertex* vertex) {
  int slot = VertexSlotOf(t, r);
  if (slot >= 0) return slot;
  if (slot == -1) --packet->pend_vertex_cnt;
  int x = packet->vertex_array.GetCnt();
  packet->vertex_array.InsertBack(pool, vertex);
  packet->vertex_rank_array.InsertBack(pool, r);
  packet->vertex_last_array.InsertBack(pool, -1);
  t->vertex_stamp.RefAtRaw(r) = t->stamp;
  t->vertex_slot.RefAtRaw(r) = x;
  return x;
}

void PendVertex(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t, qel_CToolPrepRtPacket* packet, int r) {
  if (r < 0 || VertexSlotOf(t, r) != -2) return;
  t->vertex_stamp.RefAtRaw(r) = t->stamp;
  t->vertex_slot.RefAtRaw(r) = -1;
  packet->pend_vertex_list.InsertBack(pool, r);
  ++packet->pend_vertex_cnt;
}

void PendTri(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t, qel_CToolPrepRtPacket* packet, int r,
             qel_CToolPrepFace* tri) {
  if (r < 0 || TriSlotOf(t, r) != -2) return;
  t->tri_stamp.RefAtRaw(r) = t->stamp;
  t->tri_slot.RefAtRaw(r) = -1;
  packet->pend_tri_list.InsertBack(pool, r);
  packet->pend_tri_face_list.InsertBack(pool, tri);
  ++packet->pend_tri_cnt;
}

// bones_known, when given: true on entry when env.bone_names holds the triangle's essential
// bones already, true on return when it does.
bool IsExceeded(qel_CToolPrepRtPacketEnv& env, qel_CToolPrepRtRankTable* t, qel_CToolPrepRtPacket* packet,
                const TriView& view, bool* bones_known = nullptr) {
  const qel_CToolPrepRtVariant& rv = *env.rt_variant;
  Activate(t, packet);

  if (rv.packet_max_vert_cnt > 0) {
    int ranks[kMaxTriVertices];
    int cnt = 0;
    auto add = [&](int r) {
      if (r < 0) return;
      for (int k = 0; k < cnt; ++k)
        if (ranks[k] == r) return;
      ranks[cnt++] = r;
    };
    for (int k = 0; k < 6; ++k) add(view.vert[k]);
    for (int k = 0; k < 3; ++k)
      if (view.neigh[k])
        for (int j = 0; j < 3; ++j) add(view.neigh_vert[k][j]);
    int fresh = 0;
    for (int k = 0; k < cnt; ++k)
      if (VertexSlotOf(t, ranks[k]) == -2) ++fresh;
    if (packet->vertex_array.GetCnt() + packet->pend_vertex_cnt + fresh > rv.packet_max_vert_cnt) return true;
  }

  if (rv.packet_max_tri_cnt > 0) {
    int ranks[4] = {view.rank};
    int cnt = 1;
    for (int k = 0; k < 3; ++k) {
      if (!view.neigh[k]) continue;
      bool seen = false;
      for (int j = 0; j < cnt; ++j) seen = seen || ranks[j] == view.neigh_rank[k];
      if (!seen) ranks[cnt++] = view.neigh_rank[k];
    }
    int fresh = 0;
    for (int k = 0; k < cnt; ++k)
      if (TriSlotOf(t, ranks[k]) == -2) ++fresh;
    if (packet->tri_array.GetCnt() + packet->pend_tri_cnt + fresh > rv.packet_max_tri_cnt) return true;
  }

  if (rv.packet_max_bone_cnt > 0) {
    if (!bones_known || !*bones_known) CollectBoneNames(view.face, true, env.bone_names);
    if (bones_known) *bones_known = true;
    int fresh = 0;
    if (!packet->bone_set.IsEmpty())
      for (qel_CUtilCoStr name : env.bone_names) fresh += packet->bone_set.IsDefined(name) ? 0 : 1;
    else
      fresh = static_cast<int>(env.bone_names.size());
    if (packet->bone_set.GetCnt() + fresh > rv.packet_max_bone_cnt) return true;
  }
  return false;
}

// bones_known: env.bone_names holds the triangle's bones (as essential says) already.
void Add(qel_CToolPrepRtPacketEnv& env, qel_CToolPrepRtRankTable* t, qel_CToolPrepRtPacket* packet,
         const TriView& view, int rot, bool essential, bool bones_known = false) {
  qel_CUtilMemPool* pool = env.pool;
  qel_CToolPrepFace* tri = view.face;
  int limit = env.rt_variant->packet_max_bone_cnt;
  // before the lists grow: activation replays them
  Activate(t, packet);
  int ti = packet->tri_array.GetCnt();
  packet->tri_array.InsertBack(pool, tri);
  packet->rot_array.InsertBack(pool, rot);
  packet->tri_rank_array.InsertBack(pool, view.rank);
  packet->tri_rec_array.InsertBack(pool, view.rec);

  // bones, checked against the limit before they join the packet
  if (!bones_known) CollectBoneNames(tri, essential, env.bone_names);
  const std::vector<qel_CUtilCoStr>& bones = env.bone_names;
  if (limit > 0 && static_cast<int>(bones.size()) > limit)
    qel_CUtilMsgHandler::ReportOf(
        env.handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prepare/tool_prep_store.tri_influence_cnt",
                     "Triangle at [4] [5] [6] of model '[1]' is affected by more than [2] bones [#3].",
                     {qel_CUtilStr(), ModelName(env.rt_model), StrOfInt(limit, 0, 0), StrOfNames(bones),
                      StrOfVertexPos(tri->vertex_array.FetchAtRaw(0)), StrOfVertexPos(tri->vertex_array.FetchAtRaw(1)),
                      StrOfVertexPos(tri->vertex_array.FetchAtRaw(2))}));
  for (qel_CUtilCoStr name : bones) packet->bone_set.DefineAt(pool, name);

  for (int c = 0; c < 3; ++c) {
    int k = (c + rot) % 3;
    qel_CToolPrepVertex* v = tri->vertex_array.FetchAtRaw(k);
    int x = -1;
    if (v) {
      x = VertexIdx(pool, t, packet, view.vert[k], v);
      int& last = packet->vertex_last_array.RefAtRaw(x);
      if (last < 0) ++packet->vertex_last_cnt;
      last = packet->idx_array.GetCnt();
    }
    packet->idx_array.InsertBack(pool, x);
  }

  if (essential) {
    for (int c = 0; c < 3; ++c) PendVertex(pool, t, packet, view.vert[3 + (c + rot) % 3]);
    for (int c = 0; c < 3; ++c) {
      int k = (c + rot) % 3;
      qel_CToolPrepFace* n = view.neigh[k];
      if (!n) continue;
      PendTri(pool, t, packet, view.neigh_rank[k], n);
      for (int j = 0; j < 3; ++j)
        if (n->neigh_array.FetchAtRaw(j) == tri) PendVertex(pool, t, packet, view.neigh_vert[k][j]);
    }
  }

  // into tri_set, out of pend_tri_set; tri_idx_map names the latest placement
  int slot = TriSlotOf(t, view.rank);
  if (slot == -1) --packet->pend_tri_cnt;
  if (slot < 0) ++packet->tri_distinct_cnt;
  t->tri_stamp.RefAtRaw(view.rank) = t->stamp;
  t->tri_slot.RefAtRaw(view.rank) = ti;
}

// the rank of the packet's triangle i and of its neighbour k (-1 for none)
int NeighRankOf(const qel_CToolPrepRtRankTable* t, const qel_CToolPrepRtPacket* packet, int i, int k) {
  int rec = packet->tri_rec_array.FetchAtRaw(i);
  if (rec >= 0) {
    int n = t->tri_neigh.FetchAtRaw(3 * rec + k);
    return n < 0 ? -1 : t->tri_rank.FetchAtRaw(n);
  }
  return FindTriRank(t, packet->tri_array.FetchAtRaw(i)->neigh_array.FetchAtRaw(k));
}

float SumOf(const float* w, int n) {
  float sum = 0;
  for (int k = 0; k < n; ++k) sum += w[k];
  return sum;
}

// Scales the weights to sum 1 when their sum is above 0. A sum that 1 / sum cannot take
// (subnormal, or infinite from finite weights) is first brought near 1 by a power of two,
// which is exact; weights that would still not come out finite stay as they are.
void NormalizeWeights(float* w, int n) {
  assert(n <= kMaxVertexBones);
  float sum = SumOf(w, n);
  if (!(sum > 0)) return;
  if (std::isnormal(sum)) {
    float f = 1.0f / sum;
    for (int k = 0; k < n; ++k) w[k] *= f;
    return;
  }
  float max = 0;
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(w[k])) return;
    max = std::max(max, std::fabs(w[k]));
  }
  int exp = 0;
  std::frexp(max, &exp);
  float scaled[kMaxVertexBones];
  for (int k = 0; k < n; ++k) scaled[k] = std::ldexp(w[k], -exp);
  sum = SumOf(scaled, n);
  if (!(sum > 0)) return;
  float f = 1.0f / sum;
  for (int k = 0; k < n; ++k) {
    scaled[k] *= f;
    if (!std::isfinite(scaled[k])) return;
  }
  std::copy(scaled, scaled + n, w);
}

void ReportLimit(qel_CUtilMsgHandler* handler, const qel_CToolPrepRtModel* rt_model, const char* code,
                 const char* text, int limit, int cnt) {
  if (limit <= 0 || cnt <= limit) return;
  qel_CUtilMsgHandler::ReportOf(
      handler, qel_MSG_ERROR,
      qel_CUtilMsg(code, text, {qel_CUtilStr(), ModelName(rt_model), StrOfInt(limit, 0, 0), StrOfInt(cnt, 0, 0)}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bone influence.

void DecideBones(const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                 const qel_CToolPrepCfgPack* pack, qel_CToolPrepRtVariant* rt_variant) {
  rt_variant->has_bones = false;
  rt_variant->has_bone_subscr = false;
  if (!variant || !variant->has_bones) return;
  rt_variant->has_bones = model && qel_CntOf(model->bone_array) > 0;
  int limit = pack ? pack->packet_max_bone_cnt : 0;
  rt_variant->has_bone_subscr = limit < 1 || limit > kMaxVertexBones;
}

void CollectTriangleBones(qel_CUtilMemPool* pool, const qel_CToolPrepFace* tri, bool essential,
                          qel_CToolPrepRtBoneSet* bone_set) {
  ClearBoneSet(bone_set);
  if (!tri) return;
  for (int k = 0; k < 3; ++k) AddVertexBones(pool, tri->vertex_array.FetchAtRaw(k), bone_set);
  if (!essential) return;
  for (int k = 0; k < 3; ++k) AddVertexBones(pool, tri->opp_array.FetchAtRaw(k), bone_set);
  for (int k = 0; k < 3; ++k) {
    const qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw(k);
    if (!n) continue;
    for (int j = 0; j < 3; ++j)
      if (n->neigh_array.FetchAtRaw(j) == tri) AddVertexBones(pool, n->vertex_array.FetchAtRaw(j), bone_set);
  }
}

qel_CUtilStr StrOfVertexPos(const qel_CToolPrepVertex* vertex) {
  if (!vertex) return qel_CUtilStr();
  qel_CToolPrepVec3 p = vertex->point.GetFrmAt(0);
  return StrOfFloat(p.x, 0, 0, -1) + "/" + StrOfFloat(p.y, 0, 0, -1) + "/" + StrOfFloat(p.z, 0, 0, -1);
}

qel_CUtilStr StrOfBoneSet(const qel_CToolPrepRtBoneSet* bone_set) { return StrOfNames(bone_set); }
qel_CUtilStr StrOfBoneSet(const qel_CToolPrepBoneWghMap* bone_wgh_map) { return StrOfNames(bone_wgh_map); }

void GetPacketBoneList(qel_CUtilMemPool* pool, const qel_CToolPrepRtPacket* packet,
                       qel_CUtilMemPoolArray<qel_CUtilCoStr>* bone_list) {
  bone_list->Clear();
  if (!packet) return;
  bone_list->Reserve(pool, packet->bone_set.GetCnt());
  for (auto* n = packet->bone_set.GetFirstNode(); n; n = n->GetNext()) bone_list->InsertBack(pool, n->GetKey());
}

void AppendVertexBones(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                       qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list,
                       const qel_CToolPrepVertex* vertex) {
  const qel_CToolPrepBoneWghMap* map = vertex ? vertex->bone_wgh_map : nullptr;
  if (map && map->GetCnt() > kMaxVertexBones)
    qel_CUtilMsgHandler::ReportOf(
        handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prepare/tool_prep_store.vert_influence_cnt",
                     "Vertex at [4] of model '[1]' is affected by more than [2] bones [#3].",
                     {qel_CUtilStr(), ModelName(rt_model), StrOfInt(kMaxVertexBones, 0, 0), StrOfBoneSet(map),
                      StrOfVertexPos(vertex)}));

  float w[kMaxVertexBones] = {};
  int s[kMaxVertexBones] = {};
  int n = 0;
  if (rt_variant->has_bone_subscr) {
    // each weight names its packet bone (the list is in name order, so search it)
    if (map)
      for (auto* e = map->GetFirstNode(); e && n < kMaxVertexBones; e = e->GetNext()) {
        int lo = 0, hi = bone_list.GetCnt();
        while (lo < hi) {
          int mid = lo + (hi - lo) / 2;
          if (qel_CUtilCoStr::Compare(bone_list.FetchAtRaw(mid), e->GetKey()) < 0)
            lo = mid + 1;
          else
            hi = mid;
        }
        bool found = lo < bone_list.GetCnt() && qel_CUtilCoStr::Compare(bone_list.FetchAtRaw(lo), e->GetKey()) == 0;
        s[n] = found ? lo : -1;
        w[n] = e->GetValue();
        ++n;
      }
  } else {
    // weights follow the packet's first four bones
    for (int k = 0; k < bone_list.GetCnt() && n < kMaxVertexBones; ++k) {
      s[n] = n;
      w[n] = map ? map->GetAtDefault(bone_list.FetchAtRaw(k), 0.0f) : 0.0f;
      ++n;
    }
  }
  NormalizeWeights(w, n);
  rt_variant->bone_wgh_array.InsertBack(pool, qel_CToolPrepVec4{w[0], w[1], w[2], w[3]});
  if (rt_variant->has_bone_subscr)
    rt_variant->bone_subscr_array.InsertBack(pool, qel_CUtilSimpleVec4<int>(s[0], s[1], s[2], s[3]));
}

int AppendPacketBoneIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                        qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list) {
  int cnt = 0;
  for (const qel_CUtilCoStr& name : bone_list) {
    rt_variant->bone_idx_array.InsertBack(pool, rt_model ? rt_model->bone_name_map.GetAtDefault(name, 0) : 0);
    ++cnt;
  }
  if (!rt_variant->has_bone_subscr)
    for (; cnt < kMaxVertexBones; ++cnt) rt_variant->bone_idx_array.InsertBack(pool, 0);
  return cnt;
}

// ---------------------------------------------------------------------------
// Packetising.

void PacketizeFamily(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                     const qel_CToolPrepCfgPack* pack, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, int variant_idx, int variant_cnt,
                     qel_CToolPrepRtFamily* rt_family, int family_idx, int family_cnt) {
  if (!rt_family || !rt_variant) return;
  qel_CUtilStr mode = cfg && cfg->optimize ? "optimized" : "unoptimized";
  qel_CUtilStr variant_no = StrOfInt(variant_idx + 1, 0, 0);
  qel_CUtilStr variant_all = StrOfInt(variant_cnt, 0, 0);
  qel_CUtilStr family_no = StrOfInt(family_idx + 1, 0, 0);
  qel_CUtilStr family_all = StrOfInt(family_cnt, 0, 0);
  float msg_step = cfg ? cfg->process_msg_step : 0;
  qel_CUtilStr model_name = ModelName(rt_model);

  qel_CToolPrepRtPacketEnv env(handler, pool, rt_model, rt_variant);
  int total = rt_family->tri_set.GetCnt();
  // a family without bone weights skips collecting bones per triangle (the empty set)
  bool weightless = false;
  {
    std::vector<const qel_CToolPrepFace*> faces;
    faces.reserve(static_cast<size_t>(total));
    for (auto* n = rt_family->tri_set.GetFirstNode(); n; n = n->GetNext()) faces.push_back(n->GetKey().tri);
    weightless = IsWeightless(faces, true);
  }
  if (weightless) env.bone_names.clear();
  int placed = 0;
  qel_CToolPrepRtPacket* packet = nullptr;
  float elapsed = 0;
  qel_CUtilTimeState time;
  // one message whose changing infos are set per report; the packet count changes rarely
  qel_CUtilStr total_text = StrOfIntps(total, 0, 0);
  qel_CUtilMsg progress("tool/prep/tool_prep_store.calcfamily_progress",
                        "Generating output data ('[1]') for model '[2]', variant [3] of [4], family [5] of [6]: [7] "
                        "packets, [8] of [9] triangles, [10]% done...",
                        {qel_CUtilStr(), mode, model_name, variant_no, variant_all, family_no, family_all,
                         qel_CUtilStr(), qel_CUtilStr(), total_text, qel_CUtilStr()});
  int packet_cnt = -1;
  auto report_progress = [&]() {
    // with no step every iteration reports, whatever the clock says
    if (msg_step > 0) {
      elapsed += time.Update();
      if (msg_step > elapsed) return;
      elapsed = 0;
    }
    if (!handler) return;
    float done = static_cast<float>(placed) / static_cast<float>(total);
    if (packet_cnt != rt_family->packet_rec_array.GetCnt()) {
      packet_cnt = rt_family->packet_rec_array.GetCnt();
      progress.SetInfo(7, StrOfIntps(packet_cnt, 0, 0));
    }
    progress.SetInfo(8, StrOfIntps(placed, 0, 0));
    progress.SetInfo(10, StrOfFloat(100 * done, 0, 0, 3));
    handler->Report(qel_MSG_INFO, progress);
  };

  if (cfg && cfg->optimize) {
    // the optimised order chooses among the remaining triangles; its context goes with
    // the family, also when a report throws
    struct Release {
      qel_CToolPrepRtPacketEnv& env;
      ~Release() { env.optim_ctx.reset(); }
    } release{env};
    qel_CToolPrepRtTriSet remaining;
    for (auto* n = rt_family->tri_set.GetFirstNode(); n; n = n->GetNext()) remaining.DefineAt(pool, n->GetKey());
    const qel_CToolPrepVertex* last = nullptr;
    for (; placed < total; ++placed) {
      report_progress();
      qel_CToolPrepRtChoice choice = ChooseNext(env, packet, last, &remaining, rt_family, pack);
      bool taken = choice.tri && remaining.UndefineAt(qel_CToolPrepRtTriKey::Of(choice.tri));
      assert(taken && "the chooser picks a remaining triangle");
      if (!taken) break;
      // IsPacketExceeded, then AddTriangle, sharing the triangle's view and bones
      qel_CToolPrepRtRankTable* t = nullptr;
      TriView view;
      bool bones_known = weightless;
      if (packet) {
        t = TableOf(pool, packet, rt_variant);
        view = ViewOf(pool, t, choice.tri);
        if (IsExceeded(env, t, packet, view, &bones_known)) {
          rt_family->packet_rec_array.InsertBack(pool, packet);
          packet = nullptr;
        }
      }
      if (!packet) packet = qel_CToolPrepRtPacket::Create(pool);
      qel_CToolPrepRtRankTable* add_t = TableOf(pool, packet, rt_variant);
      if (add_t != t) view = ViewOf(pool, add_t, choice.tri);
      Add(env, add_t, packet, view, choice.rot, true, bones_known);
      last = packet->vertex_array.IsEmpty() ? nullptr : packet->vertex_array.GetBack();
    }
    placed = total;
  }

  // the remaining triangles are those after `placed` in key order: the family's records
  // when they match its tri_set, else the tri_set's nodes
  qel_CToolPrepRtRankTable* table = rt_variant->rank_table;
  const bool by_rec = table && rt_family->tri_rec_array.GetCnt() == total;
  auto* next = by_rec ? nullptr : rt_family->tri_set.GetFirstNode();
  for (; placed < total; ++placed) {
    report_progress();

    if (!packet) packet = qel_CToolPrepRtPacket::Create(pool);
    qel_CToolPrepRtRankTable* t = TableOf(pool, packet, rt_variant);
    TriView view;
    if (by_rec && t == table) {
      view = ViewOfRec(t, rt_family->tri_rec_array.FetchAtRaw(placed));
    } else {
      qel_CToolPrepFace* tri = by_rec ? table->tri_face.FetchAtRaw(rt_family->tri_rec_array.FetchAtRaw(placed))
                                      : next->GetKey().tri;
      if (next) next = next->GetNext();
      view = ViewOf(pool, t, tri);
    }
    // a new packet takes its first triangle whatever it brings
    bool bones_known = weightless;
    if (!packet->tri_array.IsEmpty() && IsExceeded(env, t, packet, view, &bones_known)) {
      rt_family->packet_rec_array.InsertBack(pool, packet);
      packet = qel_CToolPrepRtPacket::Create(pool);
      t = TableOf(pool, packet, rt_variant);
    }
    Add(env, t, packet, view, 0, true, bones_known);
  }
  if (packet) rt_family->packet_rec_array.InsertBack(pool, packet);

  qel_CUtilMsgHandler::ReportOf(
      handler, qel_MSG_INFO,
      qel_CUtilMsg("tool/prep/tool_prep_store.calcfamily_done",
                   "Finished output data ('[1]') for model '[2]', variant [3] of [4], family [5] of [6]. [7] packets, "
                   "[8] triangles.",
                   {qel_CUtilStr(), mode, model_name, variant_no, variant_all, family_no, family_all,
                    StrOfIntps(rt_family->packet_rec_array.GetCnt(), 0, 0), total_text}));
}

bool IsPacketExceeded(qel_CToolPrepRtPacketEnv& env, const qel_CToolPrepRtPacket* packet, qel_CToolPrepFace* tri) {
  if (!packet) return true;
  if (!tri) return false;
  // the queries fill the packet's view of the table, not the packet
  qel_CToolPrepRtPacket* p = const_cast<qel_CToolPrepRtPacket*>(packet);
  qel_CToolPrepRtRankTable* t = TableOf(env.pool, p, env.rt_variant);
  return IsExceeded(env, t, p, ViewOf(env.pool, t, tri));
}

void AddTriangle(qel_CToolPrepRtPacketEnv& env, qel_CToolPrepRtPacket* packet, qel_CToolPrepFace* tri, int rot,
                 bool essential) {
  qel_CToolPrepRtRankTable* t = TableOf(env.pool, packet, env.rt_variant);
  Add(env, t, packet, ViewOf(env.pool, t, tri), rot, essential);
}

int GetPacketVertexIdx(qel_CUtilMemPool* pool, qel_CToolPrepRtPacket* packet, qel_CToolPrepVertex* vertex) {
  if (!vertex) return -1;
  qel_CToolPrepRtRankTable* t = TableOf(pool, packet, nullptr);
  int r = RefVertexRank(pool, t, vertex);
  Activate(t, packet);
  return VertexIdx(pool, t, packet, r, vertex);
}

// ---------------------------------------------------------------------------
// Packet views.

bool qel_CToolPrepRtPacketVertexView::IsDefined(const qel_CToolPrepRtVertexKey& key) const {
  return GetAtDefault(key, -1) != -1;
}

int qel_CToolPrepRtPacketVertexView::GetAtDefault(const qel_CToolPrepRtVertexKey& key, int def) const {
  qel_CToolPrepRtRankTable* t = m_Packet->rank_table;
  int r = FindVertexRank(t, key.vertex);
  if (r < 0) return def;
  Activate(t, m_Packet);
  int slot = VertexSlotOf(t, r);
  switch (m_Field) {
    case kSet:
      return slot >= 0 ? 0 : def;
    case kPendSet:
      return slot == -1 ? 0 : def;
    case kIdxMap:
      return slot >= 0 ? slot : def;
    case kLastMap: {
      int last = slot >= 0 ? m_Packet->vertex_last_array.FetchAtRaw(slot) : -1;
      return last >= 0 ? last : def;
    }
  }
  return def;
}

int qel_CToolPrepRtPacketVertexView::GetCnt() const {
  switch (m_Field) {
    case kSet:
    case kIdxMap:
      return m_Packet->vertex_array.GetCnt();
    case kPendSet:
      return m_Packet->pend_vertex_cnt;
    case kLastMap:
      return m_Packet->vertex_last_cnt;
  }
  return 0;
}

bool qel_CToolPrepRtPacketTriView::IsDefined(const qel_CToolPrepRtTriKey& key) const {
  return GetAtDefault(key, -1) != -1;
}

int qel_CToolPrepRtPacketTriView::GetAtDefault(const qel_CToolPrepRtTriKey& key, int def) const {
  qel_CToolPrepRtRankTable* t = m_Packet->rank_table;
  int r = FindTriRank(t, key.tri);
  if (r < 0) return def;
  Activate(t, m_Packet);
  int slot = TriSlotOf(t, r);
  switch (m_Field) {
    case kSet:
      return slot >= 0 ? 0 : def;
    case kPendSet:
      return slot == -1 ? 0 : def;
    case kIdxMap:
      return slot >= 0 ? slot : def;
  }
  return def;
}

int qel_CToolPrepRtPacketTriView::GetCnt() const {
  return m_Field == kPendSet ? m_Packet->pend_tri_cnt : m_Packet->tri_distinct_cnt;
}

// ---------------------------------------------------------------------------
// After packetising.

void RecordEssentialCnts(qel_CToolPrepRtVariant* rt_variant) {
  for (qel_CToolPrepRtFamily* rf : rt_variant->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      p->bone_idx_ess_cnt = p->bone_set.GetCnt();
      p->vert_ess_cnt = p->vertex_array.GetCnt();
      p->tri_ess_cnt = p->tri_array.GetCnt();
    }
}

void BuildOppLists(qel_CUtilMemPool* pool, qel_CToolPrepRtVariant* rt_variant) {
  for (qel_CToolPrepRtFamily* rf : rt_variant->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      p->opp_array.Reserve(pool, 3 * p->tri_ess_cnt);
      if (p->tri_ess_cnt == 0) continue;
      qel_CToolPrepRtRankTable* t = TableOf(pool, p, rt_variant);
      Activate(t, p);
      for (int i = 0; i < p->tri_ess_cnt; ++i) {
        const qel_CToolPrepFace* tri = p->tri_array.FetchAtRaw(i);
        int rec = p->tri_rec_array.FetchAtRaw(i);
        int rot = p->rot_array.FetchAtRaw(i);
        for (int c = 0; c < 3; ++c) {
          int k = (c + rot) % 3;
          qel_CToolPrepVertex* v = tri->opp_array.FetchAtRaw(k);
          int x = -1;
          if (v) {
            int r = rec >= 0 ? t->tri_vert.FetchAtRaw(6 * rec + 3 + k) : RefVertexRank(pool, t, v);
            x = VertexIdx(pool, t, p, r, v);
          }
          p->opp_array.InsertBack(pool, x);
        }
      }
    }
}

void BuildNeighLists(qel_CToolPrepRtPacketEnv& env) {
  qel_CUtilMemPool* pool = env.pool;
  qel_CToolPrepRtVariant* rv = env.rt_variant;

  // home rotations by triangle rank of the variant's table, -1 for a triangle essential
  // nowhere; a packet filled from a table of its own is translated by key
  if (!rv->rank_table) rv->rank_table = qel_CToolPrepRtRankTable::Create(pool);
  qel_CToolPrepRtRankTable* vt = rv->rank_table;
  std::vector<int> home;
  for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array)
      for (int i = 0; i < p->tri_ess_cnt; ++i) {
        int r = p->rank_table == vt ? p->tri_rank_array.FetchAtRaw(i)
                                    : RefTriRank(pool, vt, p->tri_array.FetchAtRaw(i));
        if (home.size() <= static_cast<size_t>(r)) home.resize(static_cast<size_t>(vt->rank_tri_face.GetCnt()), -1);
        home[r] = p->rot_array.FetchAtRaw(i);
      }

  // Extras in key order. A pending neighbour that is essential in no packet (its face has no
  // family or is not part of the variant) has no home rotation: it is dropped unplaced, so
  // its slot in the neighbour list reads -1.
  std::vector<int> pend;
  // whether the records of the variant's table have corners with bone weights, found at the first extra
  int vt_weightless = -1;
  for (qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      if (p->pend_tri_cnt == 0) continue;
      qel_CToolPrepRtRankTable* t = TableOf(pool, p, rv);
      Activate(t, p);
      pend.clear();
      for (int i = 0; i < p->pend_tri_list.GetCnt(); ++i)
        if (TriSlotOf(t, p->pend_tri_list.FetchAtRaw(i)) == -1) pend.push_back(i);
      std::sort(pend.begin(), pend.end(), [&](int a, int b) {
        return IsTriRankLess(t, p->pend_tri_list.FetchAtRaw(a), p->pend_tri_list.FetchAtRaw(b));
      });
      for (int i : pend) {
        int r = p->pend_tri_list.FetchAtRaw(i);
        int hr = t == vt ? r : FindTriRank(vt, p->pend_tri_face_list.FetchAtRaw(i));
        int rot = hr >= 0 && static_cast<size_t>(hr) < home.size() ? home[hr] : -1;
        if (rot < 0) {
          t->tri_stamp.RefAtRaw(r) = 0;
          --p->pend_tri_cnt;
          continue;
        }
        qel_CToolPrepFace* tri = p->pend_tri_face_list.FetchAtRaw(i);
        int rec = r < t->tri_key_rank_cnt ? t->rank_tri_rec.FetchAtRaw(r) : -1;
        // a record of the rank that is this face, else the face looked up
        while (rec >= 0 && rec < t->tri_face.GetCnt() && t->tri_rank.FetchAtRaw(rec) == r &&
               t->tri_face.FetchAtRaw(rec) != tri)
          ++rec;
        bool own = rec >= 0 && rec < t->tri_face.GetCnt() && t->tri_face.FetchAtRaw(rec) == tri;
        bool bones_known = false;
        if (own && t == vt) {
          if (vt_weightless < 0) {
            std::vector<const qel_CToolPrepFace*> faces(vt->tri_face.begin(), vt->tri_face.end());
            vt_weightless = IsWeightless(faces, false) ? 1 : 0;
          }
          bones_known = vt_weightless == 1;
          if (bones_known) env.bone_names.clear();
        }
        Add(env, t, p, own ? ViewOfRec(t, rec) : ViewOf(pool, t, tri), rot, false, bones_known);
      }
      assert(p->pend_tri_cnt == 0);
      p->pend_tri_list.Clear();
      p->pend_tri_face_list.Clear();
    }

  for (qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      p->neigh_array.Reserve(pool, 3 * p->tri_ess_cnt);
      if (p->tri_ess_cnt == 0) continue;
      qel_CToolPrepRtRankTable* t = TableOf(pool, p, rv);
      Activate(t, p);
      for (int i = 0; i < p->tri_ess_cnt; ++i) {
        int rot = p->rot_array.FetchAtRaw(i);
        for (int c = 0; c < 3; ++c) {
          int r = NeighRankOf(t, p, i, (c + rot) % 3);
          int slot = r >= 0 ? TriSlotOf(t, r) : -1;
          p->neigh_array.InsertBack(pool, slot >= 0 ? slot : -1);
        }
      }
    }
}

void ReportPacketLimits(qel_CUtilMsgHandler* handler, const qel_CToolPrepRtModel* rt_model,
                        const qel_CToolPrepRtVariant* rt_variant) {
  for (const qel_CToolPrepRtFamily* rf : rt_variant->family_rec_array)
    for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      ReportLimit(handler, rt_model, "tool/prepare/tool_prep_store.packet_vert_cnt",
                  "Packet of model '[1]' has [3] vertices which is more than the limit of at maximum [2] vertices. ",
                  rt_variant->packet_max_vert_cnt, p->vertex_array.GetCnt());
      ReportLimit(handler, rt_model, "tool/prepare/tool_prep_store.packet_tri_cnt",
                  "Packet of model '[1]' has [3] triangles which is more than the limit of at maximum [2] triangles. ",
                  rt_variant->packet_max_tri_cnt, p->tri_array.GetCnt());
      ReportLimit(handler, rt_model, "tool/prepare/tool_prep_store.packet_bone_cnt",
                  "Packet of model '[1]' has [3] bones which is more than the limit of at maximum [2] bones. ",
                  rt_variant->packet_max_bone_cnt, p->bone_set.GetCnt());
    }
}
