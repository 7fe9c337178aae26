// Tests of particle generation: quads at triangle centres with their own families.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep.h"

namespace {

// Checks the mesh that GenParticVariant builds from hand-made triangles, then the reports and
// variant order that GenPartic adds at model level. Each test fills a pool with source vertices,
// faces and variants, runs the generator on them and reads the result through its face list.
// QuadOf turns faces 2i and 2i + 1 back into the four corners of particle i, so most position and
// coordinate checks rest on that pairing. kThird is the component that three unit normals along x,
// y and z average to.
constexpr float kThird = 0.33333334f;

// EXPECT_FLOAT_EQ allows a few units in the last place, so a mean may be formed by division or by
// a factor of one third and still pass.
void ExpectVec3(const qel_CToolPrepVec3& got, const qel_CToolPrepVec3& want) {
  EXPECT_FLOAT_EQ(got.x, want.x);
  EXPECT_FLOAT_EQ(got.y, want.y);
  EXPECT_FLOAT_EQ(got.z, want.z);
}

void ExpectVec2(const qel_CToolPrepVec2& got, const qel_CToolPrepVec2& want) {
  EXPECT_FLOAT_EQ(got.x, want.x);
  EXPECT_FLOAT_EQ(got.y, want.y);
}

// the four quad vertices of particle i, in Q0..Q3 order
std::vector<qel_CToolPrepVertex*> QuadOf(const qel_CToolPrepVariant* r, int i) {
  // Needs 2 * i + 1 below the face count, so callers that can't be sure check the count first. The
  // second face's corners 0 and 1 repeat Q0 and Q2, so only its corner 2 is new.
  const qel_CToolPrepFace* u = r->face_array->GetAt(2 * i);
  const qel_CToolPrepFace* v = r->face_array->GetAt(2 * i + 1);
  return {u->vertex_array[0], u->vertex_array[1], u->vertex_array[2], v->vertex_array[2]};
}

using Recorder = qel_TestRecorder;

TEST(GenParticVariant, QuadSitsAtTheCentreWithCornerCoordinates) {
  qel_TestPool pool;
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0}, {1, 0, 0});
  qel_CToolPrepVertex* b = TestVertex(pool, {3, 0, 0}, {0, 1, 0});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 3, 0}, {0, 0, 1});
  // Each corner lights one channel, so a mixed-up channel would show: 0.3 / 3 = 0.1, 0.6 / 3 = 0.2
  // and 0.9 / 3 = 0.3. Alpha is 1 at all three and stays 1.
  a->coloralpha = qel_CToolPrepFrmVec4(qel_CToolPrepVec4{0.3f, 0, 0, 1});
  b->coloralpha = qel_CToolPrepFrmVec4(qel_CToolPrepVec4{0, 0.6f, 0, 1});
  c->coloralpha = qel_CToolPrepFrmVec4(qel_CToolPrepVec4{0, 0, 0.9f, 1});
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, {TestFace(pool, nullptr, a, b, c)});
  v->prec = 0.25f;
  v->has_normal = true;
  v->has_coloralpha = true;
  // Tangents and closed are switched on here so that false in the result proves they are reset and
  // not just left at a default.
  v->has_tangentu = true;
  v->closed = true;
  v->key = TestKeys(pool, {0.0f});

  const qel_CToolPrepVariant* r = GenParticVariant(pool, v);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind_set, v->kind_set);
  EXPECT_EQ(r->prec, 0.25f);
  EXPECT_TRUE(r->key.IsEqual(v->key));
  EXPECT_TRUE(r->has_normal);
  EXPECT_TRUE(r->has_coloralpha);
  EXPECT_FALSE(r->has_tangentu);
  EXPECT_FALSE(r->closed);
  EXPECT_EQ(r->surf_chan, -1);
  ASSERT_EQ(qel_CntOf(r->face_array), 2);

  const std::vector<qel_CToolPrepVertex*> q = QuadOf(r, 0);
  // faces [Q0, Q1, Q2] and [Q0, Q2, Q3]
  EXPECT_EQ(r->face_array->GetAt(1)->vertex_array[0], q[0]);
  EXPECT_EQ(r->face_array->GetAt(1)->vertex_array[1], q[2]);
  const qel_CToolPrepVec2 corner[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The four corners agree in point, normal and colour and differ only in their texture
    // coordinates, so each needs a record of its own.
    for (int j = 0; j < i; ++j) EXPECT_NE(q[size_t(i)], q[size_t(j)]);
    ExpectVec3(q[size_t(i)]->point.GetFrmAt(0), {1, 1, 0});
    // the mean normal is not normalized
    ExpectVec3(q[size_t(i)]->normal.GetFrmAt(0), {kThird, kThird, kThird});
    const qel_CToolPrepVec4 col = q[size_t(i)]->coloralpha.GetFrmAt(0);
    EXPECT_FLOAT_EQ(col.x, 0.1f);
    EXPECT_FLOAT_EQ(col.y, 0.2f);
    EXPECT_FLOAT_EQ(col.z, 0.3f);
    EXPECT_FLOAT_EQ(col.w, 1.0f);
    // The source vertices carry no texture coordinates, which leaves the corner set as the only
    // one.
    ASSERT_EQ(q[size_t(i)]->tex_coord_array.GetCnt(), 1);
    ExpectVec2(q[size_t(i)]->tex_coord_array[0].GetFrmAt(0), corner[i]);
    EXPECT_EQ(q[size_t(i)]->bone_wgh_map, nullptr);
  }
}

