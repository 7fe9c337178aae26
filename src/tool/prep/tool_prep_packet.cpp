// Packet building: bone influence, packetising a family, extras, adjacency lists and limit warnings.
#include "tool/prep/tool_prep_store.h"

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

// Appends key to the list unless an equal key is there already.
template <class K, int N>
void AddDistinct(K (&list)[N], int& cnt, const K& key) {
  for (int k = 0; k < cnt; ++k)
    if (K::Compare(list[k], key) == 0) return;
  list[cnt++] = key;
}

// the keys quoted and separated by one blank
template <class Cont>
qel_CUtilStr StrOfNames(const Cont* names) {
  qel_CUtilStrBuf buf;
  if (names)
    for (auto* n = names->GetFirstNode(); n; n = n->GetNext()) {
      if (!buf.IsEmpty()) buf.AppendChar(' ');
      buf.AppendChar('"');
      qel_CUtilStrLit::ExpandStr(buf, n->GetKey(), false, 34, 39);
      buf.AppendChar('"');
    }
  return buf.GetStr();
}

qel_CUtilStr ModelName(const qel_CToolPrepRtModel* rt_model) {
  return rt_model ? qel_CUtilStr(rt_model->name) : qel_CUtilStr();
}

// Fills the map with the rotation of every essential triangle in the packet that holds it.
void CollectHomeRotations(qel_CUtilMemPool* pool, const qel_CToolPrepRtVariant* rt_variant,
                          qel_CToolPrepRtTriIntMap* home) {
  for (const qel_CToolPrepRtFamily* rf : rt_variant->family_rec_array)
    for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array)
      for (int t = 0; t < p->tri_ess_cnt; ++t)
        home->DefineAt(pool, qel_CToolPrepRtTriKey::Of(p->tri_array.FetchAtRaw(t)), p->rot_array.FetchAtRaw(t));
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
  float sum = 0;
  for (int k = 0; k < n; ++k) sum += w[k];
  if (sum > 0) {
    float f = 1.0f / sum;
    for (int k = 0; k < n; ++k) w[k] *= f;
  }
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
                     const qel_CToolPrepCfgPack*, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, int variant_idx, int variant_cnt,
                     qel_CToolPrepRtFamily* rt_family, int family_idx, int family_cnt) {
  if (!rt_family || !rt_variant) return;
  qel_CUtilStr mode = cfg && cfg->optimize ? "optimized" : "unoptimized";
  qel_CUtilStr variant_no = StrOfInt(variant_idx + 1, 0, 0);
  qel_CUtilStr variant_all = StrOfInt(variant_cnt, 0, 0);
  qel_CUtilStr family_no = StrOfInt(family_idx + 1, 0, 0);
  qel_CUtilStr family_all = StrOfInt(family_cnt, 0, 0);
  float msg_step = cfg ? cfg->process_msg_step : 0;

  qel_CToolPrepRtPacketEnv env(handler, pool, rt_model, rt_variant);
  int total = rt_family->tri_set.GetCnt();
  int placed = 0;
  qel_CToolPrepRtPacket* packet = nullptr;
  float elapsed = 0;
  qel_CUtilTimeState time;

  // the remaining triangles are the family's tri_set from this node on, in key order
  for (auto* next = rt_family->tri_set.GetFirstNode(); next; next = next->GetNext()) {
    elapsed += time.Update();
    if (msg_step <= elapsed) {
      elapsed = 0;
      float done = static_cast<float>(placed) / static_cast<float>(total);
      qel_CUtilMsgHandler::ReportOf(
          handler, qel_MSG_INFO,
          qel_CUtilMsg("tool/prep/tool_prep_store.calcfamily_progress",
                       "Generating output data ('[1]') for model '[2]', variant [3] of [4], family [5] of [6]: [7] "
                       "packets, [8] of [9] triangles, [10]% done...",
                       {qel_CUtilStr(), mode, ModelName(rt_model), variant_no, variant_all, family_no, family_all,
                        StrOfIntps(rt_family->packet_rec_array.GetCnt(), 0, 0), StrOfIntps(placed, 0, 0),
                        StrOfIntps(total, 0, 0), StrOfFloat(100 * done, 0, 0, 3)}));
    }

    qel_CToolPrepFace* tri = next->GetKey().tri;
    ++placed;
    if (packet && IsPacketExceeded(env, packet, tri)) {
      rt_family->packet_rec_array.InsertBack(pool, packet);
      packet = nullptr;
    }
    if (!packet) packet = qel_CToolPrepRtPacket::Create(pool);
    AddTriangle(env, packet, tri, 0, true);
  }
  if (packet) rt_family->packet_rec_array.InsertBack(pool, packet);

  qel_CUtilMsgHandler::ReportOf(
      handler, qel_MSG_INFO,
      qel_CUtilMsg("tool/prep/tool_prep_store.calcfamily_done",
                   "Finished output data ('[1]') for model '[2]', variant [3] of [4], family [5] of [6]. [7] packets, "
                   "[8] triangles.",
                   {qel_CUtilStr(), mode, ModelName(rt_model), variant_no, variant_all, family_no, family_all,
                    StrOfIntps(rt_family->packet_rec_array.GetCnt(), 0, 0), StrOfIntps(total, 0, 0)}));
}

