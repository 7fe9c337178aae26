// Tests of the runtime build: keys and ranks, pack selection, usages, families, primitives and the model build.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep_rank.h"
#include "tool/prep/tool_prep_variant.h"

namespace {

// GoogleTest builds a fresh fixture for each test, so no packs, reports or pool records carry
// over. The recorder is registered with the handler, which is how errors raised during SelectPack
// or Build end up in rec->reports. The cfg starts without packs; a test adds its own with AddPack
// before it builds.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : handler(qel_MakePtr<qel_CUtilMsgHandler>()),
        rec(qel_MakePtr<qel_TestRecorder>()),
        cfg(qel_MakePtr<qel_CToolPrepCfg>()) {
    handler->RegisterBack(rec.Get());
    // The cfg owns this setting along with its packs, so a test that swaps in a new cfg between
    // cases has to set it again and add its packs again.
    cfg->process_msg_step = 1e30f;
  }
  // The local smart pointer ends with this call, so the returned raw pointer is valid only while
  // cfg->pack_array holds the pack; replacing cfg ends that. The order of calls matters, because
  // packs are tried in the order they were added.
  qel_CToolPrepCfgPack* AddPack(const char* kind_pat, const char* usage_pat, std::vector<const char*> usage_set = {}) {
    qel_CUtilPtr<qel_CToolPrepCfgPack> pack = qel_MakePtr<qel_CToolPrepCfgPack>();
    pack->kind_pat = kind_pat;
    pack->usage_pat = usage_pat;
    for (const char* u : usage_set) pack->usage_set.InsertBack(qel_CUtilStr(u));
    cfg->pack_array.InsertBack(pack.Get());
    return pack.Get();
  }
  qel_CToolPrepRtModel* Build(qel_CToolPrepModel* model) { return BuildRtModel(handler.Get(), pool, cfg.Get(), model); }
  // Walks the usage set node by node, so the result has the set's own order and no duplicates.
  // Expected lists must be written that way: a usage set given as b, a, b reads back as a, b.
  std::vector<std::string> UsagesOf(const qel_CToolPrepRtVariant* rv) {
    std::vector<std::string> out;
    for (auto* n = rv->usage.GetFirstNode(); n; n = n->GetNext()) out.push_back(n->GetKey().GetChars());
    return out;
  }

  qel_TestPool pool;
  qel_CUtilPtr<qel_CUtilMsgHandler> handler;
  qel_CUtilPtr<qel_TestRecorder> rec;
  qel_CUtilPtr<qel_CToolPrepCfg> cfg;
};

// Compare is only held to the sign of its result, not to a size. Reducing it to -1, 0 or 1 lets a
// test check the swapped call simply by negating the expected value.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// ---------------------------------------------------------------------------
// Keys

struct VertexKeyCase {
  const char* name;
  // Builders rather than finished vertices, because the records must come from the pool that the
  // running test owns. A builder may return null, which stands for an absent vertex.
  std::function<qel_CToolPrepVertex*(qel_CUtilMemPool*)> a, b;
  int expected;
};

// Each pair is compared both ways, so a Compare that is not antisymmetric fails even when one
// direction is right. An absent vertex has the same hash as the origin, 0, and precedes a present
// one there; against (-1, 0, 0), whose hash is lower, it therefore comes second. In the frame case
// the hash is 0 from frame 0 and so below 0.5, while frame 1 with x = 9 would reverse the result.
TEST(VertexKeyTest, OrdersByHashThenAttributes) {
  qel_TestPool pool;
  auto at = [](qel_CToolPrepVec3 p, qel_CToolPrepVec3 n = {}) {
    return [p, n](qel_CUtilMemPool* pl) { return TestVertex(pl, p, n); };
  };
  auto none = [](qel_CUtilMemPool*) -> qel_CToolPrepVertex* { return nullptr; };
  const std::vector<VertexKeyCase> cases = {
      // hash 1 < 1.094: the hash decides although x is larger
      {"hash before coordinates", at({1, 0, 0}), at({0, 3, 0}), -1},
      {"equal hash falls back to every attribute", at({0, 0, 0}, {0, 0, 1}), at({0, 0, 0}, {0, 1, 0}), -1},
      // equal when the sum is rounded once, apart when every step rounds to float
      {"hash rounded once", at({-3.875f, 23.6875f, -4.125f}), at({-3.3125f, -12.4375f, 22.5625f}), -1},
      {"absent first at equal hash", none, at({0, 0, 0}), -1},
      {"absent after a smaller hash", none, at({-1, 0, 0}), 1},
      {"equal records are one vertex", at({2, 3, 4}), at({2, 3, 4}), 0},
      {"frame 0 gives the hash",
       [](qel_CUtilMemPool* pl) { return TestVertexFrm(pl, TestFrames3(pl, {{0, 0, 0}, {9, 0, 0}})); },
       at({0.5f, 0, 0}), -1},
  };
  for (const VertexKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    qel_CToolPrepRtVertexKey ka = qel_CToolPrepRtVertexKey::Of(c.a(pool));
    qel_CToolPrepRtVertexKey kb = qel_CToolPrepRtVertexKey::Of(c.b(pool));
    EXPECT_EQ(Sign(qel_CToolPrepRtVertexKey::Compare(ka, kb)), c.expected);
    EXPECT_EQ(Sign(qel_CToolPrepRtVertexKey::Compare(kb, ka)), -c.expected);
  }
}

// DefineAt returns true when an equal key is already stored, so b reports true and is not added.
// The first node must still hold a and not b: the record met first stays the representative. The
// third vertex differs only in its normal, yet counts as a second key.
TEST(VertexKeyTest, SetStoresEqualRecordsOnce) {
  qel_TestPool pool;
  qel_CUtilMemPoolSet<qel_CToolPrepRtVertexKey, qel_CToolPrepRtVertexKey> set;
  qel_CToolPrepVertex* a = TestVertex(pool, {1, 2, 3});
  qel_CToolPrepVertex* b = TestVertex(pool, {1, 2, 3});
  qel_CToolPrepVertex* c = TestVertex(pool, {1, 2, 3}, {0, 0, 1});
  EXPECT_FALSE(set.DefineAt(pool, qel_CToolPrepRtVertexKey::Of(a)));
  EXPECT_TRUE(set.DefineAt(pool, qel_CToolPrepRtVertexKey::Of(b)));
  EXPECT_FALSE(set.DefineAt(pool, qel_CToolPrepRtVertexKey::Of(c)));
  EXPECT_EQ(set.GetCnt(), 2);
  EXPECT_EQ(set.GetFirstNode()->GetKey().vertex, a);
}

