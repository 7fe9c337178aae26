// End-to-end runs of the prepare tool on hostile and odd source data: non-finite weights and
// primitives, texture sets that change from frame to frame, face indices out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"

namespace {

const char kExe[] = TRELVOX_PREPARE_EXE;
const char kChunkExe[] = TRELVOX_CHUNK_EXE;

const char kCfg[] =
    "pack_array: { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "              packet_max_bone_cnt: 4 vertex_dist_score_array: }\n";

const std::vector<std::string> kArgs{"in.src", "log.txt", "out/m.mdl", "in.cfg"};

std::string Source(const std::string& models) {
  return "format: \"trelvox_model_5\"\ndata: { model_array: " + models + " }\n";
}

// One model of the name with the bones b0 and b1 and one "visual" variant of the body.
std::string OneVariant(const std::string& name, const std::string& body) {
  return Source("{ name: \"" + name +
                "\" bone_array: { name: \"b0\" } { name: \"b1\" }\n"
                "  model_variant_array: { kind_set: \"visual\" family_array: { mtl: \"mtl\" }\n" +
                body + " } }");
}

// runs the tool on the source in a fresh directory that lives as long as the test
class HostileTest : public ::testing::Test {
 protected:
  qel_TestRunResult RunTool(const std::string& src) {
    TestWriteFile(m_Dir.Sub("in.src"), src);
    TestWriteFile(m_Dir.Sub("in.cfg"), kCfg);
    return TestRun(kExe, kArgs, m_Dir.GetPath());
  }
  // the lines of the run that begin with the prefix
  static std::vector<std::string> LinesOf(const qel_TestRunResult& r, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : r.Lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  // the data chunk of the written variant file (kept until the next call)
  const qel_CUtilSnkChunk* VariantData(const std::string& model, int variant_idx) {
    m_File = TestReadChunkFile(m_Dir.Sub("out/m/" + model + "$" + std::to_string(variant_idx) + ".mdl"));
    if (!m_File) return nullptr;
    std::vector<const qel_CUtilSnkChunk*> data = TestChunksOf(m_File.Get(), "data");
    EXPECT_EQ(data.size(), 1u);
    return data.empty() ? nullptr : data[0];
  }

  qel_TestTempDir m_Dir;
  qel_CUtilPtr<qel_CUtilSnkChunk> m_File;
};

bool AllFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float f) { return std::isfinite(f); });
}

// A quad (0 1 2) (0 2 3) whose vertex 2 carries the weights; the others weigh 1 on b0.
std::string WeightedQuad(const std::string& weights) {
  auto vtx = [](const char* point, const std::string& wgh) {
    return "    { frame_array: { key: 0.0 point: " + std::string(point) + " } bone_idx_array: 0 1 bone_wgh_array: " +
           wgh + " }\n";
  };
  return "  vertex_array:\n" + vtx("0 0 0", "1.0") + vtx("1 0 0", "1.0") + vtx("1 1 0", weights) +
         vtx("0 1 0", "1.0") +
         "  face_array: { family_idx: 0 vertex_idx_array: 0 1 2 } { family_idx: 0 vertex_idx_array: 0 2 3 }\n";
}

struct WeightCase {
  const char* name;
  const char* weights;  // of vertex 2 on b0 and b1
  bool broken;
  std::array<float, 4> want;  // a normalised run: vertex 2's written weights, largest first
};

