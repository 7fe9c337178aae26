// A game-sized asset set for the build-engine tests and benchmarks: many source models in a folder tree.
//   gen_assets OUT_DIR [--models N] [--min-tris A] [--max-tris B] [--seed S] [--binary]
// writes OUT_DIR/<category>/<group>/<name>.src (one model each), OUT_DIR/sources.txt (the
// source paths relative to OUT_DIR, one a line, sorted) and OUT_DIR/prepare.cfg, a
// configuration that runs every generation stage; --binary writes the sources and makes the
// configuration write the runtime files in the binary encoding. Models are tori of A to B
// triangles (log-uniform, default 200 to 20,000); every third is skinned (2 to 4 bones), every
// fifth animated (4 frames); kinds add shadow, collision and effect variants so that sealing,
// opposite edges, neighbours and particles all have work. The same arguments give the same
// bytes on every run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"

namespace {

constexpr long kMaxModels = 100000;
// one torus holds at most this many triangles: its vertex indices stay far inside an int
constexpr long kMaxTris = 2000000;
constexpr int kFrameCnt = 4;
constexpr float kPi = 3.14159265f;

const char* const kCategories[] = {"characters", "props", "env", "fx", "vehicles"};
const char* const kMaterials[] = {"stone", "metal", "wood", "cloth"};

// splitmix64: a fixed sequence for a seed on every platform
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // uniform in [0, 1) from the top 24 bits
  float Unit() { return float(Next() >> 40) * (1.0f / 16777216.0f); }
};

struct ModelPlan {
  std::string path;  // relative to OUT_DIR, with ".src"
  std::string name;  // the model's name inside the file
  int ring_cnt;      // torus segments around the main circle
  int side_cnt;      // segments around the tube
  int bone_cnt;      // 0: not skinned
  int frame_cnt;
  bool shadow, collision, effect;
  float radius, tube;
};

ModelPlan MakePlan(long i, Rng& rng, long min_tris, long max_tris) {
  ModelPlan m;
  const char* category = kCategories[i % 5];
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s/group%02ld/%s_%04ld", category, (i / 5) % 20, category, i);
  m.path = std::string(buf) + ".src";
  std::snprintf(buf, sizeof buf, "%s/%s_%04ld", category, category, i);
  m.name = buf;
  // log-uniform triangle count; a torus of r rings and s sides has 2 r s triangles
  const float t = float(min_tris) * std::pow(float(max_tris) / float(min_tris), rng.Unit());
  const float quads = std::max(t / 2.0f, 12.0f);
  m.side_cnt = std::max(3, int(std::sqrt(quads / 3.0f)));
  m.ring_cnt = std::max(4, int(quads / float(m.side_cnt)));
  m.bone_cnt = i % 3 == 0 ? 2 + int(rng.Next() % 3) : 0;
  m.frame_cnt = i % 5 == 0 ? kFrameCnt : 1;
  m.shadow = i % 2 == 0;
  m.collision = i % 4 == 1;
  m.effect = i % 7 == 3;
  m.radius = 1.0f + 4.0f * rng.Unit();
  m.tube = m.radius * (0.15f + 0.2f * rng.Unit());
  return m;
}

void WriteFloats(qel_CUtilSnkSeqWrite* snk, const char* key, const float* values, int cnt) {
  snk->BeginEntry(key);
  snk->WriteFloatArray(values, cnt);
  snk->EndEntry();
}

// one vertex of the torus at ring u, side v: frames wobble the tube, bones follow the ring angle
void WriteVertex(qel_CUtilSnkSeqWrite* snk, const ModelPlan& m, int u, int v) {
  const float a = 2.0f * kPi * float(u) / float(m.ring_cnt);
  const float b = 2.0f * kPi * float(v) / float(m.side_cnt);
  snk->BeginChunk();
  snk->BeginEntry("frame_array");
  for (int k = 0; k < m.frame_cnt; ++k) {
    const float tube = m.tube * (1.0f + 0.1f * float(k) * std::sin(3.0f * a));
    const float aNormal[3] = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
    const float aPoint[3] = {(m.radius + tube * std::cos(b)) * std::cos(a),
                             (m.radius + tube * std::cos(b)) * std::sin(a), tube * std::sin(b)};
    const float aUv[4] = {float(u) / float(m.ring_cnt), float(v) / float(m.side_cnt), 0.5f * float(u),
                          0.25f * float(v)};
    snk->BeginChunk();
    snk->WriteEntryFloat("key", 0.5f * float(k));
    WriteFloats(snk, "point", aPoint, 3);
    WriteFloats(snk, "normal", aNormal, 3);
    WriteFloats(snk, "tex_coord_array", aUv, 4);
    snk->EndChunk();
  }
  snk->EndEntry();
  if (m.bone_cnt > 0) {
    // two neighbouring bones share each vertex by the ring angle
    const float pos = float(m.bone_cnt) * float(u) / float(m.ring_cnt);
    const int first = int(pos) % m.bone_cnt;
    const int aIdx[2] = {first, (first + 1) % m.bone_cnt};
    const float w = pos - std::floor(pos);
    const float aWgh[2] = {1.0f - w + 0.001f, w + 0.001f};
    snk->BeginEntry("bone_idx_array");
    snk->WriteIntArray(aIdx, 2);
    snk->EndEntry();
    WriteFloats(snk, "bone_wgh_array", aWgh, 2);
  }
  snk->EndChunk();
}

