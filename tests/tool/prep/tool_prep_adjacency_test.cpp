// Tests of opposite-vertex and neighbour-face generation: edge pairing by reversed points.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep.h"

namespace {

using Recorder = qel_TestRecorder;

// the face and edge slot across each edge slot; {-1, -1} for none
using Slot = std::array<int, 2>;
using Expect = std::vector<std::array<Slot, 3>>;
// Slot i of a face is the edge facing corner i, running from corner i+1 to corner i+2 modulo 3.
// The second number of a Slot is therefore both the edge slot on the other side and the corner
// lying opposite.
constexpr Slot kNone{-1, -1};

// One mesh and the pairing it must give. expect has a row per face in build order; closed is read
// by the neighbour test alone and is true just where expect holds no kNone, which includes the
// empty mesh.
struct Case {
  const char* name;
  std::function<std::vector<qel_CToolPrepFace*>(qel_CUtilMemPool*)> build;
  Expect expect;
  bool closed;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

qel_CToolPrepVertex* V(qel_CUtilMemPool* pool, float x, float y, float z) { return TestVertex(pool, {x, y, z}); }

// The position of a triangle in t becomes its face number in Expect, and its corner order sets the
// direction of its edges.
std::vector<qel_CToolPrepFace*> Tris(qel_CUtilMemPool* pool, const std::vector<std::array<qel_CToolPrepVertex*, 3>>& t) {
  std::vector<qel_CToolPrepFace*> faces;
  for (const auto& c : t) faces.push_back(TestFace(pool, nullptr, c[0], c[1], c[2]));
  return faces;
}

// a (0,0,0), b (1,0,0), c (0,1,0), d (1,1,0), e (0,0,1) as separate records per use
struct Points {
  // Corners asked for twice agree in position but not in record, so these cases pair only if edges
  // are matched by coordinates and not by vertex pointers.
  explicit Points(qel_CUtilMemPool* p) : pool(p) {}
  qel_CToolPrepVertex* a() const { return V(pool, 0, 0, 0); }
  qel_CToolPrepVertex* b() const { return V(pool, 1, 0, 0); }
  qel_CToolPrepVertex* c() const { return V(pool, 0, 1, 0); }
  qel_CToolPrepVertex* d() const { return V(pool, 1, 1, 0); }
  qel_CToolPrepVertex* e() const { return V(pool, 0, 0, 1); }
  qel_CUtilMemPool* pool;
};

// tetrahedron faces (0,2,1) (0,1,3) (1,2,3) (0,3,2), with one face left out or flipped
std::vector<qel_CToolPrepFace*> Tetra(qel_CUtilMemPool* pool, bool shared, bool drop_last, bool flip_last) {
  std::vector<qel_CToolPrepFace*> faces = TestTetrahedron(pool, nullptr, shared);
  if (drop_last) faces.pop_back();
  if (flip_last) {
    qel_CToolPrepFace* f = faces.back();
    // Reverses the winding: (0,3,2) becomes (0,2,3), with edges 0 to 2, 2 to 3 and 3 to 0. Faces
    // 0, 2 and 1 already run along them in those same directions, so no edge finds a reversed
    // partner.
    std::swap(f->vertex_array.RefAt(1), f->vertex_array.RefAt(2));
  }
  return faces;
}

// Slot 0 of face 0, (0,2,1), is the edge 2 to 1, found reversed in slot 2 of face 2, hence {2, 2}.
// The table is symmetric: if slot i of face f names {g, j}, slot j of face g names {f, i}.
const Expect kTetraClosed = {
    {Slot{2, 2}, Slot{1, 2}, Slot{3, 1}},
    {Slot{2, 1}, Slot{3, 2}, Slot{0, 1}},
    {Slot{3, 0}, Slot{1, 0}, Slot{0, 0}},
    {Slot{2, 0}, Slot{0, 2}, Slot{1, 1}},
};
const Expect kTetraOpen = {
    {Slot{2, 2}, Slot{1, 2}, kNone},
    {Slot{2, 1}, kNone, Slot{0, 1}},
    {kNone, Slot{1, 0}, Slot{0, 0}},
};
// The flipped face pairs with nothing, so the others look as if it were absent. This reads
// kTetraOpen while kCases is being initialised, so kTetraOpen must stay defined above kCases.
Expect TetraFlipped() {
  Expect e = kTetraOpen;
  e.push_back({kNone, kNone, kNone});
  return e;
}

const Case kCases[] = {
    {"shared edge both ways",
     [](qel_CUtilMemPool* p) {
       Points q(p);
       return Tris(p, {{q.a(), q.b(), q.c()}, {q.c(), q.b(), q.d()}});
     },
     {{Slot{1, 2}, kNone, kNone}, {kNone, kNone, Slot{0, 0}}},
     false},
    {"shared edge one way",
     [](qel_CUtilMemPool* p) {
       Points q(p);
       // Both triangles run b to c in the same direction, so touching along that edge does not
       // make them a pair.
       return Tris(p, {{q.a(), q.b(), q.c()}, {q.b(), q.c(), q.d()}});
     },
     {{kNone, kNone, kNone}, {kNone, kNone, kNone}},
     false},
    {"tetrahedron", [](qel_CUtilMemPool* p) { return Tetra(p, true, false, false); }, kTetraClosed, true},
    {"tetrahedron of separate records", [](qel_CUtilMemPool* p) { return Tetra(p, false, false, false); },
     kTetraClosed, true},
    {"tetrahedron missing a face", [](qel_CUtilMemPool* p) { return Tetra(p, true, true, false); }, kTetraOpen, false},
    {"tetrahedron with a flipped face", [](qel_CUtilMemPool* p) { return Tetra(p, true, false, true); },
     TetraFlipped(), false},
    {"three faces on one edge",
     [](qel_CUtilMemPool* p) {
       Points q(p);
       // Faces 1 and 2 both offer b to a against the a to b of face 0. Face 1 comes first and uses
       // it up, so face 2 stays without a partner.
       return Tris(p, {{q.a(), q.b(), q.c()}, {q.b(), q.a(), q.d()}, {q.b(), q.a(), q.e()}});
     },
     {{kNone, kNone, Slot{1, 2}}, {kNone, kNone, Slot{0, 2}}, {kNone, kNone, kNone}},
     false},
    {"oldest pending edge pairs first",
     [](qel_CUtilMemPool* p) {
       Points q(p);
       // Two edges a to b, from faces 0 and 1, are waiting when face 2 brings b to a. Taking the
       // latest one instead of the oldest would give {1, 2} in the last row.
       return Tris(p, {{q.a(), q.b(), q.c()}, {q.a(), q.b(), q.d()}, {q.b(), q.a(), q.e()}});
     },
     {{kNone, kNone, Slot{2, 2}}, {kNone, kNone, kNone}, {kNone, kNone, Slot{0, 2}}},
     false},
    {"face with two corners at one position pairs with itself",
     [](qel_CUtilMemPool* p) {
       Points q(p);
       // Slot 0 runs b to a and slot 2 runs a to b, so they pair within the face. Slot 1 runs a to
       // a, which is its own reverse, yet it must stay empty.
       return Tris(p, {{q.a(), q.b(), q.a()}});
     },
     {{Slot{0, 2}, kNone, Slot{0, 0}}},
     false},
    {"edges meeting in frame 0 only",
     [](qel_CUtilMemPool* p) {
       auto v = [&](qel_CToolPrepVec3 f0, qel_CToolPrepVec3 f1) { return TestVertexFrm(p, TestFrames3(p, {f0, f1})); };
       qel_CToolPrepVertex* a = v({0, 0, 0}, {0, 0, 0});
       qel_CToolPrepVertex* b = v({1, 0, 0}, {1, 0, 0});
       // Matches b in frame 0 but stands at x = 2 instead of 1 in frame 1, so a comparison of
       // frame 0 alone would join edges that later come apart.
       qel_CToolPrepVertex* b_moved = v({1, 0, 0}, {2, 0, 0});
       qel_CToolPrepVertex* c = v({0, 1, 0}, {0, 1, 0});
       qel_CToolPrepVertex* d = v({1, 1, 0}, {1, 1, 0});
       return Tris(p, {{a, b, c}, {c, b_moved, d}});
     },
     {{kNone, kNone, kNone}, {kNone, kNone, kNone}},
     false},
    {"no faces", [](qel_CUtilMemPool*) { return std::vector<qel_CToolPrepFace*>(); }, {}, true},
};

class AdjacencyTest : public ::testing::TestWithParam<Case> {
 protected:
  qel_TestPool pool;
};

TEST_P(AdjacencyTest, OppositeVerticesLieAcrossPairedEdges) {
  const Case& c = GetParam();
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, c.build(pool));
  v->has_normal = true;
  const std::vector<qel_CToolPrepFace*> src = TestFacesOf(v);
  const qel_CToolPrepVariant* r = GenOppVariant(nullptr, pool, v);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->has_opp);
  EXPECT_TRUE(r->has_normal);
  EXPECT_FALSE(r->has_neigh);
  EXPECT_EQ(r->kind_set, v->kind_set);
  const std::vector<qel_CToolPrepFace*> got = TestFacesOf(r);
  ASSERT_EQ(got.size(), c.expect.size());
  for (size_t f = 0; f < got.size(); ++f) {
    EXPECT_NE(got[f], src[f]);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "face " << f << " slot " << i);
      EXPECT_EQ(got[f]->vertex_array[i], src[f]->vertex_array[i]);
      EXPECT_EQ(src[f]->opp_array[i], nullptr);
      const Slot s = c.expect[f][size_t(i)];
      // For {1, 2} the opposite vertex is corner 2 of face 1. Looking it up in the source works
      // because the new faces keep pointing at the same vertex records.
      const qel_CToolPrepVertex* want = s[0] < 0 ? nullptr : src[size_t(s[0])]->vertex_array[s[1]];
      EXPECT_EQ(got[f]->opp_array[i], want);
    }
  }
}

