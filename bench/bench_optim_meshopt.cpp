// Benchmarks of the vertex order optimisation: time and vertex cache misses against a peer optimiser.
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <memory>
#include <vector>

#include "tool/prep/tool_prep_optim.h"
#include "tool/prep/tool_prep_variant.h"

namespace {

// 500 x 1000 quads, two triangles each
constexpr int kQuadX = 500;
// Together with the line above this gives 2 * 500 * 1000 = 1,000,000 triangles over 501 * 1001 =
// 501,501 shared vertices.
constexpr int kQuadY = 1000;
// the pack entry of a typical renderer: 64 vertices, 126 triangles per packet
constexpr int kPacketVerts = 64;
constexpr int kPacketTris = 126;

// distance score tables, by benchmark argument
std::vector<float> TableOf(int which) {
  std::vector<float> t;
  switch (which) {
    case 1:  // falling over the last 32 index positions, like a small FIFO cache
      // Entry i is 1 - i / 32, so the scores run from 1.0 at position 0 down to 0.03125 at
      // position 31 and do not reach zero.
      for (int i = 0; i < 32; ++i) t.push_back(1.0f - float(i) / 32.0f);
      break;
    case 2:  // falling over the last 16 positions
      for (int i = 0; i < 16; ++i) t.push_back(1.0f - float(i) / 16.0f);
      break;
    // Argument 0 lands here, as does anything other than 1 or 2, and the table is returned without
    // entries.
    default:  // empty: 1 / d everywhere
      break;
  }
  return t;
}

// The variant is a plain pointer to a record created from the pool, so it must not be used once
// the pool is gone.
struct Source {
  qel_CUtilPtr<qel_CUtilMemPool> pool;
  qel_CToolPrepVariant* variant = nullptr;
};

// The vertex belongs to the pool and is not freed one by one. The texture coordinates repeat x and
// y, and the normal is the same for all, so vertices differ by position alone.
qel_CToolPrepVertex* NewVertex(qel_CUtilMemPool* pool, float x, float y, float z) {
  qel_CToolPrepVertex* v = qel_CToolPrepVertex::Create(pool);
  v->point = qel_CToolPrepFrmVec3(qel_CToolPrepVec3{x, y, z});
  v->normal = qel_CToolPrepFrmVec3(qel_CToolPrepVec3{0, 0, 1});
  v->tex_coord_array.InsertBack(pool, qel_CToolPrepFrmVec2(qel_CToolPrepVec2{x, y}));
  return v;
}

qel_CToolPrepVariant* NewVariant(qel_CUtilMemPool* pool, int face_cnt) {
  qel_CToolPrepVariant* variant = qel_CToolPrepVariant::Create(pool);
  variant->has_normal = true;
  variant->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);
  // face_cnt only reserves room; the array stays empty until AddFace appends to it.
  variant->face_array->Reserve(pool, face_cnt);
  return variant;
}

void AddFace(qel_CUtilMemPool* pool, qel_CToolPrepVariant* variant, qel_CToolPrepFamily* family,
             qel_CToolPrepVertex* a, qel_CToolPrepVertex* b, qel_CToolPrepVertex* c) {
  qel_CToolPrepFace* f = qel_CToolPrepFace::Create(pool);
  f->family = family;
  f->vertex_array.RefAtRaw(0) = a;
  f->vertex_array.RefAtRaw(1) = b;
  f->vertex_array.RefAtRaw(2) = c;
  variant->face_array->InsertBack(pool, f);
}

// a connected grid with shared vertices
const Source& Grid() {
  // A function-local static is built on the first call and then shared. Callers pass Grid() as an
  // argument before their loop starts, so building it is not part of the measured time.
  static Source src = [] {
    Source s;
    s.pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    qel_CUtilMemPool* pool = s.pool.Get();
    const int row = kQuadX + 1;
    std::vector<qel_CToolPrepVertex*> verts;
    // Vertices are stored row by row, y outside and x inside. The index formula below depends on
    // this order.
    for (int y = 0; y <= kQuadY; ++y)
      for (int x = 0; x <= kQuadX; ++x) verts.push_back(NewVertex(pool, float(x), float(y), 0));
    // All faces share one family, which matters because Prepare picks up just the first runtime
    // family.
    qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
    s.variant = NewVariant(pool, 2 * kQuadX * kQuadY);
    for (int y = 0; y < kQuadY; ++y)
      for (int x = 0; x < kQuadX; ++x) {
        // Example: x = 2, y = 1 gives i = 1 * 501 + 2 = 503, and the quad's corners are 503, 504,
        // 1005 and 1004.
        const int i = y * row + x;
        AddFace(pool, s.variant, family, verts[i], verts[i + 1], verts[i + row + 1]);
        // Shares the diagonal from i to i + row + 1 with the triangle before and runs round the
        // quad in the same direction.
        AddFace(pool, s.variant, family, verts[i], verts[i + row + 1], verts[i + row]);
      }
    return s;
  }();
  return src;
}

