// Tests of smooth-normal generation: keys by point and source normal, skipped faces, the stage.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep.h"

namespace {

using Recorder = qel_TestRecorder;

// Googletest builds a new fixture object for each test, so the pool, the recorder and its reports
// start fresh every time. Members are destroyed in reverse order, so the handler goes before the
// recorder whose raw pointer it was given.
class NormalTest : public ::testing::Test {
 protected:
  NormalTest() : recorder(qel_MakePtr<Recorder>()), handler(qel_MakePtr<qel_CUtilMsgHandler>()) {
    handler->RegisterBack(recorder.Get());
  }

  // Sets has_normal by hand whatever the vertices hold, so tests can also pass faces whose source
  // normals are zero or absent and still reach the summing code.
  qel_CToolPrepVariant* Variant(const std::vector<qel_CToolPrepFace*>& faces) {
    qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, faces);
    v->has_normal = true;
    return v;
  }
  // Calls the per-variant function directly, so kind patterns and model slots play no part; the
  // NormalStageTest cases and the last test go through GenNormal instead.
  qel_CToolPrepVariant* Run(const qel_CToolPrepVariant* v) { return GenNormalVariant(handler.Get(), pool, v, "crate"); }

  qel_TestPool pool;
  qel_CUtilPtr<Recorder> recorder;
  qel_CUtilPtr<qel_CUtilMsgHandler> handler;
};

// Takes a tolerance per component because the compared normals are summed and normalised in float.
// Where a value should be copied or computed identically, the tests use SameVec3 instead.
void ExpectVec3Near(const qel_CToolPrepVec3& got, const qel_CToolPrepVec3& want) {
  EXPECT_NEAR(got.x, want.x, 1e-6f);
  EXPECT_NEAR(got.y, want.y, 1e-6f);
  EXPECT_NEAR(got.z, want.z, 1e-6f);
}

// Exact comparison, so a component that is NaN on either side makes the result false.
bool SameVec3(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Three sides meet at each cube corner, but their source normals differ, so the sums must not
// blend across an edge. Each corner should come out with the normal it went in with, in new face
// and vertex records.
TEST_F(NormalTest, CubeSidesKeepTheirOwnUnitNormals) {
  qel_CToolPrepVariant* v = Variant(TestCube(pool, nullptr, true));
  const qel_CToolPrepVariant* r = Run(v);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->has_normal);
  EXPECT_EQ(r->kind_set, v->kind_set);
  ASSERT_EQ(qel_CntOf(r->face_array), 12);
  for (int f = 0; f < 12; ++f) {
    const qel_CToolPrepFace* src = v->face_array->GetAt(f);
    const qel_CToolPrepFace* got = r->face_array->GetAt(f);
    EXPECT_NE(got, src);
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(testing::Message() << "face " << f << " corner " << k);
      const qel_CToolPrepVertex* s = src->vertex_array[k];
      const qel_CToolPrepVertex* g = got->vertex_array[k];
      EXPECT_NE(g, s);
      EXPECT_EQ(g->point.GetConst().x, s->point.GetConst().x);
      // Exact equality works here because the faces are axis-aligned: the summed normals of one
      // side lie on a single axis and normalise to exactly 1 or -1 there.
      EXPECT_TRUE(SameVec3(g->normal.GetFrmAt(0), s->normal.GetConst()));
    }
  }
  // the corners of one source record share one new record
  ASSERT_EQ(v->face_array->GetAt(0)->vertex_array[0], v->face_array->GetAt(1)->vertex_array[0]);
  EXPECT_EQ(r->face_array->GetAt(0)->vertex_array[0], r->face_array->GetAt(1)->vertex_array[0]);
}

// A hexagonal pyramid: the apex (0,0,1) over rim points at 0, 60, ..., 300 degrees in z = 0,
// face i from the apex to rim points i and i + 1. The faces 0..2 take apex_a, the others
// apex_b; the rim records are shared between neighbouring faces.
std::vector<qel_CToolPrepFace*> Pyramid(qel_CUtilMemPool* pool, qel_CToolPrepVertex* apex_a,
                                        qel_CToolPrepVertex* apex_b) {
  std::vector<qel_CToolPrepVertex*> rim;
  for (int i = 0; i < 6; ++i) {
    const float angle = float(i) * 3.14159265f / 3;
    // All rim records carry the same source normal, so at a rim point the key differs from its
    // neighbours by position alone.
    rim.push_back(TestVertex(pool, {std::cos(angle), std::sin(angle), 0}, {0, 0, 1}));
  }
  std::vector<qel_CToolPrepFace*> faces;
  // The modulo closes the ring: face 5 runs from rim point 5 back to rim point 0. The apex is
  // corner 0 of every face, which the tests below rely on.
  for (int i = 0; i < 6; ++i) faces.push_back(TestFace(pool, nullptr, i < 3 ? apex_a : apex_b, rim[i], rim[(i + 1) % 6]));
  return faces;
}

