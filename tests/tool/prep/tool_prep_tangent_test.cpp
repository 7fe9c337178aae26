// Tests of tangent generation: the least-squares fit, corner pooling, selection and animation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep.h"

namespace {

using Recorder = qel_TestRecorder;

// Checks the three components one by one to within 1e-5, for results that come out of a fit and
// may carry rounding. SameVec3 is there for results that must be equal exactly.
void ExpectVec3Near(const qel_CToolPrepVec3& got, const qel_CToolPrepVec3& want) {
  EXPECT_NEAR(got.x, want.x, 1e-5f);
  EXPECT_NEAR(got.y, want.y, 1e-5f);
  EXPECT_NEAR(got.z, want.z, 1e-5f);
}

// Plain float equality with no tolerance, for two results that must come from the same arithmetic.
// A NaN component equals nothing, so it makes the check fail.
bool SameVec3(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The normal is fixed at +z, which suits the flat meshes in z = 0, and the vertex gets a single
// texture coordinate set, number 0.
qel_CToolPrepVertex* UvVertex(qel_CUtilMemPool* pool, qel_CToolPrepVec3 p, qel_CToolPrepVec2 uv) {
  qel_CToolPrepVertex* v = TestVertex(pool, p, {0, 0, 1});
  TestAddTexCoord(pool, v, uv);
  return v;
}

// The kind "visual" is what the stage tests match their patterns against. surf_chan is stored on
// the variant for GenTangent; GenTangentVariant is handed its channel separately, as an argument.
qel_CToolPrepVariant* UvVariant(qel_CUtilMemPool* pool, const std::vector<qel_CToolPrepFace*>& faces, int surf_chan) {
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, faces);
  v->has_normal = true;
  v->surf_chan = surf_chan;
  return v;
}

// On a flat grid whose coordinates follow x and y, the tangents must be the two axes at every
// corner, and the kinds and the normal flag must carry over from the source variant.
TEST(GenTangentVariant, PlanarGridFollowsItsCoordinates) {
  qel_TestPool pool;
  qel_CToolPrepVariant* v = UvVariant(pool, TestGrid(pool, nullptr, 2, 2), 0);
  const qel_CToolPrepVariant* r = GenTangentVariant(pool, v, 0, true, true);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->has_tangentu);
  EXPECT_TRUE(r->has_tangentv);
  EXPECT_TRUE(r->has_normal);
  EXPECT_EQ(r->kind_set, v->kind_set);
  // 2 by 2 cells of two triangles each make 8 faces. The count is asserted because the loop below
  // indexes up to 7.
  ASSERT_EQ(qel_CntOf(r->face_array), 8);
  for (int f = 0; f < 8; ++f) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(testing::Message() << "face " << f << " corner " << k);
      const qel_CToolPrepVertex* s = v->face_array->GetAt(f)->vertex_array[k];
      const qel_CToolPrepVertex* g = r->face_array->GetAt(f)->vertex_array[k];
      // The result has vertex records of its own; the last check in this loop makes sure that the
      // source record still has no tangent after the run.
      EXPECT_NE(g, s);
      EXPECT_EQ(g->point.GetConst().x, s->point.GetConst().x);
      ExpectVec3Near(g->tangentu.GetConst(), {1, 0, 0});
      ExpectVec3Near(g->tangentv.GetConst(), {0, 1, 0});
      EXPECT_TRUE(s->tangentu.IsZero());
    }
  }
}

// (0,0) (1,0) (0,1) with u = x, v = y, and beside it (1,0) (1,1) (0,1), whose far corner has
// uv_far; with a seam the common edge has separate records with u = 3 - x there.
std::vector<qel_CToolPrepFace*> TwoTriangles(qel_CUtilMemPool* pool, bool seam, qel_CToolPrepVec2 uv_far) {
  qel_CToolPrepVertex* a = UvVertex(pool, {0, 0, 0}, {0, 0});
  qel_CToolPrepVertex* b = UvVertex(pool, {1, 0, 0}, {1, 0});
  qel_CToolPrepVertex* c = UvVertex(pool, {0, 1, 0}, {0, 1});
  // b2 and c2 lie exactly on b and c and differ only in u: 3 - 1 = 2 and 3 - 0 = 3. Position alone
  // therefore cannot tell the two sides apart.
  qel_CToolPrepVertex* b2 = seam ? UvVertex(pool, {1, 0, 0}, {2, 0}) : b;
  qel_CToolPrepVertex* c2 = seam ? UvVertex(pool, {0, 1, 0}, {3, 1}) : c;
  qel_CToolPrepVertex* d = UvVertex(pool, {1, 1, 0}, uv_far);
  // Both triangles run counter-clockwise seen from +z, to agree with the vertex normals. The
  // common edge is corners 1 and 2 of the first face and corners 0 and 2 of the second, which the
  // pooling test relies on.
  return {TestFace(pool, nullptr, a, b, c), TestFace(pool, nullptr, b2, d, c2)};
}

