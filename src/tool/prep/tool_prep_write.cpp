// Runtime output: the content of the variant files, the model file and the model's chunk of the index.
#include "tool/prep/tool_prep_store.h"

#include <cmath>
#include <type_traits>
#include <vector>

namespace {

// (a + b) / 2; where the sum overflows although a and b are finite, the halves are added
// instead (exact outside subnormals), so every other input keeps its bits
float HalfSum(float a, float b) {
  // With a = b = 3e38 the sum passes the float limit of about 3.4e38 and r is infinite, so the
  // result is 1.5e38 + 1.5e38 = 3e38.
  const float r = (a + b) * 0.5f;
  // An input that is itself infinite, or a NaN, passes through as r; only an overflow of two
  // finite inputs takes the second form.
  return std::isinf(r) && std::isfinite(a) && std::isfinite(b) ? a * 0.5f + b * 0.5f : r;
}

// values gathered before one bulk write: bounds the scratch of long derived lists
constexpr int kRunLen = 4096;

// Collects values and hands them to the writer in blocks; Flush before the entry ends
// (not in the destructor: a failing write throws).
template <class T>
class ValueRun {
 public:
  // The run only borrows the writer, which must outlive it. Values put here reach the writer later
  // than anything written to it directly in the meantime.
  explicit ValueRun(qel_CUtilSnkSeqWrite* snk) : m_Snk(snk) {}
  // A copy would hold the same pending values and write them a second time.
  ValueRun(const ValueRun&) = delete;
  ValueRun& operator=(const ValueRun&) = delete;

  void Put(T v) {
    // A full block is written when the next value arrives, not when it fills up: after exactly
    // 4096 values all of them are still pending and need the closing Flush.
    if (m_Cnt == kRunLen) Flush();
    m_Buf[m_Cnt++] = v;
  }
  void Flush() {
    // Without pending values the writer is not called, so an entry whose list is empty is opened
    // and closed with nothing between.
    if (m_Cnt == 0) return;
    // Chosen at compile time, since m_Buf matches only one of the two calls; each T other than int
    // goes to the float call.
    if constexpr (std::is_same_v<T, int>)
      m_Snk->WriteIntArray(m_Buf, m_Cnt);
    else
      m_Snk->WriteFloatArray(m_Buf, m_Cnt);
    // Resetting the count lets one run serve several entries in turn, provided each entry flushes
    // before it ends.
    m_Cnt = 0;
  }