bool IsPacketExceeded(qel_CToolPrepRtPacketEnv& env, const qel_CToolPrepRtPacket* packet, qel_CToolPrepFace* tri) {
  if (!packet) return true;
  if (!tri) return false;
  const qel_CToolPrepRtVariant& rv = *env.rt_variant;

  if (rv.packet_max_vert_cnt > 0) {
    qel_CToolPrepRtVertexKey keys[kMaxTriVertices];
    int cnt = 0;
    auto add = [&](qel_CToolPrepVertex* v) {
      if (v) AddDistinct(keys, cnt, qel_CToolPrepRtVertexKey::Of(v));
    };
    for (int k = 0; k < 3; ++k) add(tri->vertex_array.FetchAtRaw(k));
    for (int k = 0; k < 3; ++k) add(tri->opp_array.FetchAtRaw(k));
    for (int k = 0; k < 3; ++k)
      if (const qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw(k))
        for (int j = 0; j < 3; ++j) add(n->vertex_array.FetchAtRaw(j));
    int fresh = 0;
    for (int k = 0; k < cnt; ++k)
      if (!packet->vertex_set.IsDefined(keys[k]) && !packet->pend_vertex_set.IsDefined(keys[k])) ++fresh;
    if (packet->vertex_set.GetCnt() + packet->pend_vertex_set.GetCnt() + fresh > rv.packet_max_vert_cnt) return true;
  }

  if (rv.packet_max_tri_cnt > 0) {
    qel_CToolPrepRtTriKey keys[4];
    int cnt = 0;
    AddDistinct(keys, cnt, qel_CToolPrepRtTriKey::Of(tri));
    for (int k = 0; k < 3; ++k)
      if (qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw(k)) AddDistinct(keys, cnt, qel_CToolPrepRtTriKey::Of(n));
    int fresh = 0;
    for (int k = 0; k < cnt; ++k)
      if (!packet->tri_set.IsDefined(keys[k]) && !packet->pend_tri_set.IsDefined(keys[k])) ++fresh;
    if (packet->tri_array.GetCnt() + packet->pend_tri_set.GetCnt() + fresh > rv.packet_max_tri_cnt) return true;
  }

  if (rv.packet_max_bone_cnt > 0) {
    CollectTriangleBones(env.pool, tri, true, &env.bone_scratch);
    int fresh = 0;
    for (auto* n = env.bone_scratch.GetFirstNode(); n; n = n->GetNext())
      if (!packet->bone_set.IsDefined(n->GetKey())) ++fresh;
    if (packet->bone_set.GetCnt() + fresh > rv.packet_max_bone_cnt) return true;
  }
  return false;
}

void AddTriangle(qel_CToolPrepRtPacketEnv& env, qel_CToolPrepRtPacket* packet, qel_CToolPrepFace* tri, int rot,
                 bool essential) {
  qel_CUtilMemPool* pool = env.pool;
  int limit = env.rt_variant->packet_max_bone_cnt;
  int t = packet->tri_array.GetCnt();
  packet->tri_array.InsertBack(pool, tri);
  packet->rot_array.InsertBack(pool, rot);

  // bones, checked against the limit before they join the packet
  CollectTriangleBones(pool, tri, essential, &env.bone_scratch);
  if (limit > 0 && env.bone_scratch.GetCnt() > limit)
    qel_CUtilMsgHandler::ReportOf(
        env.handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prepare/tool_prep_store.tri_influence_cnt",
                     "Triangle at [4] [5] [6] of model '[1]' is affected by more than [2] bones [#3].",
                     {qel_CUtilStr(), ModelName(env.rt_model), StrOfInt(limit, 0, 0), StrOfBoneSet(&env.bone_scratch),
                      StrOfVertexPos(tri->vertex_array.FetchAtRaw(0)), StrOfVertexPos(tri->vertex_array.FetchAtRaw(1)),
                      StrOfVertexPos(tri->vertex_array.FetchAtRaw(2))}));
  for (auto* n = env.bone_scratch.GetFirstNode(); n; n = n->GetNext()) packet->bone_set.DefineAt(pool, n->GetKey());

  for (int c = 0; c < 3; ++c) {
    qel_CToolPrepVertex* v = tri->vertex_array.FetchAtRaw((c + rot) % 3);
    int x = GetPacketVertexIdx(pool, packet, v);
    if (v) packet->vertex_last_map.DefineAt(pool, qel_CToolPrepRtVertexKey::Of(v), packet->idx_array.GetCnt());
    packet->idx_array.InsertBack(pool, x);
  }

  if (essential) {
    for (int c = 0; c < 3; ++c) AddPendingVertex(pool, packet, tri->opp_array.FetchAtRaw((c + rot) % 3));
    for (int c = 0; c < 3; ++c) {
      qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw((c + rot) % 3);
      if (!n) continue;
      AddPendingTriangle(pool, packet, n);
      for (int j = 0; j < 3; ++j)
        if (n->neigh_array.FetchAtRaw(j) == tri) AddPendingVertex(pool, packet, n->vertex_array.FetchAtRaw(j));
    }
  }

  qel_CToolPrepRtTriKey key = qel_CToolPrepRtTriKey::Of(tri);
  packet->tri_set.DefineAt(pool, key);
  packet->pend_tri_set.UndefineAt(key);
  packet->tri_idx_map.DefineAt(pool, key, t);
}

