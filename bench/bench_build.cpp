// Runtime build benchmark: BuildRtModel and WriteRtFiles on generated 1,000,000-triangle models.
//
//   bench_build --write DIR    writes the source models and configurations of bench/compare_outputs.sh
//   bench_build [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_source.h"
#include "fixtures/fixture_grid.h"
#include "tool/prep/tool_prep.h"

namespace {

// What one generated model holds. A grid of quads_x by quads_y quads, two triangles each,
// over shared vertices; disjoint gives every triangle three vertices of its own instead.
struct ModelShape {
  const char* name = "grid";
  // With the defaults the grid has 1000 * 500 * 2 = 1,000,000 triangles over 1001 * 501 = 501,501
  // shared vertices.
  int quads_x = 1000;
  int quads_y = 500;
  bool disjoint = false;
  int bone_cnt = 0;      // vertices get 1 to 6 weights of these bones
  int family_cnt = 1;    // families 0 and 1 have equal content, so they merge
  int dup_pct = 0;       // corners that refer to a second record of equal attributes
  int nan_per_mille = 0; // vertices with a NaN normal, a fifth of them also a NaN point; the check repairs them
  bool prims = false;
};

// fixed-seed generator: the same model on every run
struct Rng {
  // Must start nonzero: shifts and xors of 0 give 0 again, so a zero seed would repeat 0 for good.
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Draws from 0 to n - 1; n must be positive. The modulo is taken unsigned, so a draw with the
  // top bit set can't turn into a negative result.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

// Writes one vertex chunk with a single frame at key 0. The number of draws taken from rng depends
// on the shape and on earlier draws, so an added or removed draw changes every later vertex and
// corner choice of the variant.
void WriteVertex(qel_CUtilSnkSeqWrite* snk, const ModelShape& shape, Rng& rng, float x, float y, float z) {
  float aPoint[3] = {x, y, z};
  float aNormal[3] = {0, 0, 1};
  // The first test keeps shapes without NaN vertices from using up a draw. With nan_per_mille = 2,
  // the draws 0 and 1 out of 0 to 999 hit.
  if (shape.nan_per_mille > 0 && rng.Below(1000) < shape.nan_per_mille) {
    aNormal[0] = std::nanf("");
    if (rng.Below(5) == 0) aPoint[2] = std::nanf("");
  }
  // Stays within 0 to 1 for both layouts: the disjoint one draws x up to quads_x - 1 and adds at
  // most 1, which again ends at quads_x.
  const float aUv[2] = {x / float(shape.quads_x), y / float(shape.quads_y)};
  snk->BeginChunk();
  snk->BeginEntry("frame_array");
  snk->BeginChunk();
  snk->WriteEntryFloat("key", 0);
  WriteFloats(snk, "point", aPoint, 3);
  WriteFloats(snk, "normal", aNormal, 3);
  WriteFloats(snk, "tex_coord_array", aUv, 2);
  snk->EndChunk();
  snk->EndEntry();
  if (shape.bone_cnt > 0) {
    // Both arrays hold 6 because cnt below is 1 + (0 to 5); raising that range means raising these
    // sizes too.
    int aBone[6];
    float aWgh[6];
    int cnt = 1 + rng.Below(6);
    for (int k = 0; k < cnt; ++k) {
      // Each bone is drawn on its own, so a vertex may name the same bone twice. The weights are
      // multiples of 0.125 from 0.125 to 1 and are not scaled to a sum of 1.
      aBone[k] = rng.Below(shape.bone_cnt);
      aWgh[k] = 0.125f * float(1 + rng.Below(8));
    }
    snk->BeginEntry("bone_idx_array");
    snk->WriteIntArray(aBone, cnt);
    snk->EndEntry();
    WriteFloats(snk, "bone_wgh_array", aWgh, cnt);
  }
  snk->EndChunk();
}

void WriteFamily(qel_CUtilSnkSeqWrite* snk, int f) {
  static const char* const aMtl[] = {"ground", "ground", "rock", "sand"};
  static const char* const aTex[] = {"ground.png", "ground.png", "rock.png", "sand.png"};
  snk->BeginChunk();
  // Both tables are indexed by f % 4, so material and texture stay paired and a fifth family would
  // start again at the first entry.
  snk->WriteEntryStr("mtl", aMtl[f % 4]);
  snk->WriteEntryFloat("frict", 0.5f);
  snk->BeginEntry("layer_array");
  snk->BeginChunk();
  snk->WriteEntryStr("tex_name", aTex[f % 4]);
  snk->WriteEntryStr("wrap_x", f % 2 ? "clamp" : "mirror");
  snk->WriteEntryStr("filter", "std");
  snk->EndChunk();
  snk->EndEntry();
  snk->EndChunk();
}

// Writes families, vertices, faces and optional primitives of one variant. A single generator runs
// through the vertices and then the duplicate choice of the corners, so the output depends only on
// shape, kind, prec and seed, and on the order of the draws.
void WriteVariant(qel_CUtilSnkSeqWrite* snk, const ModelShape& shape, const char* kind, float prec, uint32_t seed) {
  Rng rng{seed};
  snk->BeginChunk();
  snk->WriteEntryStr("kind_set", kind);
  snk->WriteEntryFloat("prec", prec);
  snk->BeginEntry("family_array");
  for (int f = 0; f < shape.family_cnt; ++f) WriteFamily(snk, f);
  snk->EndEntry();

  // vertex indices of the triangles, written after the vertices
  std::vector<int> idx;
  snk->BeginEntry("vertex_array");
  int vert_cnt = 0;
  // Returns the position of the record just written in vertex_array, which is what the faces refer
  // to. Every vertex has to go through here, or vert_cnt and the file would drift apart.
  auto vertex = [&](float x, float y, float z) {
    WriteVertex(snk, shape, rng, x, y, z);
    return vert_cnt++;
  };
  if (shape.disjoint) {
    // corners on a coarse lattice, so many records share points and attributes
    for (int t = 0; t < 2 * shape.quads_x * shape.quads_y; ++t) {
      // Separate declarators are evaluated from left to right, which fixes the order of the three
      // draws; as arguments of one call their order would be unspecified. z comes out as 0, 0.5 or
      // 1.
      float x = float(rng.Below(shape.quads_x)), y = float(rng.Below(shape.quads_y)), z = 0.5f * float(rng.Below(3));
      // Triangle t owns the records 3t, 3t + 1 and 3t + 2, written in separate statements so that
      // their indices follow the corner order.
      idx.push_back(vertex(x, y, z));
      idx.push_back(vertex(x + 1, y, z));
      idx.push_back(vertex(x, y + 1, z));
    }
  } else {
    // Vertices per grid row, one more than quads: 401 for 400 quads.
    const int row = shape.quads_x + 1;
    // x runs fastest, so the vertex at (x, y) gets index y * row + x. The second pass has to use
    // the same order, since a corner finds its duplicate by a fixed offset.
    for (int y = 0; y <= shape.quads_y; ++y)
      for (int x = 0; x <= shape.quads_x; ++x) vertex(float(x), float(y), qel_TestGridHeight(x, y));
    // second records of equal attributes (bone weights drawn again, so some differ)
    if (shape.dup_pct > 0)
      for (int y = 0; y <= shape.quads_y; ++y)
        for (int x = 0; x <= shape.quads_x; ++x) vertex(float(x), float(y), qel_TestGridHeight(x, y));
    // Number of records of the first pass, and so the index of the first duplicate. For 400 by 250
    // quads it is 401 * 251 = 100,651, and vertex 5 has its second record at 100,656.
    int base = row * (shape.quads_y + 1);
    // Without duplicates the test stops before the draw and returns i, so base + i is used only if
    // the second pass was written. With dup_pct = 3 the draws 0, 1 and 2 out of 0 to 99 pick the
    // duplicate.
    auto corner = [&](int i) { return shape.dup_pct > 0 && rng.Below(100) < shape.dup_pct ? base + i : i; };
    std::vector<int> grid_idx;
    qel_TestAppendGridCorners(grid_idx, shape.quads_x, shape.quads_y);
    for (int i : grid_idx) idx.push_back(corner(i));
  }
  snk->EndEntry();

  snk->BeginEntry("face_array");
  for (size_t t = 0; t < idx.size() / 3; ++t) {
    snk->BeginChunk();
    // Families change every 64 triangles. With three families, triangles 0 to 63 get family 0, 64
    // to 127 family 1, 128 to 191 family 2, and 192 starts again at 0.
    snk->WriteEntryInt("family_idx", shape.family_cnt > 1 ? static_cast<int>((t / 64) % size_t(shape.family_cnt)) : 0);
    snk->BeginEntry("vertex_idx_array");
    snk->WriteIntArray(&idx[3 * t], 3);
    snk->EndEntry();
    snk->EndChunk();
  }
  snk->EndEntry();

  if (shape.prims) {
    snk->BeginEntry("prim_sphere_array");
    snk->BeginChunk();
    // The sphere takes the last family and the box below the first, so both indices are valid for
    // any family_cnt of at least 1.
    snk->WriteEntryInt("family_idx", shape.family_cnt - 1);
    const float aCenter[3] = {1, 2, 3};
    WriteFloats(snk, "center", aCenter, 3);
    snk->WriteEntryFloat("radius", 0.5f);
    snk->EndChunk();
    snk->EndEntry();
    snk->BeginEntry("prim_box_array");
    snk->BeginChunk();
    snk->WriteEntryInt("family_idx", 0);
    WriteFloats(snk, "center", aCenter, 3);
    const float aExt[3] = {1, 1, 2};
    WriteFloats(snk, "locextend", aExt, 3);
    snk->EndChunk();
    snk->EndEntry();
  }
  snk->EndChunk();
}

// One model: a "visual" variant and, with bones, a second "shadow" one of other weights.
void WriteSource(qel_CUtilOutStream* stream, int flags, const ModelShape& shape) {
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", stream, flags);
  snk->WriteEntryStr("format", "trelvox_model_5");
  snk->BeginEntry("data");
  snk->BeginChunk();
  snk->BeginEntry("model_array");
  snk->BeginChunk();
  snk->WriteEntryStr("name", shape.name);
  if (shape.bone_cnt > 0) {
    snk->BeginEntry("bone_array");
    for (int b = 0; b < shape.bone_cnt; ++b) {
      // The names are distinct only if bone_cnt is not a multiple of 7. For 12 bones the numbers
      // run 0, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10, 5; for 14, bones 0 and 2 would both be bone0.
      snk->BeginChunk();
      // names out of index order, so palette indices and packet bone numbers differ
      snk->WriteEntryStr("name", ("bone" + std::to_string((b * 7) % shape.bone_cnt)).c_str());
      const float aTransl[3] = {float(b), 0, 0};
      WriteFloats(snk.Get(), "transl", aTransl, 3);
      snk->EndChunk();
    }
    snk->EndEntry();
  }
  snk->BeginEntry("model_variant_array");
  // The variants share the shape but not the seed, so the grid points agree while weights and
  // duplicate choices are drawn differently.
  WriteVariant(snk.Get(), shape, "visual", 0, 0x2545f491u);
  if (shape.bone_cnt > 0) WriteVariant(snk.Get(), shape, "shadow", 1, 0x9e3779b9u);
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->Finish();
}

// Builds the configuration as text, with adjacency and particle settings added only on request.
// The three pack entries are written in any case.
std::string CfgText(int vert, int tri, int bone, bool adjacency, bool partic) {
  std::string s = "optimize: 0\nbinary: 1\n";
  if (adjacency) s += "opp_gen_kind_pat: \"*\"\nneigh_gen_kind_pat: \"visual\"\n";
  if (partic) s += "partic_gen_kind_pat: \"visual\"\npartic_new_kind: \"partic\"\n";
  // Ends a pack entry, including the closing brace and line break; the caller writes the opening
  // brace and the patterns.
  auto limits = [&](int v, int t, int b) {
    return " packet_max_vert_cnt: " + std::to_string(v) + " packet_max_tri_cnt: " + std::to_string(t) +
           " packet_max_bone_cnt: " + std::to_string(b) + " vertex_dist_score_array: 0.75 0.5 }\n";
  };
  s += "pack_array:\n";
  s += "  { kind_pat: \"visual\" usage_set: \"render\"" + limits(vert, tri, bone);
  // The shadow pack has a fixed bone limit of 8, so CfgText(0, 0, 0, ...) still writes 8 here and
  // 0 for the two other packs.
  s += "  { kind_pat: \"shadow\" usage_pat: \"*\"" + limits(vert, tri, 8);
  s += "  { kind_pat: \"partic\" usage_set: \"fx\"" + limits(vert, tri, bone);
  return s;
}

// The models and configurations the output comparison runs.
int Write(const char* dir) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  try {
    std::string base = std::string(dir) + "/";
    // The x only stands in for a file name, as the call is given a file path; nothing here writes
    // a file x.
    qel_CUtilFilesystem::CreateFileDirRec(handler.Get(), "", (base + "x").c_str());
    // 200,000 triangles, with duplicates and NaN vertices. The second pass doubles the records to
    // 201,302.
    ModelShape grid;
    grid.quads_x = 400;
    grid.quads_y = 250;
    grid.dup_pct = 3;
    grid.nan_per_mille = 2;
    // 21,600 triangles in each of two variants, as the bones bring in the shadow variant.
    ModelShape skin;
    skin.name = "skin";
    skin.quads_x = 120;
    skin.quads_y = 90;
    skin.bone_cnt = 12;
    skin.family_cnt = 4;
    skin.dup_pct = 10;
    skin.prims = true;
    // 4,800 separate triangles, and so 14,400 vertex records.
    ModelShape partic;
    partic.name = "partic";
    partic.quads_x = 60;
    partic.quads_y = 40;
    partic.disjoint = true;
    partic.family_cnt = 3;
    const std::pair<const char*, const ModelShape*> aModel[] = {{"grid", &grid}, {"skin", &skin}, {"partic", &partic}};
    for (const auto& m : aModel) {
      qel_CUtilPtr<qel_CUtilDestFile> src =
          qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", (base + m.first + ".src").c_str(), true, -1);
      WriteSource(src.Get(), qel_SNK_BINARY, *m.second);
      src->Close();
    }
    WriteText(handler.Get(), base + "limit_adj.cfg", CfgText(64, 126, 4, true, false));
    WriteText(handler.Get(), base + "nolimit_adj.cfg", CfgText(0, 0, 0, true, false));
    WriteText(handler.Get(), base + "limit.cfg", CfgText(64, 126, 4, false, false));
    WriteText(handler.Get(), base + "subscr_adj.cfg", CfgText(40, 60, 6, true, false));
    WriteText(handler.Get(), base + "partic.cfg", CfgText(64, 126, 4, false, true));
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "bench_build: %s\n", msg.GetSubstText().GetChars());
    return 1;
  }
  return 0;
}

