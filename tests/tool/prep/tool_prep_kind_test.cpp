// Tests of kinds, kind sets, record clones, vertex orderings and the stage frame.
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "tool/prep/tool_prep.h"

namespace {

// ---------------------------------------------------------------------------
// Stage frame

struct StageCase {
  // Becomes the last part of the test's name through the generator in the instantiation, so it has
  // to be unique among the cases and limited to letters, digits and underscores.
  const char* name;
  // An empty string means that no new kind is given: the worker's result then takes the place of
  // the selected variant instead of following it.
  const char* new_kind;
  bool worker_yields_none;
  std::vector<std::string> expected;  // "V1", "R1", "V2", "-" for an empty slot
};

// gtest finds this overload by argument-dependent lookup and prints a failing case by its name
// instead of dumping the bytes of the struct.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class RunStageTest : public ::testing::TestWithParam<StageCase> {};

// V1 is selected through its kind "visual" and V2 is not, so the place of R1 in the result shows
// whether the stage inserted or replaced. The empty slot between them has to vanish from the
// result while it stays in the input.
TEST_P(RunStageTest, SelectedVariantIsReplacedOrFollowed) {
  const StageCase& c = GetParam();
  qel_TestPool pool;
  qel_CToolPrepVariant* v1 = TestVariant(pool, {"lod0", "visual"}, {});
  qel_CToolPrepVariant* v2 = TestVariant(pool, {"physics"}, {});
  qel_CToolPrepModel* model = TestModel(pool, "crate", {v1, nullptr, v2}, {"root"});
  // Taken before the run, so that the later pointer comparison also catches a stage that gives V1
  // a new set with equal contents.
  qel_CToolPrepKindSet* v1_kinds = v1->kind_set;

  qel_CToolPrepVariant* r1 = nullptr;
  std::vector<qel_CToolPrepVariant*> selected_seen;
  auto select = [&](qel_CToolPrepVariant* v) {
    // Recorded before the match is tried, so the list holds rejected variants too and shows which
    // entries were offered and in what order.
    selected_seen.push_back(v);
    return IsKindMatching(nullptr, "", "visual", v);
  };
  auto worker = [&](qel_CToolPrepVariant* v) -> qel_CToolPrepVariant* {
    if (c.worker_yields_none) return nullptr;
    // The clone shares its kind set with v. The stage therefore has to give the clone a set of its
    // own before adding the new kind, or "generated" would turn up in V1 as well.
    r1 = CloneVariant(pool, v);
    return r1;
  };
  qel_CToolPrepModel* result = RunStage(pool, model, c.new_kind, select, worker);

  ASSERT_NE(result, nullptr);
  ASSERT_NE(result, model);
  EXPECT_EQ(result->bone_array, model->bone_array);
  // the absent entry is never offered to select
  EXPECT_EQ(selected_seen, (std::vector<qel_CToolPrepVariant*>{v1, v2}));

  std::vector<std::string> got;
  // Null is tested first, so an empty slot can't be taken for an r1 that was never set. A pointer
  // that is none of the known ones becomes "?" and fails the comparison.
  for (qel_CToolPrepVariant* v : TestVariantsOf(result))
    got.push_back(!v ? "-" : v == v1 ? "V1" : v == v2 ? "V2" : v == r1 && r1 ? "R1" : "?");
  EXPECT_EQ(got, c.expected);

  // the input model and V1's kinds stay as they were
  EXPECT_EQ(TestVariantsOf(model), (std::vector<qel_CToolPrepVariant*>{v1, nullptr, v2}));
  EXPECT_EQ(v1->kind_set, v1_kinds);
  EXPECT_EQ(TestKindsOf(v1), (std::vector<std::string>{"lod0", "visual"}));
  // r1 stays null in the two cases whose worker yields nothing, and then there is no clone to look
  // at.
  if (r1) {
    if (*c.new_kind) {
      EXPECT_NE(r1->kind_set, v1_kinds);
      // The new kind replaces the inherited ones: the clone started with lod0 and visual and ends
      // with "generated" alone.
      EXPECT_EQ(TestKindsOf(r1), (std::vector<std::string>{c.new_kind}));
    } else {
      // With no new kind the clone keeps the very set it shares with V1, since nothing has to be
      // written to it.
      EXPECT_EQ(r1->kind_set, v1_kinds);
    }
  }
}

// A worker that yields nothing acts differently in the two modes. With a new kind nothing is
// added, so V1 and V2 remain; without one the null result still replaces V1 and leaves an empty
// slot, shown as "-".
INSTANTIATE_TEST_SUITE_P(Cases, RunStageTest,
                         ::testing::Values(StageCase{"NewKindFollows", "generated", false, {"V1", "R1", "V2"}},
                                           StageCase{"NoNewKindReplaces", "", false, {"R1", "V2"}},
                                           StageCase{"NewKindWorkerNone", "generated", true, {"V1", "V2"}},
                                           StageCase{"NoNewKindWorkerNone", "", true, {"-", "V2"}}),
                         [](const ::testing::TestParamInfo<StageCase>& i) { return std::string(i.param.name); });

// The pattern "*" would accept any kind, but v1 has an empty set and v2 has none, so neither is
// selected. Both variants must pass through as the same records, and the new model must carry the
// name, source and range of the old one.
TEST(RunStage, NothingSelectedKeepsTheVariantsAndCopiesTheModelFields) {
  qel_TestPool pool;
  qel_CToolPrepVariant* v1 = TestVariant(pool, {}, {});
  qel_CToolPrepVariant* v2 = qel_CToolPrepVariant::Create(pool);  // absent kind set
  qel_CToolPrepModel* model = TestModel(pool, "barrel", {v1, v2});
  model->source = qel_CUtilMemPoolStr::Alloc(pool, "src");
  model->range[0] = 1.5f;
  model->range[1] = 4.0f;
  int worker_calls = 0;
  qel_CToolPrepModel* result = RunStage(
      pool, model, "gen", [&](qel_CToolPrepVariant* v) { return IsKindMatching(nullptr, "", "*", v); },
      [&](qel_CToolPrepVariant*) -> qel_CToolPrepVariant* {
        ++worker_calls;
        return nullptr;
      });
  EXPECT_EQ(worker_calls, 0);
  EXPECT_EQ(TestVariantsOf(result), (std::vector<qel_CToolPrepVariant*>{v1, v2}));
  EXPECT_STREQ(result->name.GetChars(), "barrel");
  EXPECT_STREQ(result->source.GetChars(), "src");
  EXPECT_EQ(result->range[0], 1.5f);
  EXPECT_EQ(result->range[1], 4.0f);
  // Both callbacks are null here as well, so a null model has to be answered before either of them
  // is needed.
  EXPECT_EQ(RunStage(pool, nullptr, "", nullptr, nullptr), nullptr);
}

TEST(ModelNameOf, NameOrEmpty) {
  qel_TestPool pool;
  EXPECT_EQ(ModelNameOf(TestModel(pool, "props/crate", {})), "props/crate");
  EXPECT_EQ(ModelNameOf(nullptr), "");
}

// ---------------------------------------------------------------------------
// Kinds

TEST(IsKindMatching, AbsentAndEmptySetsNeverMatchAndAnyKindMaySelect) {
  qel_TestPool pool;
  qel_CToolPrepVariant* absent = qel_CToolPrepVariant::Create(pool);
  qel_CToolPrepVariant* empty = TestVariant(pool, {}, {});
  qel_CToolPrepVariant* two = TestVariant(pool, {"alpha", "beta"}, {});
  EXPECT_FALSE(IsKindMatching(nullptr, "", "*", absent));
  EXPECT_FALSE(IsKindMatching(nullptr, "", "*", empty));
  // Even an empty pattern fails on an empty set: the pattern is held against the kinds in the set,
  // and here there are none.
  EXPECT_FALSE(IsKindMatching(nullptr, "", "", empty));
  EXPECT_FALSE(IsKindMatching(nullptr, "", "*", nullptr));
  // One matching kind is enough. "be?a" misses "alpha" and fits "beta", so the second kind selects
  // the variant.
  EXPECT_TRUE(IsKindMatching(nullptr, "", "be?a", two));
  EXPECT_TRUE(IsKindMatching(nullptr, "", "alpha", two));
  EXPECT_FALSE(IsKindMatching(nullptr, "", "gamma", two));
}

TEST(AddKind, CreatesTheSetCopiesTheTextAndReportsPresence) {
  qel_TestPool pool;
  qel_CToolPrepVariant* v = qel_CToolPrepVariant::Create(pool);
  {
    std::string temp = "visual";
    // The result tells whether the kind was there before the call, so the first add returns false
    // although it succeeds.
    EXPECT_FALSE(AddKind(pool, v, temp.c_str()));
    // Six characters over six, so the text of temp changes while its length stays the same. Had
    // AddKind kept the pointer instead of the text, the set would not find "visual" below.
    temp.assign("xxxxxx");
  }
  ASSERT_NE(v->kind_set, nullptr);
  // The literal lies at another address than temp did, so finding it shows that kinds are compared
  // by their text.
  EXPECT_TRUE(AddKind(pool, v, "visual"));
  EXPECT_FALSE(AddKind(pool, v, "lod1"));
  // "lod1" was added last and comes first: the set is ordered by text, not by insertion.
  EXPECT_EQ(TestKindsOf(v), (std::vector<std::string>{"lod1", "visual"}));
  EXPECT_FALSE(AddKind(pool, nullptr, "x"));
}

TEST(AppendVariant, CreatesTheListAndAppendsEmptySlots) {
  qel_TestPool pool;
  qel_CToolPrepVariantArray* list = nullptr;
  qel_CToolPrepVariant* v = qel_CToolPrepVariant::Create(pool);
  // The list pointer is passed by reference and is null at this point. The first append creates
  // the array and stores it back, which the checks below depend on.
  AppendVariant(pool, list, v);
  AppendVariant(pool, list, nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCnt(), 2);
  EXPECT_EQ(list->GetAt(0), v);
  // A null variant takes up a slot of its own instead of being skipped, so positions in the list
  // stay meaningful.
  EXPECT_EQ(list->GetAt(1), nullptr);
}

TEST(StrOfKindSet, QuotedKindsInSetOrderOrNone) {
  qel_TestPool pool;
  EXPECT_EQ(StrOfKindSet(nullptr), "<none>");
  EXPECT_EQ(StrOfKindSet(TestVariant(pool, {}, {})->kind_set), "<none>");
  EXPECT_EQ(StrOfKindSet(TestVariant(pool, {"visual"}, {})->kind_set), "\"visual\"");
  // The kinds come out in set order, not in the order given. Quotes and apostrophes get a
  // backslash, and the two bytes of the accented letter are written as hex escapes; the expected
  // literal is escaped once more for C++.
  EXPECT_EQ(StrOfKindSet(TestVariant(pool, {"lod0", "it's \"x\"", "caf\xc3\xa9"}, {})->kind_set),
            "\"caf\\xc3\\xa9\" \"it\\'s \\\"x\\\"\" \"lod0\"");
}

// ---------------------------------------------------------------------------
// Clones

TEST(Clone, NoneGivesNone) {
  qel_TestPool pool;
  // Each clone function passes null through, so a caller can clone an optional record without
  // testing it first.
  EXPECT_EQ(CloneModel(pool, nullptr), nullptr);
  EXPECT_EQ(CloneVariant(pool, nullptr), nullptr);
  EXPECT_EQ(CloneFace(pool, nullptr), nullptr);
  EXPECT_EQ(CloneFaceFull(pool, nullptr), nullptr);
  EXPECT_EQ(CloneVertex(pool, nullptr), nullptr);
  EXPECT_EQ(CloneVertexNoBones(pool, nullptr), nullptr);
}

TEST(Clone, ModelSharesBonesAndLeavesVariantsEmpty) {
  qel_TestPool pool;
  qel_CToolPrepModel* m = TestModel(pool, "crate", {TestVariant(pool, {"a"}, {})}, {"root", "arm"});
  m->source = qel_CUtilMemPoolStr::Alloc(pool, "exporter");
  m->range[0] = -1;
  m->range[1] = 2;
  qel_CToolPrepModel* c = CloneModel(pool, m);
  EXPECT_NE(c, m);
  EXPECT_STREQ(c->source.GetChars(), "exporter");
  EXPECT_STREQ(c->name.GetChars(), "crate");
  EXPECT_EQ(c->range[0], -1);
  EXPECT_EQ(c->range[1], 2);
  // The same array, not an equal one: a change made to the bones through the clone would show in
  // the source model too.
  EXPECT_EQ(c->bone_array, m->bone_array);
  // Null rather than an empty array, so code that gets a fresh clone has to allow for a missing
  // list.
  EXPECT_EQ(c->model_variant_array, nullptr);
}

TEST(Clone, VariantSharesEverythingButFaces) {
  qel_TestPool pool;
  qel_CToolPrepFamily* fam = TestFamily(pool, "wood");
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, TestTetrahedron(pool, fam));
  v->prec = 2.5f;
  v->surf_chan = 1;
  v->seal_tol = 0.01f;
  v->key = TestKeys(pool, {0, 1});
  // One primitive of each sort makes the three arrays exist. Without them the pointer comparisons
  // below would hold trivially, as null equals null.
  qel_InsertBackOf(pool, v->prim_sphere_array, qel_PoolNew<qel_CToolPrepPrimSphere>(pool));
  qel_InsertBackOf(pool, v->prim_capsule_array, qel_PoolNew<qel_CToolPrepPrimCapsule>(pool));
  qel_InsertBackOf(pool, v->prim_box_array, qel_PoolNew<qel_CToolPrepPrimBox>(pool));
  v->could_more_prim = true;
  // Pointers to members let one loop set and check the ten flags by index. A flag added to the
  // variant has to be added here too, or its copying goes untested.
  qel_CUtilInitBool qel_CToolPrepVariant::*const flags[] = {
      &qel_CToolPrepVariant::has_normal, &qel_CToolPrepVariant::has_tangentu, &qel_CToolPrepVariant::has_tangentv,
      &qel_CToolPrepVariant::has_coloralpha, &qel_CToolPrepVariant::has_bones, &qel_CToolPrepVariant::has_opp,
      &qel_CToolPrepVariant::has_neigh, &qel_CToolPrepVariant::closed, &qel_CToolPrepVariant::sealed,
      &qel_CToolPrepVariant::caulked};
  // each flag alone, so that a flag copied from a wrong field shows
  for (size_t set = 0; set < std::size(flags); ++set) {
    SCOPED_TRACE(set);
    // Exactly one flag is true in a pass. In pass 3, for example, has_coloralpha alone is set, so
    // a clone that filled it from has_bones would read false and fail.
    for (size_t f = 0; f < std::size(flags); ++f) v->*flags[f] = f == set;
    qel_CToolPrepVariant* c = CloneVariant(pool, v);
    for (size_t f = 0; f < std::size(flags); ++f) EXPECT_EQ(bool(c->*flags[f]), f == set) << f;
    EXPECT_EQ(c->kind_set, v->kind_set);
    EXPECT_EQ(c->prec, 2.5f);
    EXPECT_EQ(c->surf_chan, 1);
    EXPECT_EQ(c->seal_tol, 0.01f);
    // Comparing the frame records shows that the keys are shared and not merely equal.
    EXPECT_EQ(c->key.GetRec(), v->key.GetRec());
    EXPECT_EQ(c->prim_sphere_array, v->prim_sphere_array);
    EXPECT_EQ(c->prim_capsule_array, v->prim_capsule_array);
    EXPECT_EQ(c->prim_box_array, v->prim_box_array);
    EXPECT_TRUE(c->could_more_prim);
    EXPECT_EQ(c->face_array, nullptr);
  }
}

