// Tests of seal generation: face copies, seal pairs, flat neighbours, caulking and open edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep.h"

namespace {

using Vec3 = qel_CToolPrepVec3;

// distinct vertex records of a variant's faces, in first-use order
std::vector<const qel_CToolPrepVertex*> VerticesOf(const qel_CToolPrepVariant* r) {
  // Records are told apart by serial, not by position, so several copies at one point count
  // separately. Each face must have all three corners set, as they are read without a check.
  std::vector<const qel_CToolPrepVertex*> out;
  std::set<uint64_t> seen;
  for (const qel_CToolPrepFace* f : TestFacesOf(r))
    for (int k = 0; k < 3; ++k)
      if (seen.insert(f->vertex_array[k]->serial).second) out.push_back(f->vertex_array[k]);
  return out;
}

// Open edges end in vertices with a zero normal, two new ones for each edge, so this count is
// twice the number of open edges. Each record counts once even when both faces of a pair use it.
int ZeroNormalCnt(const qel_CToolPrepVariant* r) {
  int n = 0;
  for (const qel_CToolPrepVertex* v : VerticesOf(r)) n += v->normal.IsZero() ? 1 : 0;
  return n;
}

bool SamePoint(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b) {
  return qel_CToolPrepFrmVec3::Compare(a->point, b->point) == 0;
}

// Every face of a seal or caulking has zero area: two of its corners share a point.
void ExpectZeroAreaAfter(const qel_CToolPrepVariant* r, int copy_cnt) {
  // Relies on the order of the result: face copies first, then seals and caulking, so copy_cnt is
  // the index of the first added face.
  for (int i = copy_cnt; i < qel_CntOf(r->face_array); ++i) {
    SCOPED_TRACE(i);
    const qel_CToolPrepFace* f = r->face_array->GetAt(i);
    EXPECT_TRUE(SamePoint(f->vertex_array[0], f->vertex_array[1]) || SamePoint(f->vertex_array[1], f->vertex_array[2]) ||
                SamePoint(f->vertex_array[0], f->vertex_array[2]));
  }
}

void ExpectOneFamily(const qel_CToolPrepVariant* r) {
  // The copies do not keep their source families. All faces of the result share one family without
  // layers, and at least one face must exist to read it from.
  const qel_CToolPrepFamily* fam = r->face_array->GetAt(0)->family;
  ASSERT_NE(fam, nullptr);
  EXPECT_EQ(fam->layer_array, nullptr);
  for (const qel_CToolPrepFace* f : TestFacesOf(r)) EXPECT_EQ(f->family, fam);
}

using Recorder = qel_TestRecorder;

TEST(GenSealVariant, SingleTriangleClosesEveryEdgeToZeroNormalCopies) {
  qel_TestPool pool;
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0}, {0, 0, 1});
  qel_CToolPrepVertex* b = TestVertex(pool, {2, 0, 0}, {0, 0, 1});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 2, 0}, {0, 0, 1});
  TestSetBone(pool, a, "root", 1.0f);
  TestAddTexCoord(pool, a, {1, 1});
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, {TestFace(pool, TestFamily(pool, "x", {"t.png"}), a, b, c)});
  v->has_bones = true;
  // Tangents and a tolerance are set on the source so that false and 0 in the result show a reset.
  v->has_tangentu = true;
  v->seal_tol = 0.5f;
  v->prec = 0.125f;

  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind_set, v->kind_set);
  EXPECT_EQ(r->prec, 0.125f);
  EXPECT_EQ(r->seal_tol, 0.0f);
  EXPECT_TRUE(r->sealed);
  EXPECT_FALSE(r->closed);
  EXPECT_FALSE(r->caulked);
  EXPECT_TRUE(r->has_normal);
  EXPECT_TRUE(r->has_bones);
  EXPECT_FALSE(r->has_tangentu);
  // One copy plus two faces for each of the three open edges: 1 + 3 * 2 = 7.
  ASSERT_EQ(qel_CntOf(r->face_array), 7);
  // Three copied corners plus two zero-normal vertices for each open edge: 3 + 3 * 2 = 9.
  // Neighbouring edges do not share their zero-normal vertices.
  EXPECT_EQ(VerticesOf(r).size(), 9u);
  EXPECT_EQ(ZeroNormalCnt(r), 6);
  ExpectOneFamily(r);

  const qel_CToolPrepFace* copy = r->face_array->GetAt(0);
  const qel_CToolPrepVertex* u = copy->vertex_array[0];
  EXPECT_NE(u, a);
  // The bone map is taken over by pointer, while the texture coordinates are dropped.
  EXPECT_EQ(u->bone_wgh_map, a->bone_wgh_map);
  EXPECT_EQ(u->tex_coord_array.GetCnt(), 0);
  EXPECT_EQ(qel_CToolPrepFrmVec3::Compare(u->point, a->point), 0);
  for (int k = 0; k < 3; ++k) {
    const Vec3 n = copy->vertex_array[k]->normal.GetFrmAt(0);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 1.0f);
  }
  // edge a-b: [V, U, UU] and [UU, VV, V]
  const qel_CToolPrepFace* f1 = r->face_array->GetAt(1);
  const qel_CToolPrepFace* f2 = r->face_array->GetAt(2);
  // The copy runs from a to b along this edge and the seal face from b to a, so the two agree in
  // orientation as neighbours in a closed mesh do.
  EXPECT_EQ(f1->vertex_array[0], copy->vertex_array[1]);
  EXPECT_EQ(f1->vertex_array[1], copy->vertex_array[0]);
  const qel_CToolPrepVertex* uu = f1->vertex_array[2];
  EXPECT_TRUE(uu->normal.IsZero());
  EXPECT_TRUE(SamePoint(uu, a));
  // The zero-normal end keeps the bones of its corner, so both ends of the seal follow the same
  // bones.
  EXPECT_EQ(uu->bone_wgh_map, a->bone_wgh_map);
  EXPECT_EQ(f2->vertex_array[0], uu);
  EXPECT_TRUE(SamePoint(f2->vertex_array[1], b));
  EXPECT_TRUE(f2->vertex_array[1]->normal.IsZero());
  EXPECT_EQ(f2->vertex_array[2], copy->vertex_array[1]);
  ExpectZeroAreaAfter(r, 1);
}