// particles: two triangles with vertices of their own each, scattered over a plane
Source Particles(int cnt) {
  Source s;
  s.pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilMemPool* pool = s.pool.Get();
  qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
  s.variant = NewVariant(pool, 2 * cnt);
  // A fixed start value makes the scattered positions the same in every run, so results can be
  // compared.
  uint32_t r = 12345;
  auto next = [&] {
    // The unsigned product wraps modulo 2^32, which is well defined and part of how the generator
    // works.
    r = r * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves a 24-bit number, which a float holds exactly, so the result
    // lies in [0, 1).
    return float(r >> 8) / float(1 << 24);
  };
  for (int p = 0; p < cnt; ++p) {
    // The declarators are evaluated from left to right, so x, y and z take three consecutive
    // numbers of the sequence.
    float x = 1000 * next(), y = 1000 * next(), z = next();
    // Each call creates a new vertex. The two corners on the diagonal are therefore made twice,
    // giving six vertices per particle and no sharing between its triangles.
    auto v = [&](float dx, float dy) { return NewVertex(pool, x + dx, y + dy, z); };
    AddFace(pool, s.variant, family, v(0, 0), v(0.1f, 0), v(0.1f, 0.1f));
    AddFace(pool, s.variant, family, v(0, 0), v(0.1f, 0.1f), v(0, 0.1f));
  }
  return s;
}

const Source& Particles100k() {
  static Source src = Particles(100000);
  return src;
}
const Source& Particles10k() {
  static Source src = Particles(10000);
  return src;
}

// Misses of a FIFO cache of the given size over the index list of every packet, the cache
// starting empty for each packet, per triangle.
double Acmr(const std::vector<std::vector<unsigned>>& packets, int cache_size) {
  long long misses = 0, tris = 0;
  // Holds, per vertex, the number of the miss that last brought it in, or -1 if it has not been in
  // the cache for this packet.
  std::vector<long long> entered;
  for (const std::vector<unsigned>& idx : packets) {
    unsigned max_idx = 0;
    for (unsigned i : idx) max_idx = i > max_idx ? i : max_idx;
    entered.assign(max_idx + 1, -1);
    long long time = 0;
    // Time advances on misses alone, so a hit does not refresh an entry, as in a FIFO. Example
    // with size 2 and indices 0 1 2 0: three misses bring time to 3, and 3 - 0 >= 2 makes the last
    // 0 a miss too; with size 16 it would be a hit.
    for (unsigned i : idx)
      if (entered[i] < 0 || time - entered[i] >= cache_size) {
        entered[i] = time++;
        ++misses;
      }
    tris += static_cast<long long>(idx.size() / 3);
  }
  // Without triangles the result is 0 instead of a division by zero.
  return tris ? double(misses) / double(tris) : 0;
}

std::vector<std::vector<unsigned>> IndexLists(const qel_CToolPrepRtFamily* rf) {
  std::vector<std::vector<unsigned>> out;
  for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
    // The list is added before its indices, so a packet without indices still counts as a packet.
    out.emplace_back();
    for (int i : p->idx_array) out.back().push_back(static_cast<unsigned>(i));
  }
  return out;
}

// One runtime family of the source's triangles, in the pool's current frame.
struct Run {
  qel_CToolPrepRtModel* rt_model = nullptr;
  qel_CToolPrepRtVariant* rt_variant = nullptr;
  qel_CToolPrepRtFamily* rt_family = nullptr;
};

// The records come from the pool, so the caller opens a pool frame first and must not use the Run
// after that frame ends.
Run Prepare(qel_CUtilMemPool* pool, const Source& src) {
  Run run;
  run.rt_model = qel_CToolPrepRtModel::Create(pool);
  run.rt_variant = qel_CToolPrepRtVariant::Create(pool);
  // The same two limits go into the pack in PackOf; change both places together.
  run.rt_variant->packet_max_vert_cnt = kPacketVerts;
  run.rt_variant->packet_max_tri_cnt = kPacketTris;
  AssignTriangles(pool, run.rt_model, run.rt_variant, src.variant);
  run.rt_family = run.rt_variant->family_rec_array[0];
  return run;
}

qel_CUtilPtr<qel_CToolPrepCfgPack> PackOf(int table) {
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = qel_MakePtr<qel_CToolPrepCfgPack>();
  pack->packet_max_vert_cnt = kPacketVerts;
  pack->packet_max_tri_cnt = kPacketTris;
  for (float f : TableOf(table)) pack->vertex_dist_score_array.InsertBack(f);
  return pack;
}

