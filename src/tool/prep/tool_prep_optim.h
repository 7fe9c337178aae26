// Vertex order optimisation: the score of placing a triangle and the chooser of the next one.
#pragma once

#include <cstdint>
#include <memory>

#include "tool/prep/tool_prep_packet.h"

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

// The score of reusing a vertex placed d index positions back: the table's element d - 1
// while the table reaches that far, else 1 / d.
float DistScoreOf(const qel_CToolPrepCfgPack* pack, int d);

// What the optimised chooser did: contexts built for a family, steps answered from the
// candidates of a placed triangle, steps that searched the whole family.
struct qel_CToolPrepRtOptimStats {
  int64_t build_cnt = 0;
  int64_t local_cnt = 0;
  int64_t global_cnt = 0;
};

// The optimised order of the family's triangles, with the pack entry's distance scores and
// the variant's limits and rank table; counts its steps where stats points.
std::unique_ptr<qel_CToolPrepRtChooser> MakeOptimChooser(const qel_CToolPrepRtVariant* rt_variant,
                                                         const qel_CToolPrepRtFamily* rt_family,
                                                         const qel_CToolPrepCfgPack* pack,
                                                         qel_CToolPrepRtOptimStats* stats = nullptr);