 private:
  qel_CUtilSnkSeqWrite* m_Snk;
  // The buffer sits inside the object, so a run declared as a local takes 16 KiB of stack with
  // 4-byte values.
  T m_Buf[kRunLen];
  int m_Cnt = 0;
};

// The values already lie in one block, so they go out in a single call without a ValueRun. An
// array that never grew passes a null pointer with count 0.
void WriteIntList(qel_CUtilSnkSeqWrite* snk, const char* key, const qel_CUtilMemPoolArray<int>& array) {
  snk->BeginEntry(key);
  snk->WriteIntArray(array.GetPtrRaw(), array.GetCnt());
  snk->EndEntry();
}

// Leaves the three values pending; the caller flushes once its whole list is put.
void WriteVec3(ValueRun<float>& run, const qel_CToolPrepVec3& v) {
  run.Put(v.x);
  run.Put(v.y);
  run.Put(v.z);
}

// Per frame, per output vertex, the three components of the attribute.
void WriteFrmVec3List(ValueRun<float>& run, qel_CUtilSnkSeqWrite* snk, const char* key,
                      const qel_CToolPrepRtVariant* rv, qel_CToolPrepFrmVec3 qel_CToolPrepVertex::* attr) {
  // The frame is the outer loop, so vertex i of frame k starts at value (k * vertices + i) * 3.
  // With 2 frames of 5 vertices the entry has 30 floats, and vertex 2 of frame 1 starts at 21.
  int frm_cnt = rv->key_array.GetFrmCnt();
  snk->BeginEntry(key);
  for (int k = 0; k < frm_cnt; ++k)
    for (const qel_CToolPrepVertex* v : rv->packet_vertex_array) WriteVec3(run, (v->*attr).GetFrmAt(k));
  // Has to come before EndEntry, or the last values would be written after the entry is closed.
  run.Flush();
  snk->EndEntry();
}

// Flags are stored as the ints 1 and 0.
void WriteBool(qel_CUtilSnkSeqWrite* snk, const char* key, bool value) { snk->WriteEntryInt(key, value ? 1 : 0); }

// Four parallel lists, all in the order of family_rec_array: position i describes the same family
// in each of them. Reordering one loop alone would break that match.
void WriteFamilyLists(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rv) {
  const auto& families = rv->family_rec_array;
  snk->BeginEntry("mtl_array");
  for (const qel_CToolPrepRtFamily* rf : families) snk->WriteStr(rf->family->mtl);
  snk->EndEntry();
  snk->BeginEntry("frict_array");
  for (const qel_CToolPrepRtFamily* rf : families) snk->WriteFloat(rf->family->frict);
  snk->EndEntry();
  snk->BeginEntry("softness_array");
  for (const qel_CToolPrepRtFamily* rf : families) snk->WriteFloat(rf->family->softness);
  snk->EndEntry();
  snk->BeginEntry("bounce_array");
  for (const qel_CToolPrepRtFamily* rf : families) snk->WriteFloat(rf->family->bounce);
  snk->EndEntry();
}

// Each kind of primitive has its own entries, left out altogether when there are none of that
// kind. The family indices follow in a second pass over the same array, so position i there
// belongs to primitive i.
void WritePrimitives(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rv) {
  if (!rv->prim_sphere_array.IsEmpty()) {
    snk->BeginEntry("prim_sphere_center_radius_array");
    // Four floats per sphere: 3 spheres give 12 floats here and 3 ints in the index list.
    for (const qel_CToolPrepRtSphere& s : rv->prim_sphere_array) {
      snk->WriteFloat(s.center.x);
      snk->WriteFloat(s.center.y);
      snk->WriteFloat(s.center.z);
      snk->WriteFloat(s.radius);
    }
    snk->EndEntry();
    snk->BeginEntry("prim_sphere_family_idx_array");
    for (const qel_CToolPrepRtSphere& s : rv->prim_sphere_array) snk->WriteInt(s.family_idx);
    snk->EndEntry();
  }
  if (!rv->prim_capsule_array.IsEmpty()) {
    snk->BeginEntry("prim_capsule_start_end_radius_array");
    // Seven floats per capsule: both end points, then the radius.
    for (const qel_CToolPrepRtCapsule& c : rv->prim_capsule_array) {
      snk->WriteFloat(c.start.x);
      snk->WriteFloat(c.start.y);
      snk->WriteFloat(c.start.z);
      snk->WriteFloat(c.end.x);
      snk->WriteFloat(c.end.y);
      snk->WriteFloat(c.end.z);
      snk->WriteFloat(c.radius);
    }
    snk->EndEntry();
    snk->BeginEntry("prim_capsule_family_idx_array");
    for (const qel_CToolPrepRtCapsule& c : rv->prim_capsule_array) snk->WriteInt(c.family_idx);
    snk->EndEntry();
  }
  if (!rv->prim_box_array.IsEmpty()) {
    // each box begins with its family index as an int
    snk->BeginEntry("prim_box_center_quad_locextend_array");
    // Eleven values per box, the first an int and ten floats after it. The mix of types is why
    // they are written one by one; a ValueRun holds a single type.
    for (const qel_CToolPrepRtBox& b : rv->prim_box_array) {
      // The same index is written again in prim_box_family_idx_array, so the box record can be
      // read alone and the index list has the form used for the other kinds.
      snk->WriteInt(b.family_idx);
      snk->WriteFloat(b.center.x);
      snk->WriteFloat(b.center.y);
      snk->WriteFloat(b.center.z);
      snk->WriteFloat(b.quat.x);
      snk->WriteFloat(b.quat.y);
      snk->WriteFloat(b.quat.z);
      snk->WriteFloat(b.quat.w);
      snk->WriteFloat(b.locextend.x);
      snk->WriteFloat(b.locextend.y);
      snk->WriteFloat(b.locextend.z);
    }
    snk->EndEntry();
    snk->BeginEntry("prim_box_family_idx_array");
    for (const qel_CToolPrepRtBox& b : rv->prim_box_array) snk->WriteInt(b.family_idx);
    snk->EndEntry();
  }
}

// the counts, the flags and the per-packet and per-family counts
void WriteVariantCounts(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rv) {
  const int family_cnt = rv->family_rec_array.GetCnt();
  // Shares the writer with the direct calls below. It stays empty until packet_array opens and is
  // flushed before each entry ends, so the two ways of writing never mix their order.
  ValueRun<int> ints(snk);
  snk->WriteEntryInt("vert_cnt", rv->vert_cnt);
  snk->WriteEntryInt("vert_ess_cnt", rv->vert_ess_cnt);
  snk->WriteEntryInt("idx_cnt", rv->idx_cnt);
  snk->WriteEntryInt("idx_ess_cnt", rv->idx_ess_cnt);
  // Only these two totals depend on has_bones. The packet and family records below keep their bone
  // counts in either case, so their length stays fixed.
  if (rv->has_bones) {
    snk->WriteEntryInt("bone_idx_cnt", rv->bone_idx_cnt);
    snk->WriteEntryInt("bone_idx_ess_cnt", rv->bone_idx_ess_cnt);
  }
  snk->WriteEntryInt("packet_cnt", rv->packet_array.GetCnt());
  snk->WriteEntryInt("family_cnt", family_cnt);
  WriteBool(snk, "closed", rv->closed);
  WriteBool(snk, "sealed", rv->sealed);
  WriteBool(snk, "caulked", rv->caulked);

  // One lambda fixes the order of the six counts for packets and family sums alike; a change here
  // alters the layout of both entries.
  auto put_cnt = [](ValueRun<int>& run, const qel_CToolPrepRtPacketCnt& c) {
    run.Put(c.vert_cnt);
    run.Put(c.vert_ess_cnt);
    run.Put(c.idx_cnt);
    run.Put(c.idx_ess_cnt);
    run.Put(c.bone_idx_cnt);
    run.Put(c.bone_idx_ess_cnt);
  };
  snk->BeginEntry("packet_array");
  // Six ints per packet: 3 packets give 18.
  for (const qel_CToolPrepRtPacketCnt& c : rv->packet_array) put_cnt(ints, c);
  ints.Flush();
  snk->EndEntry();
  // per family the six sums, then its packet count
  snk->BeginEntry("family_array");
  // Seven ints per family, as the packet count follows the six sums: 2 families give 14.
  for (const qel_CToolPrepRtFamilyCnt& c : rv->family_array) {
    put_cnt(ints, c.sum);
    ints.Put(c.packet_cnt);
  }
  ints.Flush();
  snk->EndEntry();
}

// layer by layer, family by family
void WriteTextureTables(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rv) {
  // a family without the layer gives -1 and 0
  snk->WriteEntryInt("tex_layer_cnt", rv->tex_layer_cnt);
  // The value for layer l and family f stands at l * family count + f: with 3 families, layer 1 of
  // family 2 is at 5. A missing table and a table shorter than l + 1 both yield the default, so
  // the grid has no gaps.
  snk->BeginEntry("tex_idx_array");
  for (int l = 0; l < rv->tex_layer_cnt; ++l)
    for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array)
      snk->WriteInt(rf->tex_idx_array ? rf->tex_idx_array->GetAtDefault(l, -1) : -1);
  snk->EndEntry();
  // Same grid as tex_idx_array, so one position serves both lists.
  snk->BeginEntry("sampler_mode_array");
  for (int l = 0; l < rv->tex_layer_cnt; ++l)
    for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array)
      snk->WriteInt(rf->sampler_mode_array ? rf->sampler_mode_array->GetAtDefault(l, 0) : 0);
  snk->EndEntry();
}

