// Variant assembly: pack selection, families and primitives, packetising and the concatenation of packets.
#pragma once

#include "tool/prep/tool_prep_store.h"

// The first pack entry whose kind_pat matches the variant's kinds; none after reporting
// "kind_not_found" (variant_idx counts from 0, the message from 1).
const qel_CToolPrepCfgPack* SelectPack(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                       const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                                       int variant_idx);
// Fills rt_variant's usage from the kinds matching usage_pat and the entry's usage_set.
void CollectUsage(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfgPack* pack,
                  const qel_CToolPrepVariant* variant, qel_CToolPrepRtVariant* rt_variant);
// The sampler mode word of a layer (0 for none).
int SamplerModeOf(const qel_CToolPrepLayer* layer);
// The index of the family's runtime family, created with its texture and sampler tables
// when no equal family has one yet; -1 for none.
int GetRtFamilyIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                   qel_CToolPrepRtVariant* rt_variant, qel_CToolPrepFamily* family);
// Spheres, capsules and boxes with a family, in source order, then could_more_prim.
void BuildPrimitives(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant);
// Builds the variant's rank table and lists every face with a family in its runtime
// family's tri_rec_array: one record per triangle key, in key order, the first face entry
// of each key. The table and the lists come from scratch (none: pool), the families from pool.
void AssignTriangles(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant,
                     qel_CUtilMemPool* scratch = nullptr);
// The runtime variant of one source variant, everything in pool; none without pack entry or
// usage.
qel_CToolPrepRtVariant* BuildRtVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepCfg* cfg, const qel_CToolPrepCfgPack* pack,
                                       qel_CToolPrepRtModel* rt_model, const qel_CToolPrepModel* model,
                                       qel_CToolPrepVariant* variant, int variant_idx, int variant_cnt);
