// Vertex order optimisation: the score of placing a triangle and the choice of the next one.
#pragma once

#include <cstdint>

#include "tool/prep/tool_prep_store.h"

// The score of placing one triangle with one rotation; larger is better. The fields compare
// in declaration order, the ints as signed integers, the first difference deciding.
struct qel_CToolPrepRtScore {
  int fits = 0;        // 1 when the packet holds a triangle and this one does not exceed it
  int new_tris = 0;    // minus the triangle and its neighbours the packet neither holds nor expects
  int new_verts = 0;   // minus the vertices the triangle brings that the packet neither holds nor expects
  int new_bones = 0;   // minus the bones not in the packet's bone set (all of them when it does not fit)
  int same_wghs = 0;   // new corners whose bone weights equal those of the corner before
  int same_bones = 0;  // new corners whose bone names (only) equal those of the corner before
  float dist_score = 0;  // distance scores of the corners the packet holds already

  static int Compare(const qel_CToolPrepRtScore& a, const qel_CToolPrepRtScore& b);
};

// How a corner's bone weights relate to those of the corner before it.
enum qel_EToolPrepRtBoneMatch { qel_BONE_MATCH_NONE = 0, qel_BONE_MATCH_NAMES = 1, qel_BONE_MATCH_WEIGHTS = 2 };

// WEIGHTS when both maps (none reads as empty) have the same names in the same order with
// equal weights, NAMES when only the names agree, else NONE.
qel_EToolPrepRtBoneMatch BoneMatchOf(const qel_CToolPrepVertex* prev, const qel_CToolPrepVertex* vertex);

// The score of reusing a vertex placed d index positions back: the table's element d - 1
// while the table reaches that far, else 1 / d.
float DistScoreOf(const qel_CToolPrepCfgPack* pack, int d);

using qel_CToolPrepRtChooser = qel_CToolPrepRtChoice (*)(qel_CToolPrepRtPacketEnv& env,
                                                         const qel_CToolPrepRtPacket* packet,
                                                         const qel_CToolPrepVertex* last_vertex,
                                                         const qel_CToolPrepRtTriSet* remaining,
                                                         const qel_CToolPrepRtFamily* rt_family,
                                                         const qel_CToolPrepCfgPack* pack);

// Splits the family's triangles into packets in the order the chooser gives: choose, take
// the triangle out of the remaining ones, close the packet it exceeds, place it essential.
// No progress messages.
void PacketizeFamilyBy(qel_CToolPrepRtPacketEnv& env, qel_CToolPrepRtFamily* rt_family,
                       const qel_CToolPrepCfgPack* pack, qel_CToolPrepRtChooser choose);

// Drops ChooseNext's per-family context; for a family left before its last triangle.
void ReleaseOptimCtx(qel_CToolPrepRtPacketEnv& env);

// What ChooseNext did, counted where env.optim_stats points: contexts built for a family,
// steps answered from the candidates of a placed triangle, steps that searched the whole
// family.
struct qel_CToolPrepRtOptimStats {
  int64_t build_cnt = 0;
  int64_t local_cnt = 0;
  int64_t global_cnt = 0;
};