int GetPacketVertexIdx(qel_CUtilMemPool* pool, qel_CToolPrepRtPacket* packet, qel_CToolPrepVertex* vertex) {
  if (!vertex) return -1;
  qel_CToolPrepRtVertexKey key = qel_CToolPrepRtVertexKey::Of(vertex);
  if (auto* n = packet->vertex_idx_map.FindNode(key)) return n->GetValue();
  int x = packet->vertex_array.GetCnt();
  packet->vertex_array.InsertBack(pool, vertex);
  packet->vertex_idx_map.DefineAt(pool, key, x);
  packet->vertex_set.DefineAt(pool, key);
  packet->pend_vertex_set.UndefineAt(key);
  return x;
}

void AddPendingVertex(qel_CUtilMemPool* pool, qel_CToolPrepRtPacket* packet, qel_CToolPrepVertex* vertex) {
  if (!vertex) return;
  qel_CToolPrepRtVertexKey key = qel_CToolPrepRtVertexKey::Of(vertex);
  if (packet->vertex_set.IsDefined(key)) return;
  packet->pend_vertex_set.DefineAt(pool, key);
}

void AddPendingTriangle(qel_CUtilMemPool* pool, qel_CToolPrepRtPacket* packet, qel_CToolPrepFace* tri) {
  if (!tri) return;
  qel_CToolPrepRtTriKey key = qel_CToolPrepRtTriKey::Of(tri);
  if (packet->tri_set.IsDefined(key)) return;
  packet->pend_tri_set.DefineAt(pool, key);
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
      for (int t = 0; t < p->tri_ess_cnt; ++t) {
        const qel_CToolPrepFace* tri = p->tri_array.FetchAtRaw(t);
        int rot = p->rot_array.FetchAtRaw(t);
        for (int c = 0; c < 3; ++c)
          p->opp_array.InsertBack(pool, GetPacketVertexIdx(pool, p, tri->opp_array.FetchAtRaw((c + rot) % 3)));
      }
    }
}

void BuildNeighLists(qel_CToolPrepRtPacketEnv& env) {
  qel_CUtilMemPool* pool = env.pool;
  qel_CToolPrepRtVariant* rv = env.rt_variant;
  qel_CToolPrepRtTriIntMap home;
  CollectHomeRotations(pool, rv, &home);

  // Extras. A pending neighbour that is essential in no packet (its face has no family or
  // is not part of the variant) has no home rotation: it is dropped unplaced, so its slot
  // in the neighbour list reads -1.
  for (qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array)
      while (auto* n = p->pend_tri_set.GetFirstNode()) {
        qel_CToolPrepRtTriKey key = n->GetKey();
        const auto* h = home.FindNode(key);
        if (!h) {
          p->pend_tri_set.ExtractNode(n);
          continue;
        }
        AddTriangle(env, p, key.tri, h->GetValue(), false);
      }

  for (qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      p->neigh_array.Reserve(pool, 3 * p->tri_ess_cnt);
      for (int t = 0; t < p->tri_ess_cnt; ++t) {
        const qel_CToolPrepFace* tri = p->tri_array.FetchAtRaw(t);
        int rot = p->rot_array.FetchAtRaw(t);
        for (int c = 0; c < 3; ++c) {
          qel_CToolPrepFace* n = tri->neigh_array.FetchAtRaw((c + rot) % 3);
          p->neigh_array.InsertBack(pool, n ? p->tri_idx_map.GetAtDefault(qel_CToolPrepRtTriKey::Of(n), -1) : -1);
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
