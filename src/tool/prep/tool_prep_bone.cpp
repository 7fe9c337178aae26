// Bone influence: the bones a triangle brings, and the weights and palettes written per packet.
#include "tool/prep/tool_prep_bone.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "tool/prep/tool_prep_order.h"

namespace {

// a vertex carries at most this many weights in the output
constexpr int kMaxVertexBones = 4;
// bone maps one triangle can bring: corners, opposite vertices, corners of three neighbours
constexpr int kMaxTriBoneMaps = 3 + 3 + 9;

bool HasWeights(const qel_CToolPrepVertex* v) { return v && v->bone_wgh_map && !v->bone_wgh_map->IsEmpty(); }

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
  // Written as a negation so that a NaN sum returns here too; zero, negative and NaN sums leave
  // the weights unchanged.
  if (!(sum > 0)) return;
  if (std::isnormal(sum)) {
    // Weights 1 and 3 sum to 4, so f is 0.25 and they become 0.25 and 0.75.
    float f = 1.0f / sum;
    for (int k = 0; k < n; ++k) w[k] *= f;
    return;
  }
  // Two weights of 3e38 get here because their sum overflows: frexp gives exponent 128, the scaled
  // weights are about 0.88 each, their sum about 1.76, and both end at 0.5.
  float max = 0;
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(w[k])) return;
    max = std::max(max, std::fabs(w[k]));
  }
  int exp = 0;
  std::frexp(max, &exp);
  // Results go to a copy, so the returns below leave w untouched rather than half scaled.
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

}  // namespace

void DecideBones(const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                 const qel_CToolPrepCfgPack* pack, qel_CToolPrepRtVariant* rt_variant) {
  rt_variant->has_bones = false;
  rt_variant->has_bone_subscr = false;
  if (!variant || !variant->has_bones) return;
  rt_variant->has_bones = model && qel_CntOf(model->bone_array) > 0;
  int limit = pack ? pack->packet_max_bone_cnt : 0;
  // With a limit of 1 to 4 the four weight slots can stand for the packet's bones by position and
  // no subscripts are needed. A limit of 4 gives false; 5, 0 or a missing pack entry gives true.
  rt_variant->has_bone_subscr = limit < 1 || limit > kMaxVertexBones;
}