// Each pair of faces agrees on everything that precedes the criterion under test, so only that
// criterion can decide. For example, corner1_x and corner1_y share corner 0, and corner 1 then
// decides by hash, 1 for x against 0.365 for y, which gives 1. The early and late faces have equal
// corners and no opposites, so the order of creation, carried by the serial, is all that separates
// them.
TEST(TriKeyTest, OrdersByCornerHashCornersOppositesThenSerial) {
  qel_TestPool pool;
  qel_CToolPrepFamily* fam = TestFamily(pool);
  qel_CToolPrepVertex* o = TestVertex(pool, {0, 0, 0});
  qel_CToolPrepVertex* x = TestVertex(pool, {1, 0, 0});
  qel_CToolPrepVertex* y = TestVertex(pool, {0, 1, 0});
  qel_CToolPrepVertex* far = TestVertex(pool, {5, 5, 5});
  // triangle hash 0.837 for (0,1,0) against 0.5 for (0.5,0,1); the vertex hashes order
  // the other way (0.365 against 0.973)
  qel_CToolPrepFace* by_y = TestFace(pool, fam, y, o, x);
  qel_CToolPrepFace* by_xz = TestFace(pool, fam, TestVertex(pool, {0.5f, 0, 1}), o, x);
  qel_CToolPrepFace* corner1_x = TestFace(pool, fam, o, x, y);
  qel_CToolPrepFace* corner1_y = TestFace(pool, fam, o, y, x);
  qel_CToolPrepFace* opp_none = TestFace(pool, fam, o, x, far);
  qel_CToolPrepFace* opp_set = TestFace(pool, fam, o, x, far);
  // Only this slot separates opp_set from opp_none; without it the pair would fall through to the
  // serials and the case would no longer test opposites.
  opp_set->opp_array.SetAt(1, far);
  qel_CToolPrepFace* early = TestFace(pool, fam, o, far, y);
  qel_CToolPrepFace* late = TestFace(pool, fam, o, far, y);

  struct Case {
    const char* name;
    qel_CToolPrepFace *a, *b;
    int expected;
  };
  const Case cases[] = {
      {"corner 0 hash with its own weight", by_y, by_xz, 1},
      {"corner 1 when corner 0 is equal", corner1_x, corner1_y, 1},
      {"absent opposite vertex first", opp_none, opp_set, -1},
      {"serial last", early, late, -1},
      {"one record", early, early, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ka = qel_CToolPrepRtTriKey::Of(c.a);
    auto kb = qel_CToolPrepRtTriKey::Of(c.b);
    EXPECT_EQ(Sign(qel_CToolPrepRtTriKey::Compare(ka, kb)), c.expected);
    EXPECT_EQ(Sign(qel_CToolPrepRtTriKey::Compare(kb, ka)), -c.expected);
  }
}

// A grid whose corners are partly second records of equal attributes, with equal-hash
// vertices of other normals, absent and present opposite vertices, and a neighbour face
// that is not in the variant.
struct RankMesh {
  qel_CToolPrepVariant* variant;
  std::vector<qel_CToolPrepVertex*> vertices;
  std::vector<qel_CToolPrepFace*> faces;  // those of the variant, then the outside one
};

// The outside face is linked as a neighbour but kept out of the variant, so the rank table can
// reach it only through grid[0]. It goes last in m.faces, and the repeated grid[3] goes just
// before it; the tests rely on both positions when they subtract from m.faces.size() or use
// back().
RankMesh MakeRankMesh(qel_CUtilMemPool* pool) {
  RankMesh m;
  qel_CToolPrepFamily* fam = TestFamily(pool);
  std::vector<qel_CToolPrepFace*> grid = TestGrid(pool, fam, 4, 3);
  uint32_t seed = 7;
  // A small generator with a fixed seed, so every run gets the same mesh. The comma expression
  // first advances the seed and then yields 0 to 3 from its upper bits, so each of the two tests
  // below hits about one corner in four.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 4; };
  for (qel_CToolPrepFace* f : grid)
    for (int k = 0; k < 3; ++k) {
      // Fetched before the corner may be swapped for a clone, so the opposite vertex below is
      // placed at the same point in either case. Sharing the point means sharing the hash, which
      // forces the normal to decide the order.
      qel_CToolPrepVertex* v = f->vertex_array.FetchAtRaw(k);
      if (next() == 0) f->vertex_array.SetAt(k, CloneVertex(pool, v));
      if (next() == 1) f->opp_array.SetAt(k, TestVertex(pool, v->point.GetFrmAt(0), {1, 0, 0}));
    }
  // Built after the corners were partly replaced, so it shares the actual records of grid[0] and
  // not the ones the grid began with.
  qel_CToolPrepFace* outside = TestFace(pool, fam, TestVertex(pool, {9, 9, 9}), grid[0]->vertex_array.FetchAtRaw(1),
                                        grid[0]->vertex_array.FetchAtRaw(0));
  grid[0]->neigh_array.SetAt(2, outside);
  outside->neigh_array.SetAt(2, grid[0]);
  // the same face twice
  grid.push_back(grid[3]);
  m.variant = TestVariant(pool, {"v"}, grid);
  m.faces = grid;
  m.faces.push_back(outside);
  for (qel_CToolPrepFace* f : m.faces)
    for (int k = 0; k < 3; ++k)
      for (qel_CToolPrepVertex* v : {f->vertex_array.FetchAtRaw(k), f->opp_array.FetchAtRaw(k)})
        if (v) m.vertices.push_back(v);
  return m;
}

// Many records of one hash: clones of one vertex, the same point with other normals (over
// the short-run and the long-run sort), a -0 twin of +0, and faces repeating records.
// serial_mode 1 gives one record a serial far from the others, 2 gives two records one
// serial: the table must not depend on serials being dense or distinct.
RankMesh MakeTieMesh(qel_CUtilMemPool* pool, int serial_mode) {
  // The first 40 entries all lie at the origin, so the hash cannot separate them. Every third one
  // is a clone of base, the others have the normal (0, i % 7, 1). For i = 7 that is (0, 0, 1), so
  // this separately made record equals base as well, while i = 8 gives (0, 1, 1) and a different
  // key.
  RankMesh m;
  qel_CToolPrepFamily* fam = TestFamily(pool);
  std::vector<qel_CToolPrepVertex*> pool_v;
  qel_CToolPrepVertex* base = TestVertex(pool, {0, 0, 0}, {0, 0, 1});
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0)
      pool_v.push_back(CloneVertex(pool, base));
    else
      pool_v.push_back(TestVertex(pool, {0, 0, 0}, {0, float(i % 7), 1}));
  }
  // In float comparison -0 equals +0 although the bits differ. The test does not fix an order for
  // the twin; it requires that the table and Compare treat it alike.
  pool_v.push_back(TestVertex(pool, {-0.0f, 0, 0}, {0, 0, 1}));
  pool_v.push_back(TestVertex(pool, {1, 2, 3}));
  for (size_t i = 0; i + 2 < pool_v.size(); i += 2) {
    // The third corner steps through the entries 2, 16 and 30 in turn, as i = 0, 2, 4 and 6 give
    // 2, 16, 30 and 44 % 42 = 2, so the same records recur across faces. The opposite index
    // reaches the -0 twin at entry 40 when i = 8, since 8 * 5 = 40.
    qel_CToolPrepFace* f = TestFace(pool, fam, pool_v[i], pool_v[i + 1], pool_v[(i * 7 + 2) % pool_v.size()]);
    f->opp_array.SetAt(1, pool_v[(i * 5) % pool_v.size()]);
    m.faces.push_back(f);
  }
  // Serials must be changed before the table is built from the variant. In mode 2 the two records
  // have different normals, (0, 0, 1) for entry 7 and (0, 1, 1) for entry 8, so a table that told
  // vertices apart by serial alone would merge two keys.
  if (serial_mode == 1) pool_v[5]->serial += uint64_t(1) << 40;
  if (serial_mode == 2) pool_v[7]->serial = pool_v[8]->serial;
  m.variant = TestVariant(pool, {"v"}, m.faces);
  for (qel_CToolPrepFace* f : m.faces)
    for (int k = 0; k < 3; ++k)
      for (qel_CToolPrepVertex* v : {f->vertex_array.FetchAtRaw(k), f->opp_array.FetchAtRaw(k)})
        if (v) m.vertices.push_back(v);
  return m;
}