// Two triangles over the shared edge (1,0,0)-(0,1,0); the second's far corner lifts by lift.
struct FoldCase {
  const char* name;
  float tol;
  float lift;
  // The two triangles have one shared and four outer edges. Sealing all five gives 2 + 5 * 2 = 12
  // faces; a flat shared edge gets no pair, which leaves 10.
  int face_cnt;
  // True when the copies on both sides of the shared edge are to take one common normal in place
  // of a seal.
  bool shared_normal;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class SealFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(SealFold, FlatNeighboursShareNormalsInsteadOfASeal) {
  const FoldCase& tc = GetParam();
  qel_TestPool pool;
  qel_CToolPrepVertex* p0 = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* p1 = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* p2 = TestVertex(pool, {0, 1, 0});
  qel_CToolPrepVertex* p3 = TestVertex(pool, {1, 1, tc.lift});
  // The first face runs the shared edge from p1 to p2 and the second from p2 to p1. Partners are
  // found by opposite direction, so both faces must wind the same way.
  qel_CToolPrepVariant* v =
      TestVariant(pool, {"visual"}, {TestFace(pool, nullptr, p0, p1, p2), TestFace(pool, nullptr, p1, p3, p2)});
  v->seal_tol = tc.tol;

  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, false);
  ASSERT_EQ(qel_CntOf(r->face_array), tc.face_cnt);
  // The four outer edges have no partner, so the result stays open in every case.
  EXPECT_FALSE(r->closed);
  ExpectZeroAreaAfter(r, 2);
  const qel_CToolPrepFace* c0 = r->face_array->GetAt(0);
  const qel_CToolPrepFace* c1 = r->face_array->GetAt(1);
  // copies at (1,0,0) are c0[1] and c1[0]; at (0,1,0) c0[2] and c1[2]
  const bool equal_at_p1 = qel_CToolPrepFrmVec3::Compare(c0->vertex_array[1]->normal, c1->vertex_array[0]->normal) == 0;
  const bool equal_at_p2 = qel_CToolPrepFrmVec3::Compare(c0->vertex_array[2]->normal, c1->vertex_array[2]->normal) == 0;
  // coplanar copies have equal normals whether shared or not
  EXPECT_EQ(equal_at_p1, tc.shared_normal || tc.lift == 0.0f);
  EXPECT_EQ(equal_at_p2, tc.shared_normal || tc.lift == 0.0f);
  // the far corners keep their own face's normal
  EXPECT_EQ(qel_CToolPrepFrmVec3::Compare(c0->vertex_array[0]->normal, c1->vertex_array[1]->normal) == 0,
            tc.lift == 0.0f);
  if (tc.shared_normal && tc.lift != 0.0f) {
    const Vec3 n = c0->vertex_array[1]->normal.GetFrmAt(0);
    // between (0,0,1) and the lifted face's (-lift,-lift,1) direction
    EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-6f);
    EXPECT_LT(n.x, 0.0f);
    // The lifted normal points along (-lift, -lift, 1), so a common normal must lean part of the
    // way. For a lift of 0.0005 halfway would be about -0.00025; the test asks only that it lies
    // between the two.
    EXPECT_GT(n.x, -tc.lift);
    EXPECT_FLOAT_EQ(n.x, n.y);
  }
}