void WriteBoneWeights(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rv) {
  ValueRun<int> ints(snk);
  ValueRun<float> floats(snk);
  // Weights and subscripts have separate flags; either entry can be present without the other.
  // Each element adds four values.
  if (rv->has_bones) {
    snk->BeginEntry("bone_wgh_array");
    for (const qel_CToolPrepVec4& w : rv->bone_wgh_array) {
      floats.Put(w.x);
      floats.Put(w.y);
      floats.Put(w.z);
      floats.Put(w.w);
    }
    floats.Flush();
    snk->EndEntry();
  }
  if (rv->has_bone_subscr) {
    snk->BeginEntry("bone_subscr_array");
    for (const qel_CUtilSimpleVec4<int>& s : rv->bone_subscr_array) {
      ints.Put(s.x);
      ints.Put(s.y);
      ints.Put(s.z);
      ints.Put(s.w);
    }
    ints.Flush();
    snk->EndEntry();
  }
}

// frame by frame, vertex by vertex; texture coordinates set by set first
void WriteVertexAttributes(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rv) {
  const int frm_cnt = rv->key_array.GetFrmCnt();
  ValueRun<float> floats(snk);
  // Points are written for every variant, the attributes below only under their flags. All lists
  // share one run, which works because each of them flushes it before returning.
  WriteFrmVec3List(floats, snk, "point_array", rv, &qel_CToolPrepVertex::point);
  if (rv->has_normal) WriteFrmVec3List(floats, snk, "normal_array", rv, &qel_CToolPrepVertex::normal);
  if (rv->has_tangentu) WriteFrmVec3List(floats, snk, "tangentu_array", rv, &qel_CToolPrepVertex::tangentu);
  if (rv->has_tangentv) WriteFrmVec3List(floats, snk, "tangentv_array", rv, &qel_CToolPrepVertex::tangentv);
  // Four components instead of three, hence its own loop, but in the same frame and vertex order.
  if (rv->has_coloralpha) {
    snk->BeginEntry("coloralpha_array");
    for (int k = 0; k < frm_cnt; ++k)
      for (const qel_CToolPrepVertex* v : rv->packet_vertex_array) {
        qel_CToolPrepVec4 c = v->coloralpha.GetFrmAt(k);
        floats.Put(c.x);
        floats.Put(c.y);
        floats.Put(c.z);
        floats.Put(c.w);
      }
    floats.Flush();
    snk->EndEntry();
  }

  // Without texture coordinates both the count and the list are left out.
  if (rv->tex_attr_cnt > 0) {
    snk->WriteEntryInt("tex_attr_cnt", rv->tex_attr_cnt);
    snk->BeginEntry("tex_coord_array");
    for (int a = 0; a < rv->tex_attr_cnt; ++a)
      for (int k = 0; k < frm_cnt; ++k)
        for (const qel_CToolPrepVertex* v : rv->packet_vertex_array) {
          qel_CToolPrepVec2 uv;
          // A vertex with fewer sets than tex_attr_cnt contributes a default-constructed uv.
          // Skipping it would shift all later values: 2 sets, 1 frame and 10 vertices must give 40
          // floats, with set 1 starting at 20.
          if (a < v->tex_coord_array.GetCnt()) uv = v->tex_coord_array.FetchAtRaw(a).GetFrmAt(k);
          floats.Put(uv.x);
          floats.Put(uv.y);
        }
    floats.Flush();
    snk->EndEntry();
  }
}

}  // namespace