class WeightTest : public HostileTest, public ::testing::WithParamInterface<WeightCase> {
 protected:
  // a run that reports success: every weight finite, each vertex's weights summing to 1
  void ExpectNormalised(const qel_TestRunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(LinesOf(r, "Prepare: error: "), std::vector<std::string>{}) << r.out;
    const qel_CUtilSnkChunk* data = VariantData("w", 0);
    ASSERT_NE(data, nullptr);
    const std::vector<float> wgh = TestFloatsOf(data, "bone_wgh_array");
    ASSERT_EQ(wgh.size(), 16u);
    EXPECT_TRUE(AllFinite(wgh));
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(wgh[4 * i] + wgh[4 * i + 1] + wgh[4 * i + 2] + wgh[4 * i + 3], 1, 1e-6);
    // vertex 2's own weights are among the written ones, whatever the vertex order
    bool found = false;
    for (size_t i = 0; i < 4; ++i) {
      std::array<float, 4> got{wgh[4 * i], wgh[4 * i + 1], wgh[4 * i + 2], wgh[4 * i + 3]};
      std::sort(got.begin(), got.end(), std::greater<float>());
      found = found || got == GetParam().want;
    }
    EXPECT_TRUE(found) << "no vertex with the weights " << GetParam().want[0] << " " << GetParam().want[1];
  }
  // one error of the check; face 1 stays, its vertex (1, 1, 0) written without weights and
  // the others on their one bone
  void ExpectRepaired(const qel_TestRunResult& r) {
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(LinesOf(r, "Prepare: error: "),
              std::vector<std::string>{
                  "Prepare: error: Model \"w\": Broken bone weights. [tool/prepare/tool_prep_check.vert.bonewgh]"})
        << r.out;
    const qel_CUtilSnkChunk* data = VariantData("w", 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(TestIntsOf(data, "idx_cnt"), std::vector<int>{3});
    const std::vector<float> wgh = TestFloatsOf(data, "bone_wgh_array");
    ASSERT_EQ(wgh.size(), 12u);
    EXPECT_TRUE(AllFinite(wgh));
    const std::vector<float> point = TestFloatsOf(data, "point_array");
    ASSERT_EQ(point.size(), 9u);
    int repaired_cnt = 0;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const bool repaired = point[3 * i] == 1 && point[3 * i + 1] == 1;
      repaired_cnt += repaired ? 1 : 0;
      EXPECT_EQ(std::vector<float>(wgh.begin() + 4 * i, wgh.begin() + 4 * i + 4),
                repaired ? (std::vector<float>{0, 0, 0, 0}) : (std::vector<float>{1, 0, 0, 0}));
    }
    EXPECT_EQ(repaired_cnt, 1);
  }
};

void PrintTo(const WeightCase& k, std::ostream* os) { *os << k.name; }

// An infinite weight is broken vertex data: reported by the check, the face that met it first
// removed, nothing non-finite written. Weights that are finite but extreme are not broken: the
// run succeeds with the weights normalised. Either way the written files validate.
TEST_P(WeightTest, NonFiniteWeightsAreBrokenDataAndNeverWritten) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  const WeightCase& k = GetParam();
  qel_TestRunResult r = RunTool(OneVariant("w", WeightedQuad(k.weights)));
  if (k.broken) {
    ExpectRepaired(r);
  } else {
    ExpectNormalised(r);
  }
  ASSERT_STRNE(kChunkExe, "") << "the chunk tool was not built";
  qel_TestRunResult v = TestRun(kChunkExe, {"validate", "out/m/w.mdl"}, m_Dir.GetPath());
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
}

const WeightCase kWeightCases[] = {
    {"InfiniteWeight", "inf 1.0", true, {}},
    {"InfiniteOnly", "0.0 inf", true, {}},
    {"DenormalWeight", "1e-45 0.0", false, {1.0f, 0.0f, 0.0f, 0.0f}},
    {"TwoHugeWeights", "3e38 3e38", false, {0.5f, 0.5f, 0.0f, 0.0f}},
};

INSTANTIATE_TEST_SUITE_P(Weights, WeightTest, ::testing::ValuesIn(kWeightCases),
                         [](const ::testing::TestParamInfo<WeightCase>& info) { return std::string(info.param.name); });

// Primitives with a non-finite value are reported once per kind and left out; the finite
// ones are written with their values.
TEST_F(HostileTest, NonFinitePrimitivesAreReportedAndLeftOut) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  const std::string body =
      "  vertex_array: { frame_array: { key: 0.0 point: 0 0 0 } } { frame_array: { key: 0.0 point: 1 0 0 } }\n"
      "                { frame_array: { key: 0.0 point: 0 1 0 } }\n"
      "  face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }\n"
      "  prim_sphere_array: { family_idx: 0 center: nan 0 0 radius: 1 } { family_idx: 0 center: 1 2 3 radius: 0.5 }\n"
      "  prim_capsule_array: { family_idx: 0 start: 4 5 6 end: 7 8 9 radius: 0.25 }\n"
      "                      { family_idx: 0 start: 0 0 0 end: 1 1 1 radius: inf }\n"
      "  prim_box_array: { family_idx: 0 center: 0 0 0 quat: 0 0 nan 1 locextend: 1 1 1 }\n"
      "                  { family_idx: 0 center: 0 -inf 0 quat: 0 0 0 1 locextend: 1 1 1 }\n";
  qel_TestRunResult r = RunTool(OneVariant("p", body));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(LinesOf(r, "Prepare: error: "),
            (std::vector<std::string>{
                "Prepare: error: Model \"p\": Broken collision sphere. [tool/prepare/tool_prep_check.prim.sphere]",
                "Prepare: error: Model \"p\": Broken collision capsule. [tool/prepare/tool_prep_check.prim.capsule]",
                "Prepare: error: Model \"p\": Broken collision box. [tool/prepare/tool_prep_check.prim.box]"}))
      << r.out;
  const qel_CUtilSnkChunk* data = VariantData("p", 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(TestFloatsOf(data, "prim_sphere_center_radius_array"), (std::vector<float>{1, 2, 3, 0.5f}));
  EXPECT_EQ(TestFloatsOf(data, "prim_capsule_start_end_radius_array"),
            (std::vector<float>{4, 5, 6, 7, 8, 9, 0.25f}));
  const std::vector<std::string> keys = TestKeysOf(data);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "prim_box_center_quad_locextend_array"), keys.end());
  // the triangle is untouched
  EXPECT_EQ(TestIntsOf(data, "idx_cnt"), std::vector<int>{3});
}

