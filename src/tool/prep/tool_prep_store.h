// Runtime records: the model, its variants, families and packets as the writer reads them.
#pragma once

#include "tool/prep/tool_prep.h"

struct qel_CToolPrepRtRankTable;

// Source families by content: the same record, or equal layers (count, then every text of
// every layer), `mtl`, `frict`, `softness`, `bounce`. A NaN property orders after every
// number and equal to another NaN, so such families merge instead of breaking the order.
struct qel_CToolPrepRtFamilyCompare {
  static int Compare(qel_CToolPrepFamily* const& a, qel_CToolPrepFamily* const& b);
};

using qel_CToolPrepRtBoneSet = qel_CUtilMemPoolSet<qel_CUtilCoStr>;
using qel_CToolPrepRtUsageSet = qel_CUtilMemPoolSet<qel_CUtilCoStr>;
using qel_CToolPrepRtNameIdxMap = qel_CUtilMemPoolMap<qel_CUtilCoStr, int>;
using qel_CToolPrepRtFamilyMap = qel_CUtilMemPoolMap<qel_CToolPrepFamily*, int, qel_CToolPrepRtFamilyCompare>;

// ---------------------------------------------------------------------------
// Runtime records. All live in the model's pool and own no heap memory.

// One packet: its placements, in the order they came, and what they made of the packet. The
// essential part comes first in every list (the *_ess_cnt entries); extras follow.
struct qel_CToolPrepRtPacket {
  qel_CToolPrepRtBoneSet bone_set;
  int bone_idx_ess_cnt = 0;
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> vertex_array;
  qel_CUtilMemPoolArray<int> vertex_rank_array;  // per vertex_array entry, in the variant's rank table
  int vert_ess_cnt = 0;
  qel_CUtilMemPoolArray<qel_CToolPrepFace*> tri_array;
  qel_CUtilMemPoolArray<int> rot_array;
  qel_CUtilMemPoolArray<int> tri_rec_array;  // per tri_array entry, its record in the rank table
  int tri_ess_cnt = 0;
  // records of the neighbours the essential triangles expect as extras, one per rank, in the
  // order they came; emptied when the extras are placed
  qel_CUtilMemPoolArray<int> pend_tri_rec_array;
  qel_CUtilMemPoolArray<int> idx_array;
  qel_CUtilMemPoolArray<int> opp_array;
  qel_CUtilMemPoolArray<int> neigh_array;

  qel_CToolPrepRtPacket() = default;
  qel_CToolPrepRtPacket(const qel_CToolPrepRtPacket&) = delete;
  qel_CToolPrepRtPacket& operator=(const qel_CToolPrepRtPacket&) = delete;

  static qel_CToolPrepRtPacket* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtPacket>(pool); }
};

struct qel_CToolPrepRtFamily {
  qel_CToolPrepFamily* family = nullptr;  // the first source family of this content
  qel_CUtilMemPoolArray<int>* tex_idx_array = nullptr;       // none without layers
  qel_CUtilMemPoolArray<int>* sampler_mode_array = nullptr;  // none without layers
  // the family's triangles in key order, one record of the rank table per triangle key
  qel_CUtilMemPoolArray<int> tri_rec_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtPacket*> packet_rec_array;

  static qel_CToolPrepRtFamily* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtFamily>(pool); }
};

struct qel_CToolPrepRtSphere {
  int family_idx = 0;
  qel_CToolPrepVec3 center;
  float radius = 0;
};
struct qel_CToolPrepRtCapsule {
  int family_idx = 0;
  qel_CToolPrepVec3 start;
  qel_CToolPrepVec3 end;
  float radius = 0;
};
struct qel_CToolPrepRtBox {
  int family_idx = 0;
  qel_CToolPrepVec3 center;
  qel_CToolPrepQuat quat;
  qel_CToolPrepVec3 locextend;
};

