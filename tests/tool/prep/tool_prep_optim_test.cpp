// Tests of the vertex order optimisation: the score rules, and the optimised chooser against the step-by-step reference.
#include "tool/prep/tool_prep_optim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_optim_ref.h"
#include "tool/prep/tool_prep_variant.h"

namespace {

// deterministic on every platform, unlike the standard distributions
class Rng {
 public:
  explicit Rng(uint32_t seed) : m_S(seed * 2654435761u + 1) {}
  uint32_t Next() {
    m_S ^= m_S << 13;
    m_S ^= m_S >> 17;
    m_S ^= m_S << 5;
    return m_S;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }

 private:
  uint32_t m_S;
};

enum Adjacency { kNone, kOpp, kNeigh, kNeighOpp };

// Shapes around vertices that many triangles share: an open fan around one centre, a
// closed disc (two fans over one rim, so each centre is the other side's opposite vertex),
// faces on one edge (either way round, some repeated exactly), separate triangles of which
// many have one vertex as an opposite vertex.
enum Hub { kNoHub, kFan, kDisc, kEdge, kSide };

struct MeshShape {
  Hub hub = kNoHub;
  bool particles = false;  // disjoint triangles on a coarse lattice, so some corners coincide
  int hole_pct = 0;        // grid triangles left out
  int hard_pct = 0;        // grid triangles whose corners are split off by another normal
  int dup_pct = 0;         // grid corners replaced by a distinct record with equal attributes
  bool bones = false;
  int bone_names = 3;  // how many names the weights are drawn from
  bool two_families = false;
  Adjacency adjacency = kNone;
};

const char* const kBoneNames[] = {"hip", "arm", "leg", "b3", "b4", "b5", "b6", "b7", "b8", "b9", "b10", "b11",
                                  "b12", "b13", "b14", "b15", "b16", "b17", "b18", "b19", "b20", "b21", "b22", "b23"};
const float kBoneWeights[] = {0.5f, 1.0f};

// up to two weights over the first name_cnt names
void SetRandomBones(qel_CUtilMemPool* pool, Rng& rng, qel_CToolPrepVertex* v, int name_cnt) {
  int cnt = rng.Below(3);
  for (int b = 0; b < cnt; ++b) TestSetBone(pool, v, kBoneNames[rng.Below(name_cnt)], kBoneWeights[rng.Below(2)]);
}

// What the shapes of one mesh are drawn with.
struct MeshDraw {
  MeshDraw(qel_CUtilMemPool* p, const MeshShape& s, uint32_t seed)
      : pool(p), shape(s), rng(seed), fam{TestFamily(p, "a"), TestFamily(p, "b")} {}

  qel_CToolPrepFamily* Family() { return fam[shape.two_families ? rng.Below(2) : 0]; }
  qel_CToolPrepVertex* Vertex(qel_CToolPrepVec3 p, qel_CToolPrepVec3 n) {
    qel_CToolPrepVertex* v = TestVertex(pool, p, n);
    TestAddTexCoord(pool, v, {p.x, p.y});
    if (shape.bones) SetRandomBones(pool, rng, v, shape.bone_names);
    return v;
  }
  // a corner of the centre c: now and then another record of its key, or one of other normal
  qel_CToolPrepVertex* Centre(qel_CToolPrepVertex* c, bool hard) {
    if (hard) {
      qel_CToolPrepVertex* h = CloneVertex(pool, c);
      h->normal = qel_CToolPrepFrmVec3(qel_CToolPrepVec3{1, 0, 0});
      return h;
    }
    return rng.Chance(shape.dup_pct) ? CloneVertex(pool, c) : c;
  }