// The far side has u = 3 - x throughout, since uv_far (2, 1) also fits it at x = 1. Pooling over
// the edge would mix (1,0,0) with (-1,0,0), so each side must keep its own direction.
TEST(GenTangentVariant, SeamKeepsSidesApart) {
  qel_TestPool pool;
  const qel_CToolPrepVariant* r = GenTangentVariant(pool, UvVariant(pool, TwoTriangles(pool, true, {2, 1}), 0), 0,
                                                    true, true);
  ASSERT_NE(r, nullptr);
  for (int k = 0; k < 3; ++k) {
    ExpectVec3Near(r->face_array->GetAt(0)->vertex_array[k]->tangentu.GetConst(), {1, 0, 0});
    ExpectVec3Near(r->face_array->GetAt(1)->vertex_array[k]->tangentu.GetConst(), {-1, 0, 0});
    // v = y on both sides, so tangentv stays +y although tangentu is reversed. The far frame is
    // mirrored: normal cross tangentu would give -y here.
    ExpectVec3Near(r->face_array->GetAt(1)->vertex_array[k]->tangentv.GetConst(), {0, 1, 0});
  }
}

TEST(GenTangentVariant, CornersAcrossMatchingEdgesShareOneFrame) {
  qel_TestPool pool;
  // u rises faster on the far triangle, so pooled corners lean away from the near side's (1,0,0)
  const qel_CToolPrepVariant* r = GenTangentVariant(pool, UvVariant(pool, TwoTriangles(pool, false, {3, 1}), 0), 0,
                                                    true, true);
  ASSERT_NE(r, nullptr);
  const qel_CToolPrepFace* near = r->face_array->GetAt(0);
  const qel_CToolPrepFace* far = r->face_array->GetAt(1);
  // Corner a belongs to the near triangle alone, so nothing is pooled into it and it keeps the
  // plain direction of u = x.
  ExpectVec3Near(near->vertex_array[0]->tangentu.GetConst(), {1, 0, 0});
  const qel_CToolPrepVec3 at_b = near->vertex_array[1]->tangentu.GetConst();
  // Compared exactly, because the corners must hold one pooled frame and not two that happen to be
  // close.
  EXPECT_TRUE(SameVec3(at_b, far->vertex_array[0]->tangentu.GetConst()));
  EXPECT_TRUE(SameVec3(near->vertex_array[2]->tangentu.GetConst(), far->vertex_array[2]->tangentu.GetConst()));
  // These bounds show that the far triangle took part. There u climbs by 3 along x (c to d) and by
  // 2 along y (b to d), so the result must lean towards +y; the near triangle alone would give y =
  // 0.
  EXPECT_LT(at_b.x, 0.999f);
  EXPECT_GT(at_b.y, 0.01f);
  // The pooled direction must still have unit length.
  EXPECT_NEAR(at_b.x * at_b.x + at_b.y * at_b.y + at_b.z * at_b.z, 1.0f, 1e-5f);
  // the pooled corners of one source record share one new record
  EXPECT_EQ(near->vertex_array[1], far->vertex_array[0]);
  EXPECT_EQ(near->vertex_array[2], far->vertex_array[2]);
}