TEST(Clone, FaceTakesFamilyAndLabelFullCloneAlsoTheCorners) {
  qel_TestPool pool;
  qel_CToolPrepFamily* fam = TestFamily(pool);
  std::vector<qel_CToolPrepFace*> tet = TestTetrahedron(pool, fam);
  qel_CToolPrepFace* f = tet[0];
  f->label = qel_CUtilMemPoolStr::Alloc(pool, "lid");
  // Filled so that the plain clone has opp and neigh entries to leave out and the full clone has
  // some to carry over.
  f->opp_array.SetAt(1, tet[1]->vertex_array[2]);
  f->neigh_array.SetAt(2, tet[3]);

  qel_CToolPrepFace* c = CloneFace(pool, f);
  EXPECT_EQ(c->family, fam);
  EXPECT_STREQ(c->label.GetChars(), "lid");
  // A clone gets a fresh serial. Serials grow in order of creation, so it ranks after its source,
  // and the full clone made later ranks after both.
  EXPECT_GT(c->serial, f->serial);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->vertex_array[i], nullptr);
    EXPECT_EQ(c->opp_array[i], nullptr);
    EXPECT_EQ(c->neigh_array[i], nullptr);
  }

  qel_CToolPrepFace* full = CloneFaceFull(pool, f);
  EXPECT_EQ(full->family, fam);
  EXPECT_STREQ(full->label.GetChars(), "lid");
  EXPECT_GT(full->serial, c->serial);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(full->vertex_array[i], f->vertex_array[i]);
    EXPECT_EQ(full->opp_array[i], f->opp_array[i]);
    EXPECT_EQ(full->neigh_array[i], f->neigh_array[i]);
  }
}