int CompareInt(int a, int b) { return a < b ? -1 : (b < a ? 1 : 0); }

void ExpectRanksOrderAsTheKeys(qel_CUtilMemPool* pool, const RankMesh& m, bool has_outside);

// Every mesh gets its own pool, which must outlive the table built in it. Only the grid mesh has a
// face outside the variant and a repeated face, so only there are those checks switched on. The
// name is compared through std::string because comparing two character pointers would compare
// addresses.
TEST(RankTableTest, RanksOrderAsTheKeys) {
  const std::vector<std::pair<const char*, std::function<RankMesh(qel_CUtilMemPool*)>>> meshes = {
      {"grid", MakeRankMesh},
      {"ties", [](qel_CUtilMemPool* p) { return MakeTieMesh(p, 0); }},
      {"ties, sparse serials", [](qel_CUtilMemPool* p) { return MakeTieMesh(p, 1); }},
      {"ties, shared serial", [](qel_CUtilMemPool* p) { return MakeTieMesh(p, 2); }},
  };
  for (const auto& [name, make] : meshes) {
    SCOPED_TRACE(name);
    qel_TestPool pool;
    RankMesh m = make(pool);
    ExpectRanksOrderAsTheKeys(pool, m, name == std::string("grid"));
  }
}

// Uses Compare on the keys as the reference and checks the ranks against it for all pairs, which
// is quadratic and suits only small meshes. The ASSERT macros need a function returning void and
// leave just this helper, not the test that called it.
void ExpectRanksOrderAsTheKeys(qel_CUtilMemPool* pool, const RankMesh& m, bool has_outside) {
  std::vector<int> face_rec;
  const qel_CToolPrepRtRankTable* t = BuildRankTable(pool, m.variant, &face_rec);
  // face_rec has one entry per face in the variant's list, repeats included, so both places of
  // grid[3] must name the same record. The outside face has a record in the table but no entry
  // here.
  ASSERT_EQ(face_rec.size(), m.faces.size() - (has_outside ? 1 : 0));
  if (has_outside) {
    EXPECT_EQ(face_rec[3], face_rec.back());
  }

  for (qel_CToolPrepVertex* a : m.vertices)
    for (qel_CToolPrepVertex* b : m.vertices) {
      int ra = FindVertexRank(t, a), rb = FindVertexRank(t, b);
      ASSERT_GE(ra, 0);
      auto ka = qel_CToolPrepRtVertexKey::Of(a), kb = qel_CToolPrepRtVertexKey::Of(b);
      EXPECT_EQ(CompareInt(ra, rb), Sign(qel_CToolPrepRtVertexKey::Compare(ka, kb)));
    }
  for (qel_CToolPrepFace* a : m.faces) {
    // A record index and a rank are different things: records are per face and index the table's
    // arrays, while a rank is a position in key order. The record must lead back to the very same
    // face, not merely to one that compares equal.
    int rec = FindTriRec(t, a);
    ASSERT_GE(rec, 0);
    EXPECT_EQ(t->tri_face[rec], a);
    // Each record takes six ints in tri_vert, and the first three are the ranks of its corners.
    // Corner 1 of record 2 is therefore at 6 * 2 + 1 = 13.
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(t->tri_vert[6 * rec + k], FindVertexRank(t, a->vertex_array.FetchAtRaw(k)));
    for (qel_CToolPrepFace* b : m.faces)
      EXPECT_EQ(CompareInt(FindTriRank(t, a), FindTriRank(t, b)),
                Sign(qel_CToolPrepRtTriKey::Compare(qel_CToolPrepRtTriKey::Of(a), qel_CToolPrepRtTriKey::Of(b))));
  }
  if (has_outside) {
    // tri_neigh has three ints per record and stores record indices, not ranks. Slot 2 of faces[0]
    // is the slot that MakeRankMesh linked to the outside face, so it must give the outside face's
    // record.
    EXPECT_EQ(t->tri_neigh[3 * FindTriRec(t, m.faces[0]) + 2], FindTriRec(t, m.faces.back()));
  }

  // a record outside the table finds its equal; a key the table does not hold has no rank
  qel_CToolPrepVertex* twin = CloneVertex(pool, m.vertices[0]);
  EXPECT_EQ(FindVertexRank(t, twin), FindVertexRank(t, m.vertices[0]));
  // This vertex was made after the table and equals nothing in it, so the lookup has to return -1
  // instead of the nearest rank. Used as corner 0 of the late face, it makes that face's key
  // unknown as well, although its other two corners are in the table.
  qel_CToolPrepVertex* fresh = TestVertex(pool, {-5, 0, 0});
  EXPECT_EQ(FindVertexRank(t, fresh), -1);
  qel_CToolPrepFace* late = TestFace(pool, TestFamily(pool), fresh, m.vertices[0], m.vertices[1]);
  EXPECT_EQ(FindTriRec(t, late), -1);
  EXPECT_EQ(FindTriRank(t, late), -1);
}