// Gathers the distinct non-empty maps by address, then merges their names into one sorted list.
// Corner maps come first, so a name they hold keeps the corner's record when another map repeats
// it.
void CollectBoneNames(const qel_CToolPrepFace* tri, bool essential, std::vector<qel_CUtilCoStr>& names) {
  names.clear();
  if (!tri) return;
  const qel_CToolPrepBoneWghMap* maps[kMaxTriBoneMaps];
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
    // A neighbour's corner j counts only when its link j leads back to tri. That adds at most
    // three maps per neighbour, so the total stays within the 15 slots of maps.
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
    // Both lists ascend, so at never has to step back within one map. With names a, c and a map of
    // b, c: b stops at c and is inserted at 1, then c moves at to 2, compares equal and is
    // skipped.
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

bool IsWeightless(std::vector<const qel_CToolPrepFace*>& faces, bool essential) {
  // The result does not depend on the order, but the caller's list stays reordered.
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

qel_EToolPrepRtBoneMatch BoneMatchOf(const qel_CToolPrepVertex* prev, const qel_CToolPrepVertex* vertex) {
  const qel_CToolPrepBoneWghMap* a = prev ? prev->bone_wgh_map : nullptr;
  const qel_CToolPrepBoneWghMap* b = vertex ? vertex->bone_wgh_map : nullptr;
  auto* na = a ? a->GetFirstNode() : nullptr;
  auto* nb = b ? b->GetFirstNode() : nullptr;
  bool same_wgh = true;
  for (; na && nb; na = na->GetNext(), nb = nb->GetNext()) {
    if (qel_CUtilCoStr::Compare(na->GetKey(), nb->GetKey()) != 0) return qel_BONE_MATCH_NONE;
    // A differing weight only clears the flag: the walk goes on because a later name may still
    // differ, which gives NONE. A NaN weight never compares equal, so it rules out WEIGHTS.
    if (!(na->GetValue() == nb->GetValue())) same_wgh = false;
  }
  if (na || nb) return qel_BONE_MATCH_NONE;
  return same_wgh ? qel_BONE_MATCH_WEIGHTS : qel_BONE_MATCH_NAMES;
}

int CompareBoneNames(const qel_CToolPrepBoneWghMap* a, const qel_CToolPrepBoneWghMap* b) {
  auto* na = a ? a->GetFirstNode() : nullptr;
  auto* nb = b ? b->GetFirstNode() : nullptr;
  for (; na && nb; na = na->GetNext(), nb = nb->GetNext())
    if (int r = qel_CUtilCoStr::Compare(na->GetKey(), nb->GetKey())) return r;
  // One list is a prefix of the other, or they are equal: a, b against a, b, c gives -1.
  return na ? 1 : (nb ? -1 : 0);
}

// Name and weight are compared pair by pair, so a weight that differs at the first name decides
// before the second name is looked at.
int CompareBoneWeights(const qel_CToolPrepBoneWghMap* a, const qel_CToolPrepBoneWghMap* b) {
  auto* na = a ? a->GetFirstNode() : nullptr;
  auto* nb = b ? b->GetFirstNode() : nullptr;
  for (; na && nb; na = na->GetNext(), nb = nb->GetNext()) {
    if (int r = qel_CUtilCoStr::Compare(na->GetKey(), nb->GetKey())) return r;
    if (int r = qel_ToolPrepCompare(na->GetValue(), nb->GetValue())) return r;
  }
  return na ? 1 : (nb ? -1 : 0);
}

bool HasNanWeight(const qel_CToolPrepBoneWghMap* map) {
  if (map)
    for (auto* n = map->GetFirstNode(); n; n = n->GetNext())
      if (qel_ToolPrepIsNan(n->GetValue())) return true;
  return false;
}

qel_CUtilStr StrOfVertexPos(const qel_CToolPrepVertex* vertex) {
  if (!vertex) return qel_CUtilStr();
  qel_CToolPrepVec3 p = vertex->point.GetFrmAt(0);
  return StrOfFloat(p.x, 0, 0, -1) + "/" + StrOfFloat(p.y, 0, 0, -1) + "/" + StrOfFloat(p.z, 0, 0, -1);
}

qel_CUtilStr StrOfBoneSet(const qel_CToolPrepRtBoneSet* bone_set) { return StrOfNames(bone_set); }
qel_CUtilStr StrOfBoneSet(const qel_CToolPrepBoneWghMap* bone_wgh_map) { return StrOfNames(bone_wgh_map); }
qel_CUtilStr StrOfBoneNames(const std::vector<qel_CUtilCoStr>& names) {
  qel_CUtilStrBuf buf;
  for (qel_CUtilCoStr name : names) AppendName(buf, name);
  return buf.GetStr();
}

void GetPacketBoneList(qel_CUtilMemPool* pool, const qel_CToolPrepRtPacket* packet,
                       qel_CUtilMemPoolArray<qel_CUtilCoStr>* bone_list) {
  bone_list->Clear();
  if (!packet) return;
  bone_list->Reserve(pool, packet->bone_set.GetCnt());
  for (auto* n = packet->bone_set.GetFirstNode(); n; n = n->GetNext()) bone_list->InsertBack(pool, n->GetKey());
}

// Appends one weight vector even for a vertex without a map, whose weights are all 0, so that the
// weight array, and the subscript array where present, gain one entry per call.
void AppendVertexBones(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                       qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list,
                       const qel_CToolPrepVertex* vertex) {
  const qel_CToolPrepBoneWghMap* map = vertex ? vertex->bone_wgh_map : nullptr;
  if (map && map->GetCnt() > kMaxVertexBones)
    qel_CUtilMsgHandler::ReportOf(
        handler, qel_MSG_ERROR,
        qel_CUtilMsg("tool/prepare/tool_prep_store.vert_influence_cnt",
                     "Vertex at [4] of model '[1]' is affected by more than [2] bones [#3].",
                     {qel_CUtilStr(), RtModelNameOf(rt_model), StrOfInt(kMaxVertexBones, 0, 0), StrOfBoneSet(map),
                      StrOfVertexPos(vertex)}));

  float w[kMaxVertexBones] = {};
  int s[kMaxVertexBones] = {};
  int n = 0;
  if (rt_variant->has_bone_subscr) {
    // each weight names its packet bone (the list is in name order, so search it)
    if (map)
      for (auto* e = map->GetFirstNode(); e && n < kMaxVertexBones; e = e->GetNext()) {
        // Finds the first entry not below the name, so the list must ascend under the same
        // Compare. In a, c, e the name c narrows 0..3 to 0..1, then 1..1, and gets subscript 1.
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
      // Slot k stands for packet bone k; a vertex bound only to c in a packet of a, c gets 0, 1,
      // 0, 0. s is not stored in this branch.
      s[n] = n;
      w[n] = map ? map->GetAtDefault(bone_list.FetchAtRaw(k), 0.0f) : 0.0f;
      ++n;
    }
  }
  // Comes after the cut to four slots, so the kept weights make up for dropped ones: five weights
  // of 0.2 leave four, each raised to 0.25.
  NormalizeWeights(w, n);
  rt_variant->bone_wgh_array.InsertBack(pool, qel_CToolPrepVec4{w[0], w[1], w[2], w[3]});
  if (rt_variant->has_bone_subscr)
    rt_variant->bone_subscr_array.InsertBack(pool, qel_CUtilSimpleVec4<int>(s[0], s[1], s[2], s[3]));
}

int AppendPacketBoneIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                        qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list) {
  int cnt = 0;
  for (const qel_CUtilCoStr& name : bone_list) {
    // A name missing from the model's map and a missing model both give index 0, the same value
    // the padding uses.
    rt_variant->bone_idx_array.InsertBack(pool, rt_model ? rt_model->bone_name_map.GetAtDefault(name, 0) : 0);
    ++cnt;
  }
  // Two bones get two zeros behind them and 4 is returned; a list longer than four is left as it
  // is.
  if (!rt_variant->has_bone_subscr)
    for (; cnt < kMaxVertexBones; ++cnt) rt_variant->bone_idx_array.InsertBack(pool, 0);
  return cnt;
}
