// Tests of packet building: bone weights and palettes, limits, extras, adjacency lists and progress reports.
#include <gtest/gtest.h>

#include <map>
#include <tbb/global_control.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep_bone.h"
#include "tool/prep/tool_prep_packet.h"
#include "tool/prep/tool_prep_variant.h"

namespace {

// Shared set-up for the packet tests: builds report through handler into rec, and cfg holds one
// pack whose limits each test sets. Tests that run several cases in a loop keep the same recorder,
// pool and cfg, so they clear rec->reports and set the limits again for each case.
class PacketTest : public ::testing::Test {
 protected:
  PacketTest()
      : handler(qel_MakePtr<qel_CUtilMsgHandler>()),
        rec(qel_MakePtr<qel_TestRecorder>()),
        cfg(qel_MakePtr<qel_CToolPrepCfg>()),
        pack(qel_MakePtr<qel_CToolPrepCfgPack>()) {
    handler->RegisterBack(rec.Get());
    // ProgressAndFinishedReports sets this step to 0 and gets a progress line for each triangle.
    // The huge value is the opposite end and keeps such lines out of the other tests, one of which
    // compares all recorded lines of two builds.
    cfg->process_msg_step = 1e30f;
    pack->kind_pat = "*";
    pack->usage_pat = "*";
    cfg->pack_array.InsertBack(pack.Get());
  }
  // Changes the pack that cfg already holds, so it must run before the build it is meant for. Zero
  // and negative values both mean no limit: the grid cases 0/0/0 and -1/-1/-1 each give a single
  // packet of 8 triangles.
  void SetLimits(int vert, int tri, int bone) {
    pack->packet_max_vert_cnt = vert;
    pack->packet_max_tri_cnt = tri;
    pack->packet_max_bone_cnt = bone;
  }
  // the one runtime variant of a model made of this variant
  const qel_CToolPrepRtVariant* BuildOne(qel_CToolPrepVariant* v, std::initializer_list<const char*> bones = {}) {
    qel_CToolPrepRtModel* rm = BuildRtModel(handler.Get(), pool, cfg.Get(), TestModel(pool, "m", {v}, bones));
    // A fatal ASSERT cannot be used in a function that returns a value. A wrong count is therefore
    // recorded here and turned into nullptr, and callers stop with their own ASSERT_NE before they
    // use the pointer.
    EXPECT_EQ(rm->variant_array.GetCnt(), 1);
    return rm->variant_array.GetCnt() == 1 ? rm->variant_array[0] : nullptr;
  }
  // Flattens the packets the builder worked on, family by family, in stored order. These hold
  // triangles, rotations and packet-local indices, whereas rv->packet_array holds only the counts
  // of each packet.
  std::vector<const qel_CToolPrepRtPacket*> PacketsOf(const qel_CToolPrepRtVariant* rv) {
    std::vector<const qel_CToolPrepRtPacket*> out;
    for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array)
      for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array) out.push_back(p);
    return out;
  }

  // Declared first, so it is destroyed last, after the handler, recorder and configuration. Meshes
  // and results made from it stay valid for the whole test, including pointers returned by
  // BuildOne.
  qel_TestPool pool;
  qel_CUtilPtr<qel_CUtilMsgHandler> handler;
  qel_CUtilPtr<qel_TestRecorder> rec;
  qel_CUtilPtr<qel_CToolPrepCfg> cfg;
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack;
};

template <class T>
std::vector<T> Vec(const qel_CUtilMemPoolArray<T>& a) {
  return std::vector<T>(a.begin(), a.end());
}

// Four floats per vertex, so the weights of vertex k start at element 4 * k. Subscripts uses the
// same layout, which lets the two lists be read side by side.
std::vector<float> Weights(const qel_CToolPrepRtVariant* rv) {
  std::vector<float> out;
  for (const qel_CToolPrepVec4& w : rv->bone_wgh_array) out.insert(out.end(), {w.x, w.y, w.z, w.w});
  return out;
}

std::vector<int> Subscripts(const qel_CToolPrepRtVariant* rv) {
  std::vector<int> out;
  for (const qel_CUtilSimpleVec4<int>& s : rv->bone_subscr_array) out.insert(out.end(), {s.x, s.y, s.z, s.w});
  return out;
}

// ---------------------------------------------------------------------------
// Bones

struct BoneCase {
  int limit;
  bool subscr;
  // Indices into the model's bone list, not packet bone numbers. With the model bones b3, b1, b2
  // the palette {1, 2, 0} reads b1, b2, b3; a fourth entry of 0 is padding, although 0 is also the
  // index of b3.
  std::vector<int> palette;
  std::vector<float> weights;
  // Packet bone numbers, four per vertex, empty when the case has no subscripts. An unused place
  // holds 0 as well, so only its zero weight tells it from a real reference to packet bone 0.
  std::vector<int> subscripts;
};

void PrintTo(const BoneCase& c, std::ostream* os) { *os << "limit " << c.limit << (c.subscr ? ", subscripts" : ""); }

class BoneOutputTest : public PacketTest, public ::testing::WithParamInterface<BoneCase> {};

