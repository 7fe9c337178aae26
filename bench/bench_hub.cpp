// Runtime build around high-valence vertices, unoptimised against optimised: a polygon fanned from one
// corner (32,000 triangles on one vertex), a closed disc of 16,000 segments, 2,000 faces on one edge,
// and the fan with skinning weights.
//
//   bench_hub --write DIR    writes hub.src, disc.src, edge.src, skinhub.src and plain.cfg / limit.cfg / adj.cfg
//   bench_hub [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_source.h"
#include "tool/prep/tool_prep.h"

namespace {

// The values serve as the first benchmark argument and are cast back in BM_Hub, so reordering them
// changes what shape:0 to shape:3 mean in the results.
enum Shape { kHub, kDisc, kEdge, kSkinnedHub };

// Used both for the bones written to the file and for the range of the drawn indices, which keeps
// every index within bone_array.
constexpr int kBoneCnt = 64;

struct Mesh {
  std::vector<float> point;  // 3 per vertex
  std::vector<int> idx;      // 3 per triangle
  // Either empty or one list per vertex: WriteSource tests only whether the outer vector is empty
  // and then indexes it by vertex.
  std::vector<std::vector<std::pair<int, float>>> weight;  // per vertex; empty without bones
};

void Push3(std::vector<float>& v, float x, float y, float z) {
  v.push_back(x);
  v.push_back(y);
  v.push_back(z);
}
void Push3(std::vector<int>& v, int a, int b, int c) {
  v.push_back(a);
  v.push_back(b);
  v.push_back(c);
}

// A convex polygon of tris + 2 corners on the unit circle, fanned from corner 0.
Mesh MakeHub(int tris) {
  // Two corners more than triangles, as a fan over n corners has n - 2 triangles: 32,000 triangles
  // take 32,002 corners.
  Mesh m;
  const int n = tris + 2;
  for (int i = 0; i < n; ++i) {
    // Evaluated from left to right in double, so i / n is never an integer division. Only the
    // finished coordinates are rounded to float.
    const double a = 2.0 * 3.14159265358979 * i / n;
    Push3(m.point, float(std::cos(a)), float(std::sin(a)), 0.0f);
  }
  // Stops at i = n - 2, since each triangle also uses corner i + 1. With 32,002 corners the last
  // one is (0, 32000, 32001).
  for (int i = 1; i + 1 < n; ++i) Push3(m.idx, 0, i, i + 1);
  return m;
}

// A centre and a closed ring of segs corners.
Mesh MakeDisc(int segs) {
  Mesh m;
  // The centre has to come first: the triangles name it as 0 and shift the ring corners by 1.
  Push3(m.point, 0.0f, 0.0f, 0.0f);
  for (int i = 0; i < segs; ++i) {
    const double a = 2.0 * 3.14159265358979 * i / segs;
    Push3(m.point, float(std::cos(a)), float(std::sin(a)), 0.0f);
  }
  // The modulo closes the ring. With 16,000 segments the last triangle is (0, 16000, 1); without
  // it the index would be 16001, one past the last point.
  for (int i = 0; i < segs; ++i) Push3(m.idx, 0, 1 + i, 1 + (i + 1) % segs);
  return m;
}

// faces triangles (0, 1, apex) on the edge from (0,0,0) to (0,0,1), apexes around it.
Mesh MakeEdge(int faces) {
  // The first two points are the shared edge, so face i has its apex at index 2 + i, and 2,000
  // faces give 2,002 vertices.
  Mesh m;
  Push3(m.point, 0.0f, 0.0f, 0.0f);
  Push3(m.point, 0.0f, 0.0f, 1.0f);
  for (int i = 0; i < faces; ++i) {
    const double a = 2.0 * 3.14159265358979 * i / faces;
    Push3(m.point, float(std::cos(a)), float(std::sin(a)), 0.5f);
    Push3(m.idx, 0, 1, 2 + i);
  }
  return m;
}

// The hub with one to three weights per vertex over kBoneCnt bones, drawn from a fixed seed:
// nearly every triangle has a bone set of its own.
Mesh MakeSkinnedHub(int tris) {
  Mesh m = MakeHub(tris);
  // The seed has to be nonzero, as the shift and xor steps below map 0 to 0.
  uint32_t state = 0x2545f491u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // point holds three floats per vertex, so this makes one weight list for each.
  m.weight.resize(m.point.size() / 3);
  for (auto& w : m.weight) {
    const int cnt = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < cnt; ++k) w.emplace_back(static_cast<int>(next() % kBoneCnt), 0.25f * float(1 + next() % 4));
  }
  return m;
}

