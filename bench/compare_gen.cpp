// Inputs of bench/compare: generated meshes as source model files (text and binary) and as the peers' formats.
//   compare_gen torus TRIS OUT [--src-only]     closed torus, shared vertices, normals, one UV set
//   compare_gen sphere TRIS OUT [--src-only]    closed sphere, shared vertices, normals, one UV set;
//                                               its OBJ has no normals (the peer generates them)
//   compare_gen many MODELS TRIS OUT            MODELS small spheres of about TRIS triangles each as
//                                               the models of one source (OUT.bin.src) and as
//                                               OBJ files without normals (OUT.objs/NNNNN.obj)
//   compare_gen soup TRIS OUT [--src-only]      disjoint triangles
//   compare_gen skin TRIS OUT [--src-only]      skinned tube, 1 to 6 weights per vertex over 64 bones
//   compare_gen anim VERTS FRAMES OUT [--src-only]  grid of about VERTS vertices with FRAMES frames
// writes OUT.txt.src and OUT.bin.src, and OUT.obj (OUT.dae for skin, frame 0 only for anim) unless
// --src-only; --bin-only writes OUT.bin.src alone. Prints the vertex and triangle counts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/fixture_grid.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"

namespace {

constexpr float kPi = 3.14159265358979f;
// 32-bit vertex indices and an int triangle count in every format written
constexpr long kMaxTris = 1L << 28;
constexpr int kBoneCnt = 64;
constexpr int kMaxWeights = 6;
constexpr int kMaxFrames = 1000;

struct Mesh {
  int vert_cnt = 0;
  int frame_cnt = 1;
  std::vector<float> point;   // frame_cnt x vert_cnt x 3
  std::vector<float> normal;  // frame_cnt x vert_cnt x 3
  std::vector<float> uv;      // vert_cnt x 2, the same in every frame
  std::vector<int> idx;       // 3 per triangle
  std::vector<float> bone_z;  // bone positions along z; empty without bones
  std::vector<std::vector<std::pair<int, float>>> weight;  // per vertex; empty without bones
};

// deterministic pseudo-random numbers, the same on every machine
struct Rand {
  uint64_t state;
  explicit Rand(uint64_t seed) : state(seed) {}
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t(state >> 33);
  }
  float Unit() { return float(Next() & 0xffffff) / float(0x1000000); }
};

// the largest divisor of n not above limit (at least 1)
long DivisorBelow(long n, long limit) {
  for (long d = std::max(1L, limit); d > 1; --d)
    if (n % d == 0) return d;
  return 1;
}

// torus of exactly tris triangles when tris/2 has a divisor near its square root; the seam
// vertices repeat the points of the first row and column bit for bit, so the surface is closed
Mesh MakeTorus(long tris) {
  const long quads = tris / 2;
  const int minor = int(std::max(3L, DivisorBelow(quads, long(std::sqrt(double(quads) / 4.0)))));
  const int major = int(quads / minor);
  Mesh m;
  m.vert_cnt = (major + 1) * (minor + 1);
  const float big_r = 1.0f;
  const float small_r = 0.3f;
  for (int j = 0; j <= minor; ++j)
    for (int i = 0; i <= major; ++i) {
      const float theta = 2.0f * kPi * float(i % major) / float(major);
      const float phi = 2.0f * kPi * float(j % minor) / float(minor);
      const float ring = big_r + small_r * std::cos(phi);
      m.point.insert(m.point.end(), {ring * std::cos(theta), ring * std::sin(theta), small_r * std::sin(phi)});
      m.normal.insert(m.normal.end(), {std::cos(phi) * std::cos(theta), std::cos(phi) * std::sin(theta), std::sin(phi)});
      m.uv.insert(m.uv.end(), {float(i) / float(major), float(j) / float(minor)});
    }
  qel_TestAppendGridCorners(m.idx, major, minor);
  return m;
}