TEST(Clone, VertexSharesFrameDataWithItsOwnTexCoordList) {
  qel_TestPool pool;
  qel_CToolPrepVertex* v = TestVertexFrm(pool, TestFrames3(pool, {{1, 2, 3}, {4, 5, 6}}), TestFrames3(pool, {{0, 0, 1}}));
  v->tangentu = TestFrames3(pool, {{1, 0, 0}});
  v->tangentv = TestFrames3(pool, {{0, 1, 0}});
  v->coloralpha.InsertBackFrm(pool, qel_CToolPrepVec4{1, 1, 1, 0.5f});
  v->tex_coord_array.InsertBack(pool, TestFrames2(pool, {{0.25f, 0.75f}}));
  TestSetBone(pool, v, "root", 1);

  for (bool bones : {true, false}) {
    SCOPED_TRACE(bones);
    qel_CToolPrepVertex* c = bones ? CloneVertex(pool, v) : CloneVertexNoBones(pool, v);
    EXPECT_GT(c->serial, v->serial);
    EXPECT_EQ(c->point.GetRec(), v->point.GetRec());
    EXPECT_EQ(c->normal.GetRec(), v->normal.GetRec());
    EXPECT_EQ(c->tangentu.GetRec(), v->tangentu.GetRec());
    EXPECT_EQ(c->tangentv.GetRec(), v->tangentv.GetRec());
    EXPECT_EQ(c->coloralpha.GetRec(), v->coloralpha.GetRec());
    ASSERT_EQ(c->tex_coord_array.GetCnt(), 1);
    EXPECT_EQ(c->tex_coord_array.GetAt(0).GetRec(), v->tex_coord_array.GetAt(0).GetRec());
    // The two functions differ in this field alone: one shares the weight map, the other leaves it
    // null.
    EXPECT_EQ(c->bone_wgh_map, bones ? v->bone_wgh_map : nullptr);
    // the list itself is the clone's own
    c->tex_coord_array.InsertBack(pool, qel_CToolPrepFrmVec2());
    // The set added to the clone must not reach the source. The second pass of the loop also
    // relies on this, as it expects a clone with one set again.
    EXPECT_EQ(v->tex_coord_array.GetCnt(), 1);
  }
}

