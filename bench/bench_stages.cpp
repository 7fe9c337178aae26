// Timings of the normal, tangent, opposite and neighbour stages on large closed meshes.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <tbb/global_control.h>

#include "tool/prep/tool_prep.h"

namespace {

// The rounding does not open the mesh: the seams close by sharing vertices, not by equal computed
// positions.
constexpr float kPi = 3.14159265f;

// A torus of nu by nv quads, two triangles each, shared vertices with normals and one
// coordinate set; frm_cnt > 0 gives points and normals one element per frame, rippling.
struct qel_CBenchTorus {
  // The pool is set up in the initialiser list because everything the body creates comes from it.
  // The members family and variant point into it.
  qel_CBenchTorus(int nu, int nv, int frm_cnt) : pool(qel_CUtilMemPoolStdCreator::CreatePrimalMemPool()) {
    qel_CUtilMemPool* p = pool.Get();
    family = qel_CToolPrepFamily::Create(p);
    std::vector<qel_CToolPrepVertex*> aVertex;
    aVertex.reserve(size_t(nu) * size_t(nv));
    // A negative frm asks for the static shape; otherwise frm is the frame number. The results
    // come back through the two reference parameters.
    auto frame_of = [&](int i, int j, int frm, qel_CToolPrepVec3& point, qel_CToolPrepVec3& normal) {
      // i runs to nu - 1, so the full circle is not repeated as an extra column. a goes round the
      // ring and b round the tube.
      const float a = 2 * kPi * float(i) / float(nu);
      const float b = 2 * kPi * float(j) / float(nv);
      // The tube radius is 1 for the static shape and moves between 0.95 and 1.05 when animated,
      // three waves round the ring that shift with the frame.
      const float r = 1.0f + (frm < 0 ? 0.0f : 0.05f * std::sin(a * 3 + 0.1f * float(frm)));
      // Has unit length, as the squares add up to cos(b)^2 + sin(b)^2. It depends on a and b alone
      // and is therefore equal in all frames.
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
          // Frames are appended in order, and point and normal get the same number of them.
          for (int f = 0; f < frm_cnt; ++f) {
            frame_of(i, j, f, point, normal);
            v->point.InsertBackFrm(p, point);
            v->normal.InsertBackFrm(p, normal);
          }
        }
        v->tex_coord_array.InsertBack(p, qel_CToolPrepFrmVec2(qel_CToolPrepVec2{float(i) / 8, float(j) / 8}));
        aVertex.push_back(v);
      }
    // Both indices wrap, so the last row and column join the first. With 1000 by 500, at(1000,
    // 500) is vertex 0. This is what closes the mesh without duplicate vertices.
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
        // The two triangles of a quad share the diagonal from (i, j) to (i + 1, j + 1) and run
        // round it in the same direction.
        add(at(i, j), at(i + 1, j), at(i + 1, j + 1));
        add(at(i, j), at(i + 1, j + 1), at(i, j + 1));
      }
  }
  qel_CUtilPtr<qel_CUtilMemPool> pool;
  qel_CToolPrepFamily* family = nullptr;
  qel_CToolPrepVariant* variant = nullptr;
};

qel_CBenchTorus& StaticTorus() {
  // Has 1000 * 500 = 500,000 vertices, built on the first call.
  static qel_CBenchTorus torus(1000, 500, 0);  // 1,000,000 triangles
  return torus;
}
qel_CBenchTorus& AnimatedTorus() {
  // Has 2 * 200 * 100 = 40,000 triangles and 20,000 * 100 = 2,000,000 stored points, with as many
  // normals.
  static qel_CBenchTorus torus(200, 100, 100);  // 20,000 vertices, 100 frames
  return torus;
}