void WriteVariant(qel_CUtilSnkSeqWrite* snk, const ModelPlan& m, const char* kind, float prec, int family_cnt) {
  snk->BeginChunk();
  snk->WriteEntryStr("kind_set", kind);
  snk->WriteEntryFloat("prec", prec);
  snk->WriteEntryInt("surf_chan", 0);
  snk->BeginEntry("family_array");
  for (int f = 0; f < family_cnt; ++f) {
    snk->BeginChunk();
    snk->WriteEntryStr("mtl", kMaterials[f % 4]);
    snk->BeginEntry("layer_array");
    snk->BeginChunk();
    snk->WriteEntryStr("tex_name", (std::string(kMaterials[f % 4]) + "_albedo.png").c_str());
    snk->WriteEntryStr("wrap_x", "repeat");
    snk->WriteEntryStr("wrap_y", "clamp");
    snk->EndChunk();
    snk->EndEntry();
    snk->EndChunk();
  }
  snk->EndEntry();

  snk->BeginEntry("vertex_array");
  for (int u = 0; u < m.ring_cnt; ++u)
    for (int v = 0; v < m.side_cnt; ++v) WriteVertex(snk, m, u, v);
  snk->EndEntry();

  // quads as polygons: the reader cuts them into two triangles each
  snk->BeginEntry("face_array");
  for (int u = 0; u < m.ring_cnt; ++u)
    for (int v = 0; v < m.side_cnt; ++v) {
      const int u1 = (u + 1) % m.ring_cnt;
      const int v1 = (v + 1) % m.side_cnt;
      const int aQuad[4] = {u * m.side_cnt + v, u1 * m.side_cnt + v, u1 * m.side_cnt + v1, u * m.side_cnt + v1};
      snk->BeginChunk();
      snk->WriteEntryInt("family_idx", (u * family_cnt) / m.ring_cnt);
      snk->BeginEntry("vertex_idx_array");
      snk->WriteIntArray(aQuad, 4);
      snk->EndEntry();
      snk->EndChunk();
    }
  snk->EndEntry();
  snk->EndChunk();
}

void WriteModel(qel_CUtilSnkSeqWrite* snk, const ModelPlan& m) {
  snk->WriteEntryStr("format", "trelvox_model_5");
  snk->BeginEntry("data");
  snk->BeginChunk();
  snk->BeginEntry("model_array");
  snk->BeginChunk();
  snk->WriteEntryStr("name", m.name.c_str());
  if (m.bone_cnt > 0) {
    snk->BeginEntry("bone_array");
    for (int b = 0; b < m.bone_cnt; ++b) {
      const float angle = 2.0f * kPi * float(b) / float(m.bone_cnt);
      const float aTransl[3] = {m.radius * std::cos(angle), m.radius * std::sin(angle), 0.0f};
      const float aQuat[4] = {0.0f, 0.0f, std::sin(angle / 2.0f), std::cos(angle / 2.0f)};
      snk->BeginChunk();
      snk->WriteEntryStr("name", ("bone" + std::to_string(b)).c_str());
      WriteFloats(snk, "transl", aTransl, 3);
      WriteFloats(snk, "quat", aQuat, 4);
      snk->EndChunk();
    }
    snk->EndEntry();
  }
  snk->BeginEntry("model_variant_array");
  WriteVariant(snk, m, "visual", 0.0f, 2);
  if (m.shadow) WriteVariant(snk, m, "shadow", 1.0f, 1);
  if (m.collision) WriteVariant(snk, m, "collision", 2.0f, 1);
  if (m.effect) WriteVariant(snk, m, "fx", 3.0f, 1);
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->Finish();
}

