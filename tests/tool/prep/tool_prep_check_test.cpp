// Model check: repairs in place, removed faces and one report per broken kind and variant.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "tool/prep/tool_prep.h"

namespace {

using V2 = qel_CToolPrepVec2;
using V3 = qel_CToolPrepVec3;
using V4 = qel_CToolPrepVec4;

// NaN differs from every number, itself included, so the tests below look for it with std::isnan
// and not with ==.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The largest finite float: a value that must pass the check, while infinity, the next step up,
// must not.
constexpr float kMax = 3.4028235e38f;

// This code begins with tool/prep, while the error codes expected below begin with tool/prepare.
// Both are compared as exact strings, upper and lower case included.
const char kCheckCode[] = "tool/prep/tool_prep_normal.check";

// The two texts are copied into std::string, so a report can still be read once the message handed
// to Evaluate is gone.
struct Report {
  int kind;
  std::string code;
  std::string text;
};

// Stands in for a real message sink: it keeps what the handler passes on, so that a test can
// compare kinds, codes and texts after the check has returned.
class Recorder : public qel_CUtilMsgEvaluator {
 public:
  // Nothing is filtered or merged here: reports are kept in order of arrival, so a duplicate from
  // the check shows up as an extra element.
  void Evaluate(int kind, const qel_CUtilMsg& msg) override {
    aReport.push_back({kind, msg.GetCode().GetChars(), msg.GetSubstText().GetChars()});
  }
  std::vector<Report> aReport;
};

// The frame test stands first, so GetConst is read just for a value that has no frames. A NaN
// component compares unequal to 0 and gives false; a negative zero compares equal and passes.
bool IsConstZero3(const qel_CToolPrepFrmVec3& v) {
  return !v.HasFrmArray() && v.GetConst().x == 0 && v.GetConst().y == 0 && v.GetConst().z == 0;
}

// A model "m" with one variant of two faces that share vertex a:
//
//   c---a---d     face 0 (a, b, c), face 1 (a, d, b)
//    \ / \ /
//     b   .
class CheckTest : public ::testing::Test {
 protected:
  // Builds the whole state anew, and one test calls it again by hand for each of its cases. The
  // pool is kept on such a call, so earlier vertices and faces stay behind in it while the members
  // point to the new ones.
  void SetUp() override {
    recorder = qel_MakePtr<Recorder>();
    handler = qel_MakePtr<qel_CUtilMsgHandler>();
    handler->RegisterBack(recorder.Get());
    family = TestFamily(pool, "mtl");
    a = TestVertex(pool, {1, 1, 0}, {0, 0, 1});
    b = TestVertex(pool, {1, 0, 0}, {0, 0, 1});
    c = TestVertex(pool, {0, 1, 0}, {0, 0, 1});
    d = TestVertex(pool, {2, 1, 0}, {0, 0, 1});
    // Both faces get the same vertex pointers for a and b. A repair made while face 0 is checked
    // is therefore what face 1 sees, and several expectations below rest on that order.
    f0 = TestFace(pool, family, a, b, c);
    f1 = TestFace(pool, family, a, d, b);
    variant = TestVariant(pool, {"visual"}, {f0, f1});
    model = TestModel(pool, "m", {variant});
  }

  // the error reports after the progress message, which must come first
  std::vector<std::string> ErrorCodes() const {
    std::vector<std::string> aCode;
    // An EXPECT doesn't stop the function, and an ASSERT can't be used in one that returns a
    // value. The explicit return below is what keeps aReport[0] from being read in an empty list.
    EXPECT_FALSE(recorder->aReport.empty());
    if (recorder->aReport.empty()) return aCode;
    EXPECT_EQ(recorder->aReport[0].kind, qel_MSG_INFO);
    EXPECT_EQ(recorder->aReport[0].code, kCheckCode);
    EXPECT_EQ(recorder->aReport[0].text, "Checking \"m\"...");
    // Starts at 1 because report 0 is the progress message. Any later report that isn't an error,
    // such as a second progress line, fails here.
    for (size_t i = 1; i < recorder->aReport.size(); ++i) {
      EXPECT_EQ(recorder->aReport[i].kind, qel_MSG_ERROR);
      aCode.push_back(recorder->aReport[i].code);
    }
    return aCode;
  }