// Writes one variant in a fixed order of entries, counts first. Optional lists are governed by the
// has_ flags, which must therefore agree with the arrays. A null writer or variant writes nothing.
void WriteRtVariant(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rv) {
  if (!snk || !rv) return;
  const int frm_cnt = rv->key_array.GetFrmCnt();
  WriteVariantCounts(snk, rv);
  if (rv->has_bones) WriteIntList(snk, "bone_idx_array", rv->bone_idx_array);
  WriteIntList(snk, "idx_array", rv->idx_array);
  if (rv->has_opp) WriteIntList(snk, "opp_array", rv->opp_array);
  if (rv->has_neigh) WriteIntList(snk, "neigh_array", rv->neigh_array);
  WriteTextureTables(snk, rv);

  snk->WriteEntryInt("frm_cnt", frm_cnt);
  snk->BeginEntry("key_array");
  // One float per frame; the same frame count sets the outer loop of the vertex attributes.
  for (int k = 0; k < frm_cnt; ++k) snk->WriteFloat(rv->key_array.GetFrmAt(k));
  snk->EndEntry();

  WriteBoneWeights(snk, rv);
  WriteVertexAttributes(snk, rv);
  WriteFamilyLists(snk, rv);
  WritePrimitives(snk, rv);
  WriteBool(snk, "could_more_prim", rv->could_more_prim);
}