// every stage selects something: smooth copies of visual variants, tangents in place, sealed
// and caulked shadows with opposite vertices, collision neighbours, effect particles
const char kConfig[] =
    "optimize: 1\n"
    "normal_gen_kind_pat: \"visual\"\n"
    "normal_new_kind: \"smooth\"\n"
    "tangentu_gen_kind_pat: \"visual\"\n"
    "tangentv_gen_kind_pat: \"visual\"\n"
    "tangent_new_kind: \"\"\n"
    "partic_gen_kind_pat: \"fx\"\n"
    "partic_new_kind: \"partic\"\n"
    "seal_gen_kind_pat: \"shadow\"\n"
    "seal_caulk_kind_pat: \"shadow\"\n"
    "seal_new_kind: \"sealed\"\n"
    "opp_gen_kind_pat: \"sealed\"\n"
    "opp_new_kind: \"\"\n"
    "neigh_gen_kind_pat: \"collision\"\n"
    "neigh_new_kind: \"\"\n"
    "pack_array:\n"
    "  { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "    packet_max_bone_cnt: 4 vertex_dist_score_array: 1.0 0.5 0.33333334 0.25 0.2 0.16666667 }\n"
    "  { kind_pat: \"smooth\" usage_set: \"render_smooth\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "    packet_max_bone_cnt: 4 vertex_dist_score_array: 1.0 0.5 0.33333334 0.25 0.2 0.16666667 }\n"
    "  { kind_pat: \"sealed\" usage_set: \"shadow\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 0\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n"
    "  { kind_pat: \"collision\" usage_set: \"collide\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 0\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n"
    "  { kind_pat: \"partic\" usage_set: \"effect\" packet_max_vert_cnt: 256 packet_max_tri_cnt: 256\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n"
    "  { kind_pat: \"*\" usage_pat: \"*\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 0\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n";

void WriteText(qel_CUtilMsgHandler* handler, const std::string& path, const std::string& text) {
  qel_CUtilFilesystem::CreateFileDirRec(handler, "", path.c_str());
  qel_CUtilPtr<qel_CUtilDestFile> out = qel_MakePtr<qel_CUtilDestFile>(handler, "", "", path.c_str(), true, -1);
  out->Write(text.data(), text.size());
  out->Close();
}

int Usage() {
  std::fputs("usage: gen_assets OUT_DIR [--models N] [--min-tris A] [--max-tris B] [--seed S] [--binary]\n", stderr);
  return 2;
}

bool ParseLong(const char* text, long lo, long hi, long* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string out_dir = argv[1];
  long models = 2000, min_tris = 200, max_tris = 20000, seed = 1;
  bool binary = false;
  for (int i = 2; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    bool ok = true;
    if (std::strcmp(argv[i], "--binary") == 0) {
      binary = true;
    } else if (std::strcmp(argv[i], "--models") == 0 && has_value) {
      ok = ParseLong(argv[++i], 1, kMaxModels, &models);
    } else if (std::strcmp(argv[i], "--min-tris") == 0 && has_value) {
      ok = ParseLong(argv[++i], 24, kMaxTris, &min_tris);
    } else if (std::strcmp(argv[i], "--max-tris") == 0 && has_value) {
      ok = ParseLong(argv[++i], 24, kMaxTris, &max_tris);
    } else if (std::strcmp(argv[i], "--seed") == 0 && has_value) {
      ok = ParseLong(argv[++i], 0, 1L << 40, &seed);
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  if (min_tris > max_tris) return Usage();

  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  try {
    Rng rng{uint64_t(seed)};
    std::vector<std::string> aPath;
    for (long i = 0; i < models; ++i) {
      const ModelPlan m = MakePlan(i, rng, min_tris, max_tris);
      const std::string path = out_dir + "/" + m.path;
      qel_CUtilFilesystem::CreateFileDirRec(handler.Get(), "", path.c_str());
      qel_CUtilPtr<qel_CUtilDestFile> out =
          qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", path.c_str(), true, -1);
      qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk =
          qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), binary ? qel_SNK_BINARY : qel_SNK_TEXT);
      WriteModel(snk.Get(), m);
      out->Close();
      aPath.push_back(m.path);
    }
    std::sort(aPath.begin(), aPath.end());
    std::string list;
    for (const std::string& p : aPath) list += p + "\n";
    WriteText(handler.Get(), out_dir + "/sources.txt", list);
    WriteText(handler.Get(), out_dir + "/prepare.cfg", std::string(binary ? "binary: 1\n" : "binary: 0\n") + kConfig);
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "gen_assets: %s [%s]\n", msg.GetSubstText().GetChars(), msg.GetCode().GetChars());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_assets: %s\n", e.what());
    return 2;
  }
  return 0;
}
