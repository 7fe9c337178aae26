// Whole-tool benchmark: a 1,000,000-triangle source model through load, stages, check, build and write.
//
//   bench_tool --generate DIR [--binary]   writes DIR/big.src and DIR/big.cfg for a run of the tool
//   bench_tool [benchmark flags]           times the pipeline's steps on the same data in memory
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fixtures/fixture_grid.h"
#include "tool/prep/tool_prep.h"

namespace {

// 1000 x 500 quads, two triangles each, over 501,501 shared vertices
constexpr int kQuadX = 1000;
constexpr int kQuadY = 500;

// Generate writes this text to big.cfg and BM_ToolSteps parses it from memory, so a change here
// alters both the tool's run and the benchmark.
const char kCfgText[] =
    "optimize: 0\n"
    "binary: 0\n"
    "pack_array:\n"
    "  { kind_pat: \"visual\" usage_set: \"render\"\n"
    "    packet_max_vert_cnt: 64 packet_max_tri_cnt: 126 packet_max_bone_cnt: 0\n"
    "    vertex_dist_score_array: }\n";

// one model "grid": vertices with a point, a normal and one texture set; one family
void WriteSource(qel_CUtilOutStream* stream, int flags) {
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", stream, flags);
  snk->WriteEntryStr("format", "trelvox_model_5");
  snk->BeginEntry("data");
  snk->BeginChunk();
  snk->BeginEntry("model_array");
  snk->BeginChunk();
  snk->WriteEntryStr("name", "grid");
  snk->BeginEntry("model_variant_array");
  snk->BeginChunk();
  snk->WriteEntryStr("kind_set", "visual");

  snk->BeginEntry("family_array");
  snk->BeginChunk();
  snk->WriteEntryStr("mtl", "ground");
  snk->BeginEntry("layer_array");
  snk->BeginChunk();
  snk->WriteEntryStr("tex_name", "ground.png");
  snk->EndChunk();
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();

  // The data, model_array and model_variant_array levels are still open here, each with its chunk,
  // while family_array is already closed. The grid's arrays therefore land in the variant, beside
  // its families.
  const qel_TestGridShape grid{kQuadX, kQuadY, 1, 0.0f};
  qel_TestWriteGridVertexArray(snk.Get(), grid);
  qel_TestWriteGridFaceArray(snk.Get(), grid);
  snk->Finish();
}

// Returns the process exit code: 0 once both files are closed, 1 when a qel_CUtilMsg is caught.
// Other exception types pass through to the caller.
int Generate(const char* dir, bool binary) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  try {
    std::string base = std::string(dir) + "/";
    // Comes before the first file is opened. Once is enough, since big.cfg goes into the same
    // directory.
    qel_CUtilFilesystem::CreateFileDirRec(handler.Get(), "", (base + "big.src").c_str());
    qel_CUtilPtr<qel_CUtilDestFile> src =
        qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", (base + "big.src").c_str(), true, -1);
    WriteSource(src.Get(), binary ? qel_SNK_BINARY : qel_SNK_TEXT);
    src->Close();
    qel_CUtilPtr<qel_CUtilDestFile> cfg =
        qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", (base + "big.cfg").c_str(), true, -1);
    // The - 1 keeps the string's terminating zero out of the file.
    cfg->Write(kCfgText, sizeof kCfgText - 1);
    cfg->Close();
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "bench_tool: %s\n", msg.GetSubstText().GetChars());
    return 1;
  }
  return 0;
}

// Moves start up to now, so back-to-back calls give adjoining laps with no gap. With start at 0 s,
// calls at 2.0 s and 2.5 s return 2.0 and 0.5.
double SecondsSince(std::chrono::steady_clock::time_point& start) {
  auto now = std::chrono::steady_clock::now();
  double s = std::chrono::duration<double>(now - start).count();
  start = now;
  return s;
}