void WriteRtModel(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtModel* rm) {
  if (!snk || !rm) return;
  snk->WriteEntryStr("name", rm->name);
  if (!rm->source.IsEmpty()) snk->WriteEntryStr("source", rm->source);
  // Left out only when both ends are 0; a range of 0 to 100 is written in full.
  if (rm->range[0] != 0 || rm->range[1] != 0) {
    snk->BeginEntry("range");
    snk->WriteFloat(rm->range[0]);
    snk->WriteFloat(rm->range[1]);
    snk->EndEntry();
  }

  // center and half extent; six zeros unless the bound is open along some axis
  const qel_CToolPrepVec3& mn = rm->bound_min;
  const qel_CToolPrepVec3& mx = rm->bound_max;
  float bound[6] = {};
  // One axis with min below max is enough, so a flat bound is still computed: a z of 1 to 1 gives
  // center 1 and half extent 0. A bound with min above max on all axes keeps the zeros.
  if (mn.x < mx.x || mn.y < mx.y || mn.z < mx.z) {
    bound[0] = HalfSum(mx.x, mn.x);
    bound[1] = HalfSum(mx.y, mn.y);
    bound[2] = HalfSum(mx.z, mn.z);
    // Adding the negated minimum gives half the difference: from -2 to 6 the center is 2 and the
    // half extent 4. Going through HalfSum keeps a span such as -3e38 to 3e38 finite.
    bound[3] = HalfSum(mx.x, -mn.x);
    bound[4] = HalfSum(mx.y, -mn.y);
    bound[5] = HalfSum(mx.z, -mn.z);
  }
  snk->BeginEntry("bound");
  snk->WriteFloatArray(bound, 6);
  snk->EndEntry();

  snk->WriteEntryInt("bone_cnt", rm->bone_name_array.GetCnt());
  snk->BeginEntry("bone_name_array");
  for (const qel_CUtilCoStr& name : rm->bone_name_array) snk->WriteStr(name);
  snk->EndEntry();
  snk->BeginEntry("bone_transf_array");
  // Seven floats per bone, translation before quaternion.
  for (const qel_CToolPrepRtBoneTransf& t : rm->bone_transf_array) {
    snk->WriteFloat(t.transl.x);
    snk->WriteFloat(t.transl.y);
    snk->WriteFloat(t.transl.z);
    snk->WriteFloat(t.quat.x);
    snk->WriteFloat(t.quat.y);
    snk->WriteFloat(t.quat.z);
    snk->WriteFloat(t.quat.w);
  }
  snk->EndEntry();
  snk->BeginEntry("tex_name_array");
  for (const qel_CUtilCoStr& name : rm->tex_name_array) snk->WriteStr(name);
  snk->EndEntry();

  // one description per usage of every variant
  snk->WriteEntryInt("variant_cnt", rm->variant_array.GetCnt());
  snk->BeginEntry("variantdesc_array");
  for (int i = 0; i < rm->variant_array.GetCnt(); ++i) {
    const qel_CToolPrepRtVariant* rv = rm->variant_array.FetchAtRaw(i);
    // A variant with two usages yields two chunks with the same variant_idx, and one without usage
    // yields none, so variant_cnt is not the number of chunks.
    for (auto* n = rv->usage.GetFirstNode(); n; n = n->GetNext()) {
      snk->BeginChunk();
      snk->WriteEntryStr("usage", n->GetKey());
      snk->WriteEntryFloat("prec", rv->prec);
      snk->WriteEntryInt("variant_idx", i);
      snk->EndChunk();
    }
  }
  snk->EndEntry();
}