// One triangle: v0 {b1 0.2, b2 0.2}, v1 {b1 1}, v2 {b3 0.5}; the model's bones are
// b3, b1, b2, so bone indices and packet bone numbers differ.
TEST_P(BoneOutputTest, WeightsSubscriptsAndPalette) {
  const BoneCase& c = GetParam();
  SetLimits(0, 0, c.limit);
  qel_CToolPrepVertex* v0 = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* v1 = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* v2 = TestVertex(pool, {0, 1, 0});
  // The weights of v0 add up to 0.4 and those of v2 to 0.5, so normalising has work to do: v0
  // becomes 0.5 and 0.5, and the single weight of v2 becomes 1.
  TestSetBone(pool, v0, "b1", 0.2f);
  TestSetBone(pool, v0, "b2", 0.2f);
  TestSetBone(pool, v1, "b1", 1);
  TestSetBone(pool, v2, "b3", 0.5f);
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {TestFace(pool, TestFamily(pool), v0, v1, v2)});
  // Bone output needs this flag and also bone names in the model. With the flag alone, as in
  // BoneDataWithoutModelBonesIsNotOutput, the variant comes out with has_bones false.
  v->has_bones = true;
  const qel_CToolPrepRtVariant* rv = BuildOne(v, {"b3", "b1", "b2"});
  ASSERT_NE(rv, nullptr);

  EXPECT_TRUE(rv->has_bones);
  EXPECT_EQ(rv->has_bone_subscr, c.subscr);
  EXPECT_EQ(Vec(rv->bone_idx_array), c.palette);
  EXPECT_EQ(Weights(rv), c.weights);
  EXPECT_EQ(Subscripts(rv), c.subscripts);
  EXPECT_EQ(rv->bone_idx_cnt, static_cast<int>(c.palette.size()));
  // Padding is not counted as essential: at limit 4 the palette has 4 entries, yet this stays 3.
  // The plain counts of the variant and of the packet do include the padding.
  EXPECT_EQ(rv->bone_idx_ess_cnt, 3);
  ASSERT_EQ(rv->packet_array.GetCnt(), 1);
  EXPECT_EQ(rv->packet_array[0].bone_idx_cnt, static_cast<int>(c.palette.size()));
  EXPECT_TRUE(rec->TextsOf("tool/prepare/tool_prep_store.tri_influence_cnt").empty());
}