  qel_CUtilMemPool* pool;
  const MeshShape& shape;
  Rng rng;
  qel_CToolPrepFamily* fam[2];
  std::vector<qel_CToolPrepFace*> faces;
};

// an open fan around one centre, or a closed disc of two fans over one rim
void DrawHub(MeshDraw& m) {
  constexpr int kRing = 150;
  qel_CToolPrepVertex* top = m.Vertex({0, 0, 1}, {0, 0, 1});
  qel_CToolPrepVertex* bottom = m.Vertex({0, 0, -1}, {0, 0, 1});
  std::vector<qel_CToolPrepVertex*> ring;
  for (int i = 0; i < kRing; ++i) {
    const float a = 6.2831853f * float(i) / float(kRing);
    ring.push_back(m.Vertex({std::cos(a), std::sin(a), 0}, {0, 0, 1}));
  }
  const int segs = m.shape.hub == kFan ? kRing - 1 : kRing;
  for (int i = 0; i < segs; ++i) {
    qel_CToolPrepVertex* r0 = ring[size_t(i)];
    qel_CToolPrepVertex* r1 = ring[size_t((i + 1) % kRing)];
    if (!m.rng.Chance(m.shape.hole_pct)) {
      qel_CToolPrepVertex* c = m.Centre(top, m.rng.Chance(m.shape.hard_pct));
      // the centre at any corner; now and then a degenerate face with the centre twice
      if (m.rng.Chance(5))
        m.faces.push_back(TestFace(m.pool, m.Family(), c, m.Centre(top, false), r0));
      else if (m.rng.Chance(50))
        m.faces.push_back(TestFace(m.pool, m.Family(), c, r0, r1));
      else
        m.faces.push_back(TestFace(m.pool, m.Family(), r0, r1, c));
    }
    if (m.shape.hub == kDisc && !m.rng.Chance(m.shape.hole_pct))
      m.faces.push_back(TestFace(m.pool, m.Family(), m.Centre(bottom, m.rng.Chance(m.shape.hard_pct)), r1, r0));
  }
}

// separate triangles, half of them with one vertex as an opposite vertex
void DrawSide(MeshDraw& m) {
  qel_CToolPrepVertex* w = m.Vertex({50, 50, 5}, {0, 0, 1});
  for (int i = 0; i < 200; ++i) {
    const float x = float(i % 20) * 3, y = float(i / 20) * 3;
    qel_CToolPrepFace* f =
        TestFace(m.pool, m.Family(), m.Vertex({x, y, 0}, {0, 0, 1}), m.Vertex({x + 1, y, 0}, {0, 0, 1}), m.Vertex({x, y + 1, 0}, {0, 0, 1}));
    // w on half of them, an opposite vertex of their own on the others: reaching w counts
    if (m.rng.Chance(50))
      f->opp_array.SetAt(m.rng.Below(3), m.rng.Chance(m.shape.dup_pct) ? CloneVertex(m.pool, w) : w);
    else
      f->opp_array.SetAt(m.rng.Below(3), m.Vertex({x + 1, y + 1, 1}, {0, 0, 1}));
    m.faces.push_back(f);
  }
}

// faces on one edge, either way round, some repeated exactly
void DrawEdge(MeshDraw& m) {
  qel_CToolPrepVertex* a = m.Vertex({0, 0, 0}, {0, 0, 1});
  qel_CToolPrepVertex* b = m.Vertex({0, 0, 1}, {0, 0, 1});
  for (int i = 0; i < 120; ++i) {
    const float ang = 6.2831853f * float(i) / 120.0f;
    qel_CToolPrepVertex* p = m.Vertex({std::cos(ang), std::sin(ang), 0.5f}, {0, 0, 1});
    const int copies = m.rng.Chance(10) ? 3 : 1;
    const bool flip = m.rng.Chance(50);
    for (int k = 0; k < copies; ++k)
      m.faces.push_back(flip ? TestFace(m.pool, m.Family(), m.Centre(b, false), m.Centre(a, m.rng.Chance(m.shape.hard_pct)), p)
                           : TestFace(m.pool, m.Family(), m.Centre(a, false), m.Centre(b, false), p));
  }
}

// disjoint triangles on a coarse lattice
void DrawParticles(MeshDraw& m) {
  for (int t = 0; t < 200; ++t) {
    qel_CToolPrepVertex* c[3];
    for (auto& v : c)
      v = m.Vertex({float(m.rng.Below(30)), float(m.rng.Below(30)), float(m.rng.Below(2))}, {0, 0, 1});
    m.faces.push_back(TestFace(m.pool, m.Family(), c[0], c[1], c[2]));
  }
}

// a grid of quads split along either diagonal
void DrawGrid(MeshDraw& m) {
  constexpr int kN = 11;
  std::vector<qel_CToolPrepVertex*> grid;
  for (int y = 0; y <= kN; ++y)
    for (int x = 0; x <= kN; ++x) grid.push_back(m.Vertex({float(x), float(y), 0.125f * float(m.rng.Below(4))}, {0, 0, 1}));
  auto corner = [&](int x, int y, bool hard) {
    qel_CToolPrepVertex* v = grid[size_t(y * (kN + 1) + x)];
    if (hard) {
      qel_CToolPrepVertex* h = CloneVertex(m.pool, v);
      h->normal = qel_CToolPrepFrmVec3(qel_CToolPrepVec3{1, 0, 0});
      return h;
    }
    return m.rng.Chance(m.shape.dup_pct) ? CloneVertex(m.pool, v) : v;
  };
  // quad corners 0 (x, y), 1 (x + 1, y), 2 (x + 1, y + 1), 3 (x, y + 1), split along either diagonal
  static const int kSplit[2][2][3] = {{{0, 1, 2}, {0, 2, 3}}, {{0, 1, 3}, {1, 2, 3}}};
  static const int kDx[4] = {0, 1, 1, 0};
  static const int kDy[4] = {0, 0, 1, 1};
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      const int(&split)[2][3] = kSplit[m.rng.Below(2)];
      for (const int(&tri)[3] : split) {
        if (m.rng.Chance(m.shape.hole_pct)) continue;
        bool hard = m.rng.Chance(m.shape.hard_pct);
        qel_CToolPrepVertex* c[3];
        for (int k = 0; k < 3; ++k) c[k] = corner(x + kDx[tri[k]], y + kDy[tri[k]], hard);
        m.faces.push_back(TestFace(m.pool, m.Family(), c[0], c[1], c[2]));
      }
    }
}

