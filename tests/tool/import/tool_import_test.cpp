// trelvox-import end to end: small scenes written by the test, the source model file read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"
#include "trelvox_version.h"

namespace {

// A glTF 2 file with its buffer embedded as base64: arrays are appended as accessors.
class GltfBuilder {
 public:
  // appends the values as one accessor and returns its index; type "SCALAR", "VEC3", ...
  int AddFloats(const std::vector<float>& a, const char* type, bool min_max_vec3 = false) {
    // glTF requires min and max on accessors used for POSITION, so callers pass true for vertex
    // positions and for morph target positions, and leave it out for other data.
    std::string extra;
    if (min_max_vec3) {
      // The start values lie beyond any coordinate used here, so the first value of each component
      // replaces them. The index i % 3 takes the array as x, y, z triples: for {0, 0, 0, 1, 0, 0,
      // 0, 2, 0, 1, 2, 0} this gives min 0, 0, 0 and max 1, 2, 0.
      float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
      for (size_t i = 0; i < a.size(); ++i) {
        lo[i % 3] = std::min(lo[i % 3], a[i]);
        hi[i % 3] = std::max(hi[i % 3], a[i]);
      }
      extra = ",\"min\":[" + Num(lo[0]) + "," + Num(lo[1]) + "," + Num(lo[2]) + "],\"max\":[" + Num(hi[0]) + "," +
              Num(hi[1]) + "," + Num(hi[2]) + "]";
    }
    // 5126 is glTF's component type for 32-bit floats, hence 4 bytes a value. The count is in
    // elements, not numbers: 12 floats as VEC3 make 4. A length that is no multiple of the width
    // would be rounded down.
    return Add(a.data(), a.size() * 4, 5126, a.size() / Width(type), type, extra);
  }
  int AddUShorts(const std::vector<uint16_t>& a, const char* type) {
    // 5123 is glTF's component type for unsigned 16-bit integers, 2 bytes each; 16 of them as VEC4
    // give 4 elements.
    return Add(a.data(), a.size() * 2, 5123, a.size() / Width(type), type, "");
  }
  // the whole file: body holds the top-level members other than buffers, bufferViews, accessors
  std::string Json(const std::string& body) const {
    // Takes what has been added so far, so call it after the last AddFloats or AddUShorts.
    // byteLength counts the raw bytes, not the longer base64 text, and body must be non-empty
    // members without a trailing comma, as the commas around it are written here.
    return "{\"asset\":{\"version\":\"2.0\"}," + body + ",\"buffers\":[{\"byteLength\":" +
           std::to_string(m_Blob.size()) + ",\"uri\":\"data:application/octet-stream;base64," + Base64(m_Blob) +
           "\"}],\"bufferViews\":[" + m_Views + "],\"accessors\":[" + m_Accessors + "]}";
  }
  static std::string Num(float f) {
    char buf[32];
    // Nine significant digits are enough to get the same float back, so the min and max in the
    // text agree with the binary values in the buffer.
    std::snprintf(buf, sizeof buf, "%.9g", f);
    return buf;
  }

 private:
  // Numbers per element of an accessor type. Any name not listed falls through to 16, which is
  // right for MAT4; a further type such as MAT3 needs its own case, or its count comes out wrong.
  static size_t Width(const std::string& type) {
    return type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : type == "VEC4" ? 4 : 16;
  }
  // Gives each accessor a buffer view of its own, added in the same step. The two lists grow
  // together, so one index is valid for both, and the returned value is what the JSON body refers
  // to.
  int Add(const void* data, size_t size, int comp, size_t cnt, const char* type, const std::string& extra) {
    while (m_Blob.size() % 4) m_Blob.push_back('\0');
    // Read after the padding, so that the view starts on a 4-byte boundary as float data needs.
    // After 6 bytes of data two zero bytes follow and the next offset is 8; the padding belongs to
    // no view.
    size_t offset = m_Blob.size();
    m_Blob.append(static_cast<const char*>(data), size);
    int idx = m_Cnt++;
    // The first entry has index 0 and takes no comma, so the lists can be put between brackets as
    // they are.
    std::string sep = idx ? "," : "";
    m_Views += sep + "{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
               ",\"byteLength\":" + std::to_string(size) + "}";
    m_Accessors += sep + "{\"bufferView\":" + std::to_string(idx) + ",\"componentType\":" + std::to_string(comp) +
                   ",\"count\":" + std::to_string(cnt) + ",\"type\":\"" + type + "\"" + extra + "}";
    return idx;
  }
  // Three bytes become four characters of 6 bits each, and a short last group is filled up with
  // '='. "Ma" has bytes 0x4D 0x61, which split into 19, 22 and 4 and give "TWE=".
  static std::string Base64(const std::string& s) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
      // The cast to uint8_t comes first because char may be signed: a byte such as 0x80 would
      // otherwise be sign-extended and spoil the other bits of n.
      uint32_t n = static_cast<uint8_t>(s[i]) << 16;
      if (i + 1 < s.size()) n |= static_cast<uint8_t>(s[i + 1]) << 8;
      if (i + 2 < s.size()) n |= static_cast<uint8_t>(s[i + 2]);
      out += k[(n >> 18) & 63];
      out += k[(n >> 12) & 63];
      out += i + 1 < s.size() ? k[(n >> 6) & 63] : '=';
      out += i + 2 < s.size() ? k[n & 63] : '=';
    }
    return out;
  }

  // m_Blob holds the raw buffer bytes; the other two hold comma-separated JSON objects without the
  // enclosing brackets, which Json adds.
  std::string m_Blob, m_Views, m_Accessors;
  // Index the next accessor and its view will get.
  int m_Cnt = 0;
};