// UV sphere of exactly tris triangles when tris/2 has a divisor near its square root: rows of
// seg + 1 vertices from pole to pole, one triangle per segment at each pole (a pole vertex per
// segment, all on the same point) and two per quad between; seam vertices repeat the points of
// the first column bit for bit, so the surface is closed
Mesh MakeSphere(long tris, float radius = 1.0f, float shift = 0.0f) {
  const long quads = std::max(3L, tris / 2);
  const int seg = int(std::max(3L, DivisorBelow(quads, long(std::sqrt(double(quads) * 2.0)))));
  const int bands = int(quads / seg) + 1;  // latitude bands, the two caps included
  Mesh m;
  m.vert_cnt = (seg + 1) * (bands + 1);
  for (int j = 0; j <= bands; ++j)
    for (int i = 0; i <= seg; ++i) {
      const bool pole = j == 0 || j == bands;
      const float u = pole ? (float(i) + 0.5f) / float(seg) : float(i) / float(seg);
      const float theta = 2.0f * kPi * float(i % seg) / float(seg);
      const float phi = kPi * float(j) / float(bands);
      const float ring = pole ? 0.0f : std::sin(phi);
      const float z = j == 0 ? 1.0f : j == bands ? -1.0f : std::cos(phi);
      const float n[3] = {ring * std::cos(theta), ring * std::sin(theta), z};
      m.point.insert(m.point.end(), {n[0] * radius + shift, n[1] * radius, n[2] * radius});
      m.normal.insert(m.normal.end(), n, n + 3);
      m.uv.insert(m.uv.end(), {u, float(j) / float(bands)});
    }
  const int stride = seg + 1;
  m.idx.reserve(size_t(quads) * 6);
  for (int j = 0; j < bands; ++j)
    for (int i = 0; i < seg; ++i) {
      const int a = j * stride + i;
      if (j == 0) m.idx.insert(m.idx.end(), {a, a + stride, a + stride + 1});
      else if (j == bands - 1) m.idx.insert(m.idx.end(), {a, a + stride, a + 1});
      else m.idx.insert(m.idx.end(), {a, a + stride + 1, a + 1, a, a + stride, a + stride + 1});
    }
  return m;
}

// triangles with three vertices each, scattered over a cube
Mesh MakeSoup(long tris) {
  Mesh m;
  m.vert_cnt = int(tris * 3);
  Rand rnd(7);
  for (long t = 0; t < tris; ++t) {
    const float cx = rnd.Unit() * 100.0f, cy = rnd.Unit() * 100.0f, cz = rnd.Unit() * 100.0f;
    const float ax = rnd.Unit() - 0.5f, ay = rnd.Unit() - 0.5f;
    const float aCorner[3][3] = {{cx, cy, cz}, {cx + 1.0f, cy + ax, cz}, {cx + ay, cy + 1.0f, cz + 0.25f}};
    const float e1[3] = {aCorner[1][0] - cx, aCorner[1][1] - cy, aCorner[1][2] - cz};
    const float e2[3] = {aCorner[2][0] - cx, aCorner[2][1] - cy, aCorner[2][2] - cz};
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float& c : n) c /= len;
    const float aUv[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (int k = 0; k < 3; ++k) {
      m.point.insert(m.point.end(), aCorner[k], aCorner[k] + 3);
      m.normal.insert(m.normal.end(), n, n + 3);
      m.uv.insert(m.uv.end(), aUv[k], aUv[k] + 2);
      m.idx.push_back(int(t * 3 + k));
    }
  }
  return m;
}

// open tube along z with 64 bones on its axis; each vertex takes the 1 to 6 bones nearest to it
Mesh MakeSkin(long tris) {
  const long quads = tris / 2;
  const int around = int(std::max(3L, DivisorBelow(quads, 100)));
  const int along = int(quads / around);
  const float length = 10.0f;
  Mesh m;
  m.vert_cnt = (around + 1) * (along + 1);
  for (int b = 0; b < kBoneCnt; ++b) m.bone_z.push_back(length * float(b) / float(kBoneCnt - 1));
  Rand rnd(11);
  for (int j = 0; j <= along; ++j)
    for (int i = 0; i <= around; ++i) {
      const float theta = 2.0f * kPi * float(i % around) / float(around);
      const float z = length * float(j) / float(along);
      m.point.insert(m.point.end(), {std::cos(theta), std::sin(theta), z});
      m.normal.insert(m.normal.end(), {std::cos(theta), std::sin(theta), 0.0f});
      m.uv.insert(m.uv.end(), {float(i) / float(around), float(j) / float(along)});
      const int cnt = 1 + int(rnd.Next() % kMaxWeights);
      const float pos = z / length * float(kBoneCnt - 1);
      int first = std::clamp(int(std::lround(pos - 0.5f * float(cnt - 1))), 0, kBoneCnt - cnt);
      std::vector<std::pair<int, float>> w;
      float sum = 0;
      for (int k = 0; k < cnt; ++k) {
        const float wgh = 1.0f / (1.0f + std::fabs(float(first + k) - pos));
        w.emplace_back(first + k, wgh);
        sum += wgh;
      }
      for (auto& p : w) p.second /= sum;
      m.weight.push_back(std::move(w));
    }
  qel_TestAppendGridCorners(m.idx, around, along);
  return m;
}

