// Golden end-to-end run of the prepare tool: a model whose every field has a value of its own,
// its outputs compared byte for byte with checked-in files, and named fields read back.
//
// Inputs and expected outputs live in tests/data/golden/: model.src and prepare.cfg, and per
// case (text, binary, text_optimized) the standard output and every file the run writes. After a change that
// is meant to change the outputs, regenerate them with
//
//   TRELVOX_UPDATE_GOLDEN=1 build/<dir>/tests/tool_prep_tool_prep_golden_e2e_test
//
// and review the difference of tests/data/golden/ before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"

namespace {

const char kExe[] = TRELVOX_PREPARE_EXE;
const std::string kGoldenDir = std::string(TRELVOX_TEST_DATA_DIR) + "/golden";

bool IsUpdating() {
  const char* update = std::getenv("TRELVOX_UPDATE_GOLDEN");
  return update && std::string(update) == "1";
}

// One run of the tool over the golden inputs in a fresh directory, with relative paths so
// that the reports name no temporary directory.
struct GoldenRun {
  qel_TestTempDir dir;
  qel_TestRunResult result;
  std::string OutDir() const { return dir.Sub("run"); }
};

std::unique_ptr<GoldenRun> RunGolden(const std::string& binary, const std::string& optimize) {
  auto run = std::make_unique<GoldenRun>();
  TestWriteFile(run->dir.Sub("model.src"), TestReadFile(kGoldenDir + "/model.src"));
  TestWriteFile(run->dir.Sub("prepare.cfg"), TestReadFile(kGoldenDir + "/prepare.cfg"));
  std::filesystem::create_directories(run->OutDir());
  run->result = TestRun(
      kExe, {"../model.src", "log.txt", "out/golden.mdl", "../prepare.cfg", "-binary", binary, "-optimize", optimize},
      run->OutDir());
  return run;
}

// The standard output is kept beside the written files under this name.
const char kStdoutName[] = "stdout.txt";

std::vector<std::string> ProducedFiles(const GoldenRun& run) {
  std::vector<std::string> aName = TestListFiles(run.OutDir());
  aName.push_back(kStdoutName);
  std::sort(aName.begin(), aName.end());
  return aName;
}

std::string ProducedBytes(const GoldenRun& run, const std::string& name) {
  return name == kStdoutName ? run.result.out : TestReadFile(run.OutDir() + "/" + name);
}

bool LooksLikeText(const std::string& bytes) { return bytes.find('\0') == std::string::npos; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> aLine;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) aLine.push_back(line);
  return aLine;
}

std::string HexAt(const std::string& bytes, size_t from) {
  std::string s;
  char buf[4];
  for (size_t i = from; i < std::min(bytes.size(), from + 16); ++i) {
    std::snprintf(buf, sizeof(buf), " %02x", static_cast<unsigned char>(bytes[i]));
    s += buf;
  }
  return s.empty() ? " (end)" : s;
}

// The last key-like run of identifier bytes before the offset of binary chunk data: the key
// of the entry that holds the byte, where the data carries its keys as text.
std::string KeyBefore(const std::string& bytes, size_t at) {
  auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t end = std::min(at, bytes.size());
  while (end > 0) {
    size_t begin = end;
    while (begin > 0 && is_ident(bytes[begin - 1])) --begin;
    if (end - begin >= 4 && bytes.find('_', begin) < end) return bytes.substr(begin, end - begin);
    end = begin > 0 ? begin - 1 : 0;
  }
  return "";
}