// Two bones "root" (at the origin) and "tip" (one up, its child), a two-triangle strip
// skinned to them, and a one-second animation turning "tip" by 90 degrees about z.
//
//   v2 (0,2) tip ---- v3 (1,2) 0.25 root + 0.75 tip
//    |                 |
//   v0 (0,0) root --- v1 (1,0) root
std::string SkinnedGltf() {
  GltfBuilder b;
  // The order here defines v0 to v3 for the joints, the weights, the indices and the expected
  // values in the skinning tests.
  int pos = b.AddFloats({0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 2, 0}, "VEC3", true);
  // Four slots per vertex. The values index the skin's joint list [1,2], not the nodes: 0 is node
  // 1 "root" and 1 is node 2 "tip". Slots with weight 0 also name joint 0, without effect.
  int joints = b.AddUShorts({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}, "VEC4");
  int wgh = b.AddFloats({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0.25f, 0.75f, 0, 0}, "VEC4");
  // Both triangles, 0 1 3 and 0 3 2, run counter-clockwise seen from +z, so they face the same
  // way.
  int idx = b.AddUShorts({0, 1, 3, 0, 3, 2}, "SCALAR");
  // glTF matrices are stored by columns, so the translation sits in elements 12 to 14. The second
  // matrix moves by -1 in y and cancels the (0, 1, 0) of "tip", so that the bind pose leaves the
  // vertices where they are.
  int ibm = b.AddFloats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,  //
                         1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1},
                        "MAT4");
  int time = b.AddFloats({0, 1}, "SCALAR");
  // Quaternions are x, y, z, w. A turn by 90 degrees about z has the sine and cosine of 45 degrees
  // in z and w, both sqrt(0.5).
  float s = std::sqrt(0.5f);
  int rot = b.AddFloats({0, 0, 0, 1, 0, 0, s, s}, "VEC4");
  auto n = [](int i) { return std::to_string(i); };
  // Nodes are referred to by their place in the list: "body" is 0, "root" 1 and "tip" 2. The
  // scene, the child list, the skin's joints and the animation target all depend on that order, so
  // a node put in between means changing them all.
  return b.Json(
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1]}],"
      "\"nodes\":[{\"name\":\"body\",\"mesh\":0,\"skin\":0},"
      "{\"name\":\"root\",\"children\":[2]},{\"name\":\"tip\",\"translation\":[0,1,0]}],"
      "\"skins\":[{\"inverseBindMatrices\":" + n(ibm) + ",\"joints\":[1,2]}],"
      "\"meshes\":[{\"name\":\"strip\",\"primitives\":[{\"attributes\":{\"POSITION\":" + n(pos) +
      ",\"JOINTS_0\":" + n(joints) + ",\"WEIGHTS_0\":" + n(wgh) + "},\"indices\":" + n(idx) + "}]}],"
      "\"animations\":[{\"samplers\":[{\"input\":" + n(time) + ",\"output\":" + n(rot) +
      "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":2,\"path\":\"rotation\"}}]}]");
}

// One triangle with a normal leaning to x and y, under a node scaled by 2 along x and
// moved 3 along z; and a morph target lifting v0 by 1, its weight going 0 to 1 in 2 s.
std::string PlacedMorphGltf() {
  GltfBuilder b;
  // The primitive has no indices, so the three vertices form the triangle in this order.
  int pos = b.AddFloats({1, 0, 0, 0, 1, 0, 0, 0, 1}, "VEC3", true);
  float h = std::sqrt(0.5f);
  // The normal has unit length before the node's scale is applied. It leans equally to x and y, so
  // a scale along x alone changes its direction and shows which transform was used.
  int normal = b.AddFloats({h, h, 0, h, h, 0, h, h, 0}, "VEC3");
  // Morph targets store offsets from the base positions, not positions: (0, 1, 0) raises v0 and
  // the zeros leave v1 and v2 alone.
  int target = b.AddFloats({0, 1, 0, 0, 0, 0, 0, 0, 0}, "VEC3", true);
  int time = b.AddFloats({0, 2}, "SCALAR");
  // With a single target there is one weight per key time. Another target would need its weights
  // interleaved here, two numbers for each time.
  int weight = b.AddFloats({0, 1}, "SCALAR");
  auto n = [](int i) { return std::to_string(i); };
  // The mesh's default weight is 0, so an import without frames shows the base shape and the
  // placement test can share this scene with the morph test.
  return b.Json(
      "\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
      "\"nodes\":[{\"name\":\"placed\",\"mesh\":0,\"scale\":[2,1,1],\"translation\":[0,0,3]}],"
      "\"meshes\":[{\"name\":\"tri\",\"weights\":[0],\"primitives\":[{\"attributes\":{\"POSITION\":" + n(pos) +
      ",\"NORMAL\":" + n(normal) + "},\"targets\":[{\"POSITION\":" + n(target) + "}]}]}],"
      "\"animations\":[{\"samplers\":[{\"input\":" + n(time) + ",\"output\":" + n(weight) +
      "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"weights\"}}]}]");
}