// The far corner p3 lies exactly lift above the first face's plane, so 0.0005 is within a
// tolerance of 0.001 and 0.002 is not. The comparison is strict: a distance equal to the tolerance
// is not flat, which is also why tolerance 0 seals even coplanar faces. With lift 0.5, p0 is only
// about 0.41 off the second face's plane, so one distance below the tolerance is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealFold,
    ::testing::Values(FoldCase{"coplanar_tol0_seals", 0.0f, 0.0f, 12, false},
                      FoldCase{"coplanar_within_tol", 0.001f, 0.0f, 10, true},
                      FoldCase{"bent_within_tol", 0.001f, 0.0005f, 10, true},
                      FoldCase{"bent_beyond_tol", 0.001f, 0.002f, 12, false},
                      FoldCase{"distance_equal_to_tol", 0.5f, 0.5f, 12, false}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

TEST(GenSealVariant, FlatnessMustHoldInEveryFrame) {
  qel_TestPool pool;
  qel_CToolPrepVertex* p0 = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* p1 = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* p2 = TestVertex(pool, {0, 1, 0});
  // The corner is coplanar in frame 0 and 0.5 high in frame 1, far above the tolerance of 0.01.
  // One bent frame is enough to have the edge sealed.
  qel_CToolPrepVertex* p3 = TestVertexFrm(pool, TestFrames3(pool, {{1, 1, 0}, {1, 1, 0.5f}}));
  qel_CToolPrepVariant* v =
      TestVariant(pool, {"visual"}, {TestFace(pool, nullptr, p0, p1, p2), TestFace(pool, nullptr, p1, p3, p2)});
  v->seal_tol = 0.01f;
  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, false);
  EXPECT_EQ(qel_CntOf(r->face_array), 12);
  // the lifted face's normal moves frame by frame
  const qel_CToolPrepFrmVec3& n = r->face_array->GetAt(1)->vertex_array[1]->normal;
  ASSERT_EQ(n.GetFrmCnt(), 2);
  EXPECT_EQ(n.GetFrmAt(0).z, 1.0f);
  // With a lift of 0.5 the direction is (-0.5, -0.5, 1), whose normalized z is 1 / sqrt(1.5),
  // about 0.82.
  EXPECT_LT(n.GetFrmAt(1).z, 1.0f);
}