TEST(GenTangentVariant, OneSourceVertexGetsARecordPerFrame) {
  qel_TestPool pool;
  // a, shared by three faces in z = 0: faces 0 and 2 meet at b and follow u = x; face 1 has
  // far ends of its own, with u rising towards -y
  qel_CToolPrepVertex* a = UvVertex(pool, {0, 0, 0}, {0, 0});
  qel_CToolPrepVertex* b = UvVertex(pool, {1, 0, 0}, {1, 0});
  qel_CToolPrepVertex* c = UvVertex(pool, {0, 1, 0}, {0, 1});
  // On face 1, d gives v = 1 at x = -1 and e gives u = 1 at y = -1, so v = -x and u = -y there.
  // Neither vertex is used by another face, so face 1 shares only the point a and no edge.
  qel_CToolPrepVertex* d = UvVertex(pool, {-1, 0, 0}, {0, 1});
  qel_CToolPrepVertex* e = UvVertex(pool, {0, -1, 0}, {1, 0});
  qel_CToolPrepVertex* g = UvVertex(pool, {1, -1, 0}, {1, -1});
  const std::vector<qel_CToolPrepFace*> faces = {TestFace(pool, nullptr, a, b, c), TestFace(pool, nullptr, a, d, e),
                                                 TestFace(pool, nullptr, a, g, b)};
  const qel_CToolPrepVariant* r = GenTangentVariant(pool, UvVariant(pool, faces, 0), 0, true, true);
  ASSERT_NE(r, nullptr);
  const qel_CToolPrepVertex* a0 = r->face_array->GetAt(0)->vertex_array[0];
  const qel_CToolPrepVertex* a1 = r->face_array->GetAt(1)->vertex_array[0];
  const qel_CToolPrepVertex* a2 = r->face_array->GetAt(2)->vertex_array[0];
  // Faces 0 and 2 share the edge from a to b and its coordinates, so their corners at a get one
  // frame and one record. Face 1 needs a second record for the same source vertex.
  EXPECT_EQ(a0, a2);
  EXPECT_NE(a0, a1);
  ExpectVec3Near(a0->tangentu.GetConst(), {1, 0, 0});
  ExpectVec3Near(a0->tangentv.GetConst(), {0, 1, 0});
  ExpectVec3Near(a1->tangentu.GetConst(), {0, -1, 0});
  // Normal cross tangentu would be +x here. Expecting -x shows that tangentv follows the
  // coordinates on a mirrored mapping.
  ExpectVec3Near(a1->tangentv.GetConst(), {-1, 0, 0});
  // Each new record must carry over the point and normal of a, without being a itself.
  for (const qel_CToolPrepVertex* v : {a0, a1}) {
    EXPECT_NE(v, a);
    EXPECT_TRUE(SameVec3(v->point.GetConst(), {0, 0, 0}));
    EXPECT_TRUE(SameVec3(v->normal.GetConst(), {0, 0, 1}));
  }
}

TEST(GenTangentVariant, ChannelBeyondTheCoordinatesGivesZeroTangents) {
  qel_TestPool pool;
  // The grid has coordinate set 0 only, so channel 1 finds nothing to fit. The variant is still
  // returned, with zero tangents.
  qel_CToolPrepVariant* v = UvVariant(pool, TestGrid(pool, nullptr, 1, 1), 1);
  const qel_CToolPrepVariant* r = GenTangentVariant(pool, v, 1, true, true);
  ASSERT_NE(r, nullptr);
  for (const qel_CToolPrepFace* face : TestFacesOf(r)) {
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* g = face->vertex_array[k];
      EXPECT_FALSE(g->tangentu.HasFrmArray());
      EXPECT_TRUE(g->tangentu.IsZero());
      EXPECT_FALSE(g->tangentv.HasFrmArray());
      EXPECT_TRUE(g->tangentv.IsZero());
    }
  }
}

// Points in frames; per vertex normals (0, 0.1 i, 1) in frame i when animate_normals.
const qel_CToolPrepVariant* AnimatedGrid(qel_CUtilMemPool* pool, int frm_cnt, int only_frm, bool animate_normals,
                                         const std::function<qel_CToolPrepVec3(int, int, int)>& point_at) {
  // 3 by 3 cells: 16 vertices and 18 triangles.
  constexpr int kN = 3;
  std::vector<qel_CToolPrepVertex*> grid;
  for (int y = 0; y <= kN; ++y)
    for (int x = 0; x <= kN; ++x) {
      qel_CToolPrepFrmVec3 p;
      qel_CToolPrepFrmVec3 n;
      for (int i = 0; i < frm_cnt; ++i) {
        // A negative only_frm keeps all frames; otherwise just the chosen one goes in.
        if (only_frm >= 0 && i != only_frm) continue;
        p.InsertBackFrm(pool, point_at(x, y, i));
        n.InsertBackFrm(pool, {0, animate_normals ? 0.1f * float(i) : 0.0f, 1});
      }
      // The single frame is turned into a constant, so that the still grid takes the path of
      // unanimated data and its tangents can be read with GetConst.
      if (only_frm >= 0) {
        p = qel_CToolPrepFrmVec3(p.GetFrmAt(0));
        n = qel_CToolPrepFrmVec3(n.GetFrmAt(0));
      }
      qel_CToolPrepVertex* v = TestVertexFrm(pool, p, n);
      // The coordinates are the same in all frames, so tangents can vary only through the points
      // and normals.
      TestAddTexCoord(pool, v, {float(x), float(y) * 0.5f});
      grid.push_back(v);
    }
  // Rows are kN + 1 = 4 vertices long: at(1, 2) is grid[9].
  auto at = [&](int x, int y) { return grid[size_t(y * (kN + 1) + x)]; };
  std::vector<qel_CToolPrepFace*> faces;
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      // Both triangles of a cell run the same way round and share the vertex records on their
      // diagonal and with the neighbouring cells, so most corners are pooled.
      faces.push_back(TestFace(pool, nullptr, at(x, y), at(x + 1, y), at(x + 1, y + 1)));
      faces.push_back(TestFace(pool, nullptr, at(x, y), at(x + 1, y + 1), at(x, y + 1)));
    }
  return GenTangentVariant(pool, UvVariant(pool, faces, 0), 0, true, true);
}