// One triangle skinned to six bones "j0" to "j5" through two joint sets: v0 has six
// influences, v1 five, v2 one.
std::string ManyInfluencesGltf() {
  GltfBuilder b;
  int pos = b.AddFloats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", true);
  // The first four slots of each vertex; joints1 continues them. v0 uses joints 0 to 3 here and 4
  // and 5 there, while v2 hangs on joint 5 alone.
  int joints0 = b.AddUShorts({0, 1, 2, 3, 0, 1, 2, 3, 5, 0, 0, 0}, "VEC4");
  // Together with wgh1 the weights of v0 are 0.3, 0.05, 0.2, 0.1, 0.25 and 0.08. They add up to
  // 0.98 and the four largest to 0.85, so dividing by the wrong sum would show. Those of v1 add up
  // to 1, the four largest to 0.9.
  int wgh0 = b.AddFloats({0.3f, 0.05f, 0.2f, 0.1f, 0.1f, 0.3f, 0.25f, 0.2f, 1, 0, 0, 0}, "VEC4");
  int joints1 = b.AddUShorts({4, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, "VEC4");
  int wgh1 = b.AddFloats({0.25f, 0.08f, 0, 0, 0.15f, 0, 0, 0, 0, 0, 0, 0}, "VEC4");
  std::vector<float> aIbm;
  // Identity matrices fit joint nodes without a transform: all six bones rest at the origin, and
  // only the weights matter.
  for (int j = 0; j < 6; ++j) aIbm.insert(aIbm.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  int ibm = b.AddFloats(aIbm, "MAT4");
  auto n = [](int i) { return std::to_string(i); };
  std::string nodes = "{\"name\":\"body\",\"mesh\":0,\"skin\":0}";
  // "body" is node 0, so "j0" to "j5" become nodes 1 to 6, the numbers used in the scene and in
  // the skin's joint list.
  for (int j = 0; j < 6; ++j) nodes += ",{\"name\":\"j" + n(j) + "\"}";
  return b.Json("\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2,3,4,5,6]}],\"nodes\":[" + nodes +
                "],\"skins\":[{\"inverseBindMatrices\":" + n(ibm) +
                ",\"joints\":[1,2,3,4,5,6]}],"
                "\"meshes\":[{\"name\":\"tri\",\"primitives\":[{\"attributes\":{\"POSITION\":" +
                n(pos) + ",\"JOINTS_0\":" + n(joints0) + ",\"WEIGHTS_0\":" + n(wgh0) + ",\"JOINTS_1\":" + n(joints1) +
                ",\"WEIGHTS_1\":" + n(wgh1) + "}}]}]");
}

// A unit cube of six quads without normals or texture coordinates.
constexpr const char* kCubeObj =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
    "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";

// Two quads side by side with texture coordinates, one per material; "red" lists its
// specular map before its clamped diffuse map.
constexpr const char* kTwoObj =
    "mtllib two.mtl\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "usemtl red\nf 1/1 2/2 3/3 4/4\n"
    "usemtl blue\nf 2/1 5/2 6/3 3/4\n";
// The material names must match the usemtl lines of kTwoObj, and tests store this text as two.mtl,
// the name in its mtllib line. The clamp option stands on red's diffuse map only, so a clamp
// spreading to another layer is noticed.
constexpr const char* kTwoMtl =
    "newmtl red\nKd 1 0 0\nmap_Ks specular.png\nmap_Kd -clamp on red.png\n"
    "newmtl blue\nKd 0 0 1\nmap_Kd blue.png\n";

// Runs the real program on files in a temporary directory. GoogleTest makes a new fixture object
// for each test, so no test sees another's files or m_Last.
class ImportTest : public ::testing::Test {
 protected:
  // An empty path stands for a program that was not built. Skipping in SetUp keeps the test body
  // from running, in the derived fixtures too.
  void SetUp() override {
    if (std::strlen(TRELVOX_IMPORT_EXE) == 0) GTEST_SKIP() << "trelvox-import is not built (no scene library)";
  }
  // The working directory is the temporary one, so relative arguments resolve there. The exit code
  // is left to the caller, which lets failing runs use this as well.
  qel_TestRunResult Run(std::vector<std::string> args) { return TestRun(TRELVOX_IMPORT_EXE, args, m_Dir.GetPath()); }
  // imports the scene file (written first when text is given) and reads the output back
  qel_CUtilPtr<qel_CUtilSnkChunk> Import(const std::string& name, const std::string& text,
                                         std::vector<std::string> opts = {}) {
    // With empty text the file must exist already. Tests use this to import the same scene again
    // with other options, or one they wrote or copied themselves.
    if (!text.empty()) TestWriteFile(m_Dir.Sub(name), text);
    // The output name is the same for each import, so a second one replaces the first result: read
    // the bytes that are to be compared before importing again.
    std::vector<std::string> args{m_Dir.Sub(name), m_Dir.Sub("out.src")};
    args.insert(args.end(), opts.begin(), opts.end());
    m_Last = Run(args);
    // ASSERT macros need a function returning void, so a failure is recorded here and a null
    // pointer returned. Callers stop on it with ASSERT_TRUE(tree).
    EXPECT_EQ(m_Last.exit_code, 0) << m_Last.out << m_Last.err;
    if (m_Last.exit_code != 0) return qel_CUtilPtr<qel_CUtilSnkChunk>();
    return TestReadChunkFile(m_Dir.Sub("out.src"));
  }
  // Checks the envelope on the way in: exactly the entries "format" and "data" in that order, the
  // format name, and a single model. Callers keep the owning qel_CUtilPtr in a local while they
  // use the raw pointer returned here.
  static const qel_CUtilSnkChunk* ModelOf(const qel_CUtilSnkChunk* tree) {
    EXPECT_EQ(TestKeysOf(tree), (std::vector<std::string>{"format", "data"}));
    EXPECT_EQ(TestStrsOf(tree, "format"), std::vector<std::string>{"trelvox_model_5"});
    std::vector<const qel_CUtilSnkChunk*> aData = TestChunksOf(tree, "data");
    // aData[0] is read only when there is exactly one "data" chunk. Otherwise the list stays
    // empty, the size check below fails, and the result is nullptr.
    std::vector<const qel_CUtilSnkChunk*> aModel = aData.size() == 1 ? TestChunksOf(aData[0], "model_array")
                                                                      : std::vector<const qel_CUtilSnkChunk*>();
    EXPECT_EQ(aModel.size(), 1u);
    return aModel.empty() ? nullptr : aModel[0];
  }
  static const qel_CUtilSnkChunk* VariantOf(const qel_CUtilSnkChunk* model) {
    std::vector<const qel_CUtilSnkChunk*> a = TestChunksOf(model, "model_variant_array");
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? nullptr : a[0];
  }
  // point of every frame of a vertex, flattened
  static std::vector<float> PointsOf(const qel_CUtilSnkChunk* vert, const char* key = "point") {
    // Another key collects other per-frame values, such as "normal" or "tex_coord_array". Three
    // frames of a point give 9 numbers, in frame order; frames without the entry add nothing, so
    // an empty result means that the value is absent.
    std::vector<float> a;
    for (const qel_CUtilSnkChunk* frm : TestChunksOf(vert, "frame_array")) {
      std::vector<float> p = TestFloatsOf(frm, key);
      a.insert(a.end(), p.begin(), p.end());
    }
    return a;
  }
  static void ExpectNear(const std::vector<float>& got, const std::vector<float>& want) {
    // A different length ends this helper before it could read past the shorter list. The calling
    // test goes on, with the failure recorded.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "at " << i;
  }

  qel_TestTempDir m_Dir;
  qel_TestRunResult m_Last;  // of the last Import
};

TEST_F(ImportTest, ObjMaterialsBecomeFamiliesWithOrderedLayers) {
  TestWriteFile(m_Dir.Sub("two.mtl"), kTwoMtl);
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("two.obj", kTwoObj);
  ASSERT_TRUE(tree);
  const qel_CUtilSnkChunk* model = ModelOf(tree.Get());
  ASSERT_TRUE(model);
  // Without a naming option the model takes the input's file name without its suffix.
  EXPECT_EQ(TestStrsOf(model, "name"), std::vector<std::string>{"two"});
  // A static scene has no such entry at all, rather than an empty one.
  EXPECT_EQ(TestFindEntry(model, "bone_array"), nullptr);
  const qel_CUtilSnkChunk* variant = VariantOf(model);
  ASSERT_TRUE(variant);
  EXPECT_EQ(TestStrsOf(variant, "kind_set"), std::vector<std::string>{"visual"});
  EXPECT_EQ(TestFloatsOf(variant, "prec"), std::vector<float>{0});
  EXPECT_EQ(TestIntsOf(variant, "surf_chan"), std::vector<int>{0});

  // layers by texture type (diffuse before specular), not by their order in the file
  struct Layer {
    std::string tex_name, wrap_x, wrap_y;
  };
  // Keyed by material, since the order of the families is not what is checked here. An unexpected
  // name makes want[] insert an empty list, and the layer count then differs for a family that has
  // layers.
  std::map<std::string, std::vector<Layer>> want{
      {"red", {{"red.png", "clamp", "clamp"}, {"specular.png", "wrap", "wrap"}}},
      {"blue", {{"blue.png", "wrap", "wrap"}}}};
  std::vector<const qel_CUtilSnkChunk*> aFamily = TestChunksOf(variant, "family_array");
  ASSERT_EQ(aFamily.size(), 2u);
  // Material names in family order, needed further down to turn a face's family_idx back into a
  // name.
  std::vector<std::string> aMtl;
  for (const qel_CUtilSnkChunk* family : aFamily) {
    std::vector<std::string> mtl = TestStrsOf(family, "mtl");
    ASSERT_EQ(mtl.size(), 1u);
    aMtl.push_back(mtl[0]);
    SCOPED_TRACE(mtl[0]);
    std::vector<const qel_CUtilSnkChunk*> aLayer = TestChunksOf(family, "layer_array");
    // Must stop the test on a mismatch, because the loop below indexes the expected layers with
    // the same l.
    ASSERT_EQ(aLayer.size(), want[mtl[0]].size());
    for (size_t l = 0; l < aLayer.size(); ++l) {
      EXPECT_EQ(TestStrsOf(aLayer[l], "tex_name"), std::vector<std::string>{want[mtl[0]][l].tex_name});
      EXPECT_EQ(TestStrsOf(aLayer[l], "wrap_x"), std::vector<std::string>{want[mtl[0]][l].wrap_x});
      EXPECT_EQ(TestStrsOf(aLayer[l], "wrap_y"), std::vector<std::string>{want[mtl[0]][l].wrap_y});
      EXPECT_EQ(TestStrsOf(aLayer[l], "wrap_z"), std::vector<std::string>{"wrap"});
      EXPECT_EQ(TestStrsOf(aLayer[l], "filter"), std::vector<std::string>{"std"});
    }
  }

  // one mesh per material: the shared edge's vertices exist once in each; quads stay quads
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(variant, "vertex_array");
  // Four vertices for each of the two quads, although the file has six positions: the two on the
  // shared edge are written twice.
  ASSERT_EQ(aVert.size(), 8u);
  for (const qel_CUtilSnkChunk* vert : aVert) {
    EXPECT_EQ(TestChunksOf(vert, "frame_array").size(), 1u);
    EXPECT_EQ(PointsOf(vert, "tex_coord_array").size(), 2u);
    EXPECT_EQ(TestFindEntry(vert, "bone_wgh_array"), nullptr);
  }
  std::vector<const qel_CUtilSnkChunk*> aFace = TestChunksOf(variant, "face_array");
  ASSERT_EQ(aFace.size(), 2u);
  const char* aFaceMtl[2] = {"red", "blue"};
  // The smallest x tells the quads apart: red spans x 0 to 1 and blue 1 to 2. This ties each face
  // to its own geometry and not just to a material name.
  float aFaceMinX[2] = {0, 1};
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    std::vector<int> family = TestIntsOf(aFace[f], "family_idx");
    ASSERT_EQ(family.size(), 1u);
    ASSERT_TRUE(family[0] >= 0 && family[0] < 2);
    EXPECT_EQ(aMtl[family[0]], aFaceMtl[f]);
    std::vector<int> aIdx = TestIntsOf(aFace[f], "vertex_idx_array");
    ASSERT_EQ(aIdx.size(), 4u);
    // Any start above the largest x in the scene, which is 2, will do.
    float min_x = 9;
    for (int i : aIdx) {
      ASSERT_TRUE(i >= 0 && i < 8);
      min_x = std::min(min_x, PointsOf(aVert[i])[0]);
    }
    EXPECT_EQ(min_x, aFaceMinX[f]);
  }

  // the same input gives the same bytes
  std::string first = TestReadFile(m_Dir.Sub("out.src"));
  // Empty text reuses two.obj. The bytes in first had to be read before this call, which
  // overwrites out.src.
  ASSERT_TRUE(Import("two.obj", ""));
  EXPECT_EQ(TestReadFile(m_Dir.Sub("out.src")), first);
}

TEST_F(ImportTest, OptionsNameTheModelAndItsVariant) {
  TestWriteFile(m_Dir.Sub("two.mtl"), kTwoMtl);
  TestWriteFile(m_Dir.Sub("two.obj"), kTwoObj);
  struct Case {
    std::vector<std::string> opts;
    std::string name, kind;
    float prec;
    bool binary;
  };
  // The precisions 0, 2.5 and -1 are exact as floats, so they can be compared with EXPECT_EQ after
  // passing through the file. The name with a slash shows that --name is taken as given.
  const Case aCase[] = {
      {{}, "two", "visual", 0, false},
      {{"--name", "props/crate", "--kind", "collision", "--prec", "2.5"}, "props/crate", "collision", 2.5f, false},
      {{"--binary", "--prec", "-1"}, "two", "visual", -1, true},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(testing::PrintToString(c.opts));
    qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("two.obj", "", c.opts);
    ASSERT_TRUE(tree);
    std::string bytes = TestReadFile(m_Dir.Sub("out.src"));
    // Looks at the raw bytes because the tree no longer tells: TestReadChunkFile reads both
    // encodings into the same structure.
    EXPECT_EQ(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              c.binary);
    const qel_CUtilSnkChunk* model = ModelOf(tree.Get());
    ASSERT_TRUE(model);
    EXPECT_EQ(TestStrsOf(model, "name"), std::vector<std::string>{c.name});
    const qel_CUtilSnkChunk* variant = VariantOf(model);
    EXPECT_EQ(TestStrsOf(variant, "kind_set"), std::vector<std::string>{c.kind});
    EXPECT_EQ(TestFloatsOf(variant, "prec"), std::vector<float>{c.prec});
  }
}

TEST_F(ImportTest, NodeTransformMovesPointsAndNormalsByInverseTranspose) {
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("placed.gltf", PlacedMorphGltf());
  ASSERT_TRUE(tree);
  const qel_CUtilSnkChunk* variant = VariantOf(ModelOf(tree.Get()));
  ASSERT_TRUE(variant);
  // The scene has no texture coordinates, so there is no channel to name and the entry is left
  // out.
  EXPECT_EQ(TestFindEntry(variant, "surf_chan"), nullptr);
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(variant, "vertex_array");
  ASSERT_EQ(aVert.size(), 3u);
  // scale (2, 1, 1) then move (0, 0, 3); the normal (1, 1, 0) scales by (1/2, 1, 1)
  const float aWant[3][3] = {{2, 0, 3}, {0, 1, 3}, {0, 0, 4}};
  // Normalises (0.5, 1, 0), whose length is sqrt(0.25 + 1). The expected normal is about (0.447,
  // 0.894, 0); applying the scale directly would give (0.894, 0.447, 0), so the two cannot be
  // confused.
  float n = 1 / std::sqrt(1.25f);
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    ExpectNear(PointsOf(aVert[v]), {aWant[v][0], aWant[v][1], aWant[v][2]});
    ExpectNear(PointsOf(aVert[v], "normal"), {0.5f * n, n, 0});
  }
}