TEST(GenParticVariant, MeanIsTakenFrameByFrame) {
  qel_TestPool pool;
  // Only this corner is animated. The other two have one frame, which has to serve for both frames
  // of the mean.
  qel_CToolPrepVertex* a = TestVertexFrm(pool, TestFrames3(pool, {{0, 0, 0}, {3, 3, 3}}));
  qel_CToolPrepVertex* b = TestVertex(pool, {3, 0, 0});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 3, 0});
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, {TestFace(pool, nullptr, a, b, c)});
  const qel_CToolPrepVariant* r = GenParticVariant(pool, v);
  const qel_CToolPrepVertex* q0 = QuadOf(r, 0)[0];
  ASSERT_EQ(q0->point.GetFrmCnt(), 2);
  ExpectVec3(q0->point.GetFrmAt(0), {1, 1, 0});
  // Frame 1 averages (3,3,3), (3,0,0) and (0,3,0): x = 6 / 3, y = 6 / 3, z = 3 / 3.
  ExpectVec3(q0->point.GetFrmAt(1), {2, 2, 1});
}

TEST(GenParticVariant, SourceSetsFollowTheCornerSetWithMissingEntriesZero) {
  qel_TestPool pool;
  qel_CToolPrepVertex* a = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* b = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 1, 0});
  TestAddTexCoord(pool, a, {3, 6});
  TestAddTexCoord(pool, a, {9, 3});
  TestAddTexCoord(pool, b, {6, 3});
  // The corner without any set comes first and the one with two sets last, so a set count taken
  // from the first corner alone would fail.
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, {TestFace(pool, nullptr, c, b, a)});
  const qel_CToolPrepVariant* r = GenParticVariant(pool, v);
  const std::vector<qel_CToolPrepVertex*> q = QuadOf(r, 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(q[size_t(i)]->tex_coord_array.GetCnt(), 3);
    // The first source set sums (3,6), (6,3) and zero for the corner without it, giving (9,9) / 3.
    // The second exists at one corner only, giving (9,3) / 3 = (3,1).
    ExpectVec2(q[size_t(i)]->tex_coord_array[1].GetFrmAt(0), {3, 3});
    ExpectVec2(q[size_t(i)]->tex_coord_array[2].GetFrmAt(0), {3, 1});
  }
}

TEST(GenParticVariant, EachParticleOwnsAFamilyLeadByTheCornerLayer) {
  qel_TestPool pool;
  qel_CToolPrepFamily* src = TestFamily(pool, "stone", {"diffuse.png", "detail.png"});
  std::vector<qel_CToolPrepFace*> faces = TestTetrahedron(pool, src);
  // A source face without a family must still yield a particle with a family, holding the corner
  // layer alone.
  faces[2]->family = nullptr;
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, faces);
  const qel_CToolPrepVariant* r = GenParticVariant(pool, v);
  ASSERT_EQ(qel_CntOf(r->face_array), 8);

  std::vector<const qel_CToolPrepFamily*> seen;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const qel_CToolPrepFamily* fam = r->face_array->GetAt(2 * i)->family;
    ASSERT_NE(fam, nullptr);
    EXPECT_EQ(r->face_array->GetAt(2 * i + 1)->family, fam);
    for (const qel_CToolPrepFamily* other : seen) EXPECT_NE(other, fam);
    seen.push_back(fam);
    EXPECT_TRUE(fam->mtl.IsEmpty());
    EXPECT_EQ(fam->frict, 0.0f);
    const qel_CToolPrepLayer* layer = fam->layer_array->GetAt(0);
    EXPECT_STREQ(layer->tex_name.GetChars(), "");
    EXPECT_STREQ(layer->wrap_x.GetChars(), "clamp");
    EXPECT_STREQ(layer->wrap_y.GetChars(), "clamp");
    EXPECT_STREQ(layer->wrap_z.GetChars(), "clamp");
    EXPECT_STREQ(layer->filter.GetChars(), "filter");
    // Index 2 is the face whose family was cleared above; particle and source indices agree here
    // because no face is skipped.
    if (i == 2) {
      EXPECT_EQ(fam->layer_array->GetCnt(), 1);
    } else {
      ASSERT_EQ(fam->layer_array->GetCnt(), 3);
      // The source layers are the same records, not copies, so a change made through one
      // particle's family would show in the source family and in the other particles.
      EXPECT_EQ(fam->layer_array->GetAt(1), src->layer_array->GetAt(0));
      EXPECT_EQ(fam->layer_array->GetAt(2), src->layer_array->GetAt(1));
    }
  }
  // The leading layers have equal contents but must be separate records, so that each can be
  // changed for its own particle.
  EXPECT_NE(seen[0]->layer_array->GetAt(0), seen[1]->layer_array->GetAt(0));
  // the source family is untouched
  EXPECT_EQ(src->layer_array->GetCnt(), 2);
}