// Also moves start to the time just read, so consecutive calls measure adjoining sections without
// a gap.
double SecondsSince(std::chrono::steady_clock::time_point& start) {
  auto now = std::chrono::steady_clock::now();
  double s = std::chrono::duration<double>(now - start).count();
  start = now;
  return s;
}

// Loads the model from memory and runs the stages and the check once per iteration, then
// times BuildRtModel and WriteRtFiles (into a temporary directory) on their own.
void RunBuild(benchmark::State& state, const ModelShape& shape, int vert, int tri, int bone, bool adjacency) {
  // Generating and encoding the model, like reading the configuration, happens once before the
  // loop and stays out of the measured time.
  qel_CUtilPtr<qel_CUtilMemOutStream> encoded = qel_MakePtr<qel_CUtilMemOutStream>("big.src");
  WriteSource(encoded.Get(), qel_SNK_BINARY, shape);
  qel_CUtilPtr<qel_CUtilMemInStream> src = qel_MakePtr<qel_CUtilMemInStream>("big.src", encoded->GetData());
  encoded.Release();
  std::string cfg_text = CfgText(vert, tri, bone, adjacency, false);
  qel_CUtilPtr<qel_CUtilMemInStream> cfg_stream = qel_MakePtr<qel_CUtilMemInStream>("big.cfg", cfg_text.c_str());
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CToolPrepCfg> cfg = qel_MakePtr<qel_CToolPrepCfg>();
  cfg->Read(handler.Get(), qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", cfg_stream.Get(), false).Get());
  std::filesystem::path out = std::filesystem::temp_directory_path() / "trelvox_bench_build";

  double build_s = 0, write_s = 0;
  for (auto _ : state) {
    // A new pool per iteration, so each one starts from the same reserve. The frame is declared
    // after the pool and is therefore destroyed before it.
    qel_CUtilPtr<qel_CUtilMemPool> pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    qel_CUtilMemPoolFrm run_frm(pool.Get());
    qel_CToolPrepModel* model = LoadModels(handler.Get(), pool.Get(), src.Get())->GetAt(0);
    // The stages return the model to go on with, so each result has to replace model before the
    // next call.
    model = GenOpp(handler.Get(), pool.Get(), cfg.Get(), model);
    model = GenNeigh(handler.Get(), pool.Get(), cfg.Get(), model);
    CheckModel(handler.Get(), pool.Get(), model);
    // Taken after loading, adjacency and check, so that their memory is left out of build_pool_MB.
    size_t before = pool->GetReservedSize();

    auto start = std::chrono::steady_clock::now();
    // start is moved by each SecondsSince call; this copy keeps the beginning for the total of
    // both steps.
    auto total_start = start;
    qel_CToolPrepRtModel* rt = BuildRtModel(handler.Get(), pool.Get(), cfg.Get(), model);
    build_s += SecondsSince(start);
    // Runs after start was moved, so making the path counts towards write_s.
    qel_CUtilStr path((out / "grid.mdl").string());
    WriteRtFiles(handler.Get(), pool.Get(), cfg.Get(), nullptr, path, rt);
    write_s += SecondsSince(start);
    // The reported time: build and write together, without the loading above. Manual timing needs
    // this call in every iteration.
    state.SetIterationTime(SecondsSince(total_start));
    // Read after WriteRtFiles, so pool growth during writing is included. The value is that of the
    // last iteration, in units of 2^20 bytes.
    state.counters["build_pool_MB"] = double(pool->GetReservedSize() - before) / (1 << 20);
  }
  state.counters["build_s"] = build_s / double(state.iterations());
  state.counters["write_s"] = write_s / double(state.iterations());
  // With an error code remove_all reports failure there instead of throwing; a failed cleanup is
  // ignored.
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
}

void BM_Build(benchmark::State& state) {
  ModelShape shape;
  const bool adjacency = state.range(0) != 0;
  // A switch, not a size: 1 selects 64 vertices, 126 triangles and 4 bones per packet, 0 passes
  // zeros.
  const int limit = static_cast<int>(state.range(1));
  RunBuild(state, shape, limit ? 64 : 0, limit ? 126 : 0, limit ? 4 : 0, adjacency);
}

void BM_BuildBones(benchmark::State& state) {
  ModelShape shape;
  shape.quads_y = 250;  // two variants of 500,000 triangles
  shape.bone_cnt = 24;
  shape.family_cnt = 3;
  RunBuild(state, shape, 64, 126, 4, state.range(0) != 0);
}

// Each Args pair follows the order of ArgNames and of state.range: adjacency first, then limits.
// Manual time keeps model loading out of the result, and with one iteration the averaged counters
// are those of a single run.
BENCHMARK(BM_Build)
    ->ArgNames({"adjacency", "limits"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_BuildBones)
    ->ArgName("adjacency")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

// --write is handled before the library parses the flags. Without a directory argc is 2, so the
// option falls through and is rejected as unrecognized with exit code 1.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) return Write(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