TEST_F(ImportTest, MorphFramesBlendTheTarget) {
  // The frames include both ends of the animation: three over 2 seconds lie 2 / (3 - 1) = 1 second
  // apart, at 0, 1 and 2.
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("morph.gltf", PlacedMorphGltf(), {"--frames", "3"});
  ASSERT_TRUE(tree);
  const qel_CUtilSnkChunk* model = ModelOf(tree.Get());
  ExpectNear(TestFloatsOf(model, "range"), {0, 2});
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(VariantOf(model), "vertex_array");
  ASSERT_EQ(aVert.size(), 3u);
  // Taken from the first vertex only, as a sample of the key times.
  std::vector<float> aKey;
  for (const qel_CUtilSnkChunk* frm : TestChunksOf(aVert[0], "frame_array")) {
    std::vector<float> k = TestFloatsOf(frm, "key");
    aKey.insert(aKey.end(), k.begin(), k.end());
  }
  ExpectNear(aKey, {0, 1, 2});
  // v0 rises by the weight (0, 0.5, 1) after the node's placement; v1 stays
  ExpectNear(PointsOf(aVert[0]), {2, 0, 3, 2, 0.5f, 3, 2, 1, 3});
  ExpectNear(PointsOf(aVert[1]), {0, 1, 3, 0, 1, 3, 0, 1, 3});
}