// Counts records by pointer, not by value: two records with equal contents count as two. This is
// how the tests see whether corners were merged.
int DistinctCornerRecs(const qel_CToolPrepVariant* r) {
  std::set<const qel_CToolPrepVertex*> recs;
  for (const qel_CToolPrepFace* face : TestFacesOf(r))
    for (int k = 0; k < 3; ++k) recs.insert(face->vertex_array[k]);
  return int(recs.size());
}

TEST_F(NormalTest, FanAroundOneVertexMakesOneRecordPerSourceVertex) {
  qel_CToolPrepVertex* apex = TestVertex(pool, {0, 0, 1}, {0, 0, 1});
  TestAddTexCoord(pool, apex, {0.25f, 0.75f});
  const qel_CToolPrepVariant* r = Run(Variant(Pyramid(pool, apex, apex)));
  ASSERT_NE(r, nullptr);
  const std::vector<qel_CToolPrepFace*> faces = TestFacesOf(r);
  ASSERT_EQ(faces.size(), 6u);
  const qel_CToolPrepVertex* new_apex = faces[0]->vertex_array[0];
  EXPECT_NE(new_apex, apex);
  for (const qel_CToolPrepFace* face : faces) EXPECT_EQ(face->vertex_array[0], new_apex);
  // Six rim records plus one apex. Each rim point is used by two faces but has one key, so it
  // yields one record.
  EXPECT_EQ(DistinctCornerRecs(r), 7);
  // the symmetric fan sums to the axis; the rest of the record is the source's
  ExpectVec3Near(new_apex->normal.GetConst(), {0, 0, 1});
  ASSERT_EQ(new_apex->tex_coord_array.GetCnt(), 1);
  EXPECT_EQ(new_apex->tex_coord_array.GetAt(0).GetConst().x, 0.25f);
  EXPECT_EQ(new_apex->tex_coord_array.GetAt(0).GetConst().y, 0.75f);
}

TEST_F(NormalTest, SplitApexKeepsARecordPerSideWithItsOwnSum) {
  // one point, two source normals: each side sums its own three faces
  qel_CToolPrepVertex* apex_a = TestVertex(pool, {0, 0, 1}, {0, 1, 0});
  qel_CToolPrepVertex* apex_b = TestVertex(pool, {0, 0, 1}, {0, -1, 0});
  const qel_CToolPrepVariant* r = Run(Variant(Pyramid(pool, apex_a, apex_b)));
  ASSERT_NE(r, nullptr);
  const std::vector<qel_CToolPrepFace*> faces = TestFacesOf(r);
  ASSERT_EQ(faces.size(), 6u);
  const qel_CToolPrepVertex* side_a = faces[0]->vertex_array[0];
  const qel_CToolPrepVertex* side_b = faces[3]->vertex_array[0];
  EXPECT_NE(side_a, side_b);
  for (int f = 0; f < 6; ++f) EXPECT_EQ(faces[size_t(f)]->vertex_array[0], f < 3 ? side_a : side_b);
  // Six rim records plus two apexes. Rim points 0 and 3 touch faces of both halves, yet stay
  // single because their own source normal is the same on either side.
  EXPECT_EQ(DistinctCornerRecs(r), 8);
  const qel_CToolPrepVec3 na = side_a->normal.GetConst();
  const qel_CToolPrepVec3 nb = side_b->normal.GetConst();
  // faces 0..2 lie around +y, faces 3..5 around -y
  EXPECT_NEAR(na.x, 0, 1e-6f);
  // The face normals of faces 0..2 are (0.87, 0.5, 0.87), (0, 1, 0.87) and (-0.87, 0.5, 0.87).
  // They sum to (0, 2, 2.6), which normalises to about (0, 0.61, 0.79), well clear of the 0.1
  // bounds.
  EXPECT_GT(na.y, 0.1f);
  EXPECT_GT(na.z, 0.1f);
  // Faces 3..5 are faces 0..2 turned by 180 degrees about z, which negates x and y. As x is zero
  // within the tolerance, only the sign of y matters here.
  ExpectVec3Near(nb, {na.x, -na.y, na.z});
  EXPECT_NEAR(na.x * na.x + na.y * na.y + na.z * na.z, 1.0f, 1e-6f);
}