// Where two versions of a file first part, as a short diff: the lines around the first
// differing line of text, or the bytes from the first differing offset of binary data.
std::string DescribeDifference(const std::string& name, const std::string& want, const std::string& got) {
  std::ostringstream os;
  os << name << " differs from the golden file (" << want.size() << " bytes expected, " << got.size() << " written)\n";
  if (LooksLikeText(want) && LooksLikeText(got)) {
    const std::vector<std::string> aWant = SplitLines(want);
    const std::vector<std::string> aGot = SplitLines(got);
    size_t i = 0;
    while (i < aWant.size() && i < aGot.size() && aWant[i] == aGot[i]) ++i;
    os << "first difference at line " << i + 1 << ":\n";
    if (i > 0) os << "  " << aWant[i - 1] << "\n";
    for (size_t k = i; k < std::min(aWant.size(), i + 3); ++k) os << "- " << aWant[k] << "\n";
    for (size_t k = i; k < std::min(aGot.size(), i + 3); ++k) os << "+ " << aGot[k] << "\n";
    return os.str();
  }
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const size_t row = at - at % 16;
  const std::string key = KeyBefore(want, at);
  os << "first difference at byte " << at;
  if (!key.empty()) os << " (after the key " << key << ")";
  os << "; bytes from " << row << ":\n";
  os << "- " << HexAt(want, row) << "\n+ " << HexAt(got, row) << "\n";
  return os.str();
}

void WriteGolden(const GoldenRun& run, const std::string& case_dir) {
  std::filesystem::remove_all(case_dir);
  for (const std::string& name : ProducedFiles(run)) TestWriteFile(case_dir + "/" + name, ProducedBytes(run, name));
  std::printf("golden files written to %s\n", case_dir.c_str());
}