// Runs the stage once per iteration in a pool frame of its own, with at most range(0) worker
// threads (0: every core); reports the pool bytes it used.
template <class F>
void RunInFrame(benchmark::State& state, qel_CBenchTorus& torus, F&& stage) {
  // Stays empty for argument 0, so no cap is set. Otherwise the cap holds until this function
  // returns and then lifts by itself.
  std::optional<tbb::global_control> limit;
  if (state.range(0) > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
  size_t used = 0;
  for (auto _ : state) {
    qel_CUtilMemPoolFrm frm(torus.pool.Get());
    // Taken after the frame opens and before the stage runs, so the difference leaves out the
    // torus itself.
    const size_t before = torus.pool->GetUsedSize();
    benchmark::DoNotOptimize(stage(torus.pool.Get(), torus.variant));
    // Has to be read before the frame ends and gives the memory back. Each iteration overwrites
    // it, so the last one is reported.
    used = torus.pool->GetUsedSize() - before;
  }
  state.counters["pool_MB"] = double(used) / (1024.0 * 1024.0);
  state.counters["tris"] = double(qel_CntOf(torus.variant->face_array));
}

// Takes a function, not a torus, so the mesh is built when the benchmark runs and not when it is
// registered.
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

// the argument caps the worker threads: 1, 2, or 0 for every core; wall time is what counts
#define QEL_BENCH_STAGE(fn, name, torus) \
  BENCHMARK_CAPTURE(fn, name, torus)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
// The argument order 1, 2, 0 comes from the macro, so each line here registers three runs.
QEL_BENCH_STAGE(BM_Normal, static_1M, StaticTorus);
QEL_BENCH_STAGE(BM_Tangent, static_1M, StaticTorus);
QEL_BENCH_STAGE(BM_Opp, static_1M, StaticTorus);
QEL_BENCH_STAGE(BM_Neigh, static_1M, StaticTorus);
QEL_BENCH_STAGE(BM_Normal, animated_20k_100f, AnimatedTorus);
QEL_BENCH_STAGE(BM_Tangent, animated_20k_100f, AnimatedTorus);

// ---------------------------------------------------------------------------
// digests: one 64-bit hash per stage result over every value bit pattern, the face order, the
// slot contents and the sharing of records, to compare two builds of the stages

class qel_CBenchDigest {
 public:
  void Add(uint64_t v) {
    // Feeds the bytes from the lowest up, xor first and multiply after, as FNV-1a does. Shifting
    // instead of reading memory keeps the result independent of byte order; the product wraps
    // modulo 2^64.
    for (int b = 0; b < 8; ++b) {
      m_Hash ^= (v >> (8 * b)) & 0xff;
      m_Hash *= 1099511628211ull;
    }
  }
  template <class E>
  void AddElem(const E& e) {
    // Works for element types made of 4-byte parts. Copying the bits means that 0.0 and -0.0 give
    // different digests and a NaN counts by its exact pattern.
    uint32_t a[sizeof(E) / 4];
    std::memcpy(a, &e, sizeof(a));
    for (uint32_t u : a) Add(u);
  }
  template <class E>
  void AddFrm(const qel_CToolPrepFrm<E>& v) {
    // The flag and the count go in first, so a constant and a one-frame array of the same value
    // differ.
    Add(v.HasFrmArray());
    Add(uint64_t(v.GetFrmCnt()));
    AddElem(v.GetConst());
    if (v.HasFrmArray())
      for (int i = 0; i < v.GetFrmCnt(); ++i) AddElem(v.GetFrmAt(i));
  }
  // first-seen index of a record, -1 for none
  int IdOf(const void* p) {
    // Ids follow the order of first sight: pointers A, B, A give 0, 1, 0. Addresses themselves are
    // not hashed, since they change from run to run.
    if (!p) return -1;
    // The size is evaluated before the insertion, so a new record gets the number of records seen
    // before it.
    auto [it, fresh] = m_Ids.try_emplace(p, int(m_Ids.size()));
    return it->second;
  }
  uint64_t Get() const { return m_Hash; }

 private:
  uint64_t m_Hash = 1469598103934665603ull;
  std::map<const void*, int> m_Ids;  // identity look-up only, never iterated
};

// serial_base is taken from the pool just before the stage, which turns serials into offsets that
// do not depend on earlier work in the pool.
uint64_t DigestOf(const qel_CToolPrepVariant* src, const qel_CToolPrepVariant* r, uint64_t serial_base) {
  qel_CBenchDigest d;
  d.Add(r != nullptr);
  // A stage without a result still gives a digest, that of a single 0.
  if (!r) return d.Get();
  for (const qel_CUtilInitBool* flag : {&r->has_normal, &r->has_tangentu, &r->has_tangentv, &r->has_coloralpha,
                                        &r->has_bones, &r->has_opp, &r->has_neigh, &r->closed, &r->sealed, &r->caulked})
    d.Add(bool(*flag));
  d.Add(uint64_t(r->surf_chan));
  d.AddElem(r->prec);
  d.AddFrm(r->key);
  const int face_cnt = qel_CntOf(r->face_array);
  d.Add(uint64_t(face_cnt));
  // Maps each output face to its position, so neighbours can be hashed as indices.
  std::map<const qel_CToolPrepFace*, int> face_idx;
  for (int f = 0; f < face_cnt; ++f) face_idx.emplace(r->face_array->FetchAtRaw(f), f);
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = r->face_array->FetchAtRaw(f);
    // Requires the source to have at least as many faces as the result, matched by position.
    const qel_CToolPrepFace* src_face = src->face_array->FetchAtRaw(f);
    // A record older than the base makes the unsigned difference wrap, which is well defined and
    // still repeatable.
    d.Add(face->serial - serial_base);
    d.Add(uint64_t(d.IdOf(face->family)));
    // Hashes which label pointer is shared with which, not the label's text.
    d.Add(uint64_t(d.IdOf(face->label.GetChars())));
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* v = face->vertex_array.FetchAtRaw(k);
      const int known = d.IdOf(v);
      d.Add(uint64_t(known));
      // Records whether the stage kept the source's vertex or put another one in its place.
      d.Add(v == src_face->vertex_array.FetchAtRaw(k));
      d.Add(v->serial - serial_base);
      d.AddFrm(v->point);
      d.AddFrm(v->normal);
      d.AddFrm(v->tangentu);
      d.AddFrm(v->tangentv);
      d.AddFrm(v->coloralpha);
      d.Add(uint64_t(v->tex_coord_array.GetCnt()));
      for (const qel_CToolPrepFrmVec2& t : v->tex_coord_array) d.AddFrm(t);
      d.Add(uint64_t(d.IdOf(v->bone_wgh_map)));
    }
  }
  // A second pass, so that the corner vertices already have their ids from the first pass before
  // opposite vertices refer to them.
  for (int f = 0; f < face_cnt; ++f) {
    const qel_CToolPrepFace* face = r->face_array->FetchAtRaw(f);
    for (int i = 0; i < 3; ++i) {
      d.Add(uint64_t(d.IdOf(face->opp_array.FetchAtRaw(i))));
      const auto it = face_idx.find(face->neigh_array.FetchAtRaw(i));
      // -1 stands for no neighbour and -2 for a neighbour that is not among the result's faces.
      d.Add(uint64_t(face->neigh_array.FetchAtRaw(i) ? (it == face_idx.end() ? -2 : it->second) : -1));
    }
  }
  return d.Get();
}