TEST(GenParticVariant, IncompleteFacesAreSkippedAndBonesDropped) {
  qel_TestPool pool;
  std::vector<qel_CToolPrepFace*> faces = TestGrid(pool, nullptr, 2, 1);
  // Bones are put on every complete face, so the null maps checked below show that they were
  // dropped.
  for (qel_CToolPrepFace* f : faces) TestSetBone(pool, f->vertex_array[0], "root", 1.0f);
  qel_CToolPrepFace* broken = TestFace(pool, nullptr, faces[0]->vertex_array[0], nullptr, faces[0]->vertex_array[2]);
  faces.insert(faces.begin() + 1, broken);
  // The list is now f0, broken, f1, null, f2, f3. Four complete faces give 4 * 2 = 8 result faces.
  faces.insert(faces.begin() + 3, nullptr);
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, faces);
  v->has_bones = true;

  const qel_CToolPrepVariant* r = GenParticVariant(pool, v);
  ASSERT_EQ(qel_CntOf(r->face_array), 8);
  EXPECT_FALSE(r->has_bones);
  for (const qel_CToolPrepFace* f : *r->face_array)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f->vertex_array[k]->bone_wgh_map, nullptr);
  // particle order follows the complete source faces
  ExpectVec3(QuadOf(r, 0)[0]->point.GetFrmAt(0), {2.0f / 3, 1.0f / 3, 0});
  // Particle 1 comes from f1, the source face after the broken one: a skipped face uses up no
  // particle index.
  ExpectVec3(QuadOf(r, 1)[0]->point.GetFrmAt(0), {1.0f / 3, 2.0f / 3, 0});
  // source coordinates u = x, v = y become the second set
  ExpectVec2(QuadOf(r, 2)[3]->tex_coord_array[1].GetFrmAt(0), {5.0f / 3, 1.0f / 3});
}

TEST(GenParticVariant, NoVariantAndNoFaceList) {
  qel_TestPool pool;
  EXPECT_EQ(GenParticVariant(pool, nullptr), nullptr);
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, {});
  const qel_CToolPrepVariant* r = GenParticVariant(pool, v);
  // A null variant gives null, but a variant without faces still gives a variant, with a face
  // count of zero.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(qel_CntOf(r->face_array), 0);
}

TEST(GenPartic, ReportsOncePerModelAndAppendsParticleVariants) {
  qel_TestPool pool;
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<Recorder> rec = qel_MakePtr<Recorder>();
  handler->RegisterBack(rec.Get());
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->partic_gen_kind_pat = "fx*";
  // With a new kind set, the source variant stays and the generated one follows directly after it.
  cfg->partic_new_kind = "particle";

  qel_CToolPrepVariant* fx = TestVariant(pool, {"fx_smoke"}, TestTetrahedron(pool, nullptr));
  qel_CToolPrepVariant* visual = TestVariant(pool, {"visual"}, TestTetrahedron(pool, nullptr));
  // The visual variant belongs to both models and matches no pattern, so it must come through as
  // the same pointer in both results.
  const qel_CToolPrepModel* m1 = TestModel(pool, "props/crate", {fx, visual});
  const qel_CToolPrepModel* m2 = TestModel(pool, "props/barrel", {visual});

  const qel_CToolPrepModel* r1 = GenPartic(handler.Get(), pool, cfg.Get(), m1);
  // No variant of this model matches the pattern, yet its report is expected all the same.
  const qel_CToolPrepModel* r2 = GenPartic(handler.Get(), pool, cfg.Get(), m2);

  ASSERT_EQ(rec->reports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rec->reports[i].kind, qel_MSG_INFO);
    EXPECT_EQ(rec->reports[i].code, "tool/prep/tool_prep_partic.generating_partic");
    EXPECT_EQ(rec->reports[i].context, "");
  }
  EXPECT_EQ(rec->reports[0].text, "Generating particles from \"props/crate\"...");
  EXPECT_EQ(rec->reports[1].text, "Generating particles from \"props/barrel\"...");

  const std::vector<qel_CToolPrepVariant*> out1 = TestVariantsOf(r1);
  ASSERT_EQ(out1.size(), 3u);
  EXPECT_EQ(out1[0], fx);
  EXPECT_EQ(TestKindsOf(out1[1]), std::vector<std::string>{"particle"});
  EXPECT_EQ(qel_CntOf(out1[1]->face_array), 8);
  EXPECT_EQ(out1[2], visual);
  EXPECT_EQ(TestVariantsOf(r2), std::vector<qel_CToolPrepVariant*>{visual});
}

}  // namespace