// A vertex whose second texture set appears only in its second frame: in the written file
// the set reads (0, 0) in frame 0 and its value in frame 1.
TEST_F(HostileTest, TexSetGivenInALaterFrameStaysInThatFrame) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  const std::string body =
      "  vertex_array:\n"
      "    { frame_array: { key: 0.0 point: 0 0 0 tex_coord_array: 0.125 0.25 }\n"
      "                   { key: 1.0 point: 0 0 1 tex_coord_array: 0.375 0.5 0.625 0.75 } }\n"
      "    { frame_array: { key: 0.0 point: 1 0 0 tex_coord_array: 1 2 3 4 }\n"
      "                   { key: 1.0 point: 1 0 1 tex_coord_array: 5 6 7 8 } }\n"
      "    { frame_array: { key: 0.0 point: 0 1 0 tex_coord_array: 9 10 11 12 }\n"
      "                   { key: 1.0 point: 0 1 1 tex_coord_array: 13 14 15 16 } }\n"
      "  face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }\n";
  qel_TestRunResult r = RunTool(OneVariant("t", body));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const qel_CUtilSnkChunk* data = VariantData("t", 0);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(TestIntsOf(data, "frm_cnt"), std::vector<int>{2});
  ASSERT_EQ(TestIntsOf(data, "tex_attr_cnt"), std::vector<int>{2});
  ASSERT_EQ(TestIntsOf(data, "vert_cnt"), std::vector<int>{3});
  // the written vertex with the point (0, 0, 0) in frame 0
  const std::vector<float> point = TestFloatsOf(data, "point_array");
  ASSERT_EQ(point.size(), 2u * 3u * 3u);
  int at = -1;
  for (int i = 0; i < 3; ++i)
    if (point[3 * i] == 0 && point[3 * i + 1] == 0) at = i;
  ASSERT_GE(at, 0);
  // set, frame, vertex: (u, v)
  const std::vector<float> tex = TestFloatsOf(data, "tex_coord_array");
  ASSERT_EQ(tex.size(), 2u * 2u * 3u * 2u);
  auto uv = [&](int set, int frame) {
    const size_t i = 2 * static_cast<size_t>((set * 2 + frame) * 3 + at);
    return std::vector<float>{tex[i], tex[i + 1]};
  };
  EXPECT_EQ(uv(0, 0), (std::vector<float>{0.125f, 0.25f}));
  EXPECT_EQ(uv(0, 1), (std::vector<float>{0.375f, 0.5f}));
  EXPECT_EQ(uv(1, 0), (std::vector<float>{0, 0}));
  EXPECT_EQ(uv(1, 1), (std::vector<float>{0.625f, 0.75f}));
}

// A face index outside the vertices ends the run with the range error, its line naming the
// source, the model, the variant and the face by their places in the file.
TEST_F(HostileTest, FaceIndexOutOfRangeNamesWhereItHappened) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  const std::string ok_model = "{ name: \"a\" model_variant_array: { kind_set: \"visual\" family_array: { }"
                               " vertex_array: {} {} {} face_array: { family_idx: 0 vertex_idx_array: 0 1 2 } } }";
  const std::string bad_model = "{ name: \"b\" model_variant_array: { kind_set: \"visual\" family_array: { }"
                                " vertex_array: {} {} {} face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }"
                                " { family_idx: 0 vertex_idx_array: 0 7 1 } } }";
  qel_TestRunResult r = RunTool(Source(ok_model + " " + bad_model));
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(LinesOf(r, "Prepare: fatal: "),
            std::vector<std::string>{"Prepare: fatal: in.src: model 1 \"b\", variant 0, face 1: Array of element type "
                                     "\"?\". Function \"GetAt\". Containing 3 elements. Index 7 is out of range. "
                                     "[util/mempool/util_mempool_array.idx_out_of_range]"})
      << r.out;
  ASSERT_FALSE(r.Lines().empty());
  EXPECT_EQ(r.Lines().back(), "Prepare: Aborted.");
}

}  // namespace
