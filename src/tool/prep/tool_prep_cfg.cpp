// Configuration file: the configuration record and its pack entries read from a chunk tree.
#include "tool/prep/tool_prep.h"

// Keys are extracted in a fixed order; unknown top-level keys are reported before any
// pack chunk is read, and each pack chunk reports its own.
void qel_CToolPrepCfg::Read(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk) {
  qel_CUtilSnkExtract SnkExtract;
  SnkExtract.Assign(handler, chunk);

  optimize = SnkExtract.ExtractBool("optimize", true, false);
  binary = SnkExtract.ExtractBool("binary", true, false);
  process_msg_step = SnkExtract.ExtractFloat("process_msg_step", true, 0);
  SnkExtract.ExtractStr("normal_gen_kind_pat", true, "", normal_gen_kind_pat_info, normal_gen_kind_pat);
  normal_new_kind = SnkExtract.ExtractStr("normal_new_kind", true, "");
  SnkExtract.ExtractStr("tangentu_gen_kind_pat", true, "", tangentu_gen_kind_pat_info, tangentu_gen_kind_pat);
  SnkExtract.ExtractStr("tangentv_gen_kind_pat", true, "", tangentv_gen_kind_pat_info, tangentv_gen_kind_pat);
  tangent_new_kind = SnkExtract.ExtractStr("tangent_new_kind", true, "");
  SnkExtract.ExtractStr("partic_gen_kind_pat", true, "", partic_gen_kind_pat_info, partic_gen_kind_pat);
  partic_new_kind = SnkExtract.ExtractStr("partic_new_kind", true, "");
  SnkExtract.ExtractStr("seal_gen_kind_pat", true, "", seal_gen_kind_pat_info, seal_gen_kind_pat);
  SnkExtract.ExtractStr("seal_caulk_kind_pat", true, "", seal_caulk_kind_pat_info, seal_caulk_kind_pat);
  seal_new_kind = SnkExtract.ExtractStr("seal_new_kind", true, "");
  SnkExtract.ExtractStr("opp_gen_kind_pat", true, "", opp_gen_kind_pat_info, opp_gen_kind_pat);
  opp_new_kind = SnkExtract.ExtractStr("opp_new_kind", true, "");
  SnkExtract.ExtractStr("neigh_gen_kind_pat", true, "", neigh_gen_kind_pat_info, neigh_gen_kind_pat);
  neigh_new_kind = SnkExtract.ExtractStr("neigh_new_kind", true, "");
  qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>> PackChunkArray;
  SnkExtract.ExtractChunkArray("pack_array", true, PackChunkArray);

  SnkExtract.CheckForUnknown();

  for (const qel_CUtilPtr<qel_CUtilSnkChunk>& PackChunk : PackChunkArray) {
    qel_CUtilPtr<qel_CToolPrepCfgPack> CfgPack = qel_MakePtr<qel_CToolPrepCfgPack>();
    CfgPack->Read(handler, PackChunk.Get());
    pack_array.InsertBack(CfgPack.Get());
  }
}

// The packet limits and the distance scores are required: a missing one is thrown by
// the extractor.
void qel_CToolPrepCfgPack::Read(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk) {
  qel_CUtilSnkExtract SnkExtract;
  SnkExtract.Assign(handler, chunk);

  SnkExtract.ExtractStr("kind_pat", true, "", kind_pat_info, kind_pat);
  SnkExtract.ExtractStr("usage_pat", true, "", usage_pat_info, usage_pat);
  SnkExtract.ExtractStrArray("usage_set", true, usage_set_info, usage_set);
  packet_max_vert_cnt = SnkExtract.ExtractInt("packet_max_vert_cnt", false, 0);
  packet_max_tri_cnt = SnkExtract.ExtractInt("packet_max_tri_cnt", false, 0);
  packet_max_bone_cnt = SnkExtract.ExtractInt("packet_max_bone_cnt", false, 0);
  SnkExtract.ExtractFloatArray("vertex_dist_score_array", false, vertex_dist_score_array);

  SnkExtract.CheckForUnknown();
}