// The check drops the first face through a broken record and repairs the record in place, so
// a broken record shared by the fan would cost one face only: each corner keeps its own.
TEST_F(NormalTest, BrokenVertexKeepsARecordPerCorner) {
  qel_CToolPrepVertex* apex = TestVertex(pool, {0, 0, 1}, {0, 0, 1});
  // One NaN texture coordinate is enough to make the apex record broken, while its point and
  // normal stay usable for the sums.
  TestAddTexCoord(pool, apex, {NAN, 0});
  qel_CToolPrepVariant* r = Run(Variant(Pyramid(pool, apex, apex)));
  ASSERT_NE(r, nullptr);
  // Six rim records, merged as usual, plus one apex record for each of the six faces.
  EXPECT_EQ(DistinctCornerRecs(r), 12);
  qel_CToolPrepCheckFindings findings;
  EXPECT_FALSE(CheckVariant(r, findings));
  EXPECT_TRUE(findings.tex_coord);
  // All six faces must go. Had they shared one apex record, the check would have dropped the first
  // face, repaired the record and let the other five through.
  EXPECT_EQ(qel_CntOf(r->face_array), 0);
}

// Shared vertices without normals: every face touching a position counts once per corner.
TEST_F(NormalTest, CubeCornersWeightFacesByCornerCount) {
  // With no source normals to tell the sides apart, all corners at one position fall under one key
  // and the sides blend.
  qel_CToolPrepVariant* v = Variant(TestCube(pool, nullptr, false));
  const qel_CToolPrepVariant* r = Run(v);
  ASSERT_NE(r, nullptr);
  const float s3 = 1 / std::sqrt(3.0f);
  const float s6 = 1 / std::sqrt(6.0f);
  struct Want {
    qel_CToolPrepVec3 point, normal;
  };
  // (0,0,0) lies on two triangles of each of its sides; (1,0,0) on two of +x and one of -y, -z
  const Want wants[] = {{{0, 0, 0}, {-s3, -s3, -s3}}, {{1, 0, 0}, {2 * s6, -s6, -s6}}};
  for (const Want& w : wants) {
    int seen = 0;
    for (const qel_CToolPrepFace* face : TestFacesOf(r)) {
      for (int k = 0; k < 3; ++k) {
        if (!SameVec3(face->vertex_array[k]->point.GetConst(), w.point)) continue;
        ++seen;
        ExpectVec3Near(face->vertex_array[k]->normal.GetConst(), w.normal);
      }
    }
    // Without this, a point that matched no corner would skip the inner checks and the test would
    // pass having compared nothing.
    EXPECT_GT(seen, 0);
  }
}

TEST_F(NormalTest, RightAngleSharesTheSumAtTheCommonEdge) {
  // floor (z = 0) and wall (y = 0) meet along x; separate records with equal values on the edge
  const qel_CToolPrepVec3 n{0, 0, 0};
  // The winding sets the direction: x cross y gives the floor +z, and z cross x gives the wall +y.
  qel_CToolPrepFace* floor = TestFace(pool, nullptr, TestVertex(pool, {0, 0, 0}, n), TestVertex(pool, {1, 0, 0}, n),
                                      TestVertex(pool, {0, 1, 0}, n));
  qel_CToolPrepFace* wall = TestFace(pool, nullptr, TestVertex(pool, {0, 0, 0}, n), TestVertex(pool, {0, 0, 1}, n),
                                     TestVertex(pool, {1, 0, 0}, n));
  const qel_CToolPrepVariant* r = Run(Variant({floor, wall}));
  ASSERT_NE(r, nullptr);
  const float h = 1 / std::sqrt(2.0f);
  const qel_CToolPrepFace* f0 = r->face_array->GetAt(0);
  const qel_CToolPrepFace* f1 = r->face_array->GetAt(1);
  // On the common edge the sum is (0,1,1), normalised to (0,h,h). It appears although the two
  // faces use different vertex records, so the key must compare values, not pointers. The third
  // floor point and the wall's top point belong to one face each and keep that face's normal.
  ExpectVec3Near(f0->vertex_array[0]->normal.GetConst(), {0, h, h});
  ExpectVec3Near(f0->vertex_array[1]->normal.GetConst(), {0, h, h});
  ExpectVec3Near(f0->vertex_array[2]->normal.GetConst(), {0, 0, 1});
  ExpectVec3Near(f1->vertex_array[0]->normal.GetConst(), {0, h, h});
  ExpectVec3Near(f1->vertex_array[1]->normal.GetConst(), {0, 1, 0});
  ExpectVec3Near(f1->vertex_array[2]->normal.GetConst(), {0, h, h});
}