struct GoldenCase {
  const char* name;
  const char* binary;    // the -binary option
  const char* optimize;  // the -optimize option
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenE2eTest : public ::testing::TestWithParam<GoldenCase> {
 protected:
  void SetUp() override { ASSERT_STRNE(kExe, "") << "the prepare tool was not built"; }
};

TEST_P(GoldenE2eTest, EveryOutputMatchesItsGoldenFileByteForByte) {
  const std::unique_ptr<GoldenRun> run = RunGolden(GetParam().binary, GetParam().optimize);
  ASSERT_EQ(run->result.exit_code, 0) << run->result.out;
  const std::string case_dir = kGoldenDir + "/" + GetParam().name;
  if (IsUpdating()) {
    WriteGolden(*run, case_dir);
    // compared with themselves the new files would always pass
    GTEST_SKIP() << "golden files of " << GetParam().name << " rewritten; review git diff tests/data/golden";
  }

  const std::vector<std::string> aWant = TestListFiles(case_dir);
  const std::vector<std::string> aGot = ProducedFiles(*run);
  ASSERT_FALSE(aWant.empty()) << "no golden files in " << case_dir << "; run with TRELVOX_UPDATE_GOLDEN=1";
  for (const std::string& name : aWant)
    EXPECT_TRUE(std::binary_search(aGot.begin(), aGot.end(), name)) << name << " was not written";
  for (const std::string& name : aGot)
    EXPECT_TRUE(std::binary_search(aWant.begin(), aWant.end(), name)) << name << " was written but has no golden file";
  for (const std::string& name : aWant) {
    if (!std::binary_search(aGot.begin(), aGot.end(), name)) continue;
    const std::string want = TestReadFile(case_dir + "/" + name);
    const std::string got = ProducedBytes(*run, name);
    EXPECT_TRUE(want == got) << DescribeDifference(name, want, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, GoldenE2eTest,
                         ::testing::Values(GoldenCase{"text", "0", "0"}, GoldenCase{"binary", "1", "0"},
                                           GoldenCase{"text_optimized", "0", "1"}),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Named fields of the text and the binary run, read back from the written files, against
// the values of model.src: what the golden files pin, spelled out.

struct Vec3 {
  float x, y, z;
};

// The variant files of a run by usage, found through the model file; the parameter is the
// -binary option. Each encoding's run is made once for the suite.
class GoldenValueTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void TearDownTestSuite() { runs_.clear(); }
  void SetUp() override {
    ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
    std::unique_ptr<GoldenRun>& run = runs_[GetParam()];
    if (!run) run = RunGolden(GetParam(), "0");
    run_ = run.get();
    ASSERT_EQ(run_->result.exit_code, 0) << run_->result.out;
  }

  // the "data" chunk of the runtime variant that serves the usage
  const qel_CUtilSnkChunk* VariantOf(const std::string& usage) {
    model_ = TestReadChunkFile(run_->OutDir() + "/out/golden/props/sample.mdl");
    if (!model_) return nullptr;
    const qel_CUtilSnkChunk* data = TestChunksOf(model_.Get(), "data").at(0);
    for (const qel_CUtilSnkChunk* desc : TestChunksOf(data, "variantdesc_array")) {
      if (TestStrsOf(desc, "usage") != std::vector<std::string>{usage}) continue;
      const int idx = TestIntsOf(desc, "variant_idx").at(0);
      const std::string path = run_->OutDir() + "/out/golden/props/sample$" + std::to_string(idx) + ".mdl";
      const std::string bytes = TestReadFile(path);
      EXPECT_EQ(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                std::string(GetParam()) == "1")
          << path;
      variant_ = TestReadChunkFile(path);
      return variant_ ? TestChunksOf(variant_.Get(), "data").at(0) : nullptr;
    }
    ADD_FAILURE() << "no variant with the usage " << usage;
    return nullptr;
  }

  // element i of a list of triples
  static Vec3 Vec3At(const std::vector<float>& a, int i) {
    return {a.at(size_t(3 * i)), a.at(size_t(3 * i + 1)), a.at(size_t(3 * i + 2))};
  }
  // the output vertex whose frame-0 point is p, -1 when none
  static int VertexAt(const qel_CUtilSnkChunk* variant, Vec3 p) {
    const std::vector<float> aPoint = TestFloatsOf(variant, "point_array");
    const int vert_cnt = TestIntsOf(variant, "vert_cnt").at(0);
    for (int v = 0; v < vert_cnt; ++v) {
      const Vec3 q = Vec3At(aPoint, v);
      if (q.x == p.x && q.y == p.y && q.z == p.z) return v;
    }
    return -1;
  }

  static std::map<std::string, std::unique_ptr<GoldenRun>> runs_;
  GoldenRun* run_ = nullptr;
  qel_CUtilPtr<qel_CUtilSnkChunk> model_;
  qel_CUtilPtr<qel_CUtilSnkChunk> variant_;
};

std::map<std::string, std::unique_ptr<GoldenRun>> GoldenValueTest::runs_;

INSTANTIATE_TEST_SUITE_P(Encodings, GoldenValueTest, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "1" ? "Binary" : "Text";
                         });

// Source vertex 1 of "visual": point (2, 0, 0.25), normal (0.28, 0, 0.96), colour
// (0.5, 0.6, 0.7, 0.8), coordinate sets (1, 0) and (0.5, 0.625); weights 0.75 "root",
// 0.25 "arm". Its normal must not come from a tangent, nor its colour from another order.
TEST_P(GoldenValueTest, VertexAttributesAreTheSourceValuesInTheirOwnFields) {
  const qel_CUtilSnkChunk* visual = VariantOf("render");
  ASSERT_NE(visual, nullptr);
  const int vert_cnt = TestIntsOf(visual, "vert_cnt").at(0);
  ASSERT_EQ(TestIntsOf(visual, "frm_cnt"), std::vector<int>{2});
  const int v = VertexAt(visual, {2, 0, 0.25f});
  ASSERT_GE(v, 0);

  const Vec3 normal = Vec3At(TestFloatsOf(visual, "normal_array"), v);
  EXPECT_EQ(normal.x, 0.28f);
  EXPECT_EQ(normal.y, 0.0f);
  EXPECT_EQ(normal.z, 0.96f);
  const Vec3 tangent_u = Vec3At(TestFloatsOf(visual, "tangentu_array"), v);
  const Vec3 tangent_v = Vec3At(TestFloatsOf(visual, "tangentv_array"), v);
  EXPECT_NE(tangent_u.x, normal.x);
  EXPECT_NE(tangent_v.y, tangent_u.y);
  // a tangent is a unit vector at right angles to the normal
  EXPECT_NEAR(tangent_u.x * normal.x + tangent_u.y * normal.y + tangent_u.z * normal.z, 0.0f, 1e-5f);
  EXPECT_NEAR(tangent_u.x * tangent_u.x + tangent_u.y * tangent_u.y + tangent_u.z * tangent_u.z, 1.0f, 1e-5f);

  const std::vector<float> aColor = TestFloatsOf(visual, "coloralpha_array");
  const std::vector<float> want_color{0.5f, 0.6f, 0.7f, 0.8f};
  EXPECT_EQ(std::vector<float>(aColor.begin() + 4 * v, aColor.begin() + 4 * v + 4), want_color);

  // set-major, then frame, then vertex
  const std::vector<float> aTex = TestFloatsOf(visual, "tex_coord_array");
  const size_t set_stride = size_t(2 * vert_cnt * 2);
  EXPECT_EQ(aTex.at(size_t(2 * v)), 1.0f);
  EXPECT_EQ(aTex.at(size_t(2 * v + 1)), 0.0f);
  EXPECT_EQ(aTex.at(set_stride + size_t(2 * v)), 0.5f);
  EXPECT_EQ(aTex.at(set_stride + size_t(2 * v + 1)), 0.625f);

  // four weights per vertex, in the order of the vertex's bone list
  const std::vector<float> aWgh = TestFloatsOf(visual, "bone_wgh_array");
  std::vector<float> wgh(aWgh.begin() + 4 * v, aWgh.begin() + 4 * v + 4);
  std::sort(wgh.begin(), wgh.end());
  EXPECT_EQ(wgh, (std::vector<float>{0.0f, 0.0f, 0.25f, 0.75f}));
}

// Vertex 2 of "visual" rises from z 0.5 at key 0 to z 1.5 at key 1.
TEST_P(GoldenValueTest, SecondFrameHoldsTheSecondKeysPoints) {
  const qel_CUtilSnkChunk* visual = VariantOf("render");
  ASSERT_NE(visual, nullptr);
  EXPECT_EQ(TestFloatsOf(visual, "key_array"), (std::vector<float>{0.0f, 1.0f}));
  const int vert_cnt = TestIntsOf(visual, "vert_cnt").at(0);
  const int v = VertexAt(visual, {2, 1.5f, 0.5f});
  ASSERT_GE(v, 0);
  const Vec3 later = Vec3At(TestFloatsOf(visual, "point_array"), vert_cnt + v);
  EXPECT_EQ(later.x, 2.0f);
  EXPECT_EQ(later.y, 1.5f);
  EXPECT_EQ(later.z, 1.5f);
}

// "wood": frict 0.625, softness 0.375, bounce 0.125; "metal": 0.25, 0.0625, 0.875.
TEST_P(GoldenValueTest, FamilyValuesAreWrittenPerFamilyFromTheirOwnFields) {
  const qel_CUtilSnkChunk* visual = VariantOf("render");
  ASSERT_NE(visual, nullptr);
  ASSERT_EQ(TestStrsOf(visual, "mtl_array"), (std::vector<std::string>{"wood", "metal"}));
  EXPECT_EQ(TestFloatsOf(visual, "frict_array"), (std::vector<float>{0.625f, 0.25f}));
  EXPECT_EQ(TestFloatsOf(visual, "softness_array"), (std::vector<float>{0.375f, 0.0625f}));
  EXPECT_EQ(TestFloatsOf(visual, "bounce_array"), (std::vector<float>{0.125f, 0.875f}));
  EXPECT_EQ(TestFloatsOf(visual, "prim_sphere_center_radius_array"), (std::vector<float>{1, 2, 3, 0.5f}));
  EXPECT_EQ(TestFloatsOf(visual, "prim_capsule_start_end_radius_array"),
            (std::vector<float>{0.25f, 0.5f, 0.75f, 1.25f, 1.5f, 1.75f, 0.375f}));
}

// The particle of the triangle (v1, v4, v2) sits at x = (2 + 6 + 2) times the float nearest
// to 1/3: 0x40555556, one ulp above 10/3 rounded (0x40555555); a constant one ulp smaller or
// larger would give 0x40555554 or 0x40555557.
TEST_P(GoldenValueTest, ParticleCentreUsesTheSinglePrecisionThird) {
  const qel_CUtilSnkChunk* partic = VariantOf("particle");
  ASSERT_NE(partic, nullptr);
  const std::vector<float> aPoint = TestFloatsOf(partic, "point_array");
  const int vert_cnt = TestIntsOf(partic, "vert_cnt").at(0);
  int hit_cnt = 0;
  for (int v = 0; v < vert_cnt; ++v) {
    const uint32_t bits = std::bit_cast<uint32_t>(Vec3At(aPoint, v).x);
    EXPECT_NE(bits, 0x40555555u) << "vertex " << v;
    hit_cnt += bits == 0x40555556u ? 1 : 0;
  }
  // the four corners of that particle's quad
  EXPECT_EQ(hit_cnt, 4);
}

// The caulked tetrahedron: a fan of one zero-area triangle fills each corner, its three
// vertices the corner's copies in the three faces. The fan turns as the faces do, counter-
// clockwise seen from outside, so the triple product of its normals in index order is
// positive (the face normals of a convex corner, taken counter-clockwise).
TEST_P(GoldenValueTest, CaulkingFansTurnCounterClockwiseSeenFromOutside) {
  const qel_CUtilSnkChunk* shadow = VariantOf("shadow");
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(TestIntsOf(shadow, "closed"), std::vector<int>{1});
  EXPECT_EQ(TestIntsOf(shadow, "caulked"), std::vector<int>{1});
  const std::vector<int> aIdx = TestIntsOf(shadow, "idx_array");
  const std::vector<float> aPoint = TestFloatsOf(shadow, "point_array");
  const std::vector<float> aNormal = TestFloatsOf(shadow, "normal_array");
  int fan_cnt = 0;
  for (size_t t = 0; t + 2 < aIdx.size(); t += 3) {
    Vec3 p[3];
    Vec3 n[3];
    for (int k = 0; k < 3; ++k) {
      p[k] = Vec3At(aPoint, aIdx[t + size_t(k)]);
      n[k] = Vec3At(aNormal, aIdx[t + size_t(k)]);
    }
    auto same = [](Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
    if (!same(p[0], p[1]) || !same(p[0], p[2])) continue;
    ++fan_cnt;
    const Vec3 c{n[0].y * n[1].z - n[0].z * n[1].y, n[0].z * n[1].x - n[0].x * n[1].z,
                 n[0].x * n[1].y - n[0].y * n[1].x};
    EXPECT_GT(c.x * n[2].x + c.y * n[2].y + c.z * n[2].z, 0.0f) << "triangle " << t / 3;
  }
  EXPECT_EQ(fan_cnt, 4);
}

// The collision quad (v0 v1 v2 v3) becomes the triangles (v0 v1 v2) and (v0 v2 v3), which
// share their diagonal only. Slot i of a triangle belongs to its edge from corner (i + 1) % 3
// to (i + 2) % 3: the diagonal is slot 1 of the first and slot 2 of the second.
TEST_P(GoldenValueTest, NeighboursAreAcrossTheSharedEdgeOnly) {
  const qel_CUtilSnkChunk* collision = VariantOf("collide");
  ASSERT_NE(collision, nullptr);
  EXPECT_EQ(TestIntsOf(collision, "idx_array"), (std::vector<int>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(TestIntsOf(collision, "neigh_array"), (std::vector<int>{-1, 1, -1, -1, -1, 0}));
}

}  // namespace
