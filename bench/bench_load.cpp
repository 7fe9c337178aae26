// Benchmark of the source model reader against a bare walk of the same chunk file, and of the
// source read one model at a time (the index pass, then each model in a pool frame of its own).
//
//   bench_load                               the benchmarks
//   bench_load --write <mesh|anim|many> <text|binary> <path>
//                                            writes a generated source file
//   bench_load --load <path>                 loads a file once (for /usr/bin/time -v)
//   bench_load --index <path>                the index pass alone, once
//   bench_load --each <path>                 the index pass, then every model read in its turn
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool/prep/tool_prep.h"
#include "tool/prep/tool_prep_source.h"

namespace {

// a grid of kMeshSide x kMeshSide quads: 2 * 708^2 = 1,002,528 triangles
constexpr int kMeshSide = 708;
// 200 x 100 vertices, each with kAnimFrames frames
constexpr int kAnimCols = 200;
constexpr int kAnimRows = 100;
constexpr int kAnimFrames = 200;
// many small models: kManyModels grids of kManySide x kManySide vertices (1,000 models of 882
// triangles, about the size of the many-models row of the side-by-side comparison)
constexpr int kManyModels = 1000;
constexpr int kManySide = 22;

void WriteFloats(qel_CUtilSnkSeqWrite* w, const char* key, std::initializer_list<float> values) {
  w->BeginEntry(key);
  for (float f : values) w->WriteFloat(f);
  w->EndEntry();
}

// model chunk of WriteGrid
void WriteGridModel(qel_CUtilSnkSeqWrite* w, int cols, int rows, int frames, int model) {
  w->BeginChunk();
  w->WriteEntryStr("name", ("grid" + std::to_string(model)).c_str());
  w->BeginEntry("model_variant_array");
  w->BeginChunk();
  w->WriteEntryStr("kind_set", "visual");
  w->BeginEntry("family_array");
  w->BeginChunk();
  w->WriteEntryStr("mtl", "stone");
  w->EndChunk();
  w->EndEntry();
  w->BeginEntry("vertex_array");
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      w->BeginChunk();
      w->BeginEntry("frame_array");
      for (int f = 0; f < frames; ++f) {
        w->BeginChunk();
        w->WriteEntryFloat("key", float(f));
        WriteFloats(w, "point", {float(x), float(y), 0.01f * float(f) + float(model)});
        WriteFloats(w, "normal", {0, 0, 1});
        WriteFloats(w, "tex_coord_array", {float(x) / float(cols), float(y) / float(rows)});
        w->EndChunk();
      }
      w->EndEntry();
      w->EndChunk();
    }
  }
  w->EndEntry();
  w->BeginEntry("face_array");
  for (int y = 0; y + 1 < rows; ++y) {
    for (int x = 0; x + 1 < cols; ++x) {
      const int a = y * cols + x;
      const int tri[2][3] = {{a, a + 1, a + cols + 1}, {a, a + cols + 1, a + cols}};
      for (const auto& t : tri) {
        w->BeginChunk();
        w->WriteEntryInt("family_idx", 0);
        w->BeginEntry("vertex_idx_array");
        w->WriteIntArray(t, 3);
        w->EndEntry();
        w->EndChunk();
      }
    }
  }
  w->EndEntry();
  w->EndChunk();
  w->EndEntry();
  w->EndChunk();
}

// models models of one variant each: a grid of cols x rows vertices with frames frames each
// (shared keys 0, 1, ...), two triangles per grid cell, model m shifted by m in z.
void WriteGrid(qel_CUtilSnkSeqWrite* w, int cols, int rows, int frames, int models = 1) {
  w->WriteEntryStr("format", "trelvox_model_5");
  w->BeginEntry("data");
  w->BeginChunk();
  w->BeginEntry("model_array");
  for (int m = 0; m < models; ++m) WriteGridModel(w, cols, rows, frames, m);
  w->EndEntry();
  w->EndChunk();
  w->EndEntry();
  w->Finish();
}
enum Shape { kMesh, kAnim, kMany };