// square-ish grid with a wave running over it, frame by frame
Mesh MakeAnim(long verts, int frames) {
  const int cols = int(std::max(1.0, std::floor(std::sqrt(double(verts))))) - 1;
  const int rows = int(std::max(2L, verts / (cols + 1))) - 1;
  Mesh m;
  m.vert_cnt = (cols + 1) * (rows + 1);
  m.frame_cnt = frames;
  for (int f = 0; f < frames; ++f)
    for (int j = 0; j <= rows; ++j)
      for (int i = 0; i <= cols; ++i) {
        const float x = float(i) / float(cols), y = float(j) / float(rows);
        const float phase = 2.0f * kPi * (x * 2.0f + float(f) / float(frames));
        const float amp = 0.05f;
        const float z = amp * std::sin(phase);
        const float dzdx = amp * std::cos(phase) * 4.0f * kPi;
        const float len = std::sqrt(1.0f + dzdx * dzdx);
        m.point.insert(m.point.end(), {x, y, z});
        m.normal.insert(m.normal.end(), {-dzdx / len, 0.0f, 1.0f / len});
        if (f == 0) m.uv.insert(m.uv.end(), {x, y});
      }
  qel_TestAppendGridCorners(m.idx, cols, rows);
  return m;
}

// one model chunk with one "visual" variant
void WriteModel(qel_CUtilSnkSeqWrite* snk, const Mesh& m, const char* name) {
  snk->BeginChunk();
  snk->WriteEntryStr("name", name);
  if (!m.bone_z.empty()) {
    snk->BeginEntry("bone_array");
    for (size_t b = 0; b < m.bone_z.size(); ++b) {
      const float aTransl[3] = {0, 0, m.bone_z[b]};
      char aName[32];
      std::snprintf(aName, sizeof aName, "b%zu", b);
      snk->BeginChunk();
      snk->WriteEntryStr("name", aName);
      snk->BeginEntry("transl");
      snk->WriteFloatArray(aTransl, 3);
      snk->EndEntry();
      snk->EndChunk();
    }
    snk->EndEntry();
  }
  snk->BeginEntry("model_variant_array");
  snk->BeginChunk();
  snk->WriteEntryStr("kind_set", "visual");
  snk->WriteEntryInt("surf_chan", 0);
  snk->BeginEntry("family_array");
  snk->BeginChunk();
  snk->WriteEntryStr("mtl", "surface");
  snk->BeginEntry("layer_array");
  snk->BeginChunk();
  snk->WriteEntryStr("tex_name", "surface.png");
  snk->EndChunk();
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();

  snk->BeginEntry("vertex_array");
  std::vector<int> aBoneIdx;
  std::vector<float> aBoneWgh;
  for (int v = 0; v < m.vert_cnt; ++v) {
    snk->BeginChunk();
    snk->BeginEntry("frame_array");
    for (int f = 0; f < m.frame_cnt; ++f) {
      const size_t at = (size_t(f) * m.vert_cnt + v) * 3;
      snk->BeginChunk();
      snk->WriteEntryFloat("key", float(f));
      snk->BeginEntry("point");
      snk->WriteFloatArray(&m.point[at], 3);
      snk->EndEntry();
      snk->BeginEntry("normal");
      snk->WriteFloatArray(&m.normal[at], 3);
      snk->EndEntry();
      snk->BeginEntry("tex_coord_array");
      snk->WriteFloatArray(&m.uv[size_t(v) * 2], 2);
      snk->EndEntry();
      snk->EndChunk();
    }
    snk->EndEntry();
    if (!m.weight.empty()) {
      aBoneIdx.clear();
      aBoneWgh.clear();
      for (const auto& [bone, wgh] : m.weight[v]) {
        aBoneIdx.push_back(bone);
        aBoneWgh.push_back(wgh);
      }
      snk->BeginEntry("bone_idx_array");
      snk->WriteIntArray(aBoneIdx.data(), int(aBoneIdx.size()));
      snk->EndEntry();
      snk->BeginEntry("bone_wgh_array");
      snk->WriteFloatArray(aBoneWgh.data(), int(aBoneWgh.size()));
      snk->EndEntry();
    }
    snk->EndChunk();
  }
  snk->EndEntry();

  snk->BeginEntry("face_array");
  for (size_t t = 0; t < m.idx.size(); t += 3) {
    snk->BeginChunk();
    snk->WriteEntryInt("family_idx", 0);
    snk->BeginEntry("vertex_idx_array");
    snk->WriteIntArray(&m.idx[t], 3);
    snk->EndEntry();
    snk->EndChunk();
  }
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->EndChunk();
}