TEST(GenTangentVariant, AnimatedTangentsMatchEachFrameAlone) {
  qel_TestPool pool;
  constexpr int kFrmCnt = 3;
  // Each frame shears x a little further along y and shifts a pattern of heights. Vertex (1, 1) in
  // frame 2 is at (1.2, 1, 0.4), as (3 + 5 + 2) % 4 = 2.
  auto point_at = [](int x, int y, int i) {
    return qel_CToolPrepVec3{float(x) + 0.1f * float(i * y), float(y), 0.2f * float((x * 3 + y * 5 + i) % 4)};
  };
  const qel_CToolPrepVariant* animated = AnimatedGrid(pool, kFrmCnt, -1, true, point_at);
  ASSERT_NE(animated, nullptr);
  for (int i = 0; i < kFrmCnt; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const qel_CToolPrepVariant* still = AnimatedGrid(pool, kFrmCnt, i, true, point_at);
    ASSERT_NE(still, nullptr);
    for (int f = 0; f < qel_CntOf(still->face_array); ++f) {
      for (int k = 0; k < 3; ++k) {
        const qel_CToolPrepVertex* got = animated->face_array->GetAt(f)->vertex_array[k];
        const qel_CToolPrepVertex* want = still->face_array->GetAt(f)->vertex_array[k];
        // Asserted before GetFrmAt(i), so that no frame beyond the end is read.
        ASSERT_EQ(got->tangentu.GetFrmCnt(), kFrmCnt);
        ASSERT_EQ(got->tangentv.GetFrmCnt(), kFrmCnt);
        // Without this, two results that had both fallen back to zero would not be noticed.
        ASSERT_TRUE(want->tangentu.IsValid() && !want->tangentu.IsZero());
        EXPECT_TRUE(SameVec3(got->tangentu.GetFrmAt(i), want->tangentu.GetConst())) << "face " << f << " corner " << k;
        EXPECT_TRUE(SameVec3(got->tangentv.GetFrmAt(i), want->tangentv.GetConst())) << "face " << f << " corner " << k;
      }
    }
  }
}

TEST(GenTangentVariant, TangentNonFiniteInOneFrameBecomesConstantZero) {
  qel_TestPool pool;
  // frame 1 collapses the grid to one point: the tensor is singular there
  auto point_at = [](int x, int y, int i) {
    return i == 0 ? qel_CToolPrepVec3{float(x), float(y), 0} : qel_CToolPrepVec3{0, 0, 0};
  };
  // The normals stay at (0, 0, 1) in both frames, so the collapsed points alone cause the failure.
  // Frame 0 by itself is an ordinary flat grid, yet its tangents are given up too.
  const qel_CToolPrepVariant* r = AnimatedGrid(pool, 2, -1, false, point_at);
  ASSERT_NE(r, nullptr);
  for (const qel_CToolPrepFace* face : TestFacesOf(r)) {
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* g = face->vertex_array[k];
      // Only the tangents fall back to a constant; the points keep both frames.
      EXPECT_EQ(g->point.GetFrmCnt(), 2);
      EXPECT_FALSE(g->tangentu.HasFrmArray());
      EXPECT_TRUE(g->tangentu.IsZero());
      EXPECT_FALSE(g->tangentv.HasFrmArray());
      EXPECT_TRUE(g->tangentv.IsZero());
    }
  }
}