// The table is the same whatever the number of threads: a grid large enough to be split,
// four records of other normals at every grid point, met in an order drawn from a seed (so
// runs of equal hashes, out of key order, reach across the pieces of the range), and
// neighbours on the diagonals.
TEST(RankTableTest, SameTableOnOneThreadAndOnMany) {
  qel_TestPool pool;
  qel_CToolPrepFamily* fam = TestFamily(pool);
  constexpr int kN = 100;
  const qel_CToolPrepVec3 normals[4] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}};
  std::vector<qel_CToolPrepVertex*> point;
  for (int y = 0; y <= kN; ++y)
    for (int x = 0; x <= kN; ++x)
      for (const qel_CToolPrepVec3& n : normals) point.push_back(TestVertex(pool, {float(x), float(y), 0}, n));
  uint32_t seed = 11;
  auto corner = [&](int x, int y) {
    seed = seed * 1103515245u + 12345u;
    // The four records of a grid point are stored next to each other, one per normal. For x = 1
    // and y = 2 they start at 4 * (2 * 101 + 1) = 812, and the seed picks one of 812 to 815.
    return point[size_t(4 * (y * (kN + 1) + x)) + (seed >> 16) % 4];
  };
  std::vector<qel_CToolPrepFace*> grid;
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      qel_CToolPrepFace* lo = TestFace(pool, fam, corner(x, y), corner(x + 1, y), corner(x + 1, y + 1));
      qel_CToolPrepFace* hi = TestFace(pool, fam, corner(x, y), corner(x + 1, y + 1), corner(x, y + 1));
      // Slot i stands for the edge from corner i + 1 to corner i + 2. The diagonal is therefore
      // slot 1 in lo, from corner 2 back to corner 0, and slot 2 in hi, from corner 0 to corner 1.
      // The link is set by hand because the two faces draw their corner records independently and
      // may not share any.
      lo->neigh_array.SetAt(1, hi);
      hi->neigh_array.SetAt(2, lo);
      grid.insert(grid.end(), {lo, hi});
    }
  qel_CToolPrepVariant* variant = TestVariant(pool, {"v"}, grid);
  // Builds the table under a thread limit, checks its order, and flattens it into plain numbers so
  // that two tables can be compared with one equality. The mesh and variant are made once outside,
  // so both runs start from identical input and only the limit differs.
  auto table_of = [&](int threads) {
    // The limit holds for as long as this object lives, so it has to stay a named local that
    // covers the whole build. It is an upper bound on parallelism, not a demand for that many
    // threads.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    std::vector<int> face_rec;
    const qel_CToolPrepRtRankTable* t = BuildRankTable(pool, variant, &face_rec);
    // records ascend with their keys, a rank per key; vertex ranks strictly ascend
    for (int r = 1; r < t->GetRecCnt(); ++r) {
      int order = qel_CToolPrepRtTriKey::Compare(qel_CToolPrepRtTriKey::Of(t->tri_face[r - 1]),
                                                 qel_CToolPrepRtTriKey::Of(t->tri_face[r]));
      EXPECT_LT(order, 1) << r;
      // Equal keys must share a rank and a greater key must get the next one, so ranks have no
      // gaps. Together with the check above this fixes every rank relative to the one before it.
      EXPECT_EQ(t->tri_rank[r] - t->tri_rank[r - 1], order < 0 ? 1 : 0) << r;
    }
    for (int r = 1; r < t->GetVertexRankCnt(); ++r)
      EXPECT_LT(qel_CToolPrepRtVertexKey::Compare(qel_CToolPrepRtVertexKey::Of(t->rank_vertex[r - 1]),
                                                  qel_CToolPrepRtVertexKey::Of(t->rank_vertex[r])),
                0)
          << r;
    // Six columns: face serials, face ranks, corner and opposite data, neighbours, the vertex that
    // represents each rank, and the record of each input face. Representatives are included
    // because a threaded build could order the keys correctly and still pick another of several
    // equal records. A null representative, the absent vertex, is written as -1.
    std::vector<std::vector<int64_t>> out(6);
    for (int r = 0; r < t->GetRecCnt(); ++r) {
      out[0].push_back(static_cast<int64_t>(t->tri_face[r]->serial));
      out[1].push_back(t->tri_rank[r]);
    }
    out[2].assign(t->tri_vert.begin(), t->tri_vert.end());
    out[3].assign(t->tri_neigh.begin(), t->tri_neigh.end());
    for (const qel_CToolPrepVertex* v : t->rank_vertex) out[4].push_back(v ? static_cast<int64_t>(v->serial) : -1);
    out[5].assign(face_rec.begin(), face_rec.end());
    return out;
  };
  const std::vector<std::vector<int64_t>> one = table_of(1);
  ASSERT_EQ(one[0].size(), grid.size());
  // Guards the test's own input. An inner grid point is a corner of six triangles, so one of its
  // four normals is missed with a chance of (3/4)^6, about 0.18, which leaves about 33,000 of the
  // 40,804 records in use. The bound is 3 * 101 * 101 = 30,603; far fewer would mean that the
  // equal-hash runs are too thin to test much.
  EXPECT_GT(one[4].size(), 3u * (kN + 1) * (kN + 1));  // nearly every record its own rank
  EXPECT_EQ(table_of(8), one);
}

// AssignTriangles both fills the family and leaves its rank table in rv->rank_table. The family
// stores record indices, so they have to be read through tri_rank before they can be compared with
// what FindTriRank returns.
TEST(RankTableTest, AssignTrianglesFillsTheFamilyInKeyOrder) {
  qel_TestPool pool;
  RankMesh m = MakeRankMesh(pool);
  qel_CToolPrepRtVariant* rv = qel_CToolPrepRtVariant::Create(pool);
  AssignTriangles(pool, nullptr, rv, m.variant);
  ASSERT_EQ(rv->family_rec_array.GetCnt(), 1);
  const qel_CToolPrepRtFamily* rf = rv->family_rec_array[0];
  const qel_CToolPrepRtRankTable* t = rv->rank_table;
  // one record per key, ascending; the duplicated face counts once, the outside one not at all
  ASSERT_EQ(rf->tri_rec_array.GetCnt(), static_cast<int>(m.faces.size()) - 2);
  for (int i = 1; i < rf->tri_rec_array.GetCnt(); ++i)
    EXPECT_LT(t->tri_rank[rf->tri_rec_array[i - 1]], t->tri_rank[rf->tri_rec_array[i]]);
  std::vector<int> ranks;
  for (int rec : rf->tri_rec_array) ranks.push_back(t->tri_rank[rec]);
  // Stops one short of the end because the last face is the outside one. That face does have a
  // rank in the table, being a neighbour, and the final check requires that this rank does not
  // appear in the family.
  for (size_t f = 0; f + 1 < m.faces.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_NE(std::find(ranks.begin(), ranks.end(), FindTriRank(t, m.faces[f])), ranks.end());
  }
  EXPECT_EQ(std::find(ranks.begin(), ranks.end(), FindTriRank(t, m.faces.back())), ranks.end());
}