// The same floor and wall as in the previous test, but with a different source normal on each.
// Equal positions are then no longer enough to merge, and the edge stays hard.
TEST_F(NormalTest, DifferentSourceNormalsStayApart) {
  qel_CToolPrepFace* floor = TestFace(pool, nullptr, TestVertex(pool, {0, 0, 0}, {0, 0, 1}),
                                      TestVertex(pool, {1, 0, 0}, {0, 0, 1}), TestVertex(pool, {0, 1, 0}, {0, 0, 1}));
  qel_CToolPrepFace* wall = TestFace(pool, nullptr, TestVertex(pool, {0, 0, 0}, {0, 1, 0}),
                                     TestVertex(pool, {0, 0, 1}, {0, 1, 0}), TestVertex(pool, {1, 0, 0}, {0, 1, 0}));
  const qel_CToolPrepVariant* r = Run(Variant({floor, wall}));
  ASSERT_NE(r, nullptr);
  for (int k = 0; k < 3; ++k) {
    ExpectVec3Near(r->face_array->GetAt(0)->vertex_array[k]->normal.GetConst(), {0, 0, 1});
    ExpectVec3Near(r->face_array->GetAt(1)->vertex_array[k]->normal.GetConst(), {0, 1, 0});
  }
}

// A face flat in some frame adds nothing: the shared corner gets only the other face's normal,
// the corners it alone touches keep their source normal, and it is still copied.
TEST_F(NormalTest, FlatFacesContributeNothing) {
  struct Case {
    const char* name;
    std::vector<qel_CToolPrepVec3> apex;  // frames of the skipped face's third point
  };
  // The skipped face runs from the origin to (2,0,0) to the point listed here. In the second case
  // it is a real triangle in frame 0 and collapses onto the x axis in frame 1; the third case
  // swaps the frames. One flat frame must exclude the face from all frames, or its sideways normal
  // would tilt the shared corner in the other frame.
  const Case cases[] = {
      {"two equal points", {{2, 0, 0}}},
      {"flat in frame 1 only", {{0, 0, 1}, {1, 0, 0}}},
      {"flat in frame 0 only", {{1, 0, 0}, {0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int frm_cnt = int(c.apex.size());
    // Repeats one point over the case's frame count, so that all vertex data of a case has the
    // same number of frames.
    auto frames = [&](qel_CToolPrepVec3 p) {
      qel_CToolPrepFrmVec3 v;
      for (int i = 0; i < frm_cnt; ++i) v.InsertBackFrm(pool, p);
      return v;
    };
    qel_CToolPrepFrmVec3 apex;
    for (const qel_CToolPrepVec3& p : c.apex) apex.InsertBackFrm(pool, p);
    // Length 7 is deliberate for the checks below: a copied source normal can be told from a
    // computed one, which would have length 1.
    const qel_CToolPrepFrmVec3 src_normal = frames({0, 0, 7});
    qel_CToolPrepVertex* origin = TestVertexFrm(pool, frames({0, 0, 0}), src_normal);
    qel_CToolPrepFace* good = TestFace(pool, nullptr, origin, TestVertexFrm(pool, frames({1, 0, 0}), src_normal),
                                       TestVertexFrm(pool, frames({0, 1, 0}), src_normal));
    qel_CToolPrepFace* flat = TestFace(pool, nullptr, origin, TestVertexFrm(pool, frames({2, 0, 0}), src_normal),
                                       TestVertexFrm(pool, apex, src_normal));
    const qel_CToolPrepVariant* r = Run(Variant({good, flat}));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(qel_CntOf(r->face_array), 2);
    const qel_CToolPrepFace* got = r->face_array->GetAt(1);
    EXPECT_EQ(got->vertex_array[0]->normal.GetFrmCnt(), frm_cnt);
    for (int i = 0; i < frm_cnt; ++i) {
      ExpectVec3Near(got->vertex_array[0]->normal.GetFrmAt(i), {0, 0, 1});
      EXPECT_TRUE(SameVec3(got->vertex_array[1]->normal.GetFrmAt(i), {0, 0, 7}));
      EXPECT_TRUE(SameVec3(got->vertex_array[2]->normal.GetFrmAt(i), {0, 0, 7}));
    }
    // Same record, not just equal values: the new vertex refers to the source's point data instead
    // of duplicating it.
    EXPECT_EQ(got->vertex_array[2]->point.GetRec(), apex.GetRec());
  }
}

// Both triangles have the same corners in opposite order, so their normals are +z and -z and the
// sum is zero. Dividing by that length would give NaN, hence the IsValid check. The result is zero
// rather than the source's (0,0,5), unlike corners that no face contributed to.
TEST_F(NormalTest, OppositeWindingsCancelToZero) {
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0}, {0, 0, 5});
  qel_CToolPrepVertex* b = TestVertex(pool, {1, 0, 0}, {0, 0, 5});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 1, 0}, {0, 0, 5});
  const qel_CToolPrepVariant* r = Run(Variant({TestFace(pool, nullptr, a, b, c), TestFace(pool, nullptr, a, c, b)}));
  ASSERT_NE(r, nullptr);
  for (const qel_CToolPrepFace* face : TestFacesOf(r)) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(face->vertex_array[k]->normal.IsZero());
      EXPECT_TRUE(face->vertex_array[k]->normal.IsValid());
    }
  }
}