// ---------------------------------------------------------------------------
// Vertex orderings

enum class Diff { kNone, kPointX, kBoneWeight, kBoneName, kExtraBone, kNormal, kTangentU, kTangentV, kColor,
                  // The last three concern the texture sets, of which a plain vertex has two.
                  // kTexFewer leaves out the second, kTexValue gives it a larger value and
                  // kTexFrames gives it two frames instead of one.
                  kTexFewer, kTexValue, kTexFrames };

// A vertex with every attribute set; diff makes it greater than the plain one in one place.
qel_CToolPrepVertex* OrderVertex(qel_CUtilMemPool* pool, Diff diff) {
  // Gives 1 for the chosen difference and 0 for the others, so adding it to a component raises
  // just that one. The point's x, for instance, is 2 for kPointX and 1 otherwise.
  auto is = [&](Diff d) { return diff == d ? 1.0f : 0.0f; };
  qel_CToolPrepVertex* v = TestVertex(pool, {1 + is(Diff::kPointX), 2, 3}, {0, 0, 1 + is(Diff::kNormal)});
  v->tangentu = qel_CToolPrepFrmVec3({1, is(Diff::kTangentU), 0});
  v->tangentv = qel_CToolPrepFrmVec3({0, 1, is(Diff::kTangentV)});
  v->coloralpha = qel_CToolPrepFrmVec4({0.5f, 0.5f, 0.5f, 1 + is(Diff::kColor)});
  // "leg" sorts after "arm", which makes the vertex with the other bone name the greater one. The
  // weight is 1.25 for kBoneWeight and 0.25 otherwise.
  TestSetBone(pool, v, diff == Diff::kBoneName ? "leg" : "arm", 0.25f + is(Diff::kBoneWeight));
  if (diff == Diff::kExtraBone) TestSetBone(pool, v, "spine", 0.5f);
  TestAddTexCoord(pool, v, {0.5f, 0.5f});
  // Both frames are (0, 0), the value of the plain vertex's second set, so nothing but the number
  // of frames can decide.
  if (diff == Diff::kTexFrames)
    v->tex_coord_array.InsertBack(pool, TestFrames2(pool, {{0, 0}, {0, 0}}));
  else if (diff != Diff::kTexFewer)
    TestAddTexCoord(pool, v, {0, is(Diff::kTexValue)});
  return v;
}