std::string Generate(Shape shape, int flags) {
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("mem/bench.src");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags);
  if (shape == kMesh)
    WriteGrid(w.Get(), kMeshSide + 1, kMeshSide + 1, 1);
  else if (shape == kAnim)
    WriteGrid(w.Get(), kAnimCols, kAnimRows, kAnimFrames);
  else
    WriteGrid(w.Get(), kManySide, kManySide, 1, kManyModels);
  return out->GetData();
}

const std::string& Source(Shape shape, int flags) {
  static std::string cache[3][2];
  std::string& s = cache[shape][flags == qel_SNK_BINARY];
  if (s.empty()) s = Generate(shape, flags);
  return s;
}

// every value of every entry, chunks entered
void Walk(qel_CUtilSnkSeqRead* r, int64_t& values) {
  while (r->GetRestEntryCnt() > 0) {
    benchmark::DoNotOptimize(r->ReadKey());
    for (;;) {
      int n;
      if ((n = r->GetRestIntCnt()) > 0) {
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(r->ReadInt());
      } else if ((n = r->GetRestFloatCnt()) > 0) {
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(r->ReadFloat());
      } else if ((n = r->GetRestStrCnt()) > 0) {
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(r->ReadStr());
      } else if ((n = r->GetRestChunkCnt()) > 0) {
        for (int i = 0; i < n; ++i) {
          r->BeginChunk();
          Walk(r, values);
          r->EndChunk();
        }
      } else {
        break;
      }
      values += n;
    }
    r->EndEntry();
  }
}

void BM_Walk(benchmark::State& state, Shape shape, int flags) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("mem/bench.src", Source(shape, flags));
  int64_t values = 0;
  for (auto _ : state) {
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
    values = 0;
    Walk(r.Get(), values);
    r->Finish();
  }
  state.counters["values"] = double(values);
  state.counters["file_MB"] = double(in->GetSize()) / 1e6;
}

void BM_Load(benchmark::State& state, Shape shape, int flags) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("mem/bench.src", Source(shape, flags));
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  size_t pool_bytes = 0;
  int faces = 0;
  for (auto _ : state) {
    qel_CUtilMemPoolFrm frm(pool.Get());
    qel_CToolPrepModelArray* models = LoadModels(nullptr, pool.Get(), in.Get());
    faces = qel_CntOf(models->GetAt(0)->model_variant_array->GetAt(0)->face_array);
    pool_bytes = pool->GetUsedSize();
  }
  state.counters["faces"] = double(faces);
  state.counters["file_MB"] = double(in->GetSize()) / 1e6;
  state.counters["pool_MB"] = double(pool_bytes) / 1e6;
}

// The index pass alone: every model read into a scratch frame that ends before the next.
void BM_Index(benchmark::State& state, Shape shape, int flags) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("mem/bench.src", Source(shape, flags));
  qel_CUtilPtr<qel_CUtilMemPool> scratch = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  int models = 0;
  for (auto _ : state) {
    qel_CToolPrepSource source(nullptr, scratch.Get(), in.Get());
    models = source.GetModelCnt();
  }
  state.counters["models"] = double(models);
  state.counters["file_MB"] = double(in->GetSize()) / 1e6;
}

// The index pass and every model read again in its turn, each in a pool frame of its own.
void BM_ReadEach(benchmark::State& state, Shape shape, int flags) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("mem/bench.src", Source(shape, flags));
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  int faces = 0;
  size_t pool_max = 0;
  for (auto _ : state) {
    qel_CToolPrepSource source(nullptr, pool.Get(), in.Get());
    faces = 0;
    for (int i = 0; i < source.GetModelCnt(); ++i) {
      qel_CUtilMemPoolFrm frm(pool.Get());
      faces += qel_CntOf(source.ReadModel(pool.Get(), i)->model_variant_array->GetAt(0)->face_array);
      pool_max = std::max(pool_max, pool->GetReservedSize());
    }
  }
  state.counters["faces"] = double(faces);
  state.counters["model_pool_MB"] = double(pool_max) / 1e6;
}