// The driver's steps on the generated model, each timed on its own: loading from memory,
// the six stages, the check, the runtime build and writing into a temporary directory.
void BM_ToolSteps(benchmark::State& state) {
  const int flags = static_cast<int>(state.range(0));
  // Encoding the model and parsing the configuration happen once, ahead of the loop, so neither
  // counts in any step's time.
  qel_CUtilPtr<qel_CUtilMemOutStream> encoded = qel_MakePtr<qel_CUtilMemOutStream>("big.src");
  WriteSource(encoded.Get(), flags);
  qel_CUtilPtr<qel_CUtilMemInStream> src = qel_MakePtr<qel_CUtilMemInStream>("big.src", encoded->GetData());
  encoded.Release();
  qel_CUtilPtr<qel_CUtilMemInStream> cfg_stream = qel_MakePtr<qel_CUtilMemInStream>("big.cfg", kCfgText);
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->Read(handler.Get(), qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", cfg_stream.Get(), false).Get());
  std::filesystem::path out = std::filesystem::temp_directory_path() / "trelvox_bench_tool";

  // Seconds per step, summed over the iterations; the index matches aName below.
  double aSum[5] = {};
  for (auto _ : state) {
    // Each iteration gets its own pool, created before the clock starts. run_frm is declared after
    // it and so is destroyed first; both go after SetIterationTime, which leaves the teardown
    // untimed.
    qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    qel_CUtilMemPoolFrm run_frm(pool.Get());
    auto start = std::chrono::steady_clock::now();
    // A separate copy, because every SecondsSince(start) call moves start.
    auto total_start = start;
    qel_CToolPrepModelArray* models = LoadModels(handler.Get(), pool.Get(), src.Get());
    aSum[0] += SecondsSince(start);
    // WriteSource writes a single model, so index 0 is the whole input.
    qel_CToolPrepModel* model = models->GetAt(0);
    // Each stage takes the model the previous one returned, so the result must be reassigned every
    // time.
    model = GenNormal(handler.Get(), pool.Get(), cfg.Get(), model);
    model = GenTangent(handler.Get(), pool.Get(), cfg.Get(), model);
    model = GenPartic(handler.Get(), pool.Get(), cfg.Get(), model);
    model = GenSeal(handler.Get(), pool.Get(), cfg.Get(), model);
    model = GenOpp(handler.Get(), pool.Get(), cfg.Get(), model);
    model = GenNeigh(handler.Get(), pool.Get(), cfg.Get(), model);
    aSum[1] += SecondsSince(start);
    CheckModel(handler.Get(), pool.Get(), model);
    aSum[2] += SecondsSince(start);
    qel_CToolPrepRtModel* rt = BuildRtModel(handler.Get(), pool.Get(), cfg.Get(), model);
    aSum[3] += SecondsSince(start);
    // Building the path and creating the directory fall into the write step's lap.
    qel_CUtilStr path((out / "big" / "grid.mdl").string());
    qel_CUtilFilesystem::CreateFileDirRec(handler.Get(), "", path.GetChars());
    WriteRtFiles(handler.Get(), pool.Get(), cfg.Get(), nullptr, path, rt);
    aSum[4] += SecondsSince(start);
    // With UseManualTime this is the time reported. It spans all five steps: laps of 2, 3, 0.5, 1
    // and 1.5 s give about 8 s.
    state.SetIterationTime(SecondsSince(total_start));
    state.counters["pool_MB"] = double(pool->GetReservedSize()) / (1 << 20);
  }
  const char* aName[5] = {"load_s", "stages_s", "check_s", "build_s", "write_s"};
  // Mean per iteration, which equals the plain sum while Iterations(1) is set.
  for (int k = 0; k < 5; ++k) state.counters[aName[k]] = aSum[k] / double(state.iterations());
  state.counters["src_MB"] = double(src->GetSize()) / (1 << 20);
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, and ec is
  // ignored, so leftovers don't fail the run.
  std::filesystem::remove_all(out, ec);
}

// Registers two runs, one per source encoding; the argument is the flag value handed to
// WriteSource.
BENCHMARK(BM_ToolSteps)
    ->ArgName("binary_src")
    ->Arg(qel_SNK_TEXT)
    ->Arg(qel_SNK_BINARY)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Handled before benchmark::Initialize sees the arguments. Without DIR the test fails and
  // --generate goes on to the benchmark library, which rejects it as unrecognized, giving exit
  // code 1.
  if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) {
    bool binary = argc >= 4 && std::strcmp(argv[3], "--binary") == 0;
    return Generate(argv[2], binary);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