// Animated points give per-frame normals equal, frame by frame, to those of the static shapes.
TEST_F(NormalTest, AnimatedNormalsMatchEachFrameAlone) {
  constexpr int kFrmCnt = 3;
  constexpr int kN = 3;
  // A bumpy surface that changes shape between frames, so frames cannot be mixed up unnoticed. For
  // example, height(1,1,0) is 0 since 8 % 4 is 0, while height(1,1,1) is 0.25 * 3 + 0.1 = 0.85.
  auto height = [](int x, int y, int i) { return 0.25f * float((x * 3 + y * 5 + i * 7) % 4) + 0.1f * float(i); };
  // Builds the grid and runs it: -1 keeps all frames, any other value keeps that frame alone.
  // Faces are pushed in the same order each time, so face f and corner k match between the
  // results.
  auto build = [&](int only_frm) {
    std::vector<qel_CToolPrepVertex*> grid;
    for (int y = 0; y <= kN; ++y)
      for (int x = 0; x <= kN; ++x) {
        qel_CToolPrepFrmVec3 p;
        for (int i = 0; i < kFrmCnt; ++i) {
          if (only_frm < 0 || only_frm == i) p.InsertBackFrm(pool, {float(x), float(y), height(x, y, i)});
        }
        // Turns the single inserted frame into a constant value, so that the static run takes
        // constant points; the HasFrmArray check below depends on it.
        if (only_frm >= 0) p = qel_CToolPrepFrmVec3(p.GetFrmAt(0));
        grid.push_back(TestVertexFrm(pool, p));
      }
    // Row-major lookup with kN + 1 points per row: at(2, 1) is index 1 * 4 + 2 = 6.
    auto at = [&](int x, int y) { return grid[size_t(y * (kN + 1) + x)]; };
    std::vector<qel_CToolPrepFace*> faces;
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x) {
        // Each cell is split along the diagonal from (x, y) to (x + 1, y + 1), giving 18 faces
        // over 16 shared vertices.
        faces.push_back(TestFace(pool, nullptr, at(x, y), at(x + 1, y), at(x + 1, y + 1)));
        faces.push_back(TestFace(pool, nullptr, at(x, y), at(x + 1, y + 1), at(x, y + 1)));
      }
    return Run(Variant(faces));
  };
  const qel_CToolPrepVariant* animated = build(-1);
  ASSERT_NE(animated, nullptr);
  for (int i = 0; i < kFrmCnt; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const qel_CToolPrepVariant* still = build(i);
    ASSERT_NE(still, nullptr);
    for (int f = 0; f < qel_CntOf(still->face_array); ++f) {
      for (int k = 0; k < 3; ++k) {
        const qel_CToolPrepFrmVec3& got = animated->face_array->GetAt(f)->vertex_array[k]->normal;
        const qel_CToolPrepFrmVec3& want = still->face_array->GetAt(f)->vertex_array[k]->normal;
        ASSERT_EQ(got.GetFrmCnt(), kFrmCnt);
        ASSERT_FALSE(want.HasFrmArray());
        // Exact, not near: the animated sums must take the same float operations in the same order
        // as the static ones.
        EXPECT_TRUE(SameVec3(got.GetFrmAt(i), want.GetConst())) << "face " << f << " corner " << k;
      }
    }
  }
}

