// Benchmarks of particle and seal generation on a 1,000,000-triangle mesh.
#include <benchmark/benchmark.h>

#include <cmath>

#include "tool/prep/tool_prep.h"

namespace {

// 500 x 1000 quads, two triangles each
constexpr int kQuadX = 500;
// With the line above: 1,000,000 triangles over 501 * 1001 = 501,501 vertices.
constexpr int kQuadY = 1000;

struct Mesh {
  qel_CUtilPtr<qel_CUtilMemPool> pool;
  qel_CToolPrepVariant* bumpy = nullptr;  // no flat neighbours: a seal on every inner edge
  qel_CToolPrepVariant* flat = nullptr;   // every inner edge joins flat neighbours
};

// Both grids have the same connectivity and differ in height and in seal tolerance.
qel_CToolPrepVariant* BuildGrid(qel_CUtilMemPool* pool, bool bumpy) {
  const int row = kQuadX + 1;
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> verts;
  verts.Reserve(pool, row * (kQuadY + 1));
  for (int y = 0; y <= kQuadY; ++y)
    for (int x = 0; x <= kQuadX; ++x) {
      qel_CToolPrepVertex* v = qel_CToolPrepVertex::Create(pool);
      // The product of sine and cosine keeps z within -0.25 and 0.25, while the different factors
      // for x and y bend the quads.
      const float z = bumpy ? 0.25f * std::sin(0.7f * float(x)) * std::cos(0.9f * float(y)) : 0.0f;
      v->point = qel_CToolPrepFrmVec3(qel_CToolPrepVec3{float(x), float(y), z});
      v->normal = qel_CToolPrepFrmVec3(qel_CToolPrepVec3{0, 0, 1});
      v->tex_coord_array.InsertBack(pool, qel_CToolPrepFrmVec2(qel_CToolPrepVec2{float(x), float(y)}));
      verts.InsertBack(pool, v);
    }
  qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(pool);
  qel_CToolPrepVariant* variant = qel_CToolPrepVariant::Create(pool);
  variant->has_normal = true;
  // The flat grid has exact z = 0 everywhere, so a small tolerance is enough to cover it; the
  // bumpy one gets none.
  variant->seal_tol = bumpy ? 0.0f : 0.001f;
  variant->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(pool);
  variant->face_array->Reserve(pool, 2 * kQuadX * kQuadY);
  auto add = [&](int a, int b, int c) {
    qel_CToolPrepFace* f = qel_CToolPrepFace::Create(pool);
    f->family = family;
    f->vertex_array.RefAtRaw(0) = verts.FetchAtRaw(a);
    f->vertex_array.RefAtRaw(1) = verts.FetchAtRaw(b);
    f->vertex_array.RefAtRaw(2) = verts.FetchAtRaw(c);
    variant->face_array->InsertBack(pool, f);
  };
  for (int y = 0; y < kQuadY; ++y)
    for (int x = 0; x < kQuadX; ++x) {
      // Example: x = 0, y = 1 gives i = 501, and the corners are 501, 502, 1003 and 1002.
      const int i = y * row + x;
      add(i, i + 1, i + row + 1);
      add(i, i + row + 1, i + row);
    }
  return variant;
}

// Built once on first use and shared by both benchmarks, which fetch it before their loops.
Mesh& GetMesh() {
  static Mesh mesh = [] {
    Mesh m;
    m.pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    m.bumpy = BuildGrid(m.pool.Get(), true);
    // Both grids lie in one pool, created before the benchmarks open frames on it, so they outlast
    // each iteration.
    m.flat = BuildGrid(m.pool.Get(), false);
    return m;
  }();
  return mesh;
}

void BM_GenParticVariant(benchmark::State& state) {
  Mesh& mesh = GetMesh();
  for (auto _ : state) {
    // Gives the result's memory back at the end of the iteration; otherwise the pool would grow
    // from run to run.
    qel_CUtilMemPoolFrm frm(mesh.pool.Get());
    benchmark::DoNotOptimize(GenParticVariant(mesh.pool.Get(), mesh.bumpy));
  }
  state.counters["triangles"] = double(qel_CntOf(mesh.bumpy->face_array));
}

// arg 0: bumpy grid; 1: bumpy grid with caulking; 2: flat grid within the tolerance
void BM_GenSealVariant(benchmark::State& state) {
  Mesh& mesh = GetMesh();
  const qel_CToolPrepVariant* source = state.range(0) == 2 ? mesh.flat : mesh.bumpy;
  const bool caulk = state.range(0) == 1;
  int face_cnt = 0;
  for (auto _ : state) {
    qel_CUtilMemPoolFrm frm(mesh.pool.Get());
    const qel_CToolPrepVariant* r = GenSealVariant(mesh.pool.Get(), source, caulk);
    // The result dies with the frame, so the count is copied out for use after the loop.
    face_cnt = qel_CntOf(r->face_array);
    // Taken while the frame is still open. It is the pool's total, so it includes both source
    // grids.
    state.counters["pool_mib"] = double(mesh.pool->GetUsedSize()) / (1024.0 * 1024.0);
  }
  state.counters["triangles"] = double(qel_CntOf(source->face_array));
  state.counters["faces_out"] = double(face_cnt);
}

}  // namespace

// Three fixed iterations, since a run over a million triangles is long enough to measure.
BENCHMARK(BM_GenParticVariant)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GenSealVariant)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
