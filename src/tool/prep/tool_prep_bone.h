// Bone influence: the bones a triangle brings, and the weights and palettes written per packet.
#pragma once

#include <vector>

#include "tool/prep/tool_prep_store.h"

// Sets has_bones and has_bone_subscr of rt_variant from the variant's bone flag, the
// model's bones and the pack entry's bone limit.
void DecideBones(const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                 const qel_CToolPrepCfgPack* pack, qel_CToolPrepRtVariant* rt_variant);
// Empties names and fills it with the bones of the triangle's corners and, when essential,
// of its opposite vertices and of the corners of its neighbours that face it: in name order,
// each name once (the first record met).
void CollectBoneNames(const qel_CToolPrepFace* tri, bool essential, std::vector<qel_CUtilCoStr>& names);
// True when CollectBoneNames finds no bone for any of the faces. Sorts faces by address,
// which reads memory nearly in sequence.
bool IsWeightless(std::vector<const qel_CToolPrepFace*>& faces, bool essential);
// "x/y/z" of the frame-0 point; empty for none.
qel_CUtilStr StrOfVertexPos(const qel_CToolPrepVertex* vertex);
// The names quoted and separated by one blank; empty for none or an empty set.
qel_CUtilStr StrOfBoneSet(const qel_CToolPrepRtBoneSet* bone_set);
qel_CUtilStr StrOfBoneSet(const qel_CToolPrepBoneWghMap* bone_wgh_map);
qel_CUtilStr StrOfBoneNames(const std::vector<qel_CUtilCoStr>& names);

// How a corner's bone weights relate to those of the corner before it.
enum qel_EToolPrepRtBoneMatch { qel_BONE_MATCH_NONE = 0, qel_BONE_MATCH_NAMES = 1, qel_BONE_MATCH_WEIGHTS = 2 };

// WEIGHTS when both maps (none reads as empty) have the same names in the same order with
// equal weights, NAMES when only the names agree, else NONE.
qel_EToolPrepRtBoneMatch BoneMatchOf(const qel_CToolPrepVertex* prev, const qel_CToolPrepVertex* vertex);

// Bone maps (none reads as empty) in name order, the first differing name deciding, a
// shorter map before its extensions; CompareBoneWeights then by the weights in turn.
// CompareBoneWeights is 0 exactly when BoneMatchOf gives WEIGHTS, for maps without NaN.
int CompareBoneNames(const qel_CToolPrepBoneWghMap* a, const qel_CToolPrepBoneWghMap* b);
int CompareBoneWeights(const qel_CToolPrepBoneWghMap* a, const qel_CToolPrepBoneWghMap* b);
// True when one of the map's weights is NaN.
bool HasNanWeight(const qel_CToolPrepBoneWghMap* map);

// Empties bone_list and fills it with the packet's bones in set order: a bone's position
// is its packet bone number.
void GetPacketBoneList(qel_CUtilMemPool* pool, const qel_CToolPrepRtPacket* packet,
                       qel_CUtilMemPoolArray<qel_CUtilCoStr>* bone_list);
// Appends the vertex's four weights (and subscripts) for a packet with these bones,
// reporting more than four influences.
void AppendVertexBones(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                       qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list,
                       const qel_CToolPrepVertex* vertex);
// Appends the packet's palette to bone_idx_array (padded to four without subscripts);
// the number appended.
int AppendPacketBoneIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                        qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list);