// The two layouts differ most visibly at v2, which uses only b3, the third packet bone. At limit 4
// its weights are 0, 0, 1, 0, placed by palette position; at limits 0 and 8 they are 1, 0, 0, 0
// with subscript 2. Only the layout without subscripts pads the palette.
INSTANTIATE_TEST_SUITE_P(
    Limits, BoneOutputTest,
    ::testing::Values(
        // weights follow the padded palette b1 b2 b3
        BoneCase{4, false, {1, 2, 0, 0}, {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, {}},
        // each weight names its packet bone
        BoneCase{0, true, {1, 2, 0}, {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
        BoneCase{8, true, {1, 2, 0}, {0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}));

// Sums that 1 / sum cannot take, a subnormal one and one that overflows from finite
// weights, still give finite weights in the same proportions.
TEST_F(PacketTest, ExtremeWeightSumsStillNormalise) {
  // Limit 4 gives the layout without subscripts, so each weight sits at its bone's palette
  // position: b1 first, b2 second, then two zeros.
  SetLimits(0, 0, 4);
  qel_CToolPrepVertex* v0 = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* v1 = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* v2 = TestVertex(pool, {0, 1, 0});
  // The reciprocal of a sum this small exceeds the float range and would become infinite. The only
  // weight of a vertex must still come out as 1.
  TestSetBone(pool, v0, "b1", 1e-45f);
  // Each weight is finite, but 3e38 + 3e38 is beyond the largest float, about 3.4e38. An infinite
  // sum would turn both weights into 0 instead of 0.5 each. For v2 the sum of 4e38 overflows too,
  // and the proportions 3 to 1 must give 0.75 and 0.25.
  TestSetBone(pool, v1, "b1", 3e38f);
  TestSetBone(pool, v1, "b2", 3e38f);
  TestSetBone(pool, v2, "b1", 3e38f);
  TestSetBone(pool, v2, "b2", 1e38f);
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {TestFace(pool, TestFamily(pool), v0, v1, v2)});
  v->has_bones = true;
  const qel_CToolPrepRtVariant* rv = BuildOne(v, {"b1", "b2"});
  ASSERT_NE(rv, nullptr);
  const std::vector<float> w = Weights(rv);
  ASSERT_EQ(w.size(), 12u);
  for (float f : w) EXPECT_TRUE(std::isfinite(f)) << f;
  const float expect[12] = {1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0.75f, 0.25f, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(w[size_t(i)], expect[i]) << "weight " << i;
}

TEST_F(PacketTest, SixWeightsAreReportedAndTheFirstFourKept) {
  const char* names[] = {"b1", "b2", "b3", "b4", "b5", "b6"};
  struct Case {
    int limit;
    bool tri_warning;
  };
  // The vertex report depends on the fixed four weights per vertex and appears in both cases. The
  // triangle and packet reports depend on the bone limit, so they appear at limit 4 and not at 0,
  // which means no limit.
  for (Case c : {Case{0, false}, Case{4, true}}) {
    SCOPED_TRACE(c.limit);
    // The recorder is shared by both cases; without this the second one would also find the vertex
    // report of the first.
    rec->reports.clear();
    SetLimits(0, 0, c.limit);
    qel_CToolPrepVertex* heavy = TestVertex(pool, {0, 0, 0});
    // Weights 1 to 6 go to b1 to b6, so the four that are kept are also the lightest. A choice by
    // size would keep 3 to 6 and fail the checks below.
    for (int k = 0; k < 6; ++k) TestSetBone(pool, heavy, names[k], static_cast<float>(k + 1));
    qel_CToolPrepFace* f =
        TestFace(pool, TestFamily(pool), heavy, TestVertex(pool, {1.5f, 0, 0}), TestVertex(pool, {0, -2, 0.25f}));
    qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {f});
    v->has_bones = true;
    const qel_CToolPrepRtVariant* rv = BuildOne(v, {"b1", "b2", "b3", "b4", "b5", "b6"});
    ASSERT_NE(rv, nullptr);

    const char* bone_text = "\"b1\" \"b2\" \"b3\" \"b4\" \"b5\" \"b6\"";
    EXPECT_EQ(rec->TextsOf("tool/prepare/tool_prep_store.vert_influence_cnt"),
              std::vector<std::string>{std::string("Vertex at 0/0/0 of model 'm' is affected by more than 4 bones ") +
                                       bone_text + "."});
    std::vector<std::string> tri_texts;
    std::vector<std::string> bone_texts;
    if (c.tri_warning) {
      tri_texts.push_back(std::string("Triangle at 0/0/0 1.5/0/0 0/-2/0.25 of model 'm' is affected by more than 4 "
                                      "bones ") +
                          bone_text + ".");
      bone_texts.push_back("Packet of model 'm' has 6 bones which is more than the limit of at maximum 4 bones. ");
    }
    EXPECT_EQ(rec->TextsOf("tool/prepare/tool_prep_store.tri_influence_cnt"), tri_texts);
    EXPECT_EQ(rec->TextsOf("tool/prepare/tool_prep_store.packet_bone_cnt"), bone_texts);

    // the first four by name order (weights 1 to 4), renormalised
    const float f10 = 1.0f / 10.0f;
    ASSERT_GE(rv->bone_wgh_array.GetCnt(), 1);
    const qel_CToolPrepVec4& w = rv->bone_wgh_array[0];
    EXPECT_EQ(w.x, 1 * f10);
    EXPECT_EQ(w.y, 2 * f10);
    EXPECT_EQ(w.z, 3 * f10);
    EXPECT_EQ(w.w, 4 * f10);
    if (rv->has_bone_subscr) {
      EXPECT_EQ(Subscripts(rv), (std::vector<int>{0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // without subscripts the palette is not cut to four
    EXPECT_EQ(rv->bone_idx_array.GetCnt(), 6);
  }
}

TEST_F(PacketTest, BoneDataWithoutModelBonesIsNotOutput) {
  SetLimits(0, 0, 0);
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0});
  TestSetBone(pool, a, "b1", 1);
  qel_CToolPrepVariant* v =
      TestVariant(pool, {"v"}, {TestFace(pool, TestFamily(pool), a, TestVertex(pool, {1, 0, 0}), TestVertex(pool, {0, 1, 0}))});
  v->has_bones = true;
  const qel_CToolPrepRtVariant* rv = BuildOne(v);
  ASSERT_NE(rv, nullptr);
  EXPECT_FALSE(rv->has_bones);
  // This flag follows the bone limit, here 0, and not whether bones are output. It can therefore
  // be true while the subscript array is empty.
  EXPECT_TRUE(rv->has_bone_subscr);
  EXPECT_TRUE(rv->bone_wgh_array.IsEmpty());
  EXPECT_TRUE(rv->bone_subscr_array.IsEmpty());
  EXPECT_TRUE(rv->bone_idx_array.IsEmpty());
  EXPECT_EQ(rv->bone_idx_cnt, 0);
  // essential bones are counted all the same
  EXPECT_EQ(rv->bone_idx_ess_cnt, 1);
}

// The bones are spread so that each name has one source: ba and bc are on corners of t0, bd is on
// the far corner of its neighbour t1, and be is on an opposite vertex. A missing name thus shows
// which source was skipped.
TEST(TriangleBonesTest, EssentialTrianglesBringOppositeAndNeighbourBones) {
  qel_TestPool pool;
  qel_CToolPrepFamily* fam = TestFamily(pool);
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* b = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 1, 0});
  qel_CToolPrepVertex* d = TestVertex(pool, {1, 1, 0});
  qel_CToolPrepVertex* e = TestVertex(pool, {2, 2, 0});
  TestSetBone(pool, a, "ba", 1);
  TestSetBone(pool, c, "bc", 1);
  TestSetBone(pool, d, "bd", 1);
  TestSetBone(pool, e, "be", 1);
  qel_CToolPrepFace* t0 = TestFace(pool, fam, a, b, c);
  qel_CToolPrepFace* t1 = TestFace(pool, fam, c, b, d);
  t0->neigh_array.SetAt(0, t1);
  t1->neigh_array.SetAt(2, t0);
  // e is set in slot 1, away from the neighbour in slot 0, and is no corner of t1. Its bone can be
  // reached only through the opposite vertices.
  t0->opp_array.SetAt(1, e);

  std::vector<qel_CUtilCoStr> bones;
  // Holds bones by reference, so each call reads what the latest CollectBoneNames left there.
  auto names = [&bones] {
    std::vector<std::string> out;
    for (qel_CUtilCoStr name : bones) out.push_back(name.GetChars());
    return out;
  };
  CollectBoneNames(t0, true, bones);
  EXPECT_EQ(names(), (std::vector<std::string>{"ba", "bc", "bd", "be"}));
  EXPECT_EQ(StrOfBoneNames(bones).GetStd(), "\"ba\" \"bc\" \"bd\" \"be\"");
  // The vector still holds four names from the call before. Getting two shows that the call
  // replaces its content instead of adding to it; the null face below likewise leaves it empty.
  CollectBoneNames(t0, false, bones);
  EXPECT_EQ(names(), (std::vector<std::string>{"ba", "bc"}));
  CollectBoneNames(nullptr, true, bones);
  EXPECT_TRUE(bones.empty());
  EXPECT_EQ(StrOfBoneNames(bones).GetStd(), "");
  qel_CToolPrepRtBoneSet set;
  EXPECT_EQ(StrOfBoneSet(&set).GetStd(), "");
}

TEST(StrOfTest, VertexPositionAndQuotedNames) {
  qel_TestPool pool;
  EXPECT_EQ(StrOfVertexPos(TestVertex(pool, {1.5f, -2, 0.1f})).GetStd(), "1.5/-2/0.1");
  // A vertex with several frames is described by its first one, 3/4/5, not by the last.
  EXPECT_EQ(StrOfVertexPos(TestVertexFrm(pool, TestFrames3(pool, {{3, 4, 5}, {6, 7, 8}}))).GetStd(), "3/4/5");
  EXPECT_EQ(StrOfVertexPos(nullptr).GetStd(), "");
  qel_CToolPrepVertex* v = TestVertex(pool, {});
  TestSetBone(pool, v, "it's", 1);
  TestSetBone(pool, v, "a\"b", 1);
  // The names come out in name order, not in the order they were set, and quotes inside a name get
  // a backslash so that the end of each quoted name stays clear.
  EXPECT_EQ(StrOfBoneSet(v->bone_wgh_map).GetStd(), "\"a\\\"b\" \"it\\'s\"");
}

// ---------------------------------------------------------------------------
// Limits

struct LimitCase {
  int vert, tri, bone;
  // Triangle counts of the packets in packet order. They add up to 8 in every case, so a lost or
  // repeated triangle shows as well as a wrong split.
  std::vector<int> tris_per_packet;
  int vert_warnings, tri_warnings;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << "limits " << c.vert << "/" << c.tri << "/" << c.bone; }

class PacketLimitTest : public PacketTest, public ::testing::WithParamInterface<LimitCase> {};

// a 2 x 2 grid: 8 triangles, no adjacency data
TEST_P(PacketLimitTest, TrianglesPerPacketAndWarnings) {
  const LimitCase& c = GetParam();
  SetLimits(c.vert, c.tri, c.bone);
  const qel_CToolPrepRtVariant* rv = BuildOne(TestVariant(pool, {"v"}, TestGrid(pool, TestFamily(pool), 2, 2)));
  ASSERT_NE(rv, nullptr);
  std::vector<int> got;
  for (const qel_CToolPrepRtPacket* p : PacketsOf(rv)) {
    got.push_back(p->tri_array.GetCnt());
    // Without adjacency data no extras are placed, so the essential counts must equal the full
    // counts, here per packet and below for the whole variant.
    EXPECT_EQ(p->tri_ess_cnt, p->tri_array.GetCnt());
    EXPECT_EQ(p->vert_ess_cnt, p->vertex_array.GetCnt());
  }
  EXPECT_EQ(got, c.tris_per_packet);
  EXPECT_EQ(rv->vert_ess_cnt, rv->vert_cnt);
  EXPECT_EQ(rv->idx_ess_cnt, rv->idx_cnt);

  // At a vertex limit of 2 no triangle can fit, since each needs 3 vertices. Such a triangle is
  // still output, alone in its packet and with a warning, which gives 8 packets and 8 reports.
  std::vector<std::string> vert_texts(c.vert_warnings,
                                      "Packet of model 'm' has 3 vertices which is more than the limit of at maximum 2 "
                                      "vertices. ");
  EXPECT_EQ(rec->TextsOf("tool/prepare/tool_prep_store.packet_vert_cnt"), vert_texts);
  EXPECT_EQ(static_cast<int>(rec->TextsOf("tool/prepare/tool_prep_store.packet_tri_cnt").size()), c.tri_warnings);
}

// A limit closes a packet before the triangle that would exceed it, and the last packet takes the
// rest: 8 triangles at a limit of 3 give 3, 3 and 2. Warnings come only where a single triangle
// breaks the limit, so the other splits expect none.
INSTANTIATE_TEST_SUITE_P(Grid, PacketLimitTest,
                         ::testing::Values(LimitCase{0, 0, 0, {8}, 0, 0}, LimitCase{-1, -1, -1, {8}, 0, 0},
                                           LimitCase{2, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}, 8, 0},
                                           LimitCase{0, 3, 0, {3, 3, 2}, 0, 0}, LimitCase{0, 1, 0, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0},
                                           // the fifth triangle in key order would bring vertices 7 and 8
                                           LimitCase{6, 0, 0, {4, 4}, 0, 0}));

TEST_F(PacketTest, TrianglesGoInKeyOrderWithRotationZero) {
  SetLimits(0, 0, 0);
  std::vector<qel_CToolPrepFace*> faces = TestGrid(pool, TestFamily(pool), 3, 2);
  // The input is reversed so that a builder which merely kept the input order would fail the key
  // comparison below. The comparison is strict, so two triangles with equal keys would fail too.
  std::vector<qel_CToolPrepFace*> reversed(faces.rbegin(), faces.rend());
  const qel_CToolPrepRtVariant* rv = BuildOne(TestVariant(pool, {"v"}, reversed));
  ASSERT_NE(rv, nullptr);
  std::vector<const qel_CToolPrepRtPacket*> packets = PacketsOf(rv);
  ASSERT_EQ(packets.size(), 1u);
  const qel_CToolPrepRtPacket* p = packets[0];
  ASSERT_EQ(p->tri_array.GetCnt(), static_cast<int>(faces.size()));
  for (int t = 1; t < p->tri_array.GetCnt(); ++t)
    EXPECT_LT(qel_CToolPrepRtTriKey::Compare(qel_CToolPrepRtTriKey::Of(p->tri_array[t - 1]),
                                             qel_CToolPrepRtTriKey::Of(p->tri_array[t])),
              0);
  for (int r : p->rot_array) EXPECT_EQ(r, 0);
  // the first index triple is the first triangle's corners in their own order
  const qel_CToolPrepFace* first = p->tri_array[0];
  // idx_array holds positions in this packet's own vertex_array. Comparing pointers works for the
  // first triangle because its corners are the first to enter the packet.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(p->vertex_array[p->idx_array[c]], first->vertex_array[c]);
}

TEST_F(PacketTest, EqualVerticesShareAnIndexWithinAPacketOnly) {
  struct Case {
    int tri_limit;
    int vert_cnt;
  };
  // tetrahedron with 12 vertex records of 4 distinct vertices
  for (Case c : {Case{0, 4}, Case{1, 12}}) {
    SCOPED_TRACE(c.tri_limit);
    SetLimits(0, c.tri_limit, 0);
    const qel_CToolPrepRtVariant* rv =
        BuildOne(TestVariant(pool, {"v"}, TestTetrahedron(pool, TestFamily(pool), false)));
    ASSERT_NE(rv, nullptr);
    EXPECT_EQ(rv->vert_cnt, c.vert_cnt);
    EXPECT_EQ(rv->idx_cnt, 12);
  }
}

// ---------------------------------------------------------------------------
// Extras and adjacency lists

// Two triangles sharing the edge b-c:
//
//   c---d      t0 = (a, b, c): slot 0 (edge b-c) has neighbour t1, opposite d
//   |\  |      t1 = (c, b, d): slot 2 (edge c-b) has neighbour t0, opposite a
//   | \ |
//   a---b
struct Quad {
  qel_CToolPrepVertex *a, *b, *c, *d;
  qel_CToolPrepFace *t0, *t1;
};

// Slot i belongs to the edge facing corner i, so the far corner of a neighbour is its corner with
// the number of its own slot: t1 meets t0 at slot 2, and its corner 2 is d. The outer edges stay
// unlinked and come out as -1 in the lists.
Quad MakeQuad(qel_CUtilMemPool* pool, qel_CToolPrepFamily* fam) {
  Quad q;
  q.a = TestVertex(pool, {0, 0, 0});
  q.b = TestVertex(pool, {1, 0, 0});
  q.c = TestVertex(pool, {0, 1, 0});
  q.d = TestVertex(pool, {1, 1, 0});
  q.t0 = TestFace(pool, fam, q.a, q.b, q.c);
  q.t1 = TestFace(pool, fam, q.c, q.b, q.d);
  q.t0->neigh_array.SetAt(0, q.t1);
  q.t0->opp_array.SetAt(0, q.d);
  q.t1->neigh_array.SetAt(2, q.t0);
  q.t1->opp_array.SetAt(2, q.a);
  return q;
}

struct AdjacencyCase {
  const char* name;
  int tri_limit;
  std::vector<int> idx, opp, neigh;
  int vert_cnt, vert_ess_cnt;
  // Six numbers per packet, in the order the test collects them: vertices, essential vertices,
  // indices, essential indices, bones, essential bones. The packet count is therefore the size
  // divided by 6.
  std::vector<int> packet_array;
};

void PrintTo(const AdjacencyCase& c, std::ostream* os) { *os << c.name; }

class AdjacencyTest : public PacketTest, public ::testing::WithParamInterface<AdjacencyCase> {};

TEST_P(AdjacencyTest, ExtrasAndLists) {
  const AdjacencyCase& c = GetParam();
  SetLimits(0, c.tri_limit, 0);
  Quad q = MakeQuad(pool, TestFamily(pool));
  // t1 is passed first on purpose of the order check: the expected indices start with t0, because
  // triangles go in key order and not in input order.
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {q.t1, q.t0});
  v->has_opp = true;
  v->has_neigh = true;
  const qel_CToolPrepRtVariant* rv = BuildOne(v);
  ASSERT_NE(rv, nullptr);
  EXPECT_EQ(Vec(rv->idx_array), c.idx);
  EXPECT_EQ(Vec(rv->opp_array), c.opp);
  EXPECT_EQ(Vec(rv->neigh_array), c.neigh);
  EXPECT_EQ(rv->vert_cnt, c.vert_cnt);
  EXPECT_EQ(rv->vert_ess_cnt, c.vert_ess_cnt);
  EXPECT_EQ(rv->idx_ess_cnt, 6);
  std::vector<int> counts;
  for (const qel_CToolPrepRtPacketCnt& pc : rv->packet_array)
    counts.insert(counts.end(),
                  {pc.vert_cnt, pc.vert_ess_cnt, pc.idx_cnt, pc.idx_ess_cnt, pc.bone_idx_cnt, pc.bone_idx_ess_cnt});
  EXPECT_EQ(counts, c.packet_array);
  ASSERT_EQ(rv->family_array.GetCnt(), 1);
  EXPECT_EQ(rv->family_array[0].sum.vert_cnt, c.vert_cnt);
  EXPECT_EQ(rv->family_array[0].packet_cnt, static_cast<int>(c.packet_array.size() / 6));
}

// In the second case packet 0 is t0 as 0, 1, 2 plus the extra t1 as 2, 1, 3; packet 1 is t1 as 4,
// 5, 6 plus the extra t0 as 7, 5, 4. Opposite entries count vertices over the whole variant, hence
// 7. Neighbour entries count triangles within their packet, hence 1 in both packets. Both lists
// cover essential triangles only: 6 entries beside 12 indices.
INSTANTIATE_TEST_SUITE_P(
    Quad, AdjacencyTest,
    ::testing::Values(
        // one packet: the neighbours are each other's essential triangles
        AdjacencyCase{"one packet", 0, {0, 1, 2, 2, 1, 3}, {3, -1, -1, -1, -1, 0}, {1, -1, -1, -1, -1, 0}, 4, 4,
                      {4, 4, 6, 6, 0, 0}},
        // one triangle per packet: each receives the other as an extra with its far corner
        AdjacencyCase{"packet per triangle",
                      1,
                      {0, 1, 2, 2, 1, 3, 4, 5, 6, 7, 5, 4},
                      {3, -1, -1, -1, -1, 7},
                      {1, -1, -1, -1, -1, 1},
                      8,
                      6,
                      {4, 3, 6, 3, 0, 0, 4, 3, 6, 3, 0, 0}}),
    [](const ::testing::TestParamInfo<AdjacencyCase>& info) { return info.index == 0 ? "One" : "PerTriangle"; });

// Opposite vertices and neighbours of a closed set of faces, by reversed edges of the
// same vertex records (slot i: the edge from corner i + 1 to corner i + 2).
void LinkEdges(const std::vector<qel_CToolPrepFace*>& faces) {
  // Keyed by directed edge, from one vertex record to the next, with the face and slot that own
  // it. Keys are pointers, so faces must share vertex records to be linked; equal copies would not
  // match. If two faces own the same directed edge, the later one replaces the earlier.
  std::map<std::pair<const qel_CToolPrepVertex*, const qel_CToolPrepVertex*>, std::pair<qel_CToolPrepFace*, int>> edges;
  for (qel_CToolPrepFace* f : faces)
    for (int i = 0; i < 3; ++i) edges[{f->vertex_array[(i + 1) % 3], f->vertex_array[(i + 2) % 3]}] = {f, i};
  for (qel_CToolPrepFace* f : faces)
    for (int i = 0; i < 3; ++i) {
      // Two faces of the same winding run along their common edge in opposite directions, so the
      // neighbour is found under the swapped pair. For t0 = (a, b, c) slot 0 is b to c; c to b
      // belongs to slot 2 of (c, b, d), whose corner 2, d, is the opposite vertex. A border edge
      // finds nothing and keeps its slots unset.
      auto it = edges.find({f->vertex_array[(i + 2) % 3], f->vertex_array[(i + 1) % 3]});
      if (it == edges.end()) continue;
      f->neigh_array.SetAt(i, it->second.first);
      f->opp_array.SetAt(i, it->second.first->vertex_array[it->second.second]);
    }
}

// Extras placed by several builders at once, and the packets' lists copied out at once,
// give the packets, lists and reports of one thread: a grid of one triangle per packet;
// with bones, each corner weighted to a bone of its column, so that every placement reports
// its bones above the limit of one (and the lists are copied in order, for the bones).
class ExtrasAtOnceTest : public PacketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExtrasAtOnceTest, AsOnOneThread) {
  const bool bones = GetParam();
  SetLimits(0, 1, 1);
  struct Side {
    std::vector<int> idx, opp, neigh, counts;
    std::vector<std::string> lines;
  };
  auto build = [&](int threads) {
    // The cap holds while this object lives, so each build runs under its own thread count and
    // leaves none behind for the next.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
    // Each run builds its mesh in a pool of its own, which ends with the call. Side therefore
    // holds copied values, not pointers into the result.
    qel_TestPool own;
    std::vector<qel_CToolPrepFace*> faces = TestGrid(own, TestFamily(own), 24, 24);
    for (qel_CToolPrepFace* f : faces)
      for (int k = 0; bones && k < 3; ++k) {
        qel_CToolPrepVertex* v = f->vertex_array[k];
        // Triangles of the grid share vertex records, so a corner may already have its bone from
        // an earlier face and is then skipped. Neighbouring columns differ in their number modulo
        // 3, so a triangle that spans two columns has two bones, one above the limit.
        if (!v->bone_wgh_map) TestSetBone(own, v, ("b" + std::to_string(int(v->point.GetConst().x) % 3)).c_str(), 1);
      }
    LinkEdges(faces);
    qel_CToolPrepVariant* v = TestVariant(own, {"v"}, faces);
    v->has_opp = true;
    v->has_neigh = true;
    rec->reports.clear();
    qel_CToolPrepRtModel* rm =
        BuildRtModel(handler.Get(), own, cfg.Get(), TestModel(own, "m", {v}, {"b0", "b1", "b2"}));
    Side side;
    side.lines = rec->Lines();
    const qel_CToolPrepRtVariant* rv = rm->variant_array[0];
    side.idx = Vec(rv->idx_array);
    side.opp = Vec(rv->opp_array);
    side.neigh = Vec(rv->neigh_array);
    for (const qel_CToolPrepRtPacketCnt& pc : rv->packet_array)
      side.counts.insert(side.counts.end(), {pc.vert_cnt, pc.vert_ess_cnt, pc.idx_cnt, pc.bone_idx_cnt});
    return side;
  };
  const Side one = build(1);
  const Side many = build(4);
  // 1152 packets, with bones reports of extras among them
  EXPECT_EQ(one.counts.size(), 4u * 1152);
  // The recorder was cleared at the start of each build, so it now holds the reports of the second
  // one only. More reports than triangles means that placements of extras reported too; without
  // bones the comparison must be false.
  EXPECT_EQ(rec->TextsOf("tool/prepare/tool_prep_store.tri_influence_cnt").size() > 1152u, bones);
  EXPECT_GT(one.idx.size(), 3u * 1152);
  // The lines are compared in order, so reports raised by parallel work must appear in the same
  // sequence as on one thread, not just be the same set.
  EXPECT_EQ(many.lines, one.lines);
  EXPECT_EQ(many.idx, one.idx);
  EXPECT_EQ(many.opp, one.opp);
  EXPECT_EQ(many.neigh, one.neigh);
  EXPECT_EQ(many.counts, one.counts);
}