TEST_F(ImportTest, SkinnedGltfGivesSkeletonAndWeights) {
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("skin.gltf", SkinnedGltf());
  ASSERT_TRUE(tree);
  const qel_CUtilSnkChunk* model = ModelOf(tree.Get());
  ASSERT_TRUE(model);
  EXPECT_EQ(TestStrsOf(model, "name"), std::vector<std::string>{"skin"});
  // The file does have an animation, but without --frames the model stays static and gets no time
  // range.
  EXPECT_EQ(TestFindEntry(model, "range"), nullptr);
  std::vector<const qel_CUtilSnkChunk*> aBone = TestChunksOf(model, "bone_array");
  ASSERT_EQ(aBone.size(), 2u);
  const char* aName[2] = {"root", "tip"};
  // "tip" is a child of "root", which sits at the origin without rotation, so its position is (0,
  // 1, 0) whether taken relative to the parent or to the scene.
  const float aY[2] = {0, 1};
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(aName[b]);
    EXPECT_EQ(TestStrsOf(aBone[b], "name"), std::vector<std::string>{aName[b]});
    ExpectNear(TestFloatsOf(aBone[b], "transl"), {0, aY[b], 0});
    ExpectNear(TestFloatsOf(aBone[b], "quat"), {0, 0, 0, 1});
  }
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(VariantOf(model), "vertex_array");
  ASSERT_EQ(aVert.size(), 4u);
  struct Want {
    std::vector<float> point;
    std::vector<int> bone;
    std::vector<float> wgh;
  };
  // The file gives four influence slots to each vertex; those with weight 0 are expected to be
  // gone, so v0 keeps one bone and v3 two.
  const Want aWant[4] = {{{0, 0, 0}, {0}, {1}},
                         {{1, 0, 0}, {0}, {1}},
                         {{0, 2, 0}, {1}, {1}},
                         {{1, 2, 0}, {0, 1}, {0.25f, 0.75f}}};
  for (int v = 0; v < 4; ++v) {
    SCOPED_TRACE(v);
    ExpectNear(PointsOf(aVert[v]), aWant[v].point);
    EXPECT_EQ(TestIntsOf(aVert[v], "bone_idx_array"), aWant[v].bone);
    ExpectNear(TestFloatsOf(aVert[v], "bone_wgh_array"), aWant[v].wgh);
  }
}

TEST_F(ImportTest, SkinnedFramesFollowTheBones) {
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("skin.gltf", SkinnedGltf(), {"--frames", "3"});
  ASSERT_TRUE(tree);
  const qel_CUtilSnkChunk* model = ModelOf(tree.Get());
  ExpectNear(TestFloatsOf(model, "range"), {0, 1});
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(VariantOf(model), "vertex_array");
  ASSERT_EQ(aVert.size(), 4u);
  // "tip" turns 0, 45 and 90 degrees about (0, 1, 0); v3 blends a quarter of the still root
  float c = std::sqrt(0.5f);
  // v0 is bound to "root" alone, which the animation does not move.
  ExpectNear(PointsOf(aVert[0]), {0, 0, 0, 0, 0, 0, 0, 0, 0});
  // v2 lies one unit above the pivot (0, 1, 0). At 45 degrees it is at (-c, 1 + c), at 90 degrees
  // at (-1, 1).
  ExpectNear(PointsOf(aVert[2]), {0, 2, 0, -c, 1 + c, 0, -1, 1, 0});
  // v3 lies at (1, 1) from the pivot. At 45 degrees "tip" alone would carry it to (0, 1 + 2c) and
  // at 90 degrees to (-1, 2). Blending three quarters of that with a quarter of the resting (1, 2)
  // gives x = 0.25 and then x = 0.25 - 0.75 = -0.5, with y = 2 at the end.
  ExpectNear(PointsOf(aVert[3]), {1, 2, 0, 0.25f, 0.5f + 0.75f * (1 + 2 * c), 0, -0.5f, 2, 0});
  // the weights and the skeleton are those of the bind pose
  EXPECT_EQ(TestIntsOf(aVert[3], "bone_idx_array"), (std::vector<int>{0, 1}));
  EXPECT_EQ(TestChunksOf(model, "bone_array").size(), 2u);
}

TEST_F(ImportTest, HelpAndVersionGoToStandardOutput) {
  // No arguments at all count as a request for help, not as an error. In the last case two.obj was
  // never written, so help has to win before the input is looked at. The first element spells out
  // its type because the bare braces after it cannot be deduced.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {}, {"two.obj", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    qel_TestRunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, so this tests for the prefix without
    // searching the rest.
    EXPECT_EQ(r.out.rfind("Usage: trelvox-import INPUT OUTPUT [options]\n", 0), 0u) << r.out;
    for (const char* opt : {"--binary", "--name N", "--name-from-path ROOT", "--kind", "--prec", "--frames",
                            "--gen-normals", "--crease-angle DEG", "--gen-uv", "--help", "--version"})
      EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  }
  qel_TestRunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("trelvox-import ") + TRELVOX_VERSION_TEXT + "\n");
  EXPECT_EQ(version.err, "");
}

// The summary on standard output; a failed write there fails the run with the cause.
TEST_F(ImportTest, SummaryGoesToStandardOutputThatMustTakeIt) {
  TestWriteFile(m_Dir.Sub("cube.obj"), kCubeObj);
  // Relative names, so that the summary below contains exactly these and not the temporary
  // directory.
  qel_TestRunResult r = Run({"cube.obj", "cube.src"});
  EXPECT_EQ(r.exit_code, 0);
  // Pins the counting and the grammar: six quads split into two triangles each make 12, and a
  // count of one takes the singular in "1 family" and "1 frame".
  EXPECT_EQ(r.out,
            "trelvox-import: Wrote model \"cube\" into \"cube.src\": 8 vertices, 6 polygons (12 triangles), "
            "1 family, 0 bones, 1 frame.\n");
  EXPECT_EQ(r.err, "");
  // The checks above have run by now; only the failing-write part needs this Linux device, which
  // answers each write with "No space left on device".
  if (!TestFileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (std::vector<std::string> args : {std::vector<std::string>{"cube.obj", "full.src"}, {"--help"}, {"--version"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    // After "-c" and the script, the shell takes the next argument as $0, here the program, and
    // the rest as "$@". exec replaces the shell, so the exit code and the error output seen below
    // are the program's own.
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" > /dev/full", TRELVOX_IMPORT_EXE});
    qel_TestRunResult full = TestRun("/bin/sh", args, m_Dir.GetPath());
    EXPECT_EQ(full.exit_code, 2);
    EXPECT_EQ(full.err,
              "trelvox-import: fatal: Cannot write to standard output: No space left on device. "
              "[tool/import/tool_import.stdout]\n");
  }
}

// The label doubles as the test's name, so it must be unique within the list and made of letters,
// digits and underscores.
struct NameCase {
  const char* label;
  const char* input;  // below the temporary directory
  const char* root;   // "@" stands for the temporary directory
  const char* name;
};

// GoogleTest finds this by the argument's type and prints the label instead of the bytes of the
// struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// Takes its parameter through WithParamInterface because ImportTest already derives from
// ::testing::Test, which TestWithParam would bring in a second time.
class ImportNameTest : public ImportTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ImportNameTest, NameIsThePathBelowTheRoot) {
  const NameCase& c = GetParam();
  std::string root = c.root;
  // The directory exists only once the test runs, while the case list is written as constants, so
  // the path is put in here. "@/props" becomes the directory followed by "/props"; the root "."
  // stays and means the working directory.
  if (root[0] == '@') root = m_Dir.GetPath() + root.substr(1);
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import(c.input, kCubeObj, {"--name-from-path", root});
  ASSERT_TRUE(tree);
  EXPECT_EQ(TestStrsOf(ModelOf(tree.Get()), "name"), std::vector<std::string>{c.name});
}