// The six counts of one packet, and their sums over a variant or a family.
struct qel_CToolPrepRtPacketCnt {
  int vert_cnt = 0;
  int vert_ess_cnt = 0;
  int idx_cnt = 0;
  int idx_ess_cnt = 0;
  int bone_idx_cnt = 0;
  int bone_idx_ess_cnt = 0;
};
struct qel_CToolPrepRtFamilyCnt {
  int packet_cnt = 0;
  qel_CToolPrepRtPacketCnt sum;
};

struct qel_CToolPrepRtVariant {
  qel_CUtilCoStr kind_pat;
  int packet_max_vert_cnt = 0;
  int packet_max_tri_cnt = 0;
  int packet_max_bone_cnt = 0;
  qel_CToolPrepRtUsageSet usage;
  float prec = 0;
  bool has_bones = false;
  bool has_bone_subscr = false;
  bool has_opp = false;
  bool has_neigh = false;
  bool has_normal = false;
  bool has_tangentu = false;
  bool has_tangentv = false;
  bool has_coloralpha = false;
  int tex_layer_cnt = 0;
  int tex_attr_cnt = 0;
  bool closed = false;
  bool sealed = false;
  bool caulked = false;
  qel_CUtilMemPoolArray<qel_CToolPrepRtFamily*> family_rec_array;
  qel_CToolPrepRtFamilyMap family_map;
  qel_CToolPrepFrmFloat key_array;
  int bone_idx_cnt = 0;
  int bone_idx_ess_cnt = 0;
  int vert_cnt = 0;
  int vert_ess_cnt = 0;
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> packet_vertex_array;
  qel_CUtilMemPoolArray<qel_CToolPrepVec4> bone_wgh_array;
  qel_CUtilMemPoolArray<qel_CUtilSimpleVec4<int>> bone_subscr_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtPacketCnt> packet_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtFamilyCnt> family_array;
  int idx_cnt = 0;
  int idx_ess_cnt = 0;
  qel_CUtilMemPoolArray<int> idx_array;
  qel_CUtilMemPoolArray<int> opp_array;
  qel_CUtilMemPoolArray<int> neigh_array;
  qel_CUtilMemPoolArray<int> bone_idx_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtSphere> prim_sphere_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtCapsule> prim_capsule_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtBox> prim_box_array;
  bool could_more_prim = false;
  qel_CToolPrepRtRankTable* rank_table = nullptr;  // made by AssignTriangles

  static qel_CToolPrepRtVariant* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtVariant>(pool); }
};

struct qel_CToolPrepRtBoneTransf {
  qel_CToolPrepVec3 transl;
  qel_CToolPrepQuat quat;
};

struct qel_CToolPrepRtModel {
  qel_CUtilCoStr name;
  qel_CUtilCoStr source;
  float range[2] = {0, 0};
  qel_CToolPrepVec3 bound_min{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
  qel_CToolPrepVec3 bound_max{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  qel_CUtilMemPoolArray<qel_CUtilCoStr> tex_name_array;
  qel_CToolPrepRtNameIdxMap tex_name_map;
  qel_CUtilMemPoolArray<qel_CUtilCoStr> bone_name_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtBoneTransf> bone_transf_array;
  qel_CToolPrepRtNameIdxMap bone_name_map;
  qel_CUtilMemPoolArray<qel_CToolPrepRtVariant*> variant_array;  // ascending by prec

  static qel_CToolPrepRtModel* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtModel>(pool); }
};

// The model's name for messages; empty for none.
inline qel_CUtilStr RtModelNameOf(const qel_CToolPrepRtModel* rt_model) {
  return rt_model ? qel_CUtilStr(rt_model->name) : qel_CUtilStr();
}

// ---------------------------------------------------------------------------
// Runtime files and the index (tool_prep_write.cpp).

void WriteRtVariant(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rt_variant);
void WriteRtModel(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtModel* rt_model);
// The model's chunk content of the log; nothing without log or model.
void WriteIndexEntry(const qel_CToolPrepCfg* cfg, qel_CUtilSnkSeqWrite* log_snk, const qel_CToolPrepRtModel* rt_model);