// ---------------------------------------------------------------------------
// Pack selection and usages

TEST_F(StoreTest, FirstMatchingPackWins) {
  qel_CToolPrepCfgPack* other = AddPack("phys*", "*");
  qel_CToolPrepCfgPack* first = AddPack("b*", "*");
  qel_CToolPrepCfgPack* second = AddPack("a", "*");
  qel_CToolPrepVariant* v = TestVariant(pool, {"a", "bx"}, {});
  qel_CToolPrepModel* m = TestModel(pool, "crate", {v});
  EXPECT_EQ(SelectPack(handler.Get(), cfg.Get(), m, v, 0), first);
  EXPECT_NE(first, second);
  EXPECT_NE(first, other);
  EXPECT_TRUE(rec->reports.empty());
}

TEST_F(StoreTest, NoMatchingPackIsReportedWithVariantNumberFromOne) {
  AddPack("visual", "*");
  qel_CToolPrepModel* m = TestModel(pool, "crate", {});
  struct Case {
    std::vector<const char*> kinds;
    int idx;
    const char* text;
  };
  const Case cases[] = {
      {{}, 2, "No matching kind found for variant 3 of model \"crate\" having kinds <none>. "},
      {{"lod1", "shadow"}, 0,
       "No matching kind found for variant 1 of model \"crate\" having kinds \"lod1\" \"shadow\". "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The recorder collects across cases, so without this the second case would find two reports
    // and check the text of the first.
    rec->reports.clear();
    qel_CToolPrepVariant* v = qel_CToolPrepVariant::Create(pool);
    for (const char* k : c.kinds) AddKind(pool, v, qel_CUtilMemPoolStr::Alloc(pool, k));
    EXPECT_EQ(SelectPack(handler.Get(), cfg.Get(), m, v, c.idx), nullptr);
    ASSERT_EQ(rec->reports.size(), 1u);
    EXPECT_EQ(rec->reports[0].kind, qel_MSG_ERROR);
    EXPECT_EQ(rec->reports[0].code, "tool/prep/tool_prep_store.kind_not_found");
    EXPECT_EQ(rec->reports[0].text, c.text);
  }
}

// A usage comes from a kind that matches usage_pat or straight from usage_set, and the two sources
// are merged into one ordered set. The empty pattern matches neither kind, so that case shows the
// usage set working alone. A variant left with no usage is dropped without an error, unlike one
// for which no pack matches.
TEST_F(StoreTest, UsagesComeFromMatchingKindsAndTheUsageSet) {
  struct Case {
    const char* usage_pat;
    std::vector<const char*> usage_set;
    std::vector<std::string> expected;  // empty: the variant is dropped
  };
  const Case cases[] = {
      {"vis*", {}, {"visual"}},
      {"", {"b", "a", "b"}, {"a", "b"}},
      {"*", {"extra"}, {"extra", "phys", "visual"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage_pat);
    cfg = qel_MakePtr<qel_CToolPrepCfg>();
    cfg->process_msg_step = 1e30f;
    rec->reports.clear();
    AddPack("*", c.usage_pat, c.usage_set);
    qel_CToolPrepFamily* fam = TestFamily(pool);
    qel_CToolPrepVariant* v = TestVariant(pool, {"visual", "phys"}, TestTetrahedron(pool, fam));
    qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {v}));
    ASSERT_NE(rm, nullptr);
    if (c.expected.empty()) {
      EXPECT_EQ(rm->variant_array.GetCnt(), 0);
    } else {
      ASSERT_EQ(rm->variant_array.GetCnt(), 1);
      EXPECT_EQ(UsagesOf(rm->variant_array[0]), c.expected);
    }
    // Counts errors only, so reports of other kinds do not fail the test.
    EXPECT_EQ(std::count_if(rec->reports.begin(), rec->reports.end(),
                            [](const qel_TestReport& r) { return r.kind == qel_MSG_ERROR; }),
              0);
  }
}

// ---------------------------------------------------------------------------
// Families, textures, samplers and primitives

TEST(SamplerModeTest, WordFromWrapAndFilterTexts) {
  qel_TestPool pool;
  struct Case {
    const char *wrap_x, *wrap_y, *wrap_z, *filter;
    int expected;
  };
  const Case cases[] = {
      {"mirror", "clamp", "repeat", "std", 74},
      {"Clamp", "CLAMP", "Mirror", "Std", 0},
      {"clamp", "clamp", "clamp", "", 7},
      {"mirror", "mirror", "mirror", "std", 120},
      {"", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wrap_x << " " << c.wrap_y << " " << c.wrap_z << " " << c.filter);
    qel_CToolPrepLayer* l = qel_CToolPrepLayer::Create(pool);
    l->wrap_x = c.wrap_x;
    l->wrap_y = c.wrap_y;
    l->wrap_z = c.wrap_z;
    l->filter = c.filter;
    EXPECT_EQ(SamplerModeOf(l), c.expected);
  }
  EXPECT_EQ(SamplerModeOf(nullptr), 0);
}

// The two families are separate records with equal content, so merging must go by content and not
// by pointer. Each case then alters one property of fb before the build. The extra layer repeats
// the first layer's texture name, so the lists differ only in length, and a comparison that
// stopped at the shorter list would wrongly merge them.
TEST_F(StoreTest, EqualFamiliesMergeAndDifferentOnesStayApart) {
  AddPack("*", "*");
  struct Case {
    const char* name;
    std::function<void(qel_CToolPrepFamily*)> change;
    int family_cnt;
  };
  const Case cases[] = {
      {"equal content", [](qel_CToolPrepFamily*) {}, 1},
      {"other mtl", [this](qel_CToolPrepFamily* f) { f->mtl = qel_CUtilMemPoolStr::Alloc(pool, "stone"); }, 2},
      {"trailing extra layer",
       [this](qel_CToolPrepFamily* f) {
         qel_CToolPrepLayer* l = qel_CToolPrepLayer::Create(pool);
         l->tex_name = qel_CUtilMemPoolStr::Alloc(pool, "a.png");
         qel_InsertBackOf(pool, f->layer_array, l);
       },
       2},
      {"other wrap text", [](qel_CToolPrepFamily* f) { f->layer_array->RefAt(0)->wrap_x = "clamp"; }, 2},
      {"other frict", [](qel_CToolPrepFamily* f) { f->frict = 0.5f; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel_CToolPrepFamily* fa = TestFamily(pool, "wood", {"a.png"});
    qel_CToolPrepFamily* fb = TestFamily(pool, "wood", {"a.png"});
    c.change(fb);
    std::vector<qel_CToolPrepFace*> faces = TestTetrahedron(pool, fa);
    faces[2]->family = fb;
    faces[3]->family = fb;
    qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {TestVariant(pool, {"v"}, faces)}));
    ASSERT_EQ(rm->variant_array.GetCnt(), 1);
    const qel_CToolPrepRtVariant* rv = rm->variant_array[0];
    ASSERT_EQ(rv->family_rec_array.GetCnt(), c.family_cnt);
    // Family fa belongs to the first faces, so it heads the list whether or not fb merges into it.
    // After a merge it holds all four triangles, otherwise each family keeps two.
    EXPECT_EQ(rv->family_rec_array[0]->family, fa);
    EXPECT_EQ(rv->family_rec_array[0]->tri_rec_array.GetCnt(), c.family_cnt == 1 ? 4 : 2);
    EXPECT_EQ(rv->family_array.GetCnt(), c.family_cnt);
  }
}