// The recorder is registered with the handler before a test body runs, so the tests can compare
// reports with exactly what the stage sent. Each test sets the patterns it needs on cfg.
class TangentStageTest : public ::testing::Test {
 protected:
  TangentStageTest() : recorder(qel_MakePtr<Recorder>()), handler(qel_MakePtr<qel_CUtilMsgHandler>()) {
    handler->RegisterBack(recorder.Get());
    cfg = qel_MakePtr<qel_CToolPrepCfg>();
  }
  qel_TestPool pool;
  qel_CUtilPtr<Recorder> recorder;
  qel_CUtilPtr<qel_CUtilMsgHandler> handler;
  qel_CUtilPtr<qel_CToolPrepCfg> cfg;
};

TEST_F(TangentStageTest, OnlyTheMatchingDirectionIsGenerated) {
  qel_CToolPrepVariant* v = UvVariant(pool, TestGrid(pool, nullptr, 1, 1), 0);
  for (qel_CToolPrepFace* face : TestFacesOf(v)) {
    // No generated tangent has length 7, so finding this value again proves that the existing
    // tangentu was passed through. Vertices shared by the two faces are simply set twice.
    for (int k = 0; k < 3; ++k) face->vertex_array[k]->tangentu = qel_CToolPrepFrmVec3(qel_CToolPrepVec3{7, 0, 0});
  }
  // The kind "visual" does not match "shadow" but does match "vis*", so only tangentv is asked
  // for.
  cfg->tangentu_gen_kind_pat = "shadow";
  cfg->tangentv_gen_kind_pat = "vis*";
  const std::vector<qel_CToolPrepVariant*> got =
      TestVariantsOf(GenTangent(handler.Get(), pool, cfg.Get(), TestModel(pool, "crate", {v})));
  ASSERT_EQ(got.size(), 1u);
  // With tangent_new_kind left at its default, one new variant takes the place of v. Its tangentu
  // flag stays false, because copying old values does not count as generating them.
  EXPECT_NE(got[0], v);
  EXPECT_FALSE(got[0]->has_tangentu);
  EXPECT_TRUE(got[0]->has_tangentv);
  for (const qel_CToolPrepFace* face : TestFacesOf(got[0])) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(SameVec3(face->vertex_array[k]->tangentu.GetConst(), {7, 0, 0}));
      ExpectVec3Near(face->vertex_array[k]->tangentv.GetConst(), {0, 1, 0});
    }
  }
  EXPECT_TRUE(recorder->reports.empty());
}

// "replace" for the empty new kind (the result takes the variant's place), else the kind
std::string NewKindCaseName(const ::testing::TestParamInfo<const char*>& info) {
  // googletest refuses an empty parameter name, so the empty kind needs a word of its own.
  return *info.param ? std::string(info.param) : std::string("replace");
}

class TangentNoChannelTest : public TangentStageTest, public ::testing::WithParamInterface<const char*> {};

// Without a surface channel: one error, and the variant passes alone whatever the new kind.
TEST_P(TangentNoChannelTest, VariantPassesUnchanged) {
  qel_CToolPrepVariant* v = UvVariant(pool, TestGrid(pool, nullptr, 1, 1), -1);
  // Both directions are asked for, yet the missing channel must be reported once and not once per
  // direction.
  cfg->tangentu_gen_kind_pat = "visual";
  cfg->tangentv_gen_kind_pat = "visual";
  cfg->tangent_new_kind = GetParam();
  const std::vector<qel_CToolPrepVariant*> got =
      TestVariantsOf(GenTangent(handler.Get(), pool, cfg.Get(), TestModel(pool, "props/crate", {v})));
  // The very same pointer must come back, with no copy and no extra variant, even when a new kind
  // is configured.
  EXPECT_EQ(got, std::vector<qel_CToolPrepVariant*>{v});
  ASSERT_EQ(recorder->reports.size(), 1u);
  EXPECT_EQ(recorder->reports[0].kind, qel_MSG_ERROR);
  EXPECT_EQ(recorder->reports[0].code, "tool/prep/tool_prep_tangent.no_surfchan");
  EXPECT_EQ(recorder->reports[0].text,
            "Cannot generate tangent vectors for a variant of model 'props/crate' since the variant has no surface "
            "channel. ");
  EXPECT_EQ(recorder->reports[0].context, "");
}

INSTANTIATE_TEST_SUITE_P(NewKind, TangentNoChannelTest, ::testing::Values("", "tangent"),
                         NewKindCaseName);

}  // namespace