// "replace" for the empty new kind (the result takes the variant's place), else the kind
std::string NewKindCaseName(const ::testing::TestParamInfo<const char*>& info) {
  // Googletest requires test name suffixes to be non-empty and made of letters, digits and
  // underscores, so the empty parameter needs a word of its own.
  return *info.param ? std::string(info.param) : std::string("replace");
}

// Adds WithParamInterface rather than deriving from TestWithParam, which would bring in a second
// ::testing::Test base next to the one from NormalTest.
class NormalStageTest : public NormalTest, public ::testing::WithParamInterface<const char*> {};

// Without normals: one error; the variant stays alone with a new kind; without one it leaves
// the model, an empty slot standing in its place (which the next stage drops).
TEST_P(NormalStageTest, VariantWithoutNormalsIsReported) {
  // Made with TestVariant directly, because the fixture's Variant() would set has_normal and hide
  // the case under test.
  qel_CToolPrepVariant* bare = TestVariant(pool, {"visual"}, TestCube(pool, nullptr, false));
  // Also has no normals, but its kind does not match the pattern. It must pass through without a
  // report, which is why exactly one is expected below.
  qel_CToolPrepVariant* other = TestVariant(pool, {"collision"}, TestCube(pool, nullptr, false));
  const qel_CToolPrepModel* model = TestModel(pool, "props/crate", {bare, other});
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->normal_gen_kind_pat = "visual";
  cfg->normal_new_kind = GetParam();

  const qel_CToolPrepModel* r = GenNormal(handler.Get(), pool, cfg.Get(), model);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(recorder->reports.size(), 1u);
  EXPECT_EQ(recorder->reports[0].kind, qel_MSG_ERROR);
  EXPECT_EQ(recorder->reports[0].code, "tool/prep/tool_prep_normal.no_normal");
  EXPECT_EQ(recorder->reports[0].text,
            "Cannot generate new normal vectors for object 'props/crate' since this object has no normal vectors. ");
  EXPECT_EQ(recorder->reports[0].context, "");
  std::vector<qel_CToolPrepVariant*> want{bare, other};
  if (std::string(GetParam()).empty()) want = {nullptr, other};
  EXPECT_EQ(TestVariantsOf(r), want);
  // The stage must leave its input model as it was, even when the result has an empty slot.
  EXPECT_EQ(TestVariantsOf(model), (std::vector<qel_CToolPrepVariant*>{bare, other}));
}

INSTANTIATE_TEST_SUITE_P(NewKind, NormalStageTest, ::testing::Values("", "smooth"),
                         NewKindCaseName);

TEST_F(NormalTest, StageAddsTheSmoothVariantAfterItsSource) {
  qel_CToolPrepVariant* v = Variant(TestCube(pool, nullptr, true));
  const qel_CToolPrepModel* model = TestModel(pool, "crate", {v});
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  // The wildcard has to match the kind "visual" that Variant() assigns.
  cfg->normal_gen_kind_pat = "vis*";
  cfg->normal_new_kind = "smooth";
  const std::vector<qel_CToolPrepVariant*> got = TestVariantsOf(GenNormal(handler.Get(), pool, cfg.Get(), model));
  ASSERT_EQ(got.size(), 2u);
  // The source variant itself stays in the first slot, by pointer. The new one follows it and
  // carries the new kind alone, without "visual".
  EXPECT_EQ(got[0], v);
  EXPECT_EQ(TestKindsOf(got[1]), std::vector<std::string>{"smooth"});
  EXPECT_EQ(qel_CntOf(got[1]->face_array), 12);
  EXPECT_TRUE(recorder->reports.empty());
}

}  // namespace