struct OrderCase {
  const char* name;
  Diff diff;
  int pos, pos_normal, all;  // expected for (vertex with diff, plain vertex)
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class VertexOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VertexOrderTest, FirstDifferenceDecidesAndSwappingNegates) {
  const OrderCase& c = GetParam();
  qel_TestPool pool;
  qel_CToolPrepVertex* a = OrderVertex(pool, c.diff);
  qel_CToolPrepVertex* b = OrderVertex(pool, Diff::kNone);
  // Here the difference makes the vertex smaller, unlike in the other cases. Swapping keeps the
  // expected sign positive for the whole table.
  if (c.diff == Diff::kTexFewer) std::swap(a, b);  // the plain vertex has more sets: it is the greater
  EXPECT_EQ(CompareVertexPos(a, b), c.pos);
  EXPECT_EQ(CompareVertexPosNormal(a, b), c.pos_normal);
  EXPECT_EQ(CompareVertexAll(a, b), c.all);
  // A sort needs an ordering that agrees with itself when its arguments are swapped. The checks
  // ask for exactly 1, 0 or -1, not just for the right sign.
  EXPECT_EQ(CompareVertexPos(b, a), -c.pos);
  EXPECT_EQ(CompareVertexPosNormal(b, a), -c.pos_normal);
  EXPECT_EQ(CompareVertexAll(b, a), -c.all);
}