  // Members are destroyed in reverse order, so the pool declared first goes last, after the
  // handler and the recorder.
  qel_TestPool pool;
  qel_CUtilPtr<Recorder> recorder;
  // Declared after the recorder and so released before it: the fixture's own reference keeps the
  // recorder alive until the fixture has let go of the handler.
  qel_CUtilPtr<qel_CUtilMsgHandler> handler;
  qel_CToolPrepFamily* family = nullptr;
  qel_CToolPrepVertex *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  qel_CToolPrepFace *f0 = nullptr, *f1 = nullptr;
  qel_CToolPrepVariant* variant = nullptr;
  qel_CToolPrepModel* model = nullptr;
};

TEST_F(CheckTest, FiniteDataReportsOnlyProgressAndKeepsEveryFace) {
  // the largest finite floats are not broken
  a->point = qel_CToolPrepFrmVec3(V3{kMax, -kMax, kMax});
  // The broken-value cases put NaN into alpha, so the extreme value stands there too and shows
  // that size alone is no reason to reject it.
  a->coloralpha = qel_CToolPrepFrmVec4(V4{kMax, 0, 0, -kMax});
  TestAddTexCoord(pool, a, {kMax, -kMax});
  // weights far from 1 are the packet normalisation's concern
  TestSetBone(pool, a, "b0", 1e-45f);
  // Together with the other weight, 1e-45f, which rounds to the smallest positive float, this
  // covers both ends of the finite range in one map.
  TestSetBone(pool, a, "b1", kMax);
  EXPECT_TRUE(CheckModel(handler.Get(), pool, model));
  EXPECT_TRUE(ErrorCodes().empty());
  EXPECT_EQ(TestFacesOf(variant), (std::vector<qel_CToolPrepFace*>{f0, f1}));
  // A true result alone wouldn't show that the value was left alone; a silent reset to zero would
  // be caught here.
  EXPECT_EQ(a->point.GetConst().x, kMax);
}

// One broken attribute of the shared vertex a: one report with its code, the attribute
// becomes a constant zero, and only the first face that met it is removed.
struct BrokenCase {
  const char* name;
  // Takes the pool as well as the vertex, because frame arrays, texture coordinates and bone
  // weights are allocated from it. Constant values leave it unused.
  std::function<void(qel_CUtilMemPool*, qel_CToolPrepVertex*)> breakIt;
  // Differs by attribute: most become a constant zero, a broken texture set is zeroed in its
  // place, and a broken weight map is detached from the vertex.
  std::function<bool(const qel_CToolPrepVertex*)> isRepaired;
  const char* code;
  const char* text;
};

TEST_F(CheckTest, EachBrokenAttributeIsRepairedReportedOnceAndRemovesTheFirstFace) {
  // Each entry breaks one attribute and leaves the rest of the vertex finite, so the one code it
  // expects can't come from anywhere else.
  const BrokenCase aCase[] = {
      {"point inf",
       [](qel_CUtilMemPool*, qel_CToolPrepVertex* v) {
         v->point = qel_CToolPrepFrmVec3(V3{kInf, 0, 0});
       },
       [](const qel_CToolPrepVertex* v) { return IsConstZero3(v->point); }, "tool/prepare/tool_prep_check.vert.point",
       "Model \"m\": Broken point vector."},
      {"normal NaN in one frame of three",
       [](qel_CUtilMemPool* p, qel_CToolPrepVertex* v) {
         // Just the middle frame is broken. The repair is expected to replace the whole frame
         // array by a constant zero, not to mend the single frame.
         v->normal = TestFrames3(p, {{0, 0, 1}, {0, kNan, 1}, {0, 0, 1}});
       },
       [](const qel_CToolPrepVertex* v) { return IsConstZero3(v->normal); }, "tool/prepare/tool_prep_check.vert.normal",
       "Model \"m\": Broken normal vector."},
      {"tangent-u -inf",
       [](qel_CUtilMemPool*, qel_CToolPrepVertex* v) {
         v->tangentu = qel_CToolPrepFrmVec3(V3{0, -kInf, 0});
       },
       [](const qel_CToolPrepVertex* v) { return IsConstZero3(v->tangentu); },
       "tool/prepare/tool_prep_check.Vert.tangentu", "Model \"m\": Broken tangent-u vector."},
      {"tangent-v NaN",
       [](qel_CUtilMemPool*, qel_CToolPrepVertex* v) {
         v->tangentv = qel_CToolPrepFrmVec3(V3{0, 0, kNan});
       },
       [](const qel_CToolPrepVertex* v) { return IsConstZero3(v->tangentv); },
       "tool/prepare/tool_prep_check.Vert.tangentv", "Model \"m\": Broken tangent-v vector."},
      {"colour alpha NaN",
       [](qel_CUtilMemPool*, qel_CToolPrepVertex* v) {
         v->coloralpha = qel_CToolPrepFrmVec4(V4{1, 1, 1, kNan});
       },
       [](const qel_CToolPrepVertex* v) {
         V4 e = v->coloralpha.GetConst();
         return !v->coloralpha.HasFrmArray() && e.x == 0 && e.y == 0 && e.z == 0 && e.w == 0;
       },
       "tool/prepare/tool_prep_check.vert.coloralpha", "Model \"m\": Broken color-alpha vector."},
      {"second texture coordinate set",
       [](qel_CUtilMemPool* p, qel_CToolPrepVertex* v) {
         TestAddTexCoord(p, v, {0.25f, 0.5f});
         // The first set stays finite and this second one is broken in its second frame alone, so
         // the check has to look at each set and each frame.
         v->tex_coord_array.InsertBack(p, TestFrames2(p, {{0, 0}, {kInf, 0}}));
       },
       [](const qel_CToolPrepVertex* v) {
         // The count must still be 2: a broken set is zeroed where it stands, so the indices of
         // the sets don't shift. Testing it first also keeps the two fetches below within the
         // array.
         if (v->tex_coord_array.GetCnt() != 2) return false;
         const qel_CToolPrepFrmVec2& t0 = v->tex_coord_array.FetchAtRaw(0);
         const qel_CToolPrepFrmVec2& t1 = v->tex_coord_array.FetchAtRaw(1);
         return t0.GetConst().x == 0.25f && t0.GetConst().y == 0.5f && !t1.HasFrmArray() && t1.GetConst().x == 0 &&
                t1.GetConst().y == 0;
       },
       "tool/prepare/tool_prep_check.vert.excoord", "Model \"m\": Broken texture coordinates."},
      {"bone weight inf beside a finite one",
       [](qel_CUtilMemPool* p, qel_CToolPrepVertex* v) {
         // One finite weight beside the infinite one shows that a single broken entry costs the
         // vertex its whole map, not just that entry.
         TestSetBone(p, v, "b0", 0.5f);
         TestSetBone(p, v, "b1", kInf);
       },
       [](const qel_CToolPrepVertex* v) { return v->bone_wgh_map == nullptr; },
       "tool/prepare/tool_prep_check.vert.bonewgh", "Model \"m\": Broken bone weights."},
      {"bone weight NaN",
       [](qel_CUtilMemPool* p, qel_CToolPrepVertex* v) { TestSetBone(p, v, "b0", kNan); },
       [](const qel_CToolPrepVertex* v) { return v->bone_wgh_map == nullptr; },
       "tool/prepare/tool_prep_check.vert.bonewgh", "Model \"m\": Broken bone weights."},
  };
  for (const BrokenCase& k : aCase) {
    SCOPED_TRACE(k.name);
    // The test framework has called SetUp once already. It is called again so that each case
    // starts with an unbroken vertex a, both faces in the variant and an empty recorder.
    SetUp();
    k.breakIt(pool, a);
    EXPECT_FALSE(CheckModel(handler.Get(), pool, model));
    EXPECT_EQ(ErrorCodes(), std::vector<std::string>{k.code});
    // Has to be an ASSERT, because the next line reads element 1: report 0 is the progress message
    // and report 1 the single error.
    ASSERT_EQ(recorder->aReport.size(), 2u);
    EXPECT_EQ(recorder->aReport[1].text, k.text);
    EXPECT_TRUE(k.isRepaired(a));
    // Looks at attributes the case didn't break as well, so a repair that damages a neighbouring
    // attribute would fail.
    EXPECT_TRUE(a->point.IsValid() && a->normal.IsValid() && a->coloralpha.IsValid());
    // face 1 shares a but finds it repaired
    EXPECT_EQ(TestFacesOf(variant), std::vector<qel_CToolPrepFace*>{f1});
  }
}

TEST_F(CheckTest, TwoBrokenAttributesOfOneVertexReportInTableOrderAndRemoveOneFace) {
  // The colour is broken before the point, the reverse of the order expected in the reports, so
  // the order can't come from the order of the assignments.
  b->coloralpha = qel_CToolPrepFrmVec4(V4{kNan, 0, 0, 1});
  b->point = qel_CToolPrepFrmVec3(V3{kInf, 0, 0});
  EXPECT_FALSE(CheckModel(handler.Get(), pool, model));
  EXPECT_EQ(ErrorCodes(), (std::vector<std::string>{"tool/prepare/tool_prep_check.vert.point",
                                                    "tool/prepare/tool_prep_check.vert.coloralpha"}));
  // Vertex b belongs to both faces. Face 0 meets it first and goes, with both attributes repaired
  // at that moment, so face 1 finds nothing wrong and stays.
  EXPECT_EQ(TestFacesOf(variant), std::vector<qel_CToolPrepFace*>{f1});
  EXPECT_TRUE(IsConstZero3(b->point));
}

TEST_F(CheckTest, ManyBrokenVerticesOfOneKindGiveOneReportAndEveryFaceMeetingOneGoes) {
  // Vertex c belongs to face 0 alone and d to face 1 alone, so neither face profits from a repair
  // made for the other. The second one must go although its kind of fault has been found before.
  c->normal = qel_CToolPrepFrmVec3(V3{kNan, 0, 0});
  d->normal = qel_CToolPrepFrmVec3(V3{kNan, 0, 0});
  EXPECT_FALSE(CheckModel(handler.Get(), pool, model));
  EXPECT_EQ(ErrorCodes(), std::vector<std::string>{"tool/prepare/tool_prep_check.vert.normal"});
  EXPECT_EQ(TestFacesOf(variant), std::vector<qel_CToolPrepFace*>{});
}

TEST_F(CheckTest, BrokenOppositeVertexRemovesTheFaceAndIsRepaired) {
  // This vertex isn't a corner of any face. It is reached through the opposite entry of face 1
  // alone, so face 0 must stay.
  qel_CToolPrepVertex* opp = TestVertex(pool, {0, 0, kNan});
  f1->opp_array.RefAt(2) = opp;
  EXPECT_FALSE(CheckModel(handler.Get(), pool, model));
  EXPECT_EQ(ErrorCodes(), std::vector<std::string>{"tool/prepare/tool_prep_check.vert.point"});
  EXPECT_EQ(TestFacesOf(variant), std::vector<qel_CToolPrepFace*>{f0});
  EXPECT_TRUE(IsConstZero3(opp->point));
}

TEST_F(CheckTest, EachVariantReportsOnlyWhatItsOwnFacesMetFirst) {
  // variant 2 shares vertex a with variant 1; variant 3 has a broken normal of its own
  qel_CToolPrepFace* g = TestFace(pool, family, a, c, b);
  qel_CToolPrepVertex* e = TestVertex(pool, {0, 0, 0}, {kNan, 0, 0});
  qel_CToolPrepFace* h = TestFace(pool, family, e, c, b);
  qel_CToolPrepVariant* v2 = TestVariant(pool, {"shadow"}, {g});
  qel_CToolPrepVariant* v3 = TestVariant(pool, {"shadow"}, {h});
  // The null entry between the variants must be passed over without a report and without ending
  // the walk, since the last variant still has to give one.
  model = TestModel(pool, "m", {variant, nullptr, v2, v3});
  a->normal = qel_CToolPrepFrmVec3(V3{kNan, 0, 0});
  EXPECT_FALSE(CheckModel(handler.Get(), pool, model));
  // The first report comes from variant 1, which meets vertex a and repairs it. Variant 2 then
  // finds a finite vertex and adds none. Variant 3 reports its own vertex e, although that kind
  // was reported for variant 1 before.
  EXPECT_EQ(ErrorCodes(), (std::vector<std::string>{"tool/prepare/tool_prep_check.vert.normal",
                                                    "tool/prepare/tool_prep_check.vert.normal"}));
  EXPECT_EQ(TestFacesOf(v2), std::vector<qel_CToolPrepFace*>{g});
  EXPECT_EQ(TestFacesOf(v3), std::vector<qel_CToolPrepFace*>{});
}

// A vertex clone shares the weight map: the clone whose map was broken loses it, the
// other keeps the map, which is left as it was.
TEST_F(CheckTest, BrokenWeightsLeaveTheSharedMapAsItIs) {
  TestSetBone(pool, b, "b0", kInf);
  qel_CToolPrepBoneWghMap* map = b->bone_wgh_map;
  // The twin is in no face, so the check doesn't visit it. What happens to it can come just from
  // the map it shares with b.
  qel_CToolPrepVertex* twin = CloneVertex(pool, b);
  ASSERT_EQ(twin->bone_wgh_map, map);
  EXPECT_FALSE(CheckModel(handler.Get(), pool, model));
  EXPECT_EQ(b->bone_wgh_map, nullptr);
  EXPECT_EQ(twin->bone_wgh_map, map);
  // The infinite weight must still be in the map: the repair lets go of the pointer and doesn't
  // edit the entry. The default of 0 makes a missing entry fail as well, since 0 isn't infinite.
  EXPECT_TRUE(std::isinf(map->GetAtDefault(qel_CUtilMemPoolStr::Alloc(pool, "b0", 2), 0)));
}

// Primitives with a non-finite value leave the variant's lists, one report per kind in the
// order sphere, capsule, box after the vertex findings; finite ones stay in order, the
// records are untouched, and a variant sharing the lists finds nothing left to report.
TEST_F(CheckTest, BrokenPrimitivesLeaveTheListsAndReportOncePerKind) {
  auto sphere = [&](V3 center, float radius) {
    auto* p = qel_PoolNew<qel_CToolPrepPrimSphere>(pool);
    p->family = family;
    p->center = center;
    p->radius = radius;
    return p;
  };
  auto capsule = [&](V3 start, V3 end, float radius) {
    auto* p = qel_PoolNew<qel_CToolPrepPrimCapsule>(pool);
    p->start = start;
    p->end = end;
    p->radius = radius;
    return p;
  };
  auto box = [&](V3 center, qel_CToolPrepQuat quat, V3 locextend) {
    auto* p = qel_PoolNew<qel_CToolPrepPrimBox>(pool);
    p->center = center;
    p->quat = quat;
    p->locextend = locextend;
    return p;
  };
  // The largest finite radius, so a sphere this big still counts as good.
  qel_CToolPrepPrimSphere* s_ok = sphere({1, 2, 3}, kMax);
  qel_CToolPrepPrimSphere* s_nan = sphere({kNan, 0, 0}, 1);
  qel_CToolPrepPrimSphere* s_inf = sphere({0, 0, 0}, kInf);
  qel_CToolPrepPrimCapsule* c_ok = capsule({4, 5, 6}, {7, 8, 9}, 0.5f);
  // The start and the radius are finite; the end point alone is broken, so the check has to cover
  // each field of a capsule.
  qel_CToolPrepPrimCapsule* c_end = capsule({0, 0, 0}, {0, -kInf, 0}, 1);
  // This box is broken in its rotation alone and the next in its extent alone, so each field is
  // tested by itself.
  qel_CToolPrepPrimBox* x_quat = box({0, 0, 0}, {0, 0, kNan, 1}, {1, 1, 1});
  qel_CToolPrepPrimBox* x_ext = box({0, 0, 0}, {0, 0, 0, 1}, {1, kInf, 1});
  // The good sphere lies between two broken ones, so removal must work before and after a kept
  // entry, and two broken spheres must still give one report.
  for (qel_CToolPrepPrimSphere* p : {s_nan, s_ok, s_inf}) qel_InsertBackOf(pool.Get(), variant->prim_sphere_array, p);
  for (qel_CToolPrepPrimCapsule* p : {c_ok, c_end}) qel_InsertBackOf(pool.Get(), variant->prim_capsule_array, p);
  for (qel_CToolPrepPrimBox* p : {x_quat, x_ext}) qel_InsertBackOf(pool.Get(), variant->prim_box_array, p);
  a->normal = qel_CToolPrepFrmVec3(V3{kNan, 0, 0});
  // The clone shares the primitive lists, which the first variant has filtered by the time the
  // clone is checked. A second set of primitive reports would show that the lists had been copied
  // or left as they were.
  qel_CToolPrepVariant* twin = CloneVariant(pool, variant);
  // Without faces the clone can contribute primitive findings alone, so the single vertex report
  // expected below belongs to the first variant.
  twin->face_array = nullptr;
  model = TestModel(pool, "m", {variant, twin});

  EXPECT_FALSE(CheckModel(handler.Get(), pool, model));
  EXPECT_EQ(ErrorCodes(), (std::vector<std::string>{
                              "tool/prepare/tool_prep_check.vert.normal", "tool/prepare/tool_prep_check.prim.sphere",
                              "tool/prepare/tool_prep_check.prim.capsule", "tool/prepare/tool_prep_check.prim.box"}));
  // One progress message and four errors. The texts below start at index 2, because index 1 is the
  // vertex normal.
  ASSERT_EQ(recorder->aReport.size(), 5u);
  EXPECT_EQ(recorder->aReport[2].text, "Model \"m\": Broken collision sphere.");
  EXPECT_EQ(recorder->aReport[3].text, "Model \"m\": Broken collision capsule.");
  EXPECT_EQ(recorder->aReport[4].text, "Model \"m\": Broken collision box.");
  ASSERT_NE(variant->prim_sphere_array, nullptr);
  EXPECT_EQ(std::vector<qel_CToolPrepPrimSphere*>(variant->prim_sphere_array->begin(), variant->prim_sphere_array->end()),
            std::vector<qel_CToolPrepPrimSphere*>{s_ok});
  EXPECT_EQ(std::vector<qel_CToolPrepPrimCapsule*>(variant->prim_capsule_array->begin(),
                                                   variant->prim_capsule_array->end()),
            std::vector<qel_CToolPrepPrimCapsule*>{c_ok});
  // Both boxes were broken, so none is left, unlike the two lists above that keep one entry each.
  EXPECT_EQ(qel_CntOf(variant->prim_box_array), 0);
  // The removed records still hold their broken values: they are taken out of the list, not
  // repaired as vertices are.
  EXPECT_TRUE(std::isnan(s_nan->center.x));
  EXPECT_TRUE(std::isinf(x_ext->locextend.y));
}

TEST_F(CheckTest, AbsentModelAndAbsentPartsAreFine) {
  // A null model succeeds without even the progress message, so the recorder stays empty.
  EXPECT_TRUE(CheckModel(handler.Get(), pool, nullptr));
  EXPECT_TRUE(recorder->aReport.empty());
  // One object goes through all the calls below, so a flag wrongly set by any of them is still
  // there for the final test.
  qel_CToolPrepCheckFindings findings;
  EXPECT_TRUE(CheckVertex(nullptr, findings));
  EXPECT_TRUE(CheckVariant(nullptr, findings));
  EXPECT_TRUE(CheckVariant(TestVariant(pool, {}, {}), findings));
  EXPECT_TRUE(CheckPrims(nullptr, findings));
  EXPECT_TRUE(CheckPrims(TestVariant(pool, {}, {}), findings));
  EXPECT_FALSE(findings.point || findings.normal || findings.tex_coord || findings.bone_wgh || findings.prim_sphere ||
               findings.prim_capsule || findings.prim_box);
}

}  // namespace