// Families are numbered as they are met, with primitives ahead of triangles. Box and capsule share
// one family and so both get index 0, which moves the tetrahedron's family to 1. The family_idx
// stored in a primitive depends on this order, so registering triangles first would change those
// indices.
TEST_F(StoreTest, PrimitivesFixFamilyIndicesBeforeTriangles) {
  AddPack("*", "*");
  qel_CToolPrepFamily* tri_fam = TestFamily(pool, "wood", {"z.png", "a.png"});
  qel_CToolPrepFamily* box_fam = TestFamily(pool, "metal", {"box_only.png"});
  box_fam->frict = 0.25f;
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, TestTetrahedron(pool, tri_fam));
  // a sphere without family is left out; the primitives' family comes before the faces'
  qel_CToolPrepPrimSphere* lost = qel_PoolNew<qel_CToolPrepPrimSphere>(pool);
  lost->radius = 3;
  qel_InsertBackOf(pool, v->prim_sphere_array, lost);
  // The element type is spelled out because nullptr does not carry one. This covers a null entry
  // in the list, as opposed to the entry above that exists but has no family; neither may reach
  // the output.
  qel_InsertBackOf<qel_CToolPrepPrimSphere*>(pool, v->prim_sphere_array, nullptr);
  qel_CToolPrepPrimBox* box = qel_PoolNew<qel_CToolPrepPrimBox>(pool);
  box->family = box_fam;
  box->center = {1, 2, 3};
  // Deliberately not of unit length, so the checks below show that the quaternion arrives with its
  // values unchanged rather than normalised.
  box->quat = {0, 0, 0.5f, 2};
  box->locextend = {4, 5, 6};
  qel_InsertBackOf(pool, v->prim_box_array, box);
  qel_CToolPrepPrimCapsule* cap = qel_PoolNew<qel_CToolPrepPrimCapsule>(pool);
  cap->family = box_fam;
  cap->radius = 7;
  qel_InsertBackOf(pool, v->prim_capsule_array, cap);
  v->could_more_prim = true;

  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {v}));
  ASSERT_EQ(rm->variant_array.GetCnt(), 1);
  const qel_CToolPrepRtVariant* rv = rm->variant_array[0];
  ASSERT_EQ(rv->family_rec_array.GetCnt(), 2);
  EXPECT_EQ(rv->family_rec_array[0]->family, box_fam);
  EXPECT_EQ(rv->family_rec_array[1]->family, tri_fam);
  EXPECT_EQ(rv->prim_sphere_array.GetCnt(), 0);
  ASSERT_EQ(rv->prim_capsule_array.GetCnt(), 1);
  EXPECT_EQ(rv->prim_capsule_array[0].family_idx, 0);
  EXPECT_EQ(rv->prim_capsule_array[0].radius, 7);
  ASSERT_EQ(rv->prim_box_array.GetCnt(), 1);
  EXPECT_EQ(rv->prim_box_array[0].family_idx, 0);
  EXPECT_EQ(rv->prim_box_array[0].quat.z, 0.5f);
  EXPECT_EQ(rv->prim_box_array[0].quat.w, 2);
  EXPECT_EQ(rv->prim_box_array[0].locextend.z, 6);
  EXPECT_TRUE(rv->could_more_prim);

  // texture names only from families of faces; the primitives' layer finds none
  ASSERT_EQ(rm->tex_name_array.GetCnt(), 2);
  EXPECT_STREQ(rm->tex_name_array[0].GetChars(), "a.png");
  EXPECT_STREQ(rm->tex_name_array[1].GetChars(), "z.png");
  const qel_CToolPrepRtFamily* tri_rf = rv->family_rec_array[1];
  ASSERT_EQ(tri_rf->tex_idx_array->GetCnt(), 2);
  EXPECT_EQ(tri_rf->tex_idx_array->GetAt(0), 1);
  EXPECT_EQ(tri_rf->tex_idx_array->GetAt(1), 0);
  EXPECT_EQ(rv->family_rec_array[0]->tex_idx_array->GetAt(0), -1);
  EXPECT_EQ(rv->tex_layer_cnt, 2);

  // the box-only family is listed with no packets
  ASSERT_EQ(rv->family_array.GetCnt(), 2);
  // family_array runs parallel to family_rec_array, so a family used only by primitives still
  // needs its empty entry to keep the family_idx values valid. The tetrahedron's four triangles
  // give the other entry 4 * 3 = 12 indices.
  EXPECT_EQ(rv->family_array[0].packet_cnt, 0);
  EXPECT_EQ(rv->family_array[0].sum.idx_cnt, 0);
  EXPECT_EQ(rv->family_array[1].packet_cnt, 1);
  EXPECT_EQ(rv->family_array[1].sum.idx_cnt, 12);
}

// Names are collected from all variants of the model, including one that no pack matches, so the
// dropped variant's a.png and m.png take the indices 0 and 1 and z.png moves to 2. The map has to
// agree with the position of each name in the sorted array.
TEST_F(StoreTest, TextureNamesComeFromEveryVariantInSetOrder) {
  AddPack("keep", "*");
  qel_CToolPrepVariant* kept = TestVariant(pool, {"keep"}, TestTetrahedron(pool, TestFamily(pool, "", {"z.png"})));
  qel_CToolPrepVariant* dropped = TestVariant(pool, {"drop"}, TestTetrahedron(pool, TestFamily(pool, "", {"m.png", "a.png"})));
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {kept, dropped}));
  std::vector<std::string> names;
  for (const qel_CUtilCoStr& n : rm->tex_name_array) names.push_back(n.GetChars());
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "m.png", "z.png"}));
  for (int i = 0; i < rm->tex_name_array.GetCnt(); ++i)
    EXPECT_EQ(rm->tex_name_map.GetAtDefault(rm->tex_name_array[i], -1), i);
  EXPECT_EQ(rm->variant_array.GetCnt(), 1);
}