INSTANTIATE_TEST_SUITE_P(Bones, ExtrasAtOnceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Weighted" : "Weightless"; });

TEST_F(PacketTest, NeighbourOutsideEveryPacketIsDroppedAsMinusOne) {
  SetLimits(0, 0, 0);
  Quad q = MakeQuad(pool, TestFamily(pool));
  // t1 belongs to no family, so it is essential nowhere
  q.t1->family = nullptr;
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {q.t0, q.t1});
  v->has_neigh = true;
  const qel_CToolPrepRtVariant* rv = BuildOne(v);
  ASSERT_NE(rv, nullptr);
  EXPECT_EQ(Vec(rv->neigh_array), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(rv->idx_cnt, 3);
  EXPECT_EQ(rv->vert_cnt, 3);
  std::vector<const qel_CToolPrepRtPacket*> packets = PacketsOf(rv);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0]->pend_tri_rec_array.IsEmpty());
}

TEST_F(PacketTest, PendingVerticesCountAgainstTheVertexLimit) {
  // t0 reserves d (t1's far corner); t1 then brings no new vertex
  struct Case {
    int limit, packets, warnings;
  };
  // At limit 4, t0 counts a, b, c and the reserved d, and t1 then fits without a new vertex. At
  // limit 3 each triangle with its reserved corner already needs 4, so each gets its own packet,
  // both are reported, and the total is 8 vertices.
  for (Case c : {Case{4, 1, 0}, Case{3, 2, 2}}) {
    SCOPED_TRACE(c.limit);
    rec->reports.clear();
    SetLimits(c.limit, 0, 0);
    Quad q = MakeQuad(pool, TestFamily(pool));
    qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {q.t0, q.t1});
    v->has_neigh = true;
    const qel_CToolPrepRtVariant* rv = BuildOne(v);
    ASSERT_NE(rv, nullptr);
    EXPECT_EQ(rv->packet_array.GetCnt(), c.packets);
    EXPECT_EQ(rv->vert_cnt, 4 * c.packets);
    std::vector<std::string> texts(
        c.warnings, "Packet of model 'm' has 4 vertices which is more than the limit of at maximum 3 vertices. ");
    EXPECT_EQ(rec->TextsOf("tool/prepare/tool_prep_store.packet_vert_cnt"), texts);
  }
}