struct ClosedCase {
  const char* name;
  int shape;  // 0 cube split by normals, 1 cube with shared records, 2 tetrahedron
  float tol;
  bool caulk;
  // Written in the table as a sum: face copies, then seal faces, then caulking faces.
  int face_cnt;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class SealClosed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(SealClosed, EveryEdgeGetsASealPair) {
  const ClosedCase& tc = GetParam();
  qel_TestPool pool;
  std::vector<qel_CToolPrepFace*> faces = tc.shape == 2 ? TestTetrahedron(pool, nullptr) : TestCube(pool, nullptr, tc.shape == 0);
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, faces);
  v->seal_tol = tc.tol;
  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, tc.caulk);
  // Needs every edge to have found a partner. Flat neighbours count as joined although they get no
  // seal.
  EXPECT_TRUE(r->closed);
  EXPECT_TRUE(r->sealed);
  EXPECT_EQ(static_cast<bool>(r->caulked), tc.caulk);
  EXPECT_EQ(qel_CntOf(r->face_array), tc.face_cnt);
  // Zero normals belong to open edges, so a closed shape has none.
  EXPECT_EQ(ZeroNormalCnt(r), 0);
  const int copy_cnt = static_cast<int>(faces.size());
  ExpectZeroAreaAfter(r, copy_cnt);
  // every seal pair joins the copies of one edge: each copy edge appears reversed in a seal face
  std::set<std::pair<uint64_t, uint64_t>> sealed_edges;
  for (int i = copy_cnt; i < qel_CntOf(r->face_array); ++i) {
    const qel_CToolPrepFace* f = r->face_array->GetAt(i);
    // A seal pair is [V, U, UU] and [UU, VV, V], so the first edge of each face runs against one
    // of the two joined copies. Fan faces land in the set as well but do no harm: their corners
    // share a point, while a copy's edge joins two different points.
    sealed_edges.insert({f->vertex_array[0]->serial, f->vertex_array[1]->serial});
  }
  int sealed_cnt = 0;
  for (int i = 0; i < copy_cnt; ++i) {
    const qel_CToolPrepFace* f = r->face_array->GetAt(i);
    for (int k = 0; k < 3; ++k)
      sealed_cnt += sealed_edges.count({f->vertex_array[(k + 1) % 3]->serial, f->vertex_array[k]->serial}) ? 1 : 0;
  }
  // with a tolerance the side diagonals are flat neighbours and get no seal
  EXPECT_EQ(sealed_cnt, tc.tol > 0 ? 24 : 3 * copy_cnt);
}

// The split and the shared cube give the same count, so edges are matched by position and not by
// vertex record. A cube has 18 edges with its diagonals, hence 36 seal faces, or 24 without the
// six diagonals; a tetrahedron has 6 edges, hence 12. Caulking adds n - 2 per position: three
// copies at each of four corners give 4, and 36 copies over the cube's 8 corners give 36 - 2 * 8 =
// 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealClosed,
    ::testing::Values(ClosedCase{"cube_split", 0, 0.0f, false, 12 + 36},
                      ClosedCase{"cube_shared", 1, 0.0f, false, 12 + 36},
                      ClosedCase{"cube_split_flat_sides", 0, 0.001f, false, 12 + 24},
                      ClosedCase{"tetrahedron", 2, 0.0f, false, 4 + 12},
                      // n copies around a position get n - 2 fan faces
                      ClosedCase{"tetrahedron_caulked", 2, 0.0f, true, 4 + 12 + 4},
                      ClosedCase{"cube_split_caulked", 0, 0.0f, true, 12 + 36 + (36 - 2 * 8)}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

TEST(GenSealVariant, CaulkingFanCentresOnOneChainVertex) {
  qel_TestPool pool;
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, TestTetrahedron(pool, nullptr));
  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, true);
  ASSERT_EQ(qel_CntOf(r->face_array), 20);
  std::set<uint64_t> centres;
  // Faces 0 to 3 are the copies and 4 to 15 the seals, so the fans start at 16.
  for (int i = 16; i < 20; ++i) {
    const qel_CToolPrepFace* f = r->face_array->GetAt(i);
    // a fan face joins three distinct face copies at one point
    EXPECT_TRUE(SamePoint(f->vertex_array[0], f->vertex_array[1]));
    EXPECT_TRUE(SamePoint(f->vertex_array[0], f->vertex_array[2]));
    EXPECT_NE(f->vertex_array[0], f->vertex_array[1]);
    EXPECT_NE(f->vertex_array[1], f->vertex_array[2]);
    EXPECT_NE(f->vertex_array[0], f->vertex_array[2]);
    centres.insert(f->vertex_array[0]->serial);
  }
  // Three copies meet at each corner and need one fan face, so the four fans have four different
  // centres, one for each corner of the tetrahedron.
  EXPECT_EQ(centres.size(), 4u);
}