// ---------------------------------------------------------------------------
// Model build

TEST_F(StoreTest, BonesKeepSourceOrderAndLaterNamesWin) {
  AddPack("*", "*");
  qel_CToolPrepModel* m = TestModel(pool, "m", {}, {"root", "arm", "root"});
  m->bone_array->RefAt(1)->transl = {1, 2, 3};
  qel_CToolPrepRtModel* rm = Build(m);
  ASSERT_EQ(rm->bone_name_array.GetCnt(), 3);
  EXPECT_STREQ(rm->bone_name_array[1].GetChars(), "arm");
  EXPECT_EQ(rm->bone_transf_array[1].transl.y, 2);
  EXPECT_EQ(rm->bone_transf_array[0].quat.w, 1);
  EXPECT_EQ(rm->bone_name_map.GetAtDefault("root", -1), 2);
  EXPECT_EQ(rm->bone_name_map.GetAtDefault("arm", -1), 1);
}

// The two variants with prec 1 must come out in the order they were built, b before c, which calls
// for a stable sort. Every variant has a single kind and the pattern "*" turns it into its only
// usage, so that usage serves as a label for reading the order back.
TEST_F(StoreTest, VariantsAscendByPrecKeepingBuildOrderOnTies) {
  AddPack("*", "*");
  qel_CToolPrepFamily* fam = TestFamily(pool);
  const char* kinds[] = {"a", "b", "c", "d"};
  const float precs[] = {2, 1, 1, 0.5f};
  std::vector<qel_CToolPrepVariant*> vs;
  for (int i = 0; i < 4; ++i) {
    vs.push_back(TestVariant(pool, {kinds[i]}, TestTetrahedron(pool, fam)));
    vs.back()->prec = precs[i];
  }
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", vs));
  std::vector<std::string> order;
  for (const qel_CToolPrepRtVariant* rv : rm->variant_array) order.push_back(UsagesOf(rv)[0]);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST_F(StoreTest, BoundAndRange) {
  AddPack("matched", "*");
  qel_CToolPrepFamily* fam = TestFamily(pool);
  const float big = 3.4028235e38f;
  {
    SCOPED_TRACE("no variants");
    qel_CToolPrepModel* m = TestModel(pool, "m", {});
    m->range[0] = 1;
    m->range[1] = 2;
    qel_CToolPrepRtModel* rm = Build(m);
    EXPECT_EQ(rm->variant_array.GetCnt(), 0);
    // With nothing to enclose, the bound stays inverted at the largest finite float, minimum above
    // maximum. Code that reads the bound has to allow for this state. The model's range of 1 to 2
    // is likewise not taken over, and the start stays 0.
    EXPECT_EQ(rm->bound_min.x, big);
    EXPECT_EQ(rm->bound_max.z, -big);
    EXPECT_EQ(rm->range[0], 0);
  }
  {
    SCOPED_TRACE("unmatched variant still widens the bound, frames by MinFrm and MaxFrm");
    // Both frames count: y = -1, x = 2 and z = 3 occur only in frame 1, while the 1 in bound_max.y
    // comes from the second corner. The bound must cover them even though the variant itself is
    // not built.
    qel_CToolPrepVertex* moving = TestVertexFrm(pool, TestFrames3(pool, {{0, 0, 0}, {2, -1, 3}}));
    qel_CToolPrepFace* f = TestFace(pool, fam, moving, TestVertex(pool, {1, 1, 1}), TestVertex(pool, {0, 0.5f, 0}));
    qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {TestVariant(pool, {"other"}, {f})}));
    EXPECT_EQ(rm->variant_array.GetCnt(), 0);
    EXPECT_EQ(rm->bound_min.x, 0);
    EXPECT_EQ(rm->bound_min.y, -1);
    EXPECT_EQ(rm->bound_min.z, 0);
    EXPECT_EQ(rm->bound_max.x, 2);
    EXPECT_EQ(rm->bound_max.y, 1);
    EXPECT_EQ(rm->bound_max.z, 3);
  }
  struct RangeCase {
    std::vector<float> keys;
    float start, end;
  };
  // The model's range of 5 to 9 is taken over only for a variant with more than one key; a single
  // key leaves the range at 0 to 0.
  const RangeCase cases[] = {{{0}, 0, 0}, {{0, 1}, 5, 9}};
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "frames " << c.keys.size());
    qel_CToolPrepVariant* v = TestVariant(pool, {"matched"}, TestTetrahedron(pool, fam));
    for (float k : c.keys) v->key.InsertBackFrm(pool, k);
    qel_CToolPrepModel* m = TestModel(pool, "m", {v});
    m->range[0] = 5;
    m->range[1] = 9;
    qel_CToolPrepRtModel* rm = Build(m);
    ASSERT_EQ(rm->variant_array.GetCnt(), 1);
    EXPECT_EQ(rm->variant_array[0]->key_array.GetFrmCnt(), static_cast<int>(c.keys.size()));
    EXPECT_EQ(rm->range[0], c.start);
    EXPECT_EQ(rm->range[1], c.end);
  }
  EXPECT_EQ(BuildRtModel(handler.Get(), pool, cfg.Get(), nullptr), nullptr);
}

// Opposite vertices and neighbours of a closed mesh by matching reversed edges of the
// same vertex records (slot i: the edge from corner i + 1 to corner i + 2).
void SetAdjacency(const std::vector<qel_CToolPrepFace*>& faces) {
  for (qel_CToolPrepFace* f : faces)
    for (int i = 0; i < 3; ++i) {
      qel_CToolPrepVertex* a = f->vertex_array[(i + 1) % 3];
      qel_CToolPrepVertex* b = f->vertex_array[(i + 2) % 3];
      for (qel_CToolPrepFace* g : faces)
        for (int j = 0; g != f && j < 3; ++j)
          if (g->vertex_array[(j + 1) % 3] == b && g->vertex_array[(j + 2) % 3] == a) {
            f->neigh_array.SetAt(i, g);
            f->opp_array.SetAt(i, g->vertex_array[j]);
          }
    }
}