// The less obvious cases: "@/props/../." reduces to the directory itself; only the last suffix
// goes, so "crate.v2.obj" gives "crate.v2"; the dot in "props.old/crate" belongs to a directory
// and is no suffix. The inputs without a suffix must still load as a scene.
INSTANTIATE_TEST_SUITE_P(Cases, ImportNameTest,
                         ::testing::Values(NameCase{"top", "crate.obj", "@", "crate"},
                                           NameCase{"nested", "props/wood/crate.obj", "@", "props/wood/crate"},
                                           NameCase{"root_with_slash", "props/crate.obj", "@/", "props/crate"},
                                           NameCase{"root_below", "props/wood/crate.obj", "@/props", "wood/crate"},
                                           NameCase{"root_not_normal", "props/crate.obj", "@/props/../.",
                                                    "props/crate"},
                                           NameCase{"last_suffix_only", "props/crate.v2.obj", "@", "props/crate.v2"},
                                           NameCase{"no_suffix", "props/crate", "@", "props/crate"},
                                           NameCase{"dot_directory", "props.old/crate", "@", "props.old/crate"},
                                           NameCase{"relative_root", "props/crate.obj", ".", "props/crate"}),
                         [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// The same asset name in two formats in one tree gives two models.
TEST_F(ImportTest, NameFromPathKeepsAssetsOfTwoFormatsApart) {
  TestWriteFile(m_Dir.Sub("two.mtl"), kTwoMtl);
  TestWriteFile(m_Dir.Sub("assets/OBJ/spider.obj"), kTwoObj);
  TestWriteFile(m_Dir.Sub("assets/glTF2/spider.gltf"), PlacedMorphGltf());
  std::vector<std::string> aName;
  for (const char* input : {"assets/OBJ/spider.obj", "assets/glTF2/spider.gltf"}) {
    // Both files share the base name "spider", so only the directory kept in the name can tell the
    // models apart.
    qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import(input, "", {"--name-from-path", "assets"});
    ASSERT_TRUE(tree);
    std::vector<std::string> name = TestStrsOf(ModelOf(tree.Get()), "name");
    aName.insert(aName.end(), name.begin(), name.end());
  }
  EXPECT_EQ(aName, (std::vector<std::string>{"OBJ/spider", "glTF2/spider"}));
}

TEST_F(ImportTest, FramesOfAStillSceneWarnAndGiveTheBindPose) {
  TestWriteFile(m_Dir.Sub("two.mtl"), kTwoMtl);
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("two.obj", kTwoObj, {"--frames", "4"});
  ASSERT_TRUE(tree);
  // Compares the whole error output, so a second message would fail the test too.
  EXPECT_EQ(m_Last.err, "trelvox-import: warning: " + m_Dir.Sub("two.obj") +
                            ": The scene has no animation: 4 frames were asked for, the model is static. "
                            "[tool/import/tool_import_scene.no_anim]\n");
  EXPECT_NE(m_Last.out.find(", 1 frame.\n"), std::string::npos) << m_Last.out;
  const qel_CUtilSnkChunk* model = ModelOf(tree.Get());
  EXPECT_EQ(TestFindEntry(model, "range"), nullptr);
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(VariantOf(model), "vertex_array");
  ASSERT_EQ(aVert.size(), 8u);
  for (const qel_CUtilSnkChunk* vert : aVert) {
    std::vector<const qel_CUtilSnkChunk*> aFrm = TestChunksOf(vert, "frame_array");
    ASSERT_EQ(aFrm.size(), 1u);
    // The one remaining frame has key 0, as in an import that never asked for frames.
    EXPECT_EQ(TestFloatsOf(aFrm[0], "key"), std::vector<float>{0});
  }
  // the same file without --frames gives the same model
  std::string with_frames = TestReadFile(m_Dir.Sub("out.src"));
  // Replaces both out.src and m_Last. The checks after it show equal bytes and no warning, so the
  // earlier warning came from the option and not from the scene.
  ASSERT_TRUE(Import("two.obj", ""));
  EXPECT_EQ(TestReadFile(m_Dir.Sub("out.src")), with_frames);
  EXPECT_EQ(m_Last.err, "");
}

TEST_F(ImportTest, MoreThanFourInfluencesKeepTheHeaviestRenormalised) {
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("many.gltf", ManyInfluencesGltf());
  ASSERT_TRUE(tree);
  // v0 has six influences and v1 five, which makes the 2 in the message; v2 with its single bone
  // is not counted.
  EXPECT_EQ(m_Last.err, "trelvox-import: warning: " + m_Dir.Sub("many.gltf") +
                            ": Mesh \"tri\" has 2 vertices with more than four bone influences: each keeps its four "
                            "heaviest, renormalised. [tool/import/tool_import_scene.influences]\n");
  const qel_CUtilSnkChunk* model = ModelOf(tree.Get());
  // Bone names by index, so that the expected weights can be listed by name and do not depend on
  // the order in which the bones are written.
  std::vector<std::string> aBoneName;
  for (const qel_CUtilSnkChunk* bone : TestChunksOf(model, "bone_array"))
    aBoneName.push_back(TestStrsOf(bone, "name").at(0));
  ASSERT_EQ(aBoneName.size(), 6u);
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(VariantOf(model), "vertex_array");
  ASSERT_EQ(aVert.size(), 3u);
  // weights by bone name
  const std::map<std::string, float> aWant[3] = {
      {{"j0", 0.3f / 0.85f}, {"j2", 0.2f / 0.85f}, {"j3", 0.1f / 0.85f}, {"j4", 0.25f / 0.85f}},
      {{"j1", 0.3f / 0.9f}, {"j2", 0.25f / 0.9f}, {"j3", 0.2f / 0.9f}, {"j4", 0.15f / 0.9f}},
      {{"j5", 1.0f}}};
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    std::vector<int> aIdx = TestIntsOf(aVert[v], "bone_idx_array");
    std::vector<float> aWgh = TestFloatsOf(aVert[v], "bone_wgh_array");
    ASSERT_EQ(aIdx.size(), aWant[v].size());
    ASSERT_EQ(aWgh.size(), aWant[v].size());
    // The kept influences are listed by rising bone index, not by weight: the heaviest need not
    // come first.
    EXPECT_TRUE(std::is_sorted(aIdx.begin(), aIdx.end()));
    std::map<std::string, float> got;
    for (size_t k = 0; k < aIdx.size(); ++k) {
      ASSERT_TRUE(aIdx[k] >= 0 && aIdx[k] < 6);
      got[aBoneName[aIdx[k]]] = aWgh[k];
    }
    // Fails if the same bone was listed twice, as the map would then hold fewer entries than the
    // index list.
    ASSERT_EQ(got.size(), aWant[v].size());
    // got[name] inserts 0 for a bone that is missing, which is far enough from each expected
    // weight to fail.
    for (const auto& [name, w] : aWant[v]) EXPECT_NEAR(got[name], w, 1e-6) << name;
  }
}

struct NormalCase {
  const char* label;
  std::vector<std::string> opts;
  int vert_cnt;
  std::vector<float> normal_of_origin;  // normals of the vertices at (0, 0, 0), sorted; none without normals
};

void PrintTo(const NormalCase& c, std::ostream* os) { *os << c.label; }

class ImportNormalTest : public ImportTest, public ::testing::WithParamInterface<NormalCase> {};

TEST_P(ImportNormalTest, CubeWithoutNormalsGetsThemAsAsked) {
  const NormalCase& c = GetParam();
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("cube.obj", kCubeObj, c.opts);
  ASSERT_TRUE(tree);
  std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(VariantOf(ModelOf(tree.Get())), "vertex_array");
  EXPECT_EQ(aVert.size(), static_cast<size_t>(c.vert_cnt));
  std::vector<std::vector<float>> aNormal;
  for (const qel_CUtilSnkChunk* vert : aVert) {
    // An exact comparison works because the cube's corner is written as plain zeros and no node
    // moves it.
    if (PointsOf(vert) != std::vector<float>{0, 0, 0}) continue;
    aNormal.push_back(PointsOf(vert, "normal"));
  }
  // Sorting removes the dependence on vertex order. Negative values come first, so the three hard
  // normals end up as (-1, 0, 0), (0, -1, 0), (0, 0, -1).
  std::sort(aNormal.begin(), aNormal.end());
  std::vector<float> flat;
  for (const std::vector<float>& n : aNormal) flat.insert(flat.end(), n.begin(), n.end());
  ExpectNear(flat, c.normal_of_origin);
}

// The three faces meeting at the origin have normals (-1, 0, 0), (0, -1, 0) and (0, 0, -1). Their
// sum (-1, -1, -1) has length sqrt(3), so each component becomes about -0.577.
const float kDiag = -1 / std::sqrt(3.0f);
// Hard edges need a vertex per face corner, 6 * 4 = 24, while smoothing lets the corners merge
// back into 8. A crease angle of 89 lies just below the cube's 90 degrees and must act like the
// default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportNormalTest,
    ::testing::Values(
        NormalCase{"none", {}, 8, {}},
        // 90 degree edges stay hard: three corners with the three face normals
        NormalCase{"gen_default_crease", {"--gen-normals"}, 24, {-1, 0, 0, 0, -1, 0, 0, 0, -1}},
        NormalCase{"gen_crease_89", {"--gen-normals", "--crease-angle", "89"}, 24, {-1, 0, 0, 0, -1, 0, 0, 0, -1}},
        // above 90 degrees every corner is smoothed with its neighbours
        NormalCase{"gen_crease_175", {"--gen-normals", "--crease-angle", "175"}, 8, {kDiag, kDiag, kDiag}}),
    [](const testing::TestParamInfo<NormalCase>& info) { return std::string(info.param.label); });