// source model file: one model per mesh, named "bench" when there is one, else by number
void WriteSrc(const std::vector<Mesh>& aMesh, const char* path, bool binary) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CUtilDestFile> out = qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", path, true, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk =
      qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), binary ? qel_SNK_BINARY : qel_SNK_TEXT);
  snk->WriteEntryStr("format", "trelvox_model_5");
  snk->BeginEntry("data");
  snk->BeginChunk();
  snk->BeginEntry("model_array");
  for (size_t i = 0; i < aMesh.size(); ++i) {
    char aName[32];
    std::snprintf(aName, sizeof aName, "m%05zu", i);
    WriteModel(snk.Get(), aMesh[i], aMesh.size() == 1 ? "bench" : aName);
  }
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->Finish();
  out->Close();
}

// buffered text output with shortest round-trip numbers
class TextOut {
 public:
  explicit TextOut(const std::string& path) : m_File(std::fopen(path.c_str(), "wb")), m_Path(path) {
    if (!m_File) throw std::runtime_error("cannot open " + path);
    m_Buf.reserve(kFlushAt + 256);
  }
  ~TextOut() {
    if (m_File) std::fclose(m_File);
  }
  TextOut& Str(const char* s) {
    m_Buf.append(s);
    return Flush();
  }
  TextOut& Str(const std::string& s) {
    m_Buf.append(s);
    return Flush();
  }
  TextOut& Num(float v) { return ToChars(v); }
  TextOut& Num(long v) { return ToChars(v); }
  TextOut& Num(int v) { return ToChars(v); }
  void Close() {
    Write();
    if (std::fclose(m_File) != 0) throw std::runtime_error("cannot write " + m_Path);
    m_File = nullptr;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  template <typename T>
  TextOut& ToChars(T v) {
    char a[32];
    const auto res = std::to_chars(a, a + sizeof a, v);
    m_Buf.append(a, res.ptr);
    return Flush();
  }
  TextOut& Flush() {
    if (m_Buf.size() >= kFlushAt) Write();
    return *this;
  }
  void Write() {
    if (std::fwrite(m_Buf.data(), 1, m_Buf.size(), m_File) != m_Buf.size())
      throw std::runtime_error("cannot write " + m_Path);
    m_Buf.clear();
  }
  std::FILE* m_File;
  std::string m_Path;
  std::string m_Buf;
};

// Wavefront OBJ of frame 0; positions, texture coordinates and (when wanted) normals share one
// index per corner
void WriteObj(const Mesh& m, const std::string& path, bool normals = true) {
  TextOut out(path);
  out.Str("o bench\n");
  for (int v = 0; v < m.vert_cnt; ++v) {
    const float* p = &m.point[size_t(v) * 3];
    out.Str("v ").Num(p[0]).Str(" ").Num(p[1]).Str(" ").Num(p[2]).Str("\n");
  }
  for (int v = 0; v < m.vert_cnt; ++v) {
    const float* t = &m.uv[size_t(v) * 2];
    out.Str("vt ").Num(t[0]).Str(" ").Num(t[1]).Str("\n");
  }
  for (int v = 0; normals && v < m.vert_cnt; ++v) {
    const float* n = &m.normal[size_t(v) * 3];
    out.Str("vn ").Num(n[0]).Str(" ").Num(n[1]).Str(" ").Num(n[2]).Str("\n");
  }
  for (size_t t = 0; t < m.idx.size(); t += 3) {
    out.Str("f");
    for (int k = 0; k < 3; ++k) {
      const int i = m.idx[t + k] + 1;
      out.Str(" ").Num(i).Str("/").Num(i);
      if (normals) out.Str("/").Num(i);
    }
    out.Str("\n");
  }
  out.Close();
}

void WriteDaeSource(TextOut& out, const char* id, const float* values, long cnt, int stride, const char* params) {
  out.Str("<source id=\"").Str(id).Str("\"><float_array id=\"").Str(id).Str("-array\" count=\"").Num(cnt * stride)
      .Str("\">");
  for (long i = 0; i < cnt * stride; ++i) out.Num(values[i]).Str(i + 1 < cnt * stride ? " " : "");
  out.Str("</float_array><technique_common><accessor source=\"#").Str(id).Str("-array\" count=\"").Num(cnt)
      .Str("\" stride=\"").Num(stride).Str("\">");
  for (const char* p = params; *p; ++p) out.Str("<param name=\"").Str(std::string(1, *p)).Str("\" type=\"float\"/>");
  out.Str("</accessor></technique_common></source>\n");
}

// COLLADA document: the mesh, a skin controller over a flat list of joints, and a scene
void WriteDae(const Mesh& m, const std::string& path) {
  TextOut out(path);
  out.Str("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
          "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
          "<asset><unit name=\"meter\" meter=\"1\"/><up_axis>Z_UP</up_axis></asset>\n"
          "<library_geometries><geometry id=\"mesh\" name=\"bench\"><mesh>\n");
  WriteDaeSource(out, "mesh-pos", m.point.data(), m.vert_cnt, 3, "XYZ");
  WriteDaeSource(out, "mesh-nrm", m.normal.data(), m.vert_cnt, 3, "XYZ");
  WriteDaeSource(out, "mesh-uv", m.uv.data(), m.vert_cnt, 2, "ST");
  out.Str("<vertices id=\"mesh-vtx\"><input semantic=\"POSITION\" source=\"#mesh-pos\"/>"
          "<input semantic=\"NORMAL\" source=\"#mesh-nrm\"/><input semantic=\"TEXCOORD\" source=\"#mesh-uv\"/>"
          "</vertices>\n<triangles count=\"")
      .Num(long(m.idx.size() / 3))
      .Str("\"><input semantic=\"VERTEX\" source=\"#mesh-vtx\" offset=\"0\"/><p>");
  for (size_t i = 0; i < m.idx.size(); ++i) out.Num(m.idx[i]).Str(i + 1 < m.idx.size() ? " " : "");
  out.Str("</p></triangles>\n</mesh></geometry></library_geometries>\n");

  const int bones = int(m.bone_z.size());
  out.Str("<library_controllers><controller id=\"skin\"><skin source=\"#mesh\">"
          "<bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>\n"
          "<source id=\"skin-joints\"><Name_array id=\"skin-joints-array\" count=\"")
      .Num(bones)
      .Str("\">");
  for (int b = 0; b < bones; ++b) out.Str(b ? " b" : "b").Num(b);
  out.Str("</Name_array><technique_common><accessor source=\"#skin-joints-array\" count=\"")
      .Num(bones)
      .Str("\" stride=\"1\"><param name=\"JOINT\" type=\"name\"/></accessor></technique_common></source>\n"
           "<source id=\"skin-bind\"><float_array id=\"skin-bind-array\" count=\"")
      .Num(bones * 16)
      .Str("\">");
  for (int b = 0; b < bones; ++b) out.Str(b ? " " : "").Str("1 0 0 0 0 1 0 0 0 0 1 ").Num(-m.bone_z[b]).Str(" 0 0 0 1");
  out.Str("</float_array><technique_common><accessor source=\"#skin-bind-array\" count=\"")
      .Num(bones)
      .Str("\" stride=\"16\"><param name=\"TRANSFORM\" type=\"float4x4\"/></accessor></technique_common></source>\n");
  std::vector<float> aWgh;
  for (const auto& w : m.weight)
    for (const auto& p : w) aWgh.push_back(p.second);
  WriteDaeSource(out, "skin-weights", aWgh.data(), long(aWgh.size()), 1, "W");
  out.Str("<joints><input semantic=\"JOINT\" source=\"#skin-joints\"/>"
          "<input semantic=\"INV_BIND_MATRIX\" source=\"#skin-bind\"/></joints>\n<vertex_weights count=\"")
      .Num(m.vert_cnt)
      .Str("\"><input semantic=\"JOINT\" source=\"#skin-joints\" offset=\"0\"/>"
           "<input semantic=\"WEIGHT\" source=\"#skin-weights\" offset=\"1\"/><vcount>");
  for (size_t v = 0; v < m.weight.size(); ++v) out.Str(v ? " " : "").Num(int(m.weight[v].size()));
  out.Str("</vcount><v>");
  long at = 0;
  bool first = true;
  for (const auto& w : m.weight)
    for (const auto& p : w) {
      out.Str(first ? "" : " ").Num(p.first).Str(" ").Num(at++);
      first = false;
    }
  out.Str("</v></vertex_weights></skin></controller></library_controllers>\n"
          "<library_visual_scenes><visual_scene id=\"scene\" name=\"scene\">\n"
          "<node id=\"armature\" name=\"armature\">\n");
  for (int b = 0; b < bones; ++b)
    out.Str("<node id=\"b").Num(b).Str("\" name=\"b").Num(b).Str("\" sid=\"b").Num(b)
        .Str("\" type=\"JOINT\"><translate>0 0 ").Num(m.bone_z[b]).Str("</translate></node>\n");
  out.Str("</node>\n<node id=\"body\" name=\"body\"><instance_controller url=\"#skin\">"
          "<skeleton>#armature</skeleton></instance_controller></node>\n"
          "</visual_scene></library_visual_scenes>\n"
          "<scene><instance_visual_scene url=\"#scene\"/></scene>\n</COLLADA>\n");
  out.Close();
}

int Usage();

// many small spheres, each its own size and place: one binary source and one OBJ file each
int WriteMany(long models, long tris, const std::string& out) {
  if (models < 1 || models > 100000 || tris < 6 || models * tris > kMaxTris) return Usage();
  std::vector<Mesh> aMesh;
  for (long i = 0; i < models; ++i) aMesh.push_back(MakeSphere(tris, 1.0f + 0.001f * float(i % 97), 3.0f * float(i)));
  WriteSrc(aMesh, (out + ".bin.src").c_str(), true);
  const std::string dir = out + ".objs";
  std::filesystem::create_directories(dir);
  size_t tri_cnt = 0;
  for (long i = 0; i < models; ++i) {
    char aName[32];
    std::snprintf(aName, sizeof aName, "/%05ld.obj", i);
    WriteObj(aMesh[size_t(i)], dir + aName, false);
    tri_cnt += aMesh[size_t(i)].idx.size() / 3;
  }
  std::printf("%s: %ld models, %zu triangles\n", out.c_str(), models, tri_cnt);
  return 0;
}

int Usage() {
  std::fputs(
      "usage: compare_gen torus|sphere|soup|skin TRIS OUT [--src-only|--bin-only]\n"
      "       compare_gen anim VERTS FRAMES OUT [--src-only|--bin-only]\n"
      "       compare_gen many MODELS TRIS OUT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> aArg(argv + 1, argv + argc);
  const bool bin_only = !aArg.empty() && aArg.back() == "--bin-only";
  const bool src_only = bin_only || (!aArg.empty() && aArg.back() == "--src-only");
  if (src_only) aArg.pop_back();
  if (aArg.size() < 3) return Usage();
  const std::string kind = aArg[0];
  const long cnt = std::strtol(aArg[1].c_str(), nullptr, 10);
  const bool anim = kind == "anim";
  const bool many = kind == "many";
  if (aArg.size() != (anim || many ? 4u : 3u) || cnt < 2 || cnt > kMaxTris) return Usage();
  const long frames = anim ? std::strtol(aArg[2].c_str(), nullptr, 10) : 1;
  if (frames < 1 || frames > kMaxFrames) return Usage();
  const std::string out = aArg.back();
  try {
    if (many) return WriteMany(cnt, std::strtol(aArg[2].c_str(), nullptr, 10), out);
    Mesh m;
    if (kind == "torus") m = MakeTorus(cnt);
    else if (kind == "sphere") m = MakeSphere(cnt);
    else if (kind == "soup") m = MakeSoup(cnt);
    else if (kind == "skin") m = MakeSkin(cnt);
    else if (anim) m = MakeAnim(cnt, int(frames));
    else return Usage();
    if (!bin_only) WriteSrc({m}, (out + ".txt.src").c_str(), false);
    WriteSrc({m}, (out + ".bin.src").c_str(), true);
    if (!src_only) {
      if (kind == "skin") WriteDae(m, out + ".dae");
      else WriteObj(m, out + ".obj", kind != "sphere");
    }
    std::printf("%s: %d vertices, %zu triangles, %d frames\n", out.c_str(), m.vert_cnt, m.idx.size() / 3,
                m.frame_cnt);
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "compare_gen: %s [%s]\n", msg.GetSubstText().GetChars(), msg.GetCode().GetChars());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compare_gen: %s\n", e.what());
    return 2;
  }
  return 0;
}