// A variant of random small meshes: repeated points, hard edges, flat faces, NaN and inf,
// shared and duplicated records, edges of three faces; frm_cnt > 0 animates some vertices.
qel_CToolPrepVariant* RandomVariant(qel_CUtilMemPool* p, uint32_t seed, int frm_cnt) {
  // The standard fixes the output of mt19937 for a given seed, so a seed gives the same draws on
  // every platform.
  std::mt19937 rng(seed);
  // Takes the remainder instead of a standard distribution, whose results may differ between
  // libraries.
  auto pick = [&](uint32_t n) { return int(rng() % n); };
  const float values[] = {0.0f, -0.0f, 1.0f, 2.0f, -1.0f, 0.5f, INFINITY, NAN};
  // One draw in four picks from all eight values, the rest from the first six, so about 1 value in
  // 16 is infinite or NaN.
  auto value = [&]() { return values[pick(rng() % 4 == 0 ? 8 : 6)]; };
  // Braces evaluate from left to right, so the three draws land in x, y and z in a fixed order.
  auto vec = [&]() { return qel_CToolPrepVec3{value(), value(), value()}; };
  auto frm = [&](bool animated) {
    if (!animated) return qel_CToolPrepFrmVec3(vec());
    qel_CToolPrepFrmVec3 v;
    for (int f = 0; f < frm_cnt; ++f) v.InsertBackFrm(p, vec());
    return v;
  };
  std::vector<qel_CToolPrepVertex*> aVertex;
  // Between 3 and 14 vertices; this small number makes faces meet at the same edges often.
  const int vertex_cnt = 3 + pick(12);
  for (int i = 0; i < vertex_cnt; ++i) {
    qel_CToolPrepVertex* v = qel_CToolPrepVertex::Create(p);
    // With frm_cnt 0 the test stops early and draws no number, so the same seed gives another
    // sequence than with frames.
    const bool animated = frm_cnt > 0 && pick(3) == 0;
    v->point = frm(animated);
    v->normal = pick(2) ? frm(animated) : qel_CToolPrepFrmVec3(qel_CToolPrepVec3{0, 0, 1});
    v->tex_coord_array.InsertBack(p, qel_CToolPrepFrmVec2(qel_CToolPrepVec2{float(pick(3)), float(pick(3))}));
    aVertex.push_back(v);
    // The clone is a separate record added beside the original, so faces may use either one.
    if (pick(3) == 0) aVertex.push_back(CloneVertex(p, v));
  }
  qel_CToolPrepVariant* variant = qel_CToolPrepVariant::Create(p);
  variant->has_normal = true;
  variant->surf_chan = 0;
  variant->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(p);
  const int face_cnt = 1 + pick(30);
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepFace* face = qel_CToolPrepFace::Create(p);
    // Corners are drawn independently, so a face may name the same vertex twice or three times.
    for (int k = 0; k < 3; ++k) face->vertex_array.RefAtRaw(k) = aVertex[size_t(pick(uint32_t(aVertex.size())))];
    variant->face_array->InsertBack(p, face);
  }
  return variant;
}