// A variant of about 250 triangles drawn from the seed.
qel_CToolPrepVariant* BuildMesh(qel_CUtilMemPool* pool, const MeshShape& shape, uint32_t seed) {
  MeshDraw m(pool, shape, seed);
  if (shape.hub == kFan || shape.hub == kDisc)
    DrawHub(m);
  else if (shape.hub == kSide)
    DrawSide(m);
  else if (shape.hub == kEdge)
    DrawEdge(m);
  else if (shape.particles)
    DrawParticles(m);
  else
    DrawGrid(m);
  qel_CToolPrepVariant* variant = TestVariant(pool, {"visual"}, m.faces);
  variant->has_normal = true;
  variant->has_bones = shape.bones;
  if (shape.adjacency == kNeigh || shape.adjacency == kNeighOpp) variant = GenNeighVariant(nullptr, pool, variant);
  if (shape.adjacency == kOpp || shape.adjacency == kNeighOpp) variant = GenOppVariant(nullptr, pool, variant);
  return variant;
}

// A runtime variant with the limits and the variant's triangles assigned to its families.
qel_CToolPrepRtVariant* Assign(qel_CUtilMemPool* pool, qel_CToolPrepRtModel* rt_model,
                               const qel_CToolPrepVariant* variant, int vert, int tri, int bone) {
  qel_CToolPrepRtVariant* rv = qel_CToolPrepRtVariant::Create(pool);
  rv->packet_max_vert_cnt = vert;
  rv->packet_max_tri_cnt = tri;
  rv->packet_max_bone_cnt = bone;
  AssignTriangles(pool, rt_model, rv, variant);
  return rv;
}

qel_CUtilPtr<qel_CToolPrepCfgPack> PackOf(const std::vector<float>& table) {
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = qel_MakePtr<qel_CToolPrepCfgPack>();
  for (float f : table) pack->vertex_dist_score_array.InsertBack(f);
  return pack;
}

enum Chooser { kRef, kFast };

std::unique_ptr<qel_CToolPrepRtChooser> MakeChooser(Chooser which, const qel_CToolPrepRtVariant* rv,
                                                    const qel_CToolPrepRtFamily* rf, const qel_CToolPrepCfgPack* pack,
                                                    qel_CToolPrepRtOptimStats* stats = nullptr) {
  if (which == kRef) return std::make_unique<qel_TestOptimRef>(rv->rank_table, rf, pack);
  return MakeOptimChooser(rv, rf, pack, stats);
}

using Placements = std::vector<std::vector<std::pair<const qel_CToolPrepFace*, int>>>;

// The essential placements of every packet of rv, packet by packet.
Placements PlacementsOf(const qel_CToolPrepRtVariant* rv) {
  Placements out;
  for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      out.emplace_back();
      for (int t = 0; t < p->tri_ess_cnt; ++t) out.back().emplace_back(p->tri_array[t], p->rot_array[t]);
    }
  return out;
}

// Places every family of rv with the chooser.
Placements Packetize(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model, qel_CToolPrepRtVariant* rv,
                     const qel_CToolPrepCfgPack* pack, Chooser which, qel_CToolPrepRtOptimStats* stats = nullptr) {
  qel_CToolPrepRtPacketBuilder builder(nullptr, pool, rt_model, rv);
  for (qel_CToolPrepRtFamily* rf : rv->family_rec_array) {
    std::unique_ptr<qel_CToolPrepRtChooser> chooser = MakeChooser(which, rv, rf, pack, stats);
    PlaceFamily(builder, rf, *chooser);
  }
  return PlacementsOf(rv);
}

// Opens a packet when fresh, places the record's triangle essential and tells the chooser.
void PlaceInto(qel_CToolPrepRtPacketBuilder& builder, qel_CToolPrepRtChooser& chooser, int rec, int rot, bool fresh) {
  if (fresh) builder.Open();
  builder.Place(rec, rot, true);
  chooser.Placed(builder, {rec, rot}, fresh);
}

struct DiffCase {
  std::string name;
  MeshShape mesh;
  int vert, tri, bone;
  std::vector<float> table;
};