TEST_P(AdjacencyTest, NeighbourFacesLieAcrossPairedEdges) {
  const Case& c = GetParam();
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, c.build(pool));
  const std::vector<qel_CToolPrepFace*> src = TestFacesOf(v);
  const qel_CToolPrepVariant* r = GenNeighVariant(nullptr, pool, v);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->has_neigh);
  EXPECT_EQ(bool(r->closed), c.closed);
  const std::vector<qel_CToolPrepFace*> got = TestFacesOf(r);
  ASSERT_EQ(got.size(), c.expect.size());
  for (size_t f = 0; f < got.size(); ++f) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "face " << f << " slot " << i);
      const Slot s = c.expect[f][size_t(i)];
      // Links must lead to faces of the result and not back into the source, so the lookup goes
      // through got.
      EXPECT_EQ(got[f]->neigh_array[i], s[0] < 0 ? nullptr : got[size_t(s[0])]);
      EXPECT_EQ(got[f]->vertex_array[i]->point.GetRec(), src[f]->vertex_array[i]->point.GetRec());
    }
  }
}

// GoogleTest allows only letters, digits and underscores in these names and needs them distinct,
// so two cases must not differ in punctuation alone. The cast keeps isalnum defined for negative
// char values.
INSTANTIATE_TEST_SUITE_P(Shapes, AdjacencyTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// The neighbour variant is bare geometry: points and bone weights shared, everything else new.
TEST(GenNeighVariant, ResultKeepsOnlyGeometry) {
  qel_TestPool pool;
  qel_CToolPrepFamily* family = TestFamily(pool, "wood", {"crate.png"});
  std::vector<qel_CToolPrepFace*> faces = TestGrid(pool, family, 1, 1);
  TestSetBone(pool, faces[0]->vertex_array[0], "root", 1.0f);
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual", "shadow"}, faces);
  // The values set here differ from those a reset field must show, such as surf_chan 0 against -1
  // and seal_tol 0.25 against 0, so a field copied by mistake is noticed.
  v->prec = 0.5f;
  v->surf_chan = 0;
  v->seal_tol = 0.25f;
  v->key = TestKeys(pool, {0.0f});
  v->has_normal = true;
  v->has_bones = true;
  v->has_opp = true;
  v->has_coloralpha = true;
  v->closed = true;

  const qel_CToolPrepVariant* r = GenNeighVariant(nullptr, pool, v);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind_set, v->kind_set);
  EXPECT_EQ(r->prec, 0.5f);
  EXPECT_EQ(r->key.GetRec(), v->key.GetRec());
  EXPECT_TRUE(r->has_bones);
  EXPECT_TRUE(r->has_neigh);
  EXPECT_FALSE(r->has_normal);
  EXPECT_FALSE(r->has_opp);
  EXPECT_FALSE(r->has_coloralpha);
  // The source was marked closed, but the two triangles have outer edges without a partner, so the
  // flag must be worked out anew and not copied.
  EXPECT_FALSE(r->closed);
  EXPECT_EQ(r->surf_chan, -1);
  EXPECT_EQ(r->seal_tol, 0.0f);
  const std::vector<qel_CToolPrepFace*> got = TestFacesOf(r);
  ASSERT_EQ(got.size(), 2u);
  const qel_CToolPrepFamily* new_family = got[0]->family;
  ASSERT_NE(new_family, nullptr);
  EXPECT_NE(new_family, family);
  EXPECT_EQ(new_family->layer_array, nullptr);
  EXPECT_TRUE(new_family->mtl.IsEmpty());
  EXPECT_EQ(got[1]->family, new_family);
  for (size_t f = 0; f < got.size(); ++f) {
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* s = faces[f]->vertex_array[k];
      const qel_CToolPrepVertex* g = got[f]->vertex_array[k];
      EXPECT_NE(g, s);
      EXPECT_EQ(g->bone_wgh_map, s->bone_wgh_map);
      EXPECT_TRUE(g->normal.IsZero());
      EXPECT_FALSE(g->normal.HasFrmArray());
      EXPECT_EQ(g->tex_coord_array.GetCnt(), 0);
    }
  }
  // corners at one source vertex share one new record
  EXPECT_EQ(got[0]->vertex_array[0], got[1]->vertex_array[0]);
  // The comparison of weight maps in the loop would also hold for two nulls; this proves that
  // weights really came across.
  EXPECT_NE(got[0]->vertex_array[0]->bone_wgh_map, nullptr);
}