// Writes a summary of the model for the index. Unlike WriteRtModel it stores the bound as plain
// minimum and maximum, and it gives each variant one chunk with its usages as a list inside.
void WriteIndexEntry(const qel_CToolPrepCfg* cfg, qel_CUtilSnkSeqWrite* log_snk, const qel_CToolPrepRtModel* rm) {
  if (!log_snk || !rm) return;
  qel_CUtilSnkSeqWrite* snk = log_snk;
  snk->WriteEntryStr("name", rm->name);
  snk->BeginEntry("bound_min");
  snk->WriteFloat(rm->bound_min.x);
  snk->WriteFloat(rm->bound_min.y);
  snk->WriteFloat(rm->bound_min.z);
  snk->EndEntry();
  snk->BeginEntry("bound_max");
  snk->WriteFloat(rm->bound_max.x);
  snk->WriteFloat(rm->bound_max.y);
  snk->WriteFloat(rm->bound_max.z);
  snk->EndEntry();
  snk->WriteEntryInt("texture_cnt", rm->tex_name_array.GetCnt());
  snk->WriteEntryInt("bone_cnt", rm->bone_name_array.GetCnt());

  // A null cfg is accepted and counts as not optimized; the value is the same for all variants of
  // the model.
  bool optimized = cfg && cfg->optimize;
  snk->BeginEntry("variant_array");
  for (int i = 0; i < rm->variant_array.GetCnt(); ++i) {
    const qel_CToolPrepRtVariant* rv = rm->variant_array.FetchAtRaw(i);
    snk->BeginChunk();
    snk->WriteEntryInt("variant_idx", i);
    snk->WriteEntryStr("kind_pat", rv->kind_pat);
    snk->WriteEntryInt("packet_max_vert_cnt", rv->packet_max_vert_cnt);
    snk->WriteEntryInt("packet_max_tri_cnt", rv->packet_max_tri_cnt);
    snk->WriteEntryInt("packet_max_bone_cnt", rv->packet_max_bone_cnt);
    snk->WriteEntryFloat("prec", rv->prec);
    snk->BeginEntry("usage");
    for (auto* n = rv->usage.GetFirstNode(); n; n = n->GetNext()) snk->WriteStr(n->GetKey());
    snk->EndEntry();
    WriteBool(snk, "optimized", optimized);
    WriteBool(snk, "closed", rv->closed);
    WriteBool(snk, "sealed", rv->sealed);
    WriteBool(snk, "caulked", rv->caulked);
    snk->WriteEntryInt("family_cnt", rv->family_rec_array.GetCnt());
    snk->WriteEntryInt("vert_cnt", rv->vert_cnt);
    snk->WriteEntryInt("vert_ess_cnt", rv->vert_ess_cnt);
    // Three indices make one triangle, so an idx_cnt of 36 is reported as 12.
    snk->WriteEntryInt("tri_cnt", rv->idx_cnt / 3);
    snk->WriteEntryInt("tri_ess_cnt", rv->idx_ess_cnt / 3);
    // Written whether or not the variant has bones; has_bones below tells the cases apart.
    snk->WriteEntryInt("bone_idx_cnt", rv->bone_idx_cnt);
    snk->WriteEntryInt("bone_idx_ess_cnt", rv->bone_idx_ess_cnt);
    snk->WriteEntryInt("packet_cnt", rv->packet_array.GetCnt());
    // The frame count again, stored as frm_cnt in the variant's own output.
    snk->WriteEntryInt("key_cnt", rv->key_array.GetFrmCnt());
    // These flags mirror the conditions under which WriteRtVariant writes the optional lists.
    WriteBool(snk, "has_bones", rv->has_bones);
    WriteBool(snk, "has_bone_subscr", rv->has_bone_subscr);
    WriteBool(snk, "has_opp", rv->has_opp);
    WriteBool(snk, "has_neigh", rv->has_neigh);
    WriteBool(snk, "has_normal", rv->has_normal);
    WriteBool(snk, "has_tangentu", rv->has_tangentu);
    WriteBool(snk, "has_tangentv", rv->has_tangentv);
    WriteBool(snk, "has_coloralpha", rv->has_coloralpha);
    snk->WriteEntryInt("tex_layer_cnt", rv->tex_layer_cnt);
    snk->WriteEntryInt("tex_attr_cnt", rv->tex_attr_cnt);
    snk->EndChunk();
  }
  snk->EndEntry();
}
