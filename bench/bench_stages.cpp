// Timings of the normal, tangent, opposite and neighbour stages on large closed meshes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tool/prep/tool_prep.h"

namespace {

constexpr float kPi = 3.14159265f;

// A torus of nu by nv quads, two triangles each, shared vertices with normals and one
// coordinate set; frm_cnt > 0 gives points and normals one element per frame, rippling.
struct qel_CBenchTorus {
  qel_CBenchTorus(int nu, int nv, int frm_cnt) : pool(qel_CUtilMemPoolStdCreator::CreatePrimalMemPool()) {
    qel_CUtilMemPool* p = pool.Get();
    family = qel_CToolPrepFamily::Create(p);
    std::vector<qel_CToolPrepVertex*> aVertex;
    aVertex.reserve(size_t(nu) * size_t(nv));
    auto frame_of = [&](int i, int j, int frm, qel_CToolPrepVec3& point, qel_CToolPrepVec3& normal) {
      const float a = 2 * kPi * float(i) / float(nu);
      const float b = 2 * kPi * float(j) / float(nv);
      const float r = 1.0f + (frm < 0 ? 0.0f : 0.05f * std::sin(a * 3 + 0.1f * float(frm)));
      normal = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
      point = {std::cos(a) * (4 + r * std::cos(b)), std::sin(a) * (4 + r * std::cos(b)), r * std::sin(b)};
    };
    for (int j = 0; j < nv; ++j)
      for (int i = 0; i < nu; ++i) {
        qel_CToolPrepVertex* v = qel_CToolPrepVertex::Create(p);
        qel_CToolPrepVec3 point, normal;
        if (frm_cnt == 0) {
          frame_of(i, j, -1, point, normal);
          v->point = qel_CToolPrepFrmVec3(point);
          v->normal = qel_CToolPrepFrmVec3(normal);
        } else {
          for (int f = 0; f < frm_cnt; ++f) {
            frame_of(i, j, f, point, normal);
            v->point.InsertBackFrm(p, point);
            v->normal.InsertBackFrm(p, normal);
          }
        }
        v->tex_coord_array.InsertBack(p, qel_CToolPrepFrmVec2(qel_CToolPrepVec2{float(i) / 8, float(j) / 8}));
        aVertex.push_back(v);
      }
    auto at = [&](int i, int j) { return aVertex[size_t((j % nv) * nu + (i % nu))]; };
    variant = qel_CToolPrepVariant::Create(p);
    variant->has_normal = true;
    variant->surf_chan = 0;
    variant->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(p);
    variant->face_array->Reserve(p, 2 * nu * nv);
    auto add = [&](qel_CToolPrepVertex* a, qel_CToolPrepVertex* b, qel_CToolPrepVertex* c) {
      qel_CToolPrepFace* f = qel_CToolPrepFace::Create(p);
      f->family = family;
      f->vertex_array.RefAtRaw(0) = a;
      f->vertex_array.RefAtRaw(1) = b;
      f->vertex_array.RefAtRaw(2) = c;
      variant->face_array->InsertBack(p, f);
    };
    for (int j = 0; j < nv; ++j)
      for (int i = 0; i < nu; ++i) {
        add(at(i, j), at(i + 1, j), at(i + 1, j + 1));
        add(at(i, j), at(i + 1, j + 1), at(i, j + 1));
      }
  }
  qel_CUtilPtr<qel_CUtilMemPool> pool;
  qel_CToolPrepFamily* family = nullptr;
  qel_CToolPrepVariant* variant = nullptr;
};

qel_CBenchTorus& StaticTorus() {
  static qel_CBenchTorus torus(1000, 500, 0);  // 1,000,000 triangles
  return torus;
}
qel_CBenchTorus& AnimatedTorus() {
  static qel_CBenchTorus torus(200, 100, 100);  // 20,000 vertices, 100 frames
  return torus;
}

// Runs the stage once per iteration in a pool frame of its own; reports the pool bytes it used.
template <class F>
void RunInFrame(benchmark::State& state, qel_CBenchTorus& torus, F&& stage) {
  size_t used = 0;
  for (auto _ : state) {
    qel_CUtilMemPoolFrm frm(torus.pool.Get());
    const size_t before = torus.pool->GetUsedSize();
    benchmark::DoNotOptimize(stage(torus.pool.Get(), torus.variant));
    used = torus.pool->GetUsedSize() - before;
  }
  state.counters["pool_MB"] = double(used) / (1024.0 * 1024.0);
  state.counters["tris"] = double(qel_CntOf(torus.variant->face_array));
}

void BM_Normal(benchmark::State& state, qel_CBenchTorus& (*torus)()) {
  RunInFrame(state, torus(), [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) {
    return GenNormalVariant(nullptr, p, v, "bench");
  });
}
void BM_Tangent(benchmark::State& state, qel_CBenchTorus& (*torus)()) {
  RunInFrame(state, torus(),
             [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenTangentVariant(p, v, 0, true, true); });
}
void BM_Opp(benchmark::State& state, qel_CBenchTorus& (*torus)()) {
  RunInFrame(state, torus(), [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenOppVariant(nullptr, p, v); });
}
void BM_Neigh(benchmark::State& state, qel_CBenchTorus& (*torus)()) {
  RunInFrame(state, torus(),
             [](qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) { return GenNeighVariant(nullptr, p, v); });
}

BENCHMARK_CAPTURE(BM_Normal, static_1M, StaticTorus)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Tangent, static_1M, StaticTorus)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Opp, static_1M, StaticTorus)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Neigh, static_1M, StaticTorus)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Normal, animated_20k_100f, AnimatedTorus)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Tangent, animated_20k_100f, AnimatedTorus)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