// The three orderings are nested. Point and bone weights count in each of them, the normal from
// the second on, and tangents, colour and texture sets in the last one alone.
INSTANTIATE_TEST_SUITE_P(Cases, VertexOrderTest,
                         ::testing::Values(OrderCase{"Equal", Diff::kNone, 0, 0, 0},
                                           OrderCase{"PointX", Diff::kPointX, 1, 1, 1},
                                           OrderCase{"BoneWeight", Diff::kBoneWeight, 1, 1, 1},
                                           OrderCase{"BoneName", Diff::kBoneName, 1, 1, 1},
                                           OrderCase{"ExtraBone", Diff::kExtraBone, 1, 1, 1},
                                           OrderCase{"Normal", Diff::kNormal, 0, 1, 1},
                                           OrderCase{"TangentU", Diff::kTangentU, 0, 0, 1},
                                           OrderCase{"TangentV", Diff::kTangentV, 0, 0, 1},
                                           OrderCase{"ColorAlpha", Diff::kColor, 0, 0, 1},
                                           OrderCase{"TexSetCount", Diff::kTexFewer, 0, 0, 1},
                                           OrderCase{"TexValue", Diff::kTexValue, 0, 0, 1},
                                           OrderCase{"TexFrames", Diff::kTexFrames, 0, 0, 1}),
                         [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

TEST(VertexOrder, AbsentVerticesAndAbsentBoneMaps) {
  qel_TestPool pool;
  qel_CToolPrepVertex* weighted = TestVertex(pool, {1, 1, 1});
  TestSetBone(pool, weighted, "root", 0.5f);
  qel_CToolPrepVertex* plain = TestVertex(pool, {1, 1, 1});
  // Null ranks before any vertex and equals null, and a vertex with weights ranks after one at the
  // same point without them. The three functions have to agree on this.
  for (auto* cmp : {&CompareVertexPos, &CompareVertexPosNormal, &CompareVertexAll}) {
    EXPECT_EQ(cmp(nullptr, nullptr), 0);
    EXPECT_EQ(cmp(nullptr, plain), -1);
    EXPECT_EQ(cmp(plain, nullptr), 1);
    EXPECT_EQ(cmp(weighted, plain), 1);
    EXPECT_EQ(cmp(plain, weighted), -1);
  }
  // an empty map is no different from an absent one
  plain->bone_wgh_map = qel_CToolPrepBoneWghMap::Create(pool);
  EXPECT_EQ(CompareVertexPos(plain, TestVertex(pool, {1, 1, 1})), 0);
}


TEST(VertexOrder, RecordsEqualThemselvesAndTheirClonesWithNaN) {
  qel_TestPool pool;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is unequal to itself under ==, so a comparison built on that operator would call this
  // vertex different from itself. The point, the weight and the tangent each carry one to cover
  // the different fields.
  qel_CToolPrepVertex* v = TestVertex(pool, {nan, 1, 2});
  TestSetBone(pool, v, "root", nan);
  v->tangentu = TestFrames3(pool, {{nan, 0, 0}, {1, 0, 0}});
  qel_CToolPrepVertex* clone = CloneVertex(pool, v);  // shares the arrays and the map
  qel_CToolPrepVertex* other = CloneVertex(pool, v);
  other->tangentu = TestFrames3(pool, {{nan, 0, 0}, {1, 0, 1}});
  for (auto* cmp : {&CompareVertexPos, &CompareVertexPosNormal, &CompareVertexAll}) {
    EXPECT_EQ(cmp(v, v), 0);
    EXPECT_EQ(cmp(v, clone), 0);
    EXPECT_EQ(cmp(clone, v), 0);
  }
  // The tangents differ, but this ordering does not look at them.
  EXPECT_EQ(CompareVertexPosNormal(v, other), 0);
  // The NaN in frame 0 decides nothing and the comparison goes on to frame 1, where z is 0 in v
  // and 1 in other. That makes v the lesser.
  EXPECT_EQ(CompareVertexAll(v, other), -1);
  EXPECT_EQ(CompareVertexAll(other, clone), 1);
}
}  // namespace