BENCHMARK_CAPTURE(BM_Walk, mesh_text, kMesh, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, mesh_text, kMesh, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, mesh_binary, kMesh, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, mesh_binary, kMesh, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, anim_text, kAnim, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, anim_text, kAnim, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, anim_binary, kAnim, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, anim_binary, kAnim, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Index, mesh_binary, kMesh, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEach, mesh_binary, kMesh, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, many_binary, kMany, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Index, many_binary, kMany, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEach, many_binary, kMany, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, many_text, kMany, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEach, many_text, kMany, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);

int WriteFile(const char* shape, const char* enc, const char* path) {
  const int flags = std::strcmp(enc, "binary") == 0 ? qel_SNK_BINARY : qel_SNK_TEXT;
  const Shape kind = std::strcmp(shape, "anim") == 0 ? kAnim : std::strcmp(shape, "many") == 0 ? kMany : kMesh;
  const std::string data = Generate(kind, flags);
  std::FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::perror(path);
    return 1;
  }
  std::printf("%s: %zu bytes\n", path, data.size());
  return 0;
}

int LoadFile(const char* path) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilPtr<qel_CUtilCachedFile> file = qel_MakePtr<qel_CUtilCachedFile>(handler.Get(), "", "rb", path, 0, 0);
  qel_CToolPrepModelArray* models = LoadModels(handler.Get(), pool.Get(), file.Get());
  const qel_CToolPrepVariant* v = models->GetAt(0)->model_variant_array->GetAt(0);
  std::printf("%s: %zu bytes, %d faces, %d keys, pool %zu bytes\n", path, file->GetSize(), qel_CntOf(v->face_array),
              v->key.GetFrmCnt(), pool->GetUsedSize());
  return 0;
}

// The index pass alone (each = false), or followed by every model read in its turn into a pool
// frame of its own; prints the models, the faces read and the pools' largest reserve.
int IndexFile(const char* path, bool each) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CUtilMemPool> scratch = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilPtr<qel_CUtilCachedFile> file = qel_MakePtr<qel_CUtilCachedFile>(handler.Get(), "", "rb", path, 0, 0);
  qel_CToolPrepSource source(handler.Get(), scratch.Get(), file.Get());
  long faces = 0;
  size_t pool_max = 0;
  for (int i = 0; each && i < source.GetModelCnt(); ++i) {
    qel_CUtilMemPoolFrm frm(pool.Get());
    const qel_CToolPrepModel* model = source.ReadModel(pool.Get(), i);
    for (int v = 0; v < qel_CntOf(model->model_variant_array); ++v)
      faces += qel_CntOf(model->model_variant_array->GetAt(v)->face_array);
    pool_max = std::max(pool_max, pool->GetReservedSize());
  }
  std::printf("%s: %zu bytes, %d models, %ld faces read, scratch pool %zu bytes, model pool up to %zu bytes\n", path,
              file->GetSize(), source.GetModelCnt(), faces, scratch->GetReservedSize(), pool_max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) return WriteFile(argv[2], argv[3], argv[4]);
  if (argc == 3 && (std::strcmp(argv[1], "--load") == 0 || std::strcmp(argv[1], "--index") == 0 ||
                    std::strcmp(argv[1], "--each") == 0)) {
    try {
      if (std::strcmp(argv[1], "--load") == 0) return LoadFile(argv[2]);
      return IndexFile(argv[2], std::strcmp(argv[1], "--each") == 0);
    } catch (const qel_CUtilMsg& e) {
      std::fprintf(stderr, "%s: %s [%s]\n", e.GetInfo(0).GetChars(), e.GetSubstText().GetChars(), e.GetCode().GetChars());
      return 2;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