// Reads the runtime records, so it has to run before the pool frame ends. Counters are assigned,
// not summed, so the last iteration's values remain.
void Report(benchmark::State& state, const qel_CToolPrepRtFamily* rf) {
  std::vector<std::vector<unsigned>> lists = IndexLists(rf);
  state.counters["packets"] = double(lists.size());
  state.counters["acmr16"] = Acmr(lists, 16);
  state.counters["acmr32"] = Acmr(lists, 32);
}

void Unoptimized(benchmark::State& state, const Source& src) {
  qel_CUtilMemPool* pool = src.pool.Get();
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->process_msg_step = 1e30f;
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf(0);
  for (auto _ : state) {
    state.PauseTiming();
    // Declared inside the loop body, so each iteration starts from the same pool state and the
    // source mesh, created earlier, stays.
    qel_CUtilMemPoolFrm frm(pool);
    Run run = Prepare(pool, src);
    // Built before timing resumes here, whereas PlaceOptimized creates its builder inside the
    // timed part.
    qel_CToolPrepRtPacketBuilder builder(nullptr, pool, run.rt_model, run.rt_variant);
    state.ResumeTiming();
    std::unique_ptr<qel_CToolPrepRtChooser> chooser = MakeKeyOrderChooser(run.rt_family);
    PacketizeFamily(builder, cfg.Get(), 0, 1, run.rt_family, 0, 1, *chooser);
    state.PauseTiming();
    Report(state, run.rt_family);
    // PauseTiming and ResumeTiming must pair up, as the library expects a running timer when the
    // iteration ends.
    state.ResumeTiming();
  }
}

// The optimised order of the run's family, its context built inside the timing.
void PlaceOptimized(qel_CUtilMemPool* pool, const Run& run, const qel_CToolPrepCfgPack* pack) {
  qel_CToolPrepRtPacketBuilder builder(nullptr, pool, run.rt_model, run.rt_variant);
  std::unique_ptr<qel_CToolPrepRtChooser> chooser = MakeOptimChooser(run.rt_variant, run.rt_family, pack);
  PlaceFamily(builder, run.rt_family, *chooser);
}

void Optimized(benchmark::State& state, const Source& src, int table) {
  qel_CUtilMemPool* pool = src.pool.Get();
  // The score table is filled once before the loop and is not timed.
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf(table);
  for (auto _ : state) {
    state.PauseTiming();
    qel_CUtilMemPoolFrm frm(pool);
    Run run = Prepare(pool, src);
    state.ResumeTiming();
    PlaceOptimized(pool, run, pack.Get());
    state.PauseTiming();
    Report(state, run.rt_family);
    state.ResumeTiming();
  }
}

void BM_GridUnoptimized(benchmark::State& state) { Unoptimized(state, Grid()); }
void BM_GridOptimized(benchmark::State& state) { Optimized(state, Grid(), int(state.range(0))); }

// The peer reorders each packet of the optimised packetising with the table of the argument
// (the same triangles per packet).
void BM_GridMeshopt(benchmark::State& state) {
  qel_CUtilMemPool* pool = Grid().pool.Get();
  qel_CUtilPtr<qel_CToolPrepCfgPack> pack = PackOf(int(state.range(0)));
  // This frame covers the whole function, since the packets are made once and only the reordering
  // is timed.
  qel_CUtilMemPoolFrm frm(pool);
  Run run = Prepare(pool, Grid());
  PlaceOptimized(pool, run, pack.Get());
  std::vector<std::vector<unsigned>> lists = IndexLists(run.rt_family);
  std::vector<std::vector<unsigned>> reordered(lists.size());
  for (auto _ : state)
    for (size_t p = 0; p < lists.size(); ++p) {
      reordered[p].resize(lists[p].size());
      unsigned vcnt = 0;
      // The peer needs a vertex count above the largest index: indices 0, 1, 2 give 3.
      for (unsigned i : lists[p]) vcnt = i + 1 > vcnt ? i + 1 : vcnt;
      // Input and output are separate buffers, so further iterations would reorder the same
      // original lists again.
      meshopt_optimizeVertexCache(reordered[p].data(), lists[p].data(), lists[p].size(), vcnt);
    }
  state.counters["packets"] = double(lists.size());
  state.counters["acmr16"] = Acmr(reordered, 16);
  state.counters["acmr32"] = Acmr(reordered, 32);
}

void BM_ParticlesUnoptimized(benchmark::State& state) { Unoptimized(state, Particles100k()); }
void BM_ParticlesOptimized(benchmark::State& state) { Optimized(state, Particles100k(), 1); }
void BM_Particles10kOptimized(benchmark::State& state) { Optimized(state, Particles10k(), 1); }

// One iteration per benchmark, so the times are single measurements and not averages.
BENCHMARK(BM_GridUnoptimized)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GridOptimized)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_GridMeshopt)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ParticlesUnoptimized)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParticlesOptimized)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Particles10kOptimized)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Defines main, so this source has to be built as a program of its own.
BENCHMARK_MAIN();