// An OBJ without normals goes through the normal stage of the import configuration when
// imported with --gen-normals, and is dropped by it otherwise.
TEST_F(ImportTest, GeneratedNormalsCarryTheCubeThroughThePrepareTool) {
  if (std::strlen(TRELVOX_PREPARE_EXE) == 0) GTEST_SKIP() << "trelvox-prepare is not built";
  std::string cfg = std::string(TRELVOX_SOURCE_DIR) + "/examples/imported.cfg";
  for (bool gen : {false, true}) {
    SCOPED_TRACE(gen ? "--gen-normals" : "as written");
    std::vector<std::string> opts;
    if (gen) opts.push_back("--gen-normals");
    ASSERT_TRUE(Import("cube.obj", kCubeObj, opts));
    // Each pass writes into a directory of its own, so the second cannot pick up a model left by
    // the first.
    std::string out = m_Dir.Sub(gen ? "gen" : "plain");
    qel_TestRunResult prep =
        TestRun(TRELVOX_PREPARE_EXE, {m_Dir.Sub("out.src"), out + "/log.txt", out + "/m.mdl", cfg, "-quiet", "1"},
                m_Dir.GetPath());
    // Dropping the model for its missing normals ends the prepare tool with 1, and the next check
    // ties that to the normal stage by the identifier in its report.
    EXPECT_EQ(prep.exit_code, gen ? 0 : 1) << prep.out << prep.err;
    EXPECT_EQ(prep.out.find("tool_prep_normal.no_normal") != std::string::npos, !gen) << prep.out;
    if (gen) {
      // The directory "m" comes from the output file m.mdl, but the variant file is named after
      // the model in the source, "cube", followed by the variant's index.
      qel_CUtilPtr<qel_CUtilSnkChunk> variant = TestReadChunkFile(out + "/m/cube$0.mdl");
      ASSERT_TRUE(variant);
      const qel_CUtilSnkChunk* data = TestChunksOf(variant.Get(), "data").at(0);
      // Three numbers for each of the 24 vertices that hard edges produce, 72 in all.
      EXPECT_EQ(TestFloatsOf(data, "normal_array").size(), 3 * 24u);
    }
  }
}