// A strip of 20,000 faces (face f on vertices f, f + 1, f + 2), split over the workers:
// broken vertices 6,003 and 12,001, each met first by the face two before it, and a broken
// opposite vertex of face 17,003. Each face that meets one first goes, the two faces after
// it keep the vertex repaired, and every other face stays in order.
TEST(CheckLargeTest, FacesFarApartAreRemovedInOrderAndTheRestKept) {
  qel_TestPool pool;
  qel_CToolPrepFamily* family = TestFamily(pool, "mtl");
  std::vector<qel_CToolPrepVertex*> aVertex;
  // Face 19,999 uses vertices up to 20,001, hence 20,002 of them. The alternating y makes a
  // zigzag, so each face has a real area.
  for (int i = 0; i < 20002; ++i) aVertex.push_back(TestVertex(pool, {float(i), float(i % 2), 0}, {0, 0, 1}));
  std::vector<qel_CToolPrepFace*> aFace;
  for (int f = 0; f < 20000; ++f) aFace.push_back(TestFace(pool, family, aVertex[size_t(f)], aVertex[size_t(f) + 1], aVertex[size_t(f) + 2]));
  qel_CToolPrepVariant* variant = TestVariant(pool, {"visual"}, aFace);
  // Vertex 6,003 belongs to faces 6,001, 6,002 and 6,003. The lowest of them must be the one
  // removed, even if another worker gets to a later one sooner.
  aVertex[6003]->normal = qel_CToolPrepFrmVec3(V3{kNan, 0, 0});
  aVertex[12001]->point = qel_CToolPrepFrmVec3(V3{kInf, 0, 0});
  qel_CToolPrepVertex* opp = TestVertex(pool, {0, kInf, 0});
  // No other face refers to this vertex, so exactly one face is lost for it.
  aFace[17003]->opp_array.RefAt(1) = opp;

  qel_CToolPrepCheckFindings findings;
  EXPECT_FALSE(CheckVariant(variant, findings));
  EXPECT_TRUE(findings.point);
  EXPECT_TRUE(findings.normal);
  EXPECT_FALSE(findings.tangentu);
  std::vector<qel_CToolPrepFace*> want;
  // Vertex 6,003 costs face 6,001, vertex 12,001 costs face 11,999 and the opposite vertex costs
  // face 17,003. That leaves 19,997 faces, compared by pointer and in order.
  for (int f = 0; f < 20000; ++f)
    if (f != 6001 && f != 11999 && f != 17003) want.push_back(aFace[size_t(f)]);
  EXPECT_EQ(TestFacesOf(variant), want);
  EXPECT_TRUE(IsConstZero3(aVertex[6003]->normal));
  EXPECT_TRUE(IsConstZero3(aVertex[12001]->point));
  EXPECT_TRUE(IsConstZero3(opp->point));
}