const std::vector<float> kFalling = {1.0f, 0.8f, 0.6f, 0.4f, 0.2f};
const std::vector<float> kFlat = {0.5f, 0.5f, 0.5f, 0.5f};  // many equal scores

std::vector<float> Falling32() {
  std::vector<float> t;
  for (int i = 0; i < 32; ++i) t.push_back(1.0f - float(i) / 32.0f);
  return t;
}

MeshShape Grid(int hole, int hard, int dup, bool bones, Adjacency adj, bool two = false) {
  MeshShape m;
  m.hole_pct = hole;
  m.hard_pct = hard;
  m.dup_pct = dup;
  m.bones = bones;
  m.adjacency = adj;
  m.two_families = two;
  return m;
}
MeshShape HubMesh(Hub hub, int hole, int hard, int dup, bool bones, Adjacency adj, bool two = false) {
  MeshShape m = Grid(hole, hard, dup, bones, adj, two);
  m.hub = hub;
  return m;
}
// a hub whose triangles carry more bone sets than the signature buckets are kept for
MeshShape ManyBoneSets(Hub hub, Adjacency adj) {
  MeshShape m = HubMesh(hub, 0, 0, 0, true, adj);
  m.bone_names = 24;
  return m;
}
MeshShape Particles(bool bones, Adjacency adj) {
  MeshShape m;
  m.particles = true;
  m.bones = bones;
  m.adjacency = adj;
  return m;
}

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class OptimDiffTest : public ::testing::TestWithParam<DiffCase> {};