// The builder's slots answer by vertex and triangle key for the open packet only; closing
// clears them, and a closed packet opened again holds what it held and expects what it
// expected.
TEST(PacketBuilderTest, SlotsAnswerByKeyForTheOpenPacket) {
  qel_TestPool pool;
  Quad q = MakeQuad(pool, TestFamily(pool));
  qel_CToolPrepRtVariant* rv = qel_CToolPrepRtVariant::Create(pool);
  // Must run before the builder is used: the rank table it leaves in rv is what the lookups below
  // and the builder's slots are keyed by.
  AssignTriangles(pool, nullptr, rv, TestVariant(pool, {"v"}, {q.t0, q.t1}));
  const qel_CToolPrepRtRankTable* t = rv->rank_table;
  qel_CToolPrepRtPacketBuilder builder(nullptr, pool, nullptr, rv);
  auto vrank = [&](qel_CToolPrepVertex* v) { return FindVertexRank(t, v); };
  auto trank = [&](qel_CToolPrepFace* f) { return FindTriRank(t, f); };
  // A separate record equal to b. It must get the rank of b and so find the same slot, which shows
  // that slots go by value and not by pointer.
  qel_CToolPrepVertex* b_twin = CloneVertex(pool, q.b);

  // p0: corners b, c, a at 0, 1, 2; d expected (opposite and far corner), t1 expected
  builder.Open();
  // Rotation 1 starts t0 = (a, b, c) at its second corner, which puts b, c, a in slots 0, 1, 2.
  // The last argument marks the triangle as essential, and only then are its neighbour and far
  // corner expected.
  builder.Place(FindTriRec(t, q.t0), 1, true);
  EXPECT_EQ(Vec(builder.GetPacket()->idx_array), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(builder.GetVertexSlot(vrank(b_twin)), 0);
  EXPECT_EQ(builder.GetVertexLast(builder.GetVertexSlot(vrank(q.a))), 2);
  EXPECT_EQ(builder.GetVertexSlot(vrank(q.d)), -1);
  EXPECT_TRUE(builder.IsVertexExpected(vrank(q.d)));
  EXPECT_FALSE(builder.IsVertexExpected(vrank(q.a)));
  EXPECT_EQ(builder.GetExpectedVertexCnt(), 1);
  EXPECT_EQ(builder.GetTriSlot(trank(q.t0)), 0);
  EXPECT_EQ(builder.GetTriSlot(trank(q.t1)), -1);
  EXPECT_TRUE(builder.IsTriExpected(trank(q.t1)));
  EXPECT_EQ(builder.GetExpectedTriCnt(), 1);
  qel_CToolPrepRtPacket* p0 = builder.Close();
  EXPECT_EQ(builder.GetPacket(), nullptr);

  // p1: an extra expects nothing, and nothing of p0 is left
  builder.Open();
  builder.Place(FindTriRec(t, q.t1), 0, false);
  // Rotation 0 keeps the corner order c, b, d, so d is now a real vertex in slot 2, while a, held
  // by p0, must be unknown here.
  EXPECT_EQ(builder.GetVertexSlot(vrank(q.d)), 2);
  EXPECT_EQ(builder.GetVertexSlot(vrank(q.a)), -1);
  EXPECT_FALSE(builder.IsVertexExpected(vrank(q.d)));
  EXPECT_EQ(builder.GetExpectedVertexCnt(), 0);
  EXPECT_EQ(builder.GetTriSlot(trank(q.t1)), 0);
  EXPECT_EQ(builder.GetTriSlot(trank(q.t0)), -1);
  EXPECT_FALSE(builder.IsTriExpected(trank(q.t1)));
  EXPECT_EQ(builder.GetExpectedTriCnt(), 0);
  builder.Close();

  // p0 again: d joins after its three corners, without a placement
  builder.Open(p0);
  EXPECT_EQ(builder.GetVertexSlot(vrank(q.c)), 1);
  EXPECT_EQ(builder.GetTriSlot(trank(q.t0)), 0);
  EXPECT_TRUE(builder.IsTriExpected(trank(q.t1)));
  EXPECT_EQ(builder.GetExpectedTriCnt(), 1);
  // Appends d behind the three corners and returns its slot. As no triangle corner placed it, its
  // last position is -1. The second call, with a copy of d, finds the same rank and returns 3
  // again, so the packet stays at 4 vertices.
  EXPECT_EQ(builder.RefVertex(vrank(q.d), q.d), 3);
  EXPECT_EQ(builder.GetVertexLast(3), -1);
  EXPECT_EQ(builder.RefVertex(vrank(CloneVertex(pool, q.d)), q.d), 3);
  EXPECT_EQ(p0->vertex_array.GetCnt(), 4);
  EXPECT_EQ(Vec(p0->vertex_rank_array),
            (std::vector<int>{vrank(q.b), vrank(q.c), vrank(q.a), vrank(q.d)}));
  builder.Close();
}

// ---------------------------------------------------------------------------
// Progress reports

TEST_F(PacketTest, ProgressAndFinishedReports) {
  struct Case {
    bool optimize;
    const char* mode;
  };
  for (Case c : {Case{false, "unoptimized"}, Case{true, "optimized"}}) {
    SCOPED_TRACE(c.mode);
    rec->reports.clear();
    cfg->optimize = c.optimize;
    // With step 0 each triangle brings a progress line, which makes the list of lines exact and
    // independent of how long the build takes.
    cfg->process_msg_step = 0;
    SetLimits(0, 0, 0);
    qel_CToolPrepFamily* box_fam = TestFamily(pool, "box");
    qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, TestGrid(pool, TestFamily(pool), 1, 1));
    // Gives the variant a family that holds only a box and no triangles. It must count as one of
    // the two families and get a finished line with 0 packets and 0 triangles, but no progress
    // line.
    qel_CToolPrepPrimBox* box = qel_PoolNew<qel_CToolPrepPrimBox>(pool);
    box->family = box_fam;
    qel_InsertBackOf(pool, v->prim_box_array, box);
    ASSERT_NE(BuildOne(v), nullptr);

    const std::string m = c.mode;
    // Progress is given before each triangle is done, so 2 triangles give 0% and 50% and never
    // 100%; the finished line closes the count. The packet still being filled is not counted,
    // hence 0 packets here and 1 at the end.
    EXPECT_EQ(rec->TextsOf("tool/prep/tool_prep_store.calcfamily_progress"),
              (std::vector<std::string>{
                  "Generating output data ('" + m +
                      "') for model 'm', variant 1 of 1, family 2 of 2: 0 packets, 0 of 2 triangles, 0% done...",
                  "Generating output data ('" + m +
                      "') for model 'm', variant 1 of 1, family 2 of 2: 0 packets, 1 of 2 triangles, 50% done..."}));
    EXPECT_EQ(rec->TextsOf("tool/prep/tool_prep_store.calcfamily_done"),
              (std::vector<std::string>{
                  "Finished output data ('" + m + "') for model 'm', variant 1 of 1, family 1 of 2. 0 packets, 0 triangles.",
                  "Finished output data ('" + m + "') for model 'm', variant 1 of 1, family 2 of 2. 1 packets, 2 triangles."}));
    for (const qel_TestReport& r : rec->reports)
      if (r.code.rfind("tool/prep/tool_prep_store.calcfamily", 0) == 0) {
        EXPECT_EQ(r.kind, qel_MSG_INFO);
      }
  }
}

}  // namespace