TEST(GenSealVariant, CaulkedEvenWithoutFans) {
  qel_TestPool pool;
  qel_CToolPrepVariant* v = TestVariant(
      pool, {"visual"}, {TestFace(pool, nullptr, TestVertex(pool, {0, 0, 0}), TestVertex(pool, {1, 0, 0}), TestVertex(pool, {0, 1, 0}))});
  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, true);
  // The flag tells that caulking was asked for, not that it added faces. Each position here has a
  // single copy, too few for a fan, so the count stays at the 7 of a lone open triangle.
  EXPECT_TRUE(r->caulked);
  EXPECT_FALSE(r->closed);
  EXPECT_EQ(qel_CntOf(r->face_array), 7);
}

TEST(GenSealVariant, DegenerateFacesAreLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  qel_TestPool pool;
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* b = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 1, 0});
  // Three of the bad faces run the edge from b to a, the direction that would partner the good
  // triangle's edge from a to b. If one slipped through, that edge would no longer be open and the
  // face count would change. One bad frame, a NaN or an infinity is enough to leave a face out.
  std::vector<qel_CToolPrepFace*> faces = {
      // collinear in every frame
      TestFace(pool, nullptr, a, b, TestVertex(pool, {2, 0, 0})),
      // zero area in the second frame only
      TestFace(pool, nullptr, b, a, TestVertexFrm(pool, TestFrames3(pool, {{0, -1, 0}, {3, 0, 0}}))),
      TestFace(pool, nullptr, b, a, TestVertex(pool, {nan, -1, 0})),
      TestFace(pool, nullptr, b, a, TestVertex(pool, {inf, -1, 0})),
      TestFace(pool, nullptr, a, b, c),
      TestFace(pool, nullptr, a, b, nullptr),
      nullptr,
  };
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, faces);
  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, false);
  // only the good triangle remains, its edge a-b finds no partner
  ASSERT_EQ(qel_CntOf(r->face_array), 7);
  // Three copies and six zero-normal ends, so the dropped faces leave no vertices behind in the
  // result.
  EXPECT_EQ(VerticesOf(r).size(), 9u);
  EXPECT_TRUE(SamePoint(r->face_array->GetAt(0)->vertex_array[2], c));
}

TEST(GenSealVariant, NonManifoldEdgeSealsWithTheNewestPartner) {
  qel_TestPool pool;
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* b = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* f0_far = TestVertex(pool, {0, 1, 0});
  qel_CToolPrepVertex* f1_far = TestVertex(pool, {0, -1, 0});
  qel_CToolPrepVertex* f2_far = TestVertex(pool, {0, 0, 1});
  // The first face runs from a to b, the other two from b to a, so two candidates compete for one
  // partner. Of the nine sides, one pair uses two and seven stay open.
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"},
                                        {TestFace(pool, nullptr, a, b, f0_far), TestFace(pool, nullptr, b, a, f1_far),
                                         TestFace(pool, nullptr, b, a, f2_far)});
  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, false);
  EXPECT_FALSE(r->closed);
  // 3 copies, 1 seal pair, 7 open edges
  ASSERT_EQ(qel_CntOf(r->face_array), 3 + 2 + 14);
  const qel_CToolPrepFace* c0 = r->face_array->GetAt(0);
  const qel_CToolPrepFace* c2 = r->face_array->GetAt(2);
  // the smallest key (a, b) comes first and meets the copy registered last under (b, a)
  const qel_CToolPrepFace* s0 = r->face_array->GetAt(3);
  const qel_CToolPrepFace* s1 = r->face_array->GetAt(4);
  EXPECT_EQ(s0->vertex_array[0], c0->vertex_array[1]);
  EXPECT_EQ(s0->vertex_array[1], c0->vertex_array[0]);
  // The third corner shows which partner was chosen: it is the corner at a of the third face's
  // copy, not of the second's. The second face's side along this edge is left open.
  EXPECT_EQ(s0->vertex_array[2], c2->vertex_array[1]);
  EXPECT_EQ(s1->vertex_array[0], c2->vertex_array[1]);
  EXPECT_EQ(s1->vertex_array[1], c2->vertex_array[0]);
  EXPECT_EQ(s1->vertex_array[2], c0->vertex_array[1]);
}