// Prints the digest of every stage on the meshes of the benchmarks and on random ones.
int PrintDigests() {
  auto run_all = [](const char* name, qel_CUtilMemPool* p, const qel_CToolPrepVariant* v) {
    using Stage = qel_CToolPrepVariant* (*)(qel_CUtilMemPool*, const qel_CToolPrepVariant*);
    // None of these lambdas captures anything, which lets them convert to plain function pointers.
    // The array order is the order of the printed columns.
    const Stage stages[] = {
        [](qel_CUtilMemPool* q, const qel_CToolPrepVariant* w) { return GenNormalVariant(nullptr, q, w, "digest"); },
        [](qel_CUtilMemPool* q, const qel_CToolPrepVariant* w) { return GenTangentVariant(q, w, 0, true, true); },
        [](qel_CUtilMemPool* q, const qel_CToolPrepVariant* w) { return GenTangentVariant(q, w, 0, false, true); },
        [](qel_CUtilMemPool* q, const qel_CToolPrepVariant* w) { return GenOppVariant(nullptr, q, w); },
        [](qel_CUtilMemPool* q, const qel_CToolPrepVariant* w) { return GenNeighVariant(nullptr, q, w); },
    };
    std::printf("%s", name);
    for (Stage stage : stages) {
      // Each stage gets its own frame, so its result is dropped after its digest is printed and
      // the next stage starts from the same pool state.
      qel_CUtilMemPoolFrm frm(p);
      // Must be taken before the stage runs, as DigestOf counts serials from here.
      const uint64_t base = p->NextSerial();
      std::printf(" %016llx", (unsigned long long)DigestOf(v, stage(p, v), base));
    }
    std::printf("\n");
  };
  run_all("static_1M", StaticTorus().pool.Get(), StaticTorus().variant);
  run_all("animated_20k_100f", AnimatedTorus().pool.Get(), AnimatedTorus().variant);
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  // One digest takes in all 3000 * 5 = 15,000 stage digests in order, so a single changed result
  // alters the printed value.
  qel_CBenchDigest all;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    qel_CUtilMemPoolFrm frm(pool.Get());
    // The frame count cycles with the seed: seed 1 gives 1 frame, seed 2 gives 2 and seed 3 gives
    // 0, the unanimated case.
    const qel_CToolPrepVariant* v = RandomVariant(pool.Get(), seed, int(seed % 3));
    for (int s = 0; s < 5; ++s) {
      // Nested inside the seed's frame: the stage result goes at the end of each round while the
      // mesh stays for the next stage.
      qel_CUtilMemPoolFrm stage_frm(pool.Get());
      const uint64_t base = pool->NextSerial();
      const qel_CToolPrepVariant* r = nullptr;
      switch (s) {
        case 0: r = GenNormalVariant(nullptr, pool.Get(), v, "digest"); break;
        case 1: r = GenTangentVariant(pool.Get(), v, 0, true, true); break;
        case 2: r = GenTangentVariant(pool.Get(), v, 0, true, false); break;
        case 3: r = GenOppVariant(nullptr, pool.Get(), v); break;
        default: r = GenNeighVariant(nullptr, pool.Get(), v); break;
      }
      all.Add(DigestOf(v, r, base));
    }
  }
  std::printf("random_3000 %016llx\n", (unsigned long long)all.Get());
  return 0;
}

}  // namespace

// --digest prints the digests instead of running the benchmarks
int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments. The flag may stand anywhere, and the
  // other arguments are then ignored.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--digest") == 0) return PrintDigests();
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows, so what is left is unknown and ends the program with
  // code 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