Mesh MakeShape(Shape shape) {
  // There is no default, so compilers that check switches over enums can warn when a new shape has
  // no case. kEdge leaves the switch and shares the final return.
  switch (shape) {
    case kHub:
      return MakeHub(32000);
    case kDisc:
      return MakeDisc(16000);
    case kSkinnedHub:
      return MakeSkinnedHub(32000);
    case kEdge:
      break;
  }
  return MakeEdge(2000);
}

// Writes the mesh as one model with one variant and one family. The kind is visual, the one that
// the patterns in CfgText name.
void WriteSource(qel_CUtilOutStream* stream, const Mesh& m) {
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", stream, qel_SNK_BINARY);
  snk->WriteEntryStr("format", "trelvox_model_5");
  snk->BeginEntry("data");
  snk->BeginChunk();
  snk->BeginEntry("model_array");
  snk->BeginChunk();
  snk->WriteEntryStr("name", "hub");
  // The same test decides on the weights of each vertex below; the two must agree, or vertices
  // would refer to bones that are not in the file.
  if (!m.weight.empty()) {
    snk->BeginEntry("bone_array");
    for (int b = 0; b < kBoneCnt; ++b) {
      snk->BeginChunk();
      snk->WriteEntryStr("name", ("b" + std::to_string(b)).c_str());
      snk->EndChunk();
    }
    snk->EndEntry();
  }
  snk->BeginEntry("model_variant_array");
  snk->BeginChunk();
  snk->WriteEntryStr("kind_set", "visual");
  snk->BeginEntry("family_array");
  snk->BeginChunk();
  snk->WriteEntryStr("mtl", "surface");
  snk->EndChunk();
  snk->EndEntry();
  snk->BeginEntry("vertex_array");
  // Every vertex gets this same normal, whatever the shape, so records differ in point and weights
  // only.
  const float aNormal[3] = {0, 0, 1};
  for (size_t v = 0; v < m.point.size() / 3; ++v) {
    snk->BeginChunk();
    snk->BeginEntry("frame_array");
    snk->BeginChunk();
    snk->WriteEntryFloat("key", 0);
    WriteFloats(snk.Get(), "point", &m.point[3 * v], 3);
    WriteFloats(snk.Get(), "normal", aNormal, 3);
    snk->EndChunk();
    snk->EndEntry();
    if (!m.weight.empty()) {
      // The file keeps bones and weights in two entries, so the pairs are split into parallel
      // arrays; element k of both belongs to the same influence.
      std::vector<int> bones;
      std::vector<float> weights;
      for (const auto& w : m.weight[v]) {
        bones.push_back(w.first);
        weights.push_back(w.second);
      }
      snk->BeginEntry("bone_idx_array");
      snk->WriteIntArray(bones.data(), static_cast<int>(bones.size()));
      snk->EndEntry();
      WriteFloats(snk.Get(), "bone_wgh_array", weights.data(), static_cast<int>(weights.size()));
    }
    snk->EndChunk();
  }
  snk->EndEntry();
  snk->BeginEntry("face_array");
  for (size_t t = 0; t < m.idx.size() / 3; ++t) {
    snk->BeginChunk();
    snk->WriteEntryInt("family_idx", 0);
    snk->BeginEntry("vertex_idx_array");
    snk->WriteIntArray(&m.idx[3 * t], 3);
    snk->EndEntry();
    snk->EndChunk();
  }
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->Finish();
}

// limits 64/126/4 as the sample configuration's visual pack, or none; adjacency adds
// opposite vertices and neighbours to the visual variant
std::string CfgText(bool optimize, bool limits, bool adjacency) {
  // The first literal is made a std::string because two character pointers can't be joined with +.
  std::string s = std::string("optimize: ") + (optimize ? "1" : "0") + "\nbinary: 1\nprocess_msg_step: 1000\n";
  if (adjacency) s += "opp_gen_kind_pat: \"visual\"\nneigh_gen_kind_pat: \"visual\"\n";
  s += "pack_array:\n  { kind_pat: \"visual\" usage_set: \"render\"";
  s += limits ? " packet_max_vert_cnt: 64 packet_max_tri_cnt: 126 packet_max_bone_cnt: 4"
              : " packet_max_vert_cnt: 0 packet_max_tri_cnt: 0 packet_max_bone_cnt: 0";
  // The scores are 1/1, 1/2, 1/3 and so on down to 1/8, rounded to float.
  s += " vertex_dist_score_array: 1.0 0.5 0.33333334 0.25 0.2 0.16666667 0.14285715 0.125 }\n";
  return s;
}