TEST(GenSealVariant, NoVariantAndNoFaceList) {
  qel_TestPool pool;
  // The null result does not depend on whether caulking is asked for.
  EXPECT_EQ(GenSealVariant(pool, nullptr, true), nullptr);
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, {});
  v->has_bones = true;
  const qel_CToolPrepVariant* r = GenSealVariant(pool, v, true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->face_array, nullptr);
  EXPECT_TRUE(r->sealed);
  EXPECT_FALSE(r->closed);
  // Without a face list the request for caulking leaves no mark, unlike the single triangle above,
  // which gets the flag but no fans. Sealed is set even here.
  EXPECT_FALSE(r->caulked);
  EXPECT_TRUE(r->has_bones);
}

TEST(GenSealVariant, SourceIsLeftUnchanged) {
  qel_TestPool pool;
  std::vector<qel_CToolPrepFace*> faces = TestCube(pool, nullptr, true);
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, faces);
  // With the tolerance and caulking both on, the run takes in normal sharing, seals and fans, so a
  // write to a source normal in any of them could show.
  v->seal_tol = 0.001f;
  const Vec3 before = faces[0]->vertex_array[0]->normal.GetFrmAt(0);
  GenSealVariant(pool, v, true);
  EXPECT_EQ(qel_CntOf(v->face_array), 12);
  // Pointers are compared, so a replaced or reordered face would fail even if its contents were
  // equal.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(v->face_array->GetAt(i), faces[size_t(i)]);
  const Vec3 after = faces[0]->vertex_array[0]->normal.GetFrmAt(0);
  EXPECT_EQ(before.z, after.z);
  EXPECT_FALSE(v->sealed);
}

TEST(GenSeal, ReportsOncePerModelAndCaulksByPattern) {
  qel_TestPool pool;
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<Recorder> rec = qel_MakePtr<Recorder>();
  handler->RegisterBack(rec.Get());
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  // The wide pattern selects both shadow variants, and the narrower one then caulks only the first
  // of them.
  cfg->seal_gen_kind_pat = "shadow*";
  cfg->seal_caulk_kind_pat = "shadow_caulk";

  qel_CToolPrepVariant* caulked = TestVariant(pool, {"shadow_caulk"}, TestTetrahedron(pool, nullptr));
  qel_CToolPrepVariant* plain = TestVariant(pool, {"shadow"}, TestTetrahedron(pool, nullptr));
  qel_CToolPrepVariant* visual = TestVariant(pool, {"visual"}, TestTetrahedron(pool, nullptr));
  // The unselected variant stands between the selected ones, so the checks below also show that
  // replacing variants keeps their order.
  const qel_CToolPrepModel* m1 = TestModel(pool, "level/wall", {caulked, visual, plain});
  const qel_CToolPrepModel* m2 = TestModel(pool, "level/door", {visual});

  const qel_CToolPrepModel* r1 = GenSeal(handler.Get(), pool, cfg.Get(), m1);
  // No variant of this model is selected, yet the report is still expected.
  const qel_CToolPrepModel* r2 = GenSeal(handler.Get(), pool, cfg.Get(), m2);

  ASSERT_EQ(rec->reports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rec->reports[i].kind, qel_MSG_INFO);
    EXPECT_EQ(rec->reports[i].code, "tool/prep/tool_prep_normal.generating_seal");
    EXPECT_EQ(rec->reports[i].context, "");
  }
  EXPECT_EQ(rec->reports[0].text, "Generating seal polygons for \"level/wall\"...");
  EXPECT_EQ(rec->reports[1].text, "Generating seal polygons for \"level/door\"...");

  // an empty new kind replaces the selected variants
  const std::vector<qel_CToolPrepVariant*> out = TestVariantsOf(r1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0]->sealed);
  EXPECT_TRUE(out[0]->caulked);
  // Four copies, twelve seal faces and four fans make 20; the plain variant below lacks the fans
  // and has 16.
  EXPECT_EQ(qel_CntOf(out[0]->face_array), 20);
  EXPECT_EQ(out[0]->kind_set, caulked->kind_set);
  EXPECT_EQ(out[1], visual);
  EXPECT_TRUE(out[2]->sealed);
  EXPECT_FALSE(out[2]->caulked);
  EXPECT_EQ(qel_CntOf(out[2]->face_array), 16);
  // A model without selected variants keeps its variant as the same pointer, not as a copy.
  EXPECT_EQ(TestVariantsOf(r2), std::vector<qel_CToolPrepVariant*>{visual});
}

}  // namespace