// A planar mapping along y (a scene of the public corpus) becomes texture coordinates that
// follow x and z; coordinates a scene has already are left as they are.
TEST_F(ImportTest, GenUvTurnsMappingsIntoTextureCoordinates) {
  const std::string lwo = "/usr/share/assimp/models/LWO/LWO2/MappingModes/earth_planar_y.lwo";
  if (!TestFileExists(lwo)) GTEST_SKIP() << lwo << " is missing (package assimp-testmodels)";
  std::filesystem::copy_file(lwo, m_Dir.Sub("earth.lwo"));
  for (bool gen : {false, true}) {
    SCOPED_TRACE(gen ? "--gen-uv" : "as written");
    std::vector<std::string> opts;
    if (gen) opts.push_back("--gen-uv");
    qel_CUtilPtr<qel_CUtilSnkChunk> tree = Import("earth.lwo", "", opts);
    ASSERT_TRUE(tree);
    const qel_CUtilSnkChunk* variant = VariantOf(ModelOf(tree.Get()));
    // Without generated coordinates the entry is absent, which reads back as an empty list.
    EXPECT_EQ(TestIntsOf(variant, "surf_chan"), gen ? std::vector<int>{0} : std::vector<int>{});
    std::vector<const qel_CUtilSnkChunk*> aVert = TestChunksOf(variant, "vertex_array");
    ASSERT_GT(aVert.size(), 3u);
    // u and v as functions of x and z: equal x gives equal u, equal z equal v
    std::map<float, float> mUByX, mVByZ;
    for (const qel_CUtilSnkChunk* vert : aVert) {
      std::vector<float> uv = PointsOf(vert, "tex_coord_array");
      if (!gen) {
        EXPECT_TRUE(uv.empty());
        continue;
      }
      ASSERT_EQ(uv.size(), 2u);
      std::vector<float> p = PointsOf(vert);
      ASSERT_EQ(p.size(), 3u);
      // emplace keeps the u stored by the first vertex with this x and returns that entry, so each
      // later vertex at the same x is compared with it. The first vertex merely compares with
      // itself.
      auto [u_it, u_new] = mUByX.emplace(p[0], uv[0]);
      auto [v_it, v_new] = mVByZ.emplace(p[2], uv[1]);
      EXPECT_EQ(u_it->second, uv[0]) << "x " << p[0];
      EXPECT_EQ(v_it->second, uv[1]) << "z " << p[2];
    }
    if (gen) {
      // Counts the distinct x positions met, and the next line the z positions. With one or two of
      // them the comparison above would say little about a mapping.
      EXPECT_GT(mUByX.size(), 2u);
      EXPECT_GT(mVByZ.size(), 2u);
    }
  }

  TestWriteFile(m_Dir.Sub("two.mtl"), kTwoMtl);
  ASSERT_TRUE(Import("two.obj", kTwoObj));
  std::string plain = TestReadFile(m_Dir.Sub("out.src"));
  // two.obj has texture coordinates already, so the option must not change a single byte of the
  // output.
  ASSERT_TRUE(Import("two.obj", "", {"--gen-uv"}));
  EXPECT_EQ(TestReadFile(m_Dir.Sub("out.src")), plain);
}

TEST_F(ImportTest, TextureNamesUseSlashesWithoutDotSegments) {
  // The doubled backslashes are C++ escapes: the file contains .\tex\red.png with single ones. The
  // five maps cover backslashes, "." segments, a doubled slash, a leading ".." and an absolute
  // path.
  TestWriteFile(m_Dir.Sub("t.mtl"),
                "newmtl a\nmap_Kd .\\tex\\red.png\nmap_Ks ./specular/./s.png\nmap_bump tex//n.png\n"
                "map_d ../shared/a.png\nmap_Ka /abs/b.png\n");
  qel_CUtilPtr<qel_CUtilSnkChunk> tree =
      Import("t.obj", "mtllib t.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl a\nf 1/1 2/1 3/1\n");
  ASSERT_TRUE(tree);
  std::vector<const qel_CUtilSnkChunk*> aFamily = TestChunksOf(VariantOf(ModelOf(tree.Get())), "family_array");
  ASSERT_EQ(aFamily.size(), 1u);
  std::vector<std::string> aName;
  for (const qel_CUtilSnkChunk* layer : TestChunksOf(aFamily[0], "layer_array"))
    aName.push_back(TestStrsOf(layer, "tex_name").at(0));
  // Sorted because the layers are ordered by texture type, which is not the subject here. The
  // leading ".." and the absolute path stay, since removing either would name a different file.
  std::sort(aName.begin(), aName.end());
  EXPECT_EQ(aName,
            (std::vector<std::string>{"../shared/a.png", "/abs/b.png", "specular/s.png", "tex/n.png", "tex/red.png"}));
}

// Where names_input is set, the input has to be the first argument, because the test looks for
// args[0] in the report.
struct FailCase {
  const char* label;
  std::vector<std::string> args;  // "@" stands for the temporary directory
  const char* want;               // in the report
  bool names_input;               // the report names the input file
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class ImportFailTest : public ImportTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ImportFailTest, RefusesWithOneMessageAndExitCode2) {
  // All cases get the same set of files, whichever they use; none.obj is deliberately not among
  // them. points.obj parses but holds no faces, and broken.gltf stops in the middle of its JSON.
  TestWriteFile(m_Dir.Sub("two.mtl"), kTwoMtl);
  TestWriteFile(m_Dir.Sub("two.obj"), kTwoObj);
  TestWriteFile(m_Dir.Sub("points.obj"), "v 0 0 0\nv 1 0 0\np 1 2\n");
  TestWriteFile(m_Dir.Sub("broken.gltf"), "{\"asset\": {\"version\": \"2.0\"}, \"meshes\": [ {");
  std::vector<std::string> args;
  // Copied by value because the placeholder is replaced in it. The arguments must not be empty
  // strings, as the first character is inspected.
  for (std::string a : GetParam().args) {
    if (a[0] == '@') a = m_Dir.GetPath() + a.substr(1);
    args.push_back(a);
  }
  qel_TestRunResult r = Run(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // Each message ends with a newline, so one newline means one message and no follow-up errors.
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("trelvox-import: fatal: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().want), std::string::npos) << r.err;
  if (GetParam().names_input) {
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
  }
  // A refused run must leave no output behind, so that a later step cannot take a partial file for
  // a model.
  EXPECT_FALSE(TestFileExists(m_Dir.Sub("out.src")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportFailTest,
    ::testing::Values(
        FailCase{"missing_file", {"@/none.obj", "@/out.src"}, "No such file or directory", true},
        FailCase{"unreadable_scene", {"@/broken.gltf", "@/out.src"}, "Cannot import the scene", true},
        FailCase{"points_only", {"@/points.obj", "@/out.src"}, "no polygon meshes", true},
        FailCase{"unknown_option", {"@/two.obj", "@/out.src", "--fast"}, "Unknown option \"--fast\"", false},
        FailCase{"frames_too_few", {"@/two.obj", "@/out.src", "--frames", "1"}, "\"--frames\"", false},
        FailCase{"frames_not_a_number", {"@/two.obj", "@/out.src", "--frames", "4x"}, "not \"4x\"", false},
        FailCase{"prec_not_a_number", {"@/two.obj", "@/out.src", "--prec", "high"}, "not \"high\"", false},
        FailCase{"value_missing", {"@/two.obj", "@/out.src", "--kind"}, "needs a value", false},
        FailCase{"output_missing", {"@/two.obj"}, "INPUT and OUTPUT", false},
        FailCase{"extra_argument", {"@/two.obj", "@/out.src", "@/more.src"}, "Unexpected argument \"", false},
        FailCase{"name_twice", {"@/two.obj", "@/out.src", "--name", "a", "--name-from-path", "@"}, "give one", false},
        FailCase{
            "not_below_root", {"@/two.obj", "@/out.src", "--name-from-path", "@/sub"}, "is not a file below", true},
        FailCase{
            "input_is_root", {"@/two.obj", "@/out.src", "--name-from-path", "@/two.obj"}, "is not a file below", true},
        FailCase{"crease_too_wide",
                 {"@/two.obj", "@/out.src", "--gen-normals", "--crease-angle", "180"},
                 "from 0 to 175 degrees, not \"180\"",
                 false},
        FailCase{"crease_without_gen",
                 {"@/two.obj", "@/out.src", "--crease-angle", "30"},
                 "needs \"--gen-normals\"",
                 false}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.label); });

}  // namespace