// Writes the four shapes and three configurations, each with optimize 0; the optimised build is
// reached only through the benchmark arguments. A qel_CUtilMsg thrown on the way is printed and
// gives exit code 1.
int Write(const char* dir) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  try {
    const std::string base = std::string(dir) + "/";
    qel_CUtilFilesystem::CreateFileDirRec(handler.Get(), "", (base + "x").c_str());
    const std::pair<const char*, Shape> aShape[] = {
        {"hub", kHub}, {"disc", kDisc}, {"edge", kEdge}, {"skinhub", kSkinnedHub}};
    for (const auto& s : aShape) {
      qel_CUtilPtr<qel_CUtilDestFile> src =
          qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", (base + s.first + ".src").c_str(), true, -1);
      WriteSource(src.Get(), MakeShape(s.second));
      src->Close();
    }
    WriteText(handler.Get(), base + "plain.cfg", CfgText(false, false, false));
    WriteText(handler.Get(), base + "limit.cfg", CfgText(false, true, false));
    WriteText(handler.Get(), base + "adj.cfg", CfgText(false, true, true));
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "bench_hub: %s\n", msg.GetSubstText().GetChars());
    return 1;
  }
  return 0;
}

// Loads the shape and runs the adjacency stages and the check per iteration, then times
// BuildRtModel alone. Arguments: shape, optimize, limits, adjacency.
void BM_Hub(benchmark::State& state) {
  // The indices 0 to 3 follow the order in HubArgs: shape, optimize, limits, adjacency.
  const Shape shape = static_cast<Shape>(state.range(0));
  const bool optimize = state.range(1) != 0;
  qel_CUtilPtr<qel_CUtilMemOutStream> encoded = qel_MakePtr<qel_CUtilMemOutStream>("hub.src");
  WriteSource(encoded.Get(), MakeShape(shape));
  qel_CUtilPtr<qel_CUtilMemInStream> src = qel_MakePtr<qel_CUtilMemInStream>("hub.src", encoded->GetData());
  encoded.Release();
  const std::string cfg_text = CfgText(optimize, state.range(2) != 0, state.range(3) != 0);
  qel_CUtilPtr<qel_CUtilMemInStream> cfg_stream = qel_MakePtr<qel_CUtilMemInStream>("hub.cfg", cfg_text.c_str());
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->Read(handler.Get(), qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", cfg_stream.Get(), false).Get());
  for (auto _ : state) {
    // Pool and model are made anew in each iteration, so BuildRtModel starts from a freshly loaded
    // model and not from one that an earlier pass has worked on.
    qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    qel_CUtilMemPoolFrm run_frm(pool.Get());
    qel_CToolPrepModel* model = LoadModels(handler.Get(), pool.Get(), src.Get())->GetAt(0);
    model = GenOpp(handler.Get(), pool.Get(), cfg.Get(), model);
    model = GenNeigh(handler.Get(), pool.Get(), cfg.Get(), model);
    CheckModel(handler.Get(), pool.Get(), model);
    // Started only after loading, adjacency and check, which leaves BuildRtModel as the measured
    // work.
    const auto start = std::chrono::steady_clock::now();
    // Marks the result as used, so that the compiler can't drop it as dead.
    benchmark::DoNotOptimize(BuildRtModel(handler.Get(), pool.Get(), cfg.Get(), model));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// Registers 4 * 2 * 2 * 2 = 32 runs. optimize is the innermost loop, so the plain and the
// optimised run of a case stand next to each other, though it is the second argument.
void HubArgs(benchmark::internal::Benchmark* b) {
  for (int shape : {kHub, kDisc, kEdge, kSkinnedHub})
    for (int limits : {0, 1})
      for (int adjacency : {0, 1})
        for (int optimize : {0, 1}) b->Args({shape, optimize, limits, adjacency});
}

// No iteration count is set, so the library chooses one from the manual times. Loading is not part
// of these, so a run can take much longer than its reported times add up to.
BENCHMARK(BM_Hub)
    ->ArgNames({"shape", "optimize", "limits", "adjacency"})
    ->Apply(HubArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The write mode is chosen before the library sees the arguments, and argc >= 3 makes sure that
// argv[2] is a real argument.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) return Write(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