TEST(GenNeigh, ReportsProgressOnceWhateverIsSelected) {
  for (const char* pattern : {"visual", "nothing"}) {
    SCOPED_TRACE(pattern);
    qel_TestPool pool;
    qel_CUtilPtr<Recorder> recorder = qel_MakePtr<Recorder>();
    qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
    handler->RegisterBack(recorder.Get());
    qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, TestTetrahedron(pool, nullptr));
    const qel_CToolPrepModel* model = TestModel(pool, "props/crate", {v});
    qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
    cfg->neigh_gen_kind_pat = pattern;
    cfg->neigh_new_kind = "neigh";

    const std::vector<qel_CToolPrepVariant*> got = TestVariantsOf(GenNeigh(handler.Get(), pool, cfg.Get(), model));
    ASSERT_EQ(recorder->reports.size(), 1u);
    EXPECT_EQ(recorder->reports[0].kind, qel_MSG_INFO);
    EXPECT_EQ(recorder->reports[0].code, "tool/prep/tool_prep_normal.generating_seal");
    EXPECT_EQ(recorder->reports[0].text, "Generating neighbor information for \"props/crate\"...");
    EXPECT_EQ(recorder->reports[0].context, "");
    const bool selected = std::string(pattern) == "visual";
    // With a new kind set, the generated variant follows its source, which stays first as the same
    // pointer. A pattern that matches nothing leaves the list at one variant, though the message
    // is still sent.
    ASSERT_EQ(got.size(), selected ? 2u : 1u);
    EXPECT_EQ(got[0], v);
    if (selected) {
      EXPECT_TRUE(got[1]->has_neigh);
      EXPECT_TRUE(got[1]->closed);
      EXPECT_EQ(TestKindsOf(got[1]), std::vector<std::string>{"neigh"});
    }
  }
}

TEST(GenOpp, ReplacesTheSelectedVariantWithoutNewKind) {
  qel_TestPool pool;
  qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, TestTetrahedron(pool, nullptr));
  qel_CToolPrepVariant* other = TestVariant(pool, {"collision"}, TestTetrahedron(pool, nullptr));
  const qel_CToolPrepModel* model = TestModel(pool, "crate", {v, other});
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  // opp_new_kind is left unset, so the result takes the place of its source in the list and keeps
  // its kinds, while the unmatched variant is passed on as the same pointer.
  cfg->opp_gen_kind_pat = "visual";
  const std::vector<qel_CToolPrepVariant*> got = TestVariantsOf(GenOpp(nullptr, pool, cfg.Get(), model));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0], v);
  EXPECT_TRUE(got[0]->has_opp);
  EXPECT_EQ(got[0]->kind_set, v->kind_set);
  EXPECT_EQ(got[1], other);
  EXPECT_FALSE(v->has_opp);
}

}  // namespace