// Checks the flat arrays of the built variant against the packets they were joined from. With
// adjacency a packet may carry further triangles after its essential ones, so that neighbours can
// be named inside the packet. Without it the full and the essential counts have to be equal.
TEST_F(StoreTest, ConcatenationKeepsPacketsWholeAndIndicesInTheirRange) {
  struct Case {
    int vert_limit;
    bool adjacency;
  };
  const Case cases[] = {{0, false}, {12, false}, {12, true}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vertex limit " << c.vert_limit << " adjacency " << c.adjacency);
    cfg = qel_MakePtr<qel_CToolPrepCfg>();
    cfg->process_msg_step = 1e30f;
    AddPack("*", "*")->packet_max_vert_cnt = c.vert_limit;
    qel_CToolPrepFamily* fa = TestFamily(pool, "a");
    qel_CToolPrepFamily* fb = TestFamily(pool, "b");
    std::vector<qel_CToolPrepFace*> faces = TestCube(pool, fa, false);
    for (int k = 0; k < 4; ++k) faces[k]->family = fb;
    if (c.adjacency) SetAdjacency(faces);
    qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, faces);
    // The flags are what the output depends on: without them opp_array and neigh_array must come
    // out empty.
    v->has_opp = c.adjacency;
    v->has_neigh = c.adjacency;
    qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {v}));
    ASSERT_EQ(rm->variant_array.GetCnt(), 1);
    const qel_CToolPrepRtVariant* rv = rm->variant_array[0];

    EXPECT_EQ(rv->idx_cnt, rv->idx_array.GetCnt());
    EXPECT_EQ(rv->vert_cnt, rv->packet_vertex_array.GetCnt());
    EXPECT_EQ(rv->idx_ess_cnt, 3 * static_cast<int>(faces.size()));
    EXPECT_EQ(rv->opp_array.GetCnt(), c.adjacency ? rv->idx_ess_cnt : 0);
    EXPECT_EQ(rv->neigh_array.GetCnt(), c.adjacency ? rv->idx_ess_cnt : 0);
    if (!c.adjacency) {
      EXPECT_EQ(rv->vert_cnt, rv->vert_ess_cnt);
      EXPECT_EQ(rv->idx_cnt, rv->idx_ess_cnt);
    }

    // walk the packets in output order against the records they came from
    std::vector<int> placed(faces.size(), 0);
    // Running offsets of the current packet in the joined arrays. The opposite and neighbour
    // arrays hold essential triangles only and therefore need an offset of their own. After a
    // packet of 6 triangles, 4 of them essential, the next one starts at 18 in idx_array but at 12
    // in opp_array.
    int p_idx = 0, base_vert = 0, base_idx = 0, base_ess = 0;
    qel_CToolPrepRtPacketCnt sum;
    for (int f = 0; f < rv->family_rec_array.GetCnt(); ++f) {
      const qel_CToolPrepRtFamily* rf = rv->family_rec_array[f];
      EXPECT_EQ(rv->family_array[f].packet_cnt, rf->packet_rec_array.GetCnt());
      for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
        const qel_CToolPrepRtPacketCnt& pc = rv->packet_array[p_idx++];
        ASSERT_EQ(pc.vert_cnt, p->vertex_array.GetCnt());
        ASSERT_EQ(pc.idx_cnt, 3 * p->tri_array.GetCnt());
        EXPECT_EQ(pc.idx_ess_cnt, 3 * p->tri_ess_cnt);
        for (int t = 0; t < p->tri_array.GetCnt(); ++t) {
          const qel_CToolPrepFace* tri = p->tri_array[t];
          // A packet may store a triangle starting from another corner, which keeps the winding.
          // Output corner cc is source corner (cc + rot) % 3, so a rotation of 2 reads the source
          // corners 2, 0, 1. Opposites and neighbours have to be turned by the same amount, or
          // they would belong to the wrong edges.
          int rot = p->rot_array[t];
          if (t < p->tri_ess_cnt)
            for (size_t k = 0; k < faces.size(); ++k) placed[k] += faces[k] == tri;
          for (int cc = 0; cc < 3; ++cc) {
            // Indices count from the start of the whole variant's vertex array, not of the packet,
            // yet must stay within the packet's own vertices. This is what allows a packet to be
            // used on its own.
            int x = rv->idx_array[base_idx + 3 * t + cc];
            ASSERT_GE(x, base_vert);
            ASSERT_LT(x, base_vert + pc.vert_cnt);
            EXPECT_EQ(rv->packet_vertex_array[x], tri->vertex_array[(cc + rot) % 3]);
            // Triangles after the essential ones have no entries in the adjacency arrays, so
            // reading on would land in the next packet's entries.
            if (t >= p->tri_ess_cnt || !c.adjacency) continue;
            int o = rv->opp_array[base_ess + 3 * t + cc];
            ASSERT_GE(o, base_vert);
            EXPECT_EQ(rv->packet_vertex_array[o], tri->opp_array[(cc + rot) % 3]);
            // Unlike the vertex indices, a neighbour is a triangle number counted within its
            // packet, so no base is added. It may name one of the triangles after the essential
            // ones.
            int n = rv->neigh_array[base_ess + 3 * t + cc];
            ASSERT_GE(n, 0);
            ASSERT_LT(n, p->tri_array.GetCnt());
            EXPECT_EQ(p->tri_array[n], tri->neigh_array[(cc + rot) % 3]);
          }
        }
        // essential vertices first: every essential index points below vert_ess_cnt
        for (int k = 0; k < pc.idx_ess_cnt; ++k) EXPECT_LT(rv->idx_array[base_idx + k], base_vert + pc.vert_ess_cnt);
        base_vert += pc.vert_cnt;
        base_idx += pc.idx_cnt;
        base_ess += pc.idx_ess_cnt;
        sum.vert_ess_cnt += pc.vert_ess_cnt;
      }
    }
    // The offsets have to end exactly at the totals, which shows that no packet or index was left
    // over unvisited. The last check requires each face to be essential in exactly one packet,
    // however often it appears elsewhere as a neighbour.
    EXPECT_EQ(p_idx, rv->packet_array.GetCnt());
    EXPECT_EQ(base_vert, rv->vert_cnt);
    EXPECT_EQ(base_idx, rv->idx_cnt);
    EXPECT_EQ(sum.vert_ess_cnt, rv->vert_ess_cnt);
    EXPECT_EQ(placed, std::vector<int>(faces.size(), 1));
  }
}

// The index goes before the suffix of the file name only. A dot in a directory is not a suffix, so
// "out.d/tree" gets "$1" at its end and the directory part stays as it is.
TEST(RtVariantPathTest, InsertsIndexBeforeSuffix) {
  struct Case {
    const char *path, *expected;
    int idx;
  };
  const Case cases[] = {
      {"out/tree.mdl", "out/tree$0.mdl", 0},
      {"out/tree.mdl", "out/tree$12.mdl", 12},
      {"out.d/tree", "out.d/tree$1", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(RtVariantPath(c.path, c.idx).GetStd(), c.expected) << c.path;
}

}  // namespace
