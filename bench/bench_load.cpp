// Benchmark of the source model reader against a bare walk of the same chunk file.
//
//   bench_load                               the benchmarks
//   bench_load --write <mesh|anim> <text|binary> <path>
//                                            writes a generated source file
//   bench_load --load <path>                 loads a file once (for /usr/bin/time -v)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tool/prep/tool_prep.h"

namespace {

// a grid of kMeshSide x kMeshSide quads: 2 * 708^2 = 1,002,528 triangles
constexpr int kMeshSide = 708;
// 200 x 100 vertices, each with kAnimFrames frames
constexpr int kAnimCols = 200;
constexpr int kAnimRows = 100;
constexpr int kAnimFrames = 200;

void WriteFloats(qel_CUtilSnkSeqWrite* w, const char* key, std::initializer_list<float> values) {
  w->BeginEntry(key);
  for (float f : values) w->WriteFloat(f);
  w->EndEntry();
}

// One model, one variant: a grid of cols x rows vertices with frames frames each (shared keys
// 0, 1, ...), two triangles per grid cell.
void WriteGrid(qel_CUtilSnkSeqWrite* w, int cols, int rows, int frames) {
  w->WriteEntryStr("format", "trelvox_model_5");
  w->BeginEntry("data");
  w->BeginChunk();
  w->BeginEntry("model_array");
  w->BeginChunk();
  w->WriteEntryStr("name", "grid");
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
        WriteFloats(w, "point", {float(x), float(y), 0.01f * float(f)});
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
  w->EndEntry();
  w->EndChunk();
  w->EndEntry();
  w->Finish();
}

enum Shape { kMesh, kAnim };

std::string Generate(Shape shape, int flags) {
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("mem/bench.src");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags);
  if (shape == kMesh)
    WriteGrid(w.Get(), kMeshSide + 1, kMeshSide + 1, 1);
  else
    WriteGrid(w.Get(), kAnimCols, kAnimRows, kAnimFrames);
  return out->GetData();
}

const std::string& Source(Shape shape, int flags) {
  static std::string cache[2][2];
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

BENCHMARK_CAPTURE(BM_Walk, mesh_text, kMesh, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, mesh_text, kMesh, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, mesh_binary, kMesh, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, mesh_binary, kMesh, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, anim_text, kAnim, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, anim_text, kAnim, qel_SNK_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, anim_binary, kAnim, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, anim_binary, kAnim, qel_SNK_BINARY)->Unit(benchmark::kMillisecond);

int WriteFile(const char* shape, const char* enc, const char* path) {
  const int flags = std::strcmp(enc, "binary") == 0 ? qel_SNK_BINARY : qel_SNK_TEXT;
  const std::string data = Generate(std::strcmp(shape, "anim") == 0 ? kAnim : kMesh, flags);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) return WriteFile(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    try {
      return LoadFile(argv[2]);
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