// The fast choice places the same triangles with the same rotations in the same packets as
// the reference, on meshes drawn from fixed seeds.
TEST_P(OptimDiffTest, MatchesReference) {
  const DiffCase& c = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    qel_TestPool pool;
    qel_CToolPrepVariant* variant = BuildMesh(pool, c.mesh, seed);
    qel_CToolPrepRtModel* rt_model = qel_CToolPrepRtModel::Create(pool);
    qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf(c.table);
    qel_CToolPrepRtVariant* ref_rv = Assign(pool, rt_model, variant, c.vert, c.tri, c.bone);
    auto expect = Packetize(pool, rt_model, ref_rv, pack.Get(), kRef);

    {
      SCOPED_TRACE(testing::Message() << "seed " << seed);
      qel_CToolPrepRtVariant* fast_rv = Assign(pool, rt_model, variant, c.vert, c.tri, c.bone);
      qel_CToolPrepRtOptimStats stats;
      auto got = Packetize(pool, rt_model, fast_rv, pack.Get(), kFast, &stats);

      ASSERT_EQ(got.size(), expect.size());
      for (size_t p = 0; p < got.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "packet " << p);
        ASSERT_EQ(got[p].size(), expect[p].size());
        for (size_t t = 0; t < got[p].size(); ++t) {
          SCOPED_TRACE(testing::Message() << "triangle " << t);
          ASSERT_EQ(got[p][t].first, expect[p][t].first);
          ASSERT_EQ(got[p][t].second, expect[p][t].second);
        }
      }
      size_t placed = 0;
      for (const auto& p : got) placed += p.size();
      int total = 0;
      for (const qel_CToolPrepRtFamily* rf : fast_rv->family_rec_array) total += rf->tri_rec_array.GetCnt();
      EXPECT_EQ(placed, size_t(total));

      EXPECT_EQ(stats.build_cnt, int64_t(fast_rv->family_rec_array.GetCnt()));
      // the whole-family search runs beyond the first step wherever pieces break apart
      if ((c.mesh.particles && c.mesh.hub == kNoHub) || c.mesh.hub == kSide) {
        EXPECT_GT(stats.global_cnt, stats.build_cnt);
      } else {
        EXPECT_GT(stats.local_cnt, 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, OptimDiffTest,
    ::testing::Values(DiffCase{"grid_nolimit", Grid(0, 0, 0, false, kNone), 0, 0, 0, {}},
                      DiffCase{"grid_packets", Grid(0, 0, 0, false, kNone), 64, 126, 0, Falling32()},
                      DiffCase{"grid_small_packets", Grid(10, 0, 0, false, kNone), 10, 0, 0, kFalling},
                      DiffCase{"grid_tri_limit", Grid(10, 0, 20, false, kNone), 0, 7, 0, kFlat},
                      DiffCase{"grid_single_triangles", Grid(0, 0, 0, false, kNone), 2, 0, 0, kFalling},
                      DiffCase{"grid_holes_hard", Grid(25, 30, 0, false, kNone), 24, 0, 0, kFalling},
                      DiffCase{"grid_bones", Grid(10, 10, 10, true, kNone), 0, 0, 0, kFlat},
                      DiffCase{"grid_bone_limit", Grid(10, 0, 0, true, kNone), 0, 0, 2, Falling32()},
                      DiffCase{"grid_opp", Grid(10, 20, 0, false, kOpp), 16, 0, 0, kFalling},
                      DiffCase{"grid_neigh", Grid(10, 20, 0, true, kNeigh), 20, 12, 0, {}},
                      DiffCase{"grid_neigh_opp", Grid(15, 0, 0, true, kNeighOpp), 0, 0, 3, kFalling},
                      DiffCase{"grid_hard_neigh", Grid(0, 100, 0, false, kNeigh), 30, 0, 0, kFalling},
                      DiffCase{"two_families", Grid(10, 10, 10, true, kOpp, true), 32, 40, 0, kFalling},
                      DiffCase{"particles_nolimit", Particles(false, kNone), 0, 0, 0, {}},
                      DiffCase{"particles_packets", Particles(false, kNone), 64, 126, 0, Falling32()},
                      DiffCase{"particles_bones", Particles(true, kNone), 12, 0, 0, kFlat},
                      DiffCase{"particles_bone_limit", Particles(true, kNone), 0, 0, 2, kFalling},
                      DiffCase{"particles_neigh", Particles(true, kNeighOpp), 0, 9, 0, {}},
                      DiffCase{"fan_nolimit", HubMesh(kFan, 0, 0, 0, false, kNone), 0, 0, 0, kFalling},
                      DiffCase{"fan_packets", HubMesh(kFan, 10, 0, 20, false, kNone), 24, 30, 0, Falling32()},
                      DiffCase{"fan_hard_bones", HubMesh(kFan, 5, 30, 10, true, kNone), 0, 0, 0, kFlat},
                      DiffCase{"fan_bone_limit", HubMesh(kFan, 0, 10, 10, true, kNeighOpp), 16, 0, 2, kFalling},
                      DiffCase{"fan_two_families", HubMesh(kFan, 5, 10, 10, true, kOpp, true), 20, 0, 0, {}},
                      DiffCase{"disc_nolimit", HubMesh(kDisc, 0, 0, 0, false, kNeighOpp), 0, 0, 0, kFalling},
                      DiffCase{"disc_packets", HubMesh(kDisc, 5, 10, 10, true, kNeighOpp), 30, 40, 3, Falling32()},
                      DiffCase{"disc_opp", HubMesh(kDisc, 10, 0, 30, false, kOpp), 12, 0, 0, kFlat},
                      DiffCase{"edge_nolimit", HubMesh(kEdge, 0, 0, 0, false, kNone), 0, 0, 0, kFalling},
                      DiffCase{"edge_packets", HubMesh(kEdge, 0, 20, 20, true, kNone), 20, 0, 2, kFlat},
                      DiffCase{"edge_neigh", HubMesh(kEdge, 0, 10, 10, true, kNeighOpp), 16, 24, 0, Falling32()},
                      DiffCase{"fan_many_bone_sets", ManyBoneSets(kFan, kNone), 0, 0, 0, kFalling},
                      DiffCase{"disc_many_bone_sets", ManyBoneSets(kDisc, kNeighOpp), 24, 0, 4, kFlat},
                      DiffCase{"side_hub", HubMesh(kSide, 0, 0, 20, false, kNone), 0, 0, 0, kFalling},
                      DiffCase{"side_hub_packets", HubMesh(kSide, 0, 0, 0, true, kNone), 20, 0, 3, kFlat},
                      DiffCase{"side_hub_many_bone_sets", ManyBoneSets(kSide, kNone), 0, 0, 0, kFalling}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The rules on tiny shapes.

class OptimRuleTest : public ::testing::Test {
 public:
  OptimRuleTest() : rt_model(qel_CToolPrepRtModel::Create(pool)) {}

  qel_CToolPrepVertex* V(float x, float y, std::initializer_list<std::pair<const char*, float>> bones = {}) {
    qel_CToolPrepVertex* v = TestVertex(pool, {x, y, 0}, {0, 0, 1});
    for (const auto& b : bones) TestSetBone(pool, v, b.first, b.second);
    return v;
  }
  qel_CToolPrepFace* F(qel_CToolPrepVertex* a, qel_CToolPrepVertex* b, qel_CToolPrepVertex* c) {
    qel_CToolPrepFace* f = TestFace(pool, family, a, b, c);
    faces.push_back(f);
    return f;
  }
  // the runtime family of the faces made so far
  qel_CToolPrepRtFamily* Family(int vert = 0, int tri = 0, int bone = 0) {
    rv = Assign(pool, rt_model, TestVariant(pool, {"visual"}, faces), vert, tri, bone);
    builder = std::make_unique<qel_CToolPrepRtPacketBuilder>(nullptr, pool, rt_model, rv);
    return rv->family_rec_array[0];
  }
  int Rec(const qel_CToolPrepFace* f) const { return FindTriRec(rv->rank_table, f); }

  qel_TestPool pool;
  qel_CToolPrepFamily* family = TestFamily(pool);
  qel_CToolPrepRtModel* rt_model;
  qel_CToolPrepRtVariant* rv = nullptr;
  std::vector<qel_CToolPrepFace*> faces;
  std::unique_ptr<qel_CToolPrepRtPacketBuilder> builder;
};

TEST(OptimScoreCompare, FieldsInOrderFirstDifferenceDecides) {
  struct Case {
    qel_CToolPrepRtScore a, b;
    int expect;
  };
  const Case cases[] = {
      {{1, -9, -9, -9, 0, 0, 0.0f}, {0, 0, 0, 0, 3, 3, 9.0f}, 1},
      {{0, -1, 0, 0, 0, 0, 0.0f}, {0, -2, 5, 5, 5, 5, 5.0f}, 1},
      {{0, 0, -3, 0, 0, 0, 0.0f}, {0, 0, -2, -9, 0, 0, 0.0f}, -1},
      {{0, 0, 0, -1, 3, 0, 0.0f}, {0, 0, 0, 0, 0, 0, 0.0f}, -1},
      {{0, 0, 0, 0, 1, 0, 0.0f}, {0, 0, 0, 0, 0, 3, 9.0f}, 1},
      {{0, 0, 0, 0, 0, 1, 0.0f}, {0, 0, 0, 0, 0, 2, 0.0f}, -1},
      {{0, 0, 0, 0, 0, 0, 0.5f}, {0, 0, 0, 0, 0, 0, 0.25f}, 1},
      {{0, 0, 0, 0, 0, 0, -0.0f}, {0, 0, 0, 0, 0, 0, 0.0f}, 0},
      {{1, -2, -3, -1, 2, 1, 0.75f}, {1, -2, -3, -1, 2, 1, 0.75f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(qel_CToolPrepRtScore::Compare(c.a, c.b), c.expect);
    EXPECT_EQ(qel_CToolPrepRtScore::Compare(c.b, c.a), -c.expect);
  }
}

// The first triangle: fewest neighbours, then vertices, then bones, then the most
// bone-similar corners; among equals the last in key order (larger x first), rotation 2.
TEST_F(OptimRuleTest, FirstTriangleOfFamily) {
  struct Case {
    const char* name;
    std::function<void(OptimRuleTest&)> build;  // faces(0) is placed leftmost
    int expect_face;
    int expect_rot;
  };
  const Case cases[] = {
      {"fewest_neighbours",
       [](OptimRuleTest& t) {
         t.F(t.V(0, 0), t.V(1, 0), t.V(0, 1));
         qel_CToolPrepFace* b = t.F(t.V(10, 0), t.V(11, 0), t.V(10, 1));
         qel_CToolPrepFace* c = t.F(t.V(20, 0), t.V(21, 0), t.V(20, 1));
         b->neigh_array.SetAt(0, c);
         c->neigh_array.SetAt(0, b);
       },
       0, 2},
      {"fewest_vertices",
       [](OptimRuleTest& t) {
         t.F(t.V(0, 0), t.V(1, 0), t.V(0, 1));
         t.F(t.V(10, 0), t.V(11, 0), t.V(10, 1))->opp_array.SetAt(1, t.V(12, 2));
       },
       0, 2},
      {"fewest_bones",  // the later triangle has more bone-similar corners but one bone more
       [](OptimRuleTest& t) {
         t.F(t.V(0, 0, {{"a", 1}}), t.V(1, 0, {{"a", 0.5f}}), t.V(0, 1, {{"a", 0.25f}}));
         t.F(t.V(10, 0, {{"a", 1}, {"b", 1}}), t.V(11, 0, {{"a", 1}, {"b", 1}}), t.V(10, 1, {{"a", 1}, {"b", 1}}));
       },
       0, 2},
      {"most_similar_corners",
       [](OptimRuleTest& t) {
         t.F(t.V(0, 0, {{"a", 1}}), t.V(1, 0, {{"a", 1}}), t.V(0, 1, {{"a", 1}}));
         t.F(t.V(10, 0, {{"a", 1}}), t.V(11, 0, {{"a", 0.5f}}), t.V(10, 1, {{"a", 0.25f}}));
       },
       0, 2},
      {"equals_take_the_last",
       [](OptimRuleTest& t) {
         for (int i = 0; i < 3; ++i) t.F(t.V(10.0f * float(i), 0), t.V(10.0f * float(i) + 1, 0), t.V(10.0f * float(i), 1));
       },
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimRuleTest& t = *this;
    t.faces.clear();
    c.build(t);
    const qel_CToolPrepRtFamily* rf = t.Family();
    qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf({});
    for (Chooser which : {kRef, kFast}) {
      qel_CToolPrepRtChoice got = MakeChooser(which, rv, rf, pack.Get())->Next(*builder);
      EXPECT_EQ(got.rec, Rec(t.faces[size_t(c.expect_face)]));
      EXPECT_EQ(got.rot, c.expect_rot);
    }
  }
}

// A fitting candidate wins over one that brings fewer vertices but a bone beyond the limit.
TEST_F(OptimRuleTest, FittingCandidateBeatsBetterOne) {
  qel_CToolPrepVertex* a = V(0, 0, {{"x", 1}});
  qel_CToolPrepVertex* b = V(1, 0, {{"x", 1}});
  qel_CToolPrepVertex* c = V(0, 1, {{"x", 1}});
  qel_CToolPrepFace* placed = F(a, b, c);
  qel_CToolPrepFace* over = F(b, a, V(1, -1, {{"y", 1}}));
  qel_CToolPrepFace* fits = F(a, c, V(-1, 1, {{"x", 1}}));
  fits->opp_array.SetAt(0, V(-2, 2));
  const qel_CToolPrepRtFamily* rf = Family(0, 0, 1);
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf({});
  for (Chooser which : {kRef, kFast}) {
    std::unique_ptr<qel_CToolPrepRtChooser> chooser = MakeChooser(which, rv, rf, pack.Get());
    PlaceInto(*builder, *chooser, Rec(placed), 0, true);
    const qel_CToolPrepVertex* last = builder->GetPacket()->vertex_array.GetBack();
    qel_CToolPrepRtScore s_over = ScoreTriangle(*builder, last, Rec(over), 0, pack.Get());
    qel_CToolPrepRtScore s_fits = ScoreTriangle(*builder, last, Rec(fits), 0, pack.Get());
    EXPECT_EQ(s_over.fits, 0);
    EXPECT_EQ(s_fits.fits, 1);
    EXPECT_GT(s_over.new_verts, s_fits.new_verts);
    EXPECT_EQ(chooser->Next(*builder).rec, Rec(fits));
    builder->Close();
  }
}

// Corners already in the packet score by their distance d back in the index list: the
// table's element d - 1 while it reaches, else 1 / d; new corners score bone matches.
TEST_F(OptimRuleTest, CornerScores) {
  qel_CToolPrepVertex* a = V(0, 0, {{"x", 1}});
  qel_CToolPrepVertex* b = V(1, 0, {{"x", 0.5f}});
  qel_CToolPrepVertex* c = V(0, 1);
  qel_CToolPrepFace* placed = F(a, b, c);
  Family();
  builder->Open();
  builder->Place(Rec(placed), 0, true);  // a at 0, b at 1, c at 2; next index 3

  struct Case {
    const char* name;
    std::vector<float> table;
    const qel_CToolPrepVertex* prev;
    const qel_CToolPrepVertex* vertex;
    int c;
    qel_CToolPrepRtScore expect;
  };
  qel_CToolPrepVertex* a_twin = V(0, 0, {{"x", 1}});  // another record, same vertex key
  qel_CToolPrepVertex* fresh_x1 = V(5, 5, {{"x", 1}});
  qel_CToolPrepVertex* fresh_x2 = V(6, 5, {{"x", 0.25f}});
  qel_CToolPrepVertex* bare = V(7, 5);
  const Case cases[] = {
      {"distance_1_first_element", {0.75f, 0.5f, 0.25f}, nullptr, c, 0, {0, 0, 0, 0, 0, 0, 0.75f}},
      {"distance_3_third_element", {0.75f, 0.5f, 0.25f}, nullptr, a, 0, {0, 0, 0, 0, 0, 0, 0.25f}},
      {"distance_beyond_table", {0.75f}, nullptr, b, 1, {0, 0, 0, 0, 0, 0, 1.0f / 3.0f}},
      {"empty_table", {}, nullptr, a_twin, 2, {0, 0, 0, 0, 0, 0, 1.0f / 5.0f}},
      {"same_weights", {}, a, fresh_x1, 1, {0, 0, 0, 0, 1, 0, 0.0f}},
      {"same_bone_names", {}, fresh_x1, fresh_x2, 1, {0, 0, 0, 0, 0, 1, 0.0f}},
      {"no_bones_count_as_same_weights", {}, c, bare, 2, {0, 0, 0, 0, 1, 0, 0.0f}},
      {"different_bones", {}, bare, fresh_x1, 1, {0, 0, 0, 0, 0, 0, 0.0f}},
      {"no_previous_vertex", {}, nullptr, bare, 0, {0, 0, 0, 0, 0, 0, 0.0f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf(k.table);
    qel_CToolPrepRtScore s;
    ScoreCorner(*builder, k.prev, k.vertex, k.c, pack.Get(), s);
    EXPECT_EQ(qel_CToolPrepRtScore::Compare(s, k.expect), 0)
        << s.same_wghs << " " << s.same_bones << " " << s.dist_score;
  }
}

// Without bones and without a packet, corners 1 and 2 match their predecessors by weight,
// and corner 0 matches the last vertex when there is one.
TEST_F(OptimRuleTest, SameWeightsWithoutBones) {
  qel_CToolPrepFace* f = F(V(0, 0), V(1, 0), V(0, 1));
  Family();
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf({});
  for (int rot = 0; rot < 3; ++rot) {
    EXPECT_EQ(ScoreTriangle(*builder, nullptr, Rec(f), rot, pack.Get()).same_wghs, 2);
    EXPECT_EQ(ScoreTriangle(*builder, V(9, 9), Rec(f), rot, pack.Get()).same_wghs, 3);
  }
  qel_CToolPrepRtScore s = ScoreTriangle(*builder, nullptr, Rec(f), 0, pack.Get());
  EXPECT_EQ(s.fits, 0);
  EXPECT_EQ(s.new_tris, -1);
  EXPECT_EQ(s.new_verts, -3);
}

// Triangles that touch only through vertices of other attributes are no local candidates;
// a distinct record with equal attributes is one.
TEST_F(OptimRuleTest, CandidatesFollowVertexKeys) {
  qel_CToolPrepVertex* a = V(0, 0);
  qel_CToolPrepVertex* b = V(1, 0);
  qel_CToolPrepFace* placed = F(a, b, V(0, 1));
  qel_CToolPrepVertex* a_hard = TestVertex(pool, {0, 0, 0}, {1, 0, 0});
  qel_CToolPrepVertex* b_hard = TestVertex(pool, {1, 0, 0}, {1, 0, 0});
  qel_CToolPrepFace* hard = F(b_hard, a_hard, V(1, -1));
  qel_CToolPrepFace* twin = F(CloneVertex(pool, b), V(2, 0), V(2, 1));
  const qel_CToolPrepRtFamily* rf = Family();
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf({});
  qel_TestOptimRef ref(rv->rank_table, rf, pack.Get());
  ref.Take(Rec(placed));
  EXPECT_EQ(ref.FindCandidates(Rec(placed)), (std::vector<int>{Rec(twin)}));
  ref.Take(Rec(twin));
  EXPECT_TRUE(ref.FindCandidates(Rec(placed)).empty());

  // with the twin placed as well the step searches the whole family and still finds the
  // hard triangle; after it nothing remains
  qel_CToolPrepRtOptimStats stats;
  for (Chooser which : {kRef, kFast}) {
    std::unique_ptr<qel_CToolPrepRtChooser> chooser = MakeChooser(which, rv, rf, pack.Get(), &stats);
    PlaceInto(*builder, *chooser, Rec(placed), 0, true);
    PlaceInto(*builder, *chooser, Rec(twin), 0, false);
    EXPECT_EQ(chooser->Next(*builder).rec, Rec(hard));
    PlaceInto(*builder, *chooser, Rec(hard), 0, false);
    EXPECT_EQ(chooser->Next(*builder).rec, -1);
    builder->Close();
  }
  EXPECT_EQ(stats.global_cnt, 1);
  EXPECT_EQ(stats.local_cnt, 0);
}

}  // namespace

// The variant build in optimised mode follows the reference choice step for step; without
// optimize it keeps key order with rotation 0.
TEST(OptimPacketizeTest, OptimizeSwitchesTheVariantBuildToTheChooser) {
  qel_TestPool pool;
  qel_CToolPrepVariant* variant = BuildMesh(pool, Grid(10, 20, 10, true, kNeighOpp), 7);
  qel_CToolPrepRtModel* rt_model = qel_CToolPrepRtModel::Create(pool);
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf(kFalling);
  pack->usage_pat = "*";
  pack->packet_max_vert_cnt = 24;
  pack->packet_max_tri_cnt = 30;
  pack->packet_max_bone_cnt = 3;
  auto expect = Packetize(pool, rt_model, Assign(pool, rt_model, variant, 24, 30, 3), pack.Get(), kRef);

  for (bool optimize : {true, false}) {
    SCOPED_TRACE(optimize ? "optimized" : "unoptimized");
    qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
    cfg->optimize = optimize;
    cfg->process_msg_step = 1e9f;
    qel_CToolPrepRtVariant* rv = BuildRtVariant(nullptr, pool, cfg.Get(), pack.Get(), rt_model, nullptr, variant, 0, 1);
    ASSERT_NE(rv, nullptr);
    Placements got = PlacementsOf(rv);
    if (optimize) {
      EXPECT_EQ(got, expect);
    } else {
      EXPECT_NE(got, expect);
      for (const auto& p : got)
        for (const auto& placement : p) EXPECT_EQ(placement.second, 0);
    }
  }
}
