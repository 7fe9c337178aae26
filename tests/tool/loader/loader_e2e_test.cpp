// Reference loader end to end: the demo and a few corpus models, prepared in both encodings,
// load, and what the loader reports agrees with trelvox-chunk validate and cat.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../examples/loader/trelvox_loader.cpp"
#include "fixtures/fixture_run.h"

namespace {

namespace fs = std::filesystem;

// The models come from a system package, so they may be absent: the corpus test skips as a whole
// when this directory is missing and passes over single files that are not there.
constexpr const char* kCorpusDir = "/usr/share/assimp/models";

// small scenes of the corpus: skinned and animated, vertex colours, two texture sets, textures
struct CorpusModel {
  // Relative to kCorpusDir; the corpus test puts the slash between them. The same string names the
  // model in the failure trace.
  const char* file;
  const char* frames;  // empty: static
};
// The skinned, animated model has to stay first: the corpus test looks at kCorpus[0] to decide
// whether it may demand both palette forms, several frames and extra triangles. It is also the one
// entry imported with "--frames".
const CorpusModel kCorpus[] = {
    {"MDL/MDL (HL1)/man.mdl", "4"}, {"OBJ/cube_with_vertexcolors.obj", ""},    {"Collada/cube_with_2UVs.DAE", ""},
    {"Collada/duck.dae", ""},       {"3DS/cube_with_diffuse_texture.3DS", ""},
};

// every stage that adds data a loader reads: normals, tangents, opposite and neighbour lists
// split over packets (so packets carry extras), palettes without subscripts (limit 4) and with
// them (no limit, 8)
constexpr const char* kCorpusCfg =
    "normal_gen_kind_pat: \"visual\"\nnormal_new_kind: \"smooth\"\n"
    "tangentu_gen_kind_pat: \"visual\"\ntangentv_gen_kind_pat: \"visual\"\ntangent_new_kind: \"\"\n"
    "opp_gen_kind_pat: \"visual\"\nopp_new_kind: \"shadow\"\n"
    "neigh_gen_kind_pat: \"visual\"\nneigh_new_kind: \"collision\"\n"
    "pack_array:\n"
    "  { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "    packet_max_bone_cnt: 4 vertex_dist_score_array: 1.0 0.5 0.33333334 0.25 }\n"
    "  { kind_pat: \"smooth\" usage_set: \"render_smooth\" packet_max_vert_cnt: 48 packet_max_tri_cnt: 0\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n"
    "  { kind_pat: \"shadow\" usage_set: \"shadow\" packet_max_vert_cnt: 96 packet_max_tri_cnt: 0\n"
    "    packet_max_bone_cnt: 8 vertex_dist_score_array: }\n"
    "  { kind_pat: \"collision\" usage_set: \"collide\" \"pick\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 40\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n";

// Floats are compared through their bit patterns because == would be both too strict and too lax:
// a NaN never equals itself, while 0.0 and -0.0 compare equal although the files differ. The empty
// case is skipped since data() of an empty vector may be null, which memcpy must not get.
std::vector<uint32_t> BitsOf(const std::vector<float>& a) {
  std::vector<uint32_t> bits(a.size());
  if (!a.empty()) std::memcpy(bits.data(), a.data(), 4 * a.size());
  return bits;
}

std::vector<uint32_t> BitsOf(const qel_CUtilSnkChunk* chunk, const char* key) {
  return BitsOf(TestFloatsOf(chunk, key));
}

// Tells an entry that is present but empty from one that is absent, a difference the value lists
// alone cannot show. The loader's has_bone_subscr depends on it.
bool Has(const qel_CUtilSnkChunk* chunk, const char* key) { return TestFindEntry(chunk, key) != nullptr; }

// Gives -1 unless the entry holds exactly one int. The loader's counts are never meant to be
// negative, so a malformed entry shows up as a mismatch instead of passing by accident.
int IntOf(const qel_CUtilSnkChunk* chunk, const char* key) {
  std::vector<int> a = TestIntsOf(chunk, key);
  return a.size() == 1 ? a[0] : -1;
}

// Prepare writes the runtime files, CheckModelFile validates and loads them, and CatData supplies
// the printed text as the second opinion that the two Expect helpers compare with. The loader and
// the project's own reader thus meet only in the comparisons.
class LoaderE2eTest : public ::testing::Test {
 protected:
  // A tool that was not built has an empty path here. Skipping in SetUp keeps the test body from
  // running, so no test tries to start a program with an empty name.
  void SetUp() override {
    if (!std::strlen(TRELVOX_PREPARE_EXE) || !std::strlen(TRELVOX_CHUNK_EXE))
      GTEST_SKIP() << "trelvox-prepare or trelvox-chunk is not built";
  }

  // the data chunk of the file as trelvox-chunk cat prints it, read back by the project's reader
  const qel_CUtilSnkChunk* CatData(const std::string& file) {
    qel_TestRunResult r = TestRun(TRELVOX_CHUNK_EXE, {"cat", file}, dir.GetPath());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    TestWriteFile(dir.Sub("cat.txt"), r.out);
    // The returned chunk lies inside this tree, so the tree is kept in the fixture. Earlier
    // results stay valid even though cat.txt is overwritten by the next call.
    m_aTree.push_back(TestReadChunkFile(dir.Sub("cat.txt")));
    if (!m_aTree.back()) return nullptr;
    std::vector<const qel_CUtilSnkChunk*> data = TestChunksOf(m_aTree.back().Get(), "data");
    return data.size() == 1 ? data[0] : nullptr;
  }

  // Compares one loaded variant with its printed data chunk. Related fields are gathered into
  // vectors so that a mismatch prints the whole group. An ASSERT in here leaves only this helper;
  // the caller goes on with the next variant.
  void ExpectVariantMatches(const qel_CRtLoadVariant& v, const qel_CUtilSnkChunk* d) {
    EXPECT_EQ(std::vector<int>({v.vert_cnt, v.vert_ess_cnt, v.idx_cnt, v.idx_ess_cnt, v.frm_cnt, v.tex_layer_cnt}),
              std::vector<int>({IntOf(d, "vert_cnt"), IntOf(d, "vert_ess_cnt"), IntOf(d, "idx_cnt"),
                                IntOf(d, "idx_ess_cnt"), IntOf(d, "frm_cnt"), IntOf(d, "tex_layer_cnt")}));
    // The first four flags must be the int 1 in the text. The last two have no flag in the file:
    // has_bones follows from the presence of bone_idx_cnt and has_bone_subscr from that of
    // bone_subscr_array, even when that list is empty.
    EXPECT_EQ(
        std::vector<bool>({v.closed, v.sealed, v.caulked, v.could_more_prim, v.has_bones, v.has_bone_subscr}),
        std::vector<bool>({IntOf(d, "closed") == 1, IntOf(d, "sealed") == 1, IntOf(d, "caulked") == 1,
                           IntOf(d, "could_more_prim") == 1, Has(d, "bone_idx_cnt"), Has(d, "bone_subscr_array")}));
    if (v.has_bones) {
      EXPECT_EQ(v.bone_idx_cnt, IntOf(d, "bone_idx_cnt"));
      EXPECT_EQ(v.bone_idx_ess_cnt, IntOf(d, "bone_idx_ess_cnt"));
    }
    // Without the entry the loader is expected to report zero texture sets, not the -1 that IntOf
    // uses for an entry that is not one int.
    EXPECT_EQ(v.tex_attr_cnt, Has(d, "tex_attr_cnt") ? IntOf(d, "tex_attr_cnt") : 0);

    // packet ranges: counts as printed, starts as the running sums of the printed counts
    std::vector<int> aPacket = TestIntsOf(d, "packet_array");
    // Six ints describe a packet, in the order of the comparison below. The loop slices aPacket by
    // that stride, so a wrong length has to stop here before an iterator runs past the end.
    ASSERT_EQ(aPacket.size(), 6 * v.packets.size());
    int sum[6] = {0, 0, 0, 0, 0, 0};
    for (size_t p = 0; p < v.packets.size(); ++p) {
      const qel_CRtLoadPacket& pk = v.packets[p];
      SCOPED_TRACE("packet " + std::to_string(p));
      EXPECT_EQ(std::vector<int>(
                    {pk.vert_cnt, pk.vert_ess_cnt, pk.idx_cnt, pk.idx_ess_cnt, pk.bone_idx_cnt, pk.bone_idx_ess_cnt}),
                std::vector<int>(aPacket.begin() + 6 * p, aPacket.begin() + 6 * p + 6));
      // The adjacency start sums essential indices, not all indices, because the opposite and
      // neighbour lists leave out the extra triangles. After a packet with 6 indices, 3 of them
      // essential, the next one has idx_start 6 but adj_start 3.
      EXPECT_EQ(std::vector<int>({pk.vert_start, pk.idx_start, pk.adj_start, pk.bone_idx_start}),
                std::vector<int>({sum[0], sum[2], sum[3], sum[4]}));
      // Added only after the comparison, so that a packet is checked against the counts of the
      // packets before it and the first one against zero.
      for (int k = 0; k < 6; ++k) sum[k] += aPacket[6 * p + k];
    }

    // families: packet runs, material values, tables layer after layer
    std::vector<int> aFamily = TestIntsOf(d, "family_array");
    // Seven ints describe a family: six sums over its packets and, at position 6, the number of
    // packets. The loop below indexes by that stride.
    ASSERT_EQ(aFamily.size(), 7 * v.families.size());
    std::vector<int> aTex, aSampler;
    // The file stores the tables layer by layer, the loader keeps them per family. Walking layers
    // outside and families inside restores the file's order: with two families holding {1, 2} and
    // {0, -1} this builds 1 0 2 -1. A family with too few layers makes at() throw and fails the
    // test.
    for (int l = 0; l < v.tex_layer_cnt; ++l)
      for (const qel_CRtLoadFamily& f : v.families) {
        aTex.push_back(f.tex_idx.at(static_cast<size_t>(l)));
        aSampler.push_back(f.sampler_mode.at(static_cast<size_t>(l)));
      }
    EXPECT_EQ(aTex, TestIntsOf(d, "tex_idx_array"));
    EXPECT_EQ(aSampler, TestIntsOf(d, "sampler_mode_array"));
    std::vector<std::string> aMtl;
    std::vector<float> aPhys[3];
    // Families own consecutive packet runs, so a family must start where the previous one ended.
    // One without packets leaves next unchanged and shares its start with the following family.
    int next = 0;
    for (size_t f = 0; f < v.families.size(); ++f) {
      const qel_CRtLoadFamily& fam = v.families[f];
      EXPECT_EQ(fam.packet_start, next);
      EXPECT_EQ(fam.packet_cnt, aFamily[7 * f + 6]);
      // Checks the link in the other direction: the packets of the run must name this family. at()
      // turns a run that passes the end of the packet list into a test failure instead of a stray
      // read.
      for (int p = fam.packet_start; p < fam.packet_start + fam.packet_cnt; ++p)
        EXPECT_EQ(v.packets.at(static_cast<size_t>(p)).family_idx, static_cast<int>(f));
      next += fam.packet_cnt;
      aMtl.push_back(fam.mtl);
      aPhys[0].push_back(fam.frict);
      aPhys[1].push_back(fam.softness);
      aPhys[2].push_back(fam.bounce);
    }
    EXPECT_EQ(aMtl, TestStrsOf(d, "mtl_array"));
    EXPECT_EQ(BitsOf(aPhys[0]), BitsOf(d, "frict_array"));
    EXPECT_EQ(BitsOf(aPhys[1]), BitsOf(d, "softness_array"));
    EXPECT_EQ(BitsOf(aPhys[2]), BitsOf(d, "bounce_array"));

    // every list value for value, floats bit for bit
    EXPECT_EQ(v.idx_array, TestIntsOf(d, "idx_array"));
    EXPECT_EQ(v.opp_array, TestIntsOf(d, "opp_array"));
    EXPECT_EQ(v.neigh_array, TestIntsOf(d, "neigh_array"));
    EXPECT_EQ(v.bone_idx_array, TestIntsOf(d, "bone_idx_array"));
    EXPECT_EQ(v.bone_subscr_array, TestIntsOf(d, "bone_subscr_array"));
    EXPECT_EQ(BitsOf(v.key_array), BitsOf(d, "key_array"));
    EXPECT_EQ(BitsOf(v.bone_wgh_array), BitsOf(d, "bone_wgh_array"));
    EXPECT_EQ(BitsOf(v.point_array), BitsOf(d, "point_array"));
    EXPECT_EQ(BitsOf(v.normal_array), BitsOf(d, "normal_array"));
    EXPECT_EQ(BitsOf(v.tangentu_array), BitsOf(d, "tangentu_array"));
    EXPECT_EQ(BitsOf(v.tangentv_array), BitsOf(d, "tangentv_array"));
    EXPECT_EQ(BitsOf(v.coloralpha_array), BitsOf(d, "coloralpha_array"));
    EXPECT_EQ(BitsOf(v.tex_coord_array), BitsOf(d, "tex_coord_array"));

    std::vector<float> aSphere, aCapsule;
    std::vector<int> aSphereFam, aCapsuleFam, aBoxFam;
    // The loader splits primitives into structs while the file keeps flat lists, so they are
    // flattened again in file order: centre then radius gives 4 floats for a sphere, both ends
    // then radius gives 7 for a capsule.
    for (const qel_CRtLoadSphere& s : v.spheres) {
      aSphere.insert(aSphere.end(), {s.center[0], s.center[1], s.center[2], s.radius});
      aSphereFam.push_back(s.family_idx);
    }
    for (const qel_CRtLoadCapsule& c : v.capsules) {
      aCapsule.insert(aCapsule.end(), {c.start[0], c.start[1], c.start[2], c.end[0], c.end[1], c.end[2], c.radius});
      aCapsuleFam.push_back(c.family_idx);
    }
    // Box records mix an int with ten floats, and only the family index is compared here. Values
    // of centre, rotation and extents are checked on a hand-made file in loader_test.cpp.
    for (const qel_CRtLoadBox& b : v.boxes) aBoxFam.push_back(b.family_idx);
    EXPECT_EQ(BitsOf(aSphere), BitsOf(d, "prim_sphere_center_radius_array"));
    EXPECT_EQ(aSphereFam, TestIntsOf(d, "prim_sphere_family_idx_array"));
    EXPECT_EQ(BitsOf(aCapsule), BitsOf(d, "prim_capsule_start_end_radius_array"));
    EXPECT_EQ(aCapsuleFam, TestIntsOf(d, "prim_capsule_family_idx_array"));
    EXPECT_EQ(aBoxFam, TestIntsOf(d, "prim_box_family_idx_array"));
  }

  void ExpectModelMatches(const qel_CRtLoadModel& m, const qel_CUtilSnkChunk* d) {
    EXPECT_EQ(std::vector<std::string>({m.name}), TestStrsOf(d, "name"));
    // The source entry is optional; a model without it must load with an empty string.
    EXPECT_EQ(m.source, Has(d, "source") ? TestStrsOf(d, "source").at(0) : std::string());
    // Also optional: without the entry the loader must leave both ends of the range at 0.
    EXPECT_EQ(BitsOf(std::vector<float>(m.range, m.range + 2)),
              Has(d, "range") ? BitsOf(d, "range") : BitsOf(std::vector<float>({0, 0})));
    EXPECT_EQ(BitsOf(std::vector<float>(m.bound, m.bound + 6)), BitsOf(d, "bound"));
    EXPECT_EQ(m.bone_name_array, TestStrsOf(d, "bone_name_array"));
    EXPECT_EQ(BitsOf(m.bone_transf_array), BitsOf(d, "bone_transf_array"));
    EXPECT_EQ(m.tex_name_array, TestStrsOf(d, "tex_name_array"));
    EXPECT_EQ(m.variant_cnt, IntOf(d, "variant_cnt"));
    std::vector<const qel_CUtilSnkChunk*> aDesc = TestChunksOf(d, "variantdesc_array");
    // The loop walks both lists with one index, so their lengths must agree first. The number of
    // descriptors need not equal variant_cnt, since several of them may name the same variant.
    ASSERT_EQ(aDesc.size(), m.variantdesc_array.size());
    for (size_t i = 0; i < aDesc.size(); ++i) {
      EXPECT_EQ(std::vector<std::string>({m.variantdesc_array[i].usage}), TestStrsOf(aDesc[i], "usage"));
      EXPECT_EQ(BitsOf(std::vector<float>({m.variantdesc_array[i].prec})), BitsOf(aDesc[i], "prec"));
      EXPECT_EQ(m.variantdesc_array[i].variant_idx, IntOf(aDesc[i], "variant_idx"));
    }
  }

  // validate passes, the loader loads as many variants as validate checked, and every file
  // agrees with its printed text; gives the loaded model
  qel_CRtLoadModel CheckModelFile(const std::string& path) {
    SCOPED_TRACE(path);
    qel_TestRunResult val = TestRun(TRELVOX_CHUNK_EXE, {"validate", path}, dir.GetPath());
    EXPECT_EQ(val.exit_code, 0) << val.out << val.err;
    // Declared outside the try block so that a load error can still return a model. That model has
    // no variants, which the tests notice when they check the variant count.
    qel_CRtLoadModel m;
    try {
      m = LoadRtModel(path);
    } catch (const qel_CRtLoadError& e) {
      ADD_FAILURE() << e.what();
      return m;
    }
    // Rebuilds the wording of validate, including its plural: 1 gives "1 variant file)" and 4
    // gives "4 variant files)". Finding it proves that the tool checked as many variants as the
    // loader read.
    std::string summary = ": valid (model and " + std::to_string(m.variants.size()) + " variant file" +
                          (m.variants.size() == 1 ? ")" : "s)");
    EXPECT_NE(val.out.find(summary), std::string::npos) << val.out;
    if (const qel_CUtilSnkChunk* d = CatData(path)) ExpectModelMatches(m, d);
    for (size_t i = 0; i < m.variants.size(); ++i) {
      // Variant files lie beside the model file with the index before the suffix, so crate.mdl has
      // its first variant in crate$0.mdl.
      std::string file = RtVariantPathOf(path, static_cast<int>(i));
      SCOPED_TRACE(file);
      if (const qel_CUtilSnkChunk* d = CatData(file)) ExpectVariantMatches(m.variants[i], d);
    }
    return m;
  }

  // runs the tool; true when it wrote its files (errors in the data allowed)
  bool Prepare(const std::string& src, const std::string& cfg, const std::string& base, bool binary) {
    qel_TestRunResult r =
        TestRun(TRELVOX_PREPARE_EXE, {src, dir.Sub("log.txt"), base, cfg, "-quiet", "1", "-binary", binary ? "1" : "0"},
                dir.GetPath());
    // Another exit code is recorded as a failure with the tool's output, and the false result lets
    // the caller stop with ASSERT_TRUE before it loads files that were not written.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out;
    return r.exit_code == 0 || r.exit_code == 1;
  }

  qel_TestTempDir dir;

 private:
  // Owns the trees behind the pointers that CatData hands out; they live as long as the fixture.
  std::vector<qel_CUtilPtr<qel_CUtilSnkChunk>> m_aTree;
};

TEST_F(LoaderE2eTest, DemoLoadsAsCatAndValidateSeeItInBothEncodings) {
  const std::string src = std::string(TRELVOX_SOURCE_DIR) + "/examples/crate.src";
  const std::string cfg = std::string(TRELVOX_SOURCE_DIR) + "/examples/prepare.cfg";
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    const std::string base = dir.Sub(binary ? "bin/crate.mdl" : "text/crate.mdl");
    ASSERT_TRUE(Prepare(src, cfg, base, binary));
    // The tool turns the base path without its suffix into a directory and places the model below
    // it by name: base text/crate.mdl and model props/crate give text/crate/props/crate.mdl.
    const std::string path = dir.Sub(binary ? "bin/crate/props/crate.mdl" : "text/crate/props/crate.mdl");
    // Binary files start with an 8-byte signature. Checking it makes sure that the switch had an
    // effect; otherwise both rounds could test the same encoding.
    std::string head = TestReadFile(path).substr(0, 8);
    EXPECT_EQ(head == "\x89TVXSNK\x01", binary);
    qel_CRtLoadModel m = CheckModelFile(path);
    // the demo has skinning, tangents, opposite and neighbour lists: none of the checks is empty
    ASSERT_EQ(m.variants.size(), 4u);
    EXPECT_TRUE(m.variants[0].has_bones && !m.variants[0].tangentu_array.empty());
    EXPECT_FALSE(m.variants[2].opp_array.empty());
    EXPECT_FALSE(m.variants[3].neigh_array.empty());
  }
}

// The vertices carry bone indices and weights while the model defines no bones. The outcome is a
// subscript entry that exists without values, so the loader must report has_bone_subscr as true
// together with has_bones as false.
TEST_F(LoaderE2eTest, WeightsInAModelWithoutBonesLeaveAnEmptySubscriptList) {
  TestWriteFile(dir.Sub("nb.src"),
                "format: \"trelvox_model_5\"\n"
                "data: { model_array: { name: \"nb\" model_variant_array: { kind_set: \"visual\"\n"
                "  family_array: { mtl: \"m\" }\n"
                "  vertex_array: { frame_array: { point: 0.0 0.0 0.0 } bone_idx_array: 0 bone_wgh_array: 1.0 }\n"
                "                { frame_array: { point: 1.0 0.0 0.0 } bone_idx_array: 0 bone_wgh_array: 1.0 }\n"
                "                { frame_array: { point: 0.0 1.0 0.0 } bone_idx_array: 0 bone_wgh_array: 1.0 }\n"
                "  face_array: { family_idx: 0 vertex_idx_array: 0 1 2 } } } }\n");
  TestWriteFile(dir.Sub("nb.cfg"),
                "pack_array: { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 0\n"
                "  packet_max_tri_cnt: 0 packet_max_bone_cnt: 0 vertex_dist_score_array: }\n");
  // Both rounds use the same output path, and the file is loaded before the next round replaces
  // it.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    ASSERT_TRUE(Prepare(dir.Sub("nb.src"), dir.Sub("nb.cfg"), dir.Sub("out/m.mdl"), binary));
    qel_CRtLoadModel m = CheckModelFile(dir.Sub("out/m/nb.mdl"));
    ASSERT_EQ(m.variants.size(), 1u);
    const qel_CRtLoadVariant& v = m.variants[0];
    EXPECT_TRUE(!v.has_bones && v.has_bone_subscr && v.bone_subscr_array.empty() && v.bone_wgh_array.empty());
  }
}

TEST_F(LoaderE2eTest, CorpusModelsLoadAsCatAndValidateSeeThem) {
  if (!std::strlen(TRELVOX_IMPORT_EXE)) GTEST_SKIP() << "trelvox-import is not built";
  if (!fs::is_directory(kCorpusDir)) GTEST_SKIP() << kCorpusDir << " is missing (package assimp-testmodels)";
  const std::string cfg = dir.Sub("corpus.cfg");
  TestWriteFile(cfg, kCorpusCfg);
  int loaded = 0;
  // These collect, over the models and both encodings, whether the interesting shapes occurred at
  // all. Without them a change in the configuration could leave the comparisons passing on trivial
  // data.
  bool subscr = false, palette4 = false, frames = false, extras = false;
  for (const CorpusModel& c : kCorpus) {
    const std::string file = std::string(kCorpusDir) + "/" + c.file;
    if (!fs::exists(file)) continue;
    SCOPED_TRACE(c.file);
    const std::string src = dir.Sub("m.src");
    std::vector<std::string> aArg{file, src, "--name", "m"};
    if (*c.frames) aArg.insert(aArg.end(), {"--frames", c.frames});
    qel_TestRunResult imp = TestRun(TRELVOX_IMPORT_EXE, aArg, dir.GetPath());
    ASSERT_EQ(imp.exit_code, 0) << imp.out << imp.err;
    for (bool binary : {false, true}) {
      SCOPED_TRACE(binary ? "binary" : "text");
      // Cleared before a run so that files of the previous model or encoding cannot be loaded in
      // place of output that is missing.
      fs::remove_all(dir.Sub("out"));
      ASSERT_TRUE(Prepare(src, cfg, dir.Sub("out/c.mdl"), binary));
      qel_CRtLoadModel m = CheckModelFile(dir.Sub("out/c/m.mdl"));
      // Adds 1 for a model that loaded with variants; a load error has returned an empty model and
      // adds nothing.
      loaded += !m.variants.empty();
      for (const qel_CRtLoadVariant& v : m.variants) {
        subscr = subscr || !v.bone_subscr_array.empty();
        palette4 = palette4 || (v.has_bones && !v.has_bone_subscr);
        frames = frames || v.frm_cnt > 1;
        // A positive adj_start means that essential indices came before this packet, so it is not
        // the first with triangles. Extra triangles there exercise index and adjacency offsets
        // that may have drifted apart.
        for (const qel_CRtLoadPacket& p : v.packets) extras = extras || (p.idx_ess_cnt < p.idx_cnt && p.adj_start > 0);
      }
    }
  }
  ASSERT_GT(loaded, 0) << "no corpus model was prepared";
  // the skinned, animated model reaches both palette forms, several frames and packets with
  // extra triangles past the first
  if (fs::exists(std::string(kCorpusDir) + "/" + kCorpus[0].file)) {
    EXPECT_TRUE(subscr && palette4 && frames && extras);
  }
}

TEST_F(LoaderE2eTest, ExampleProgramBuildsAsCpp17AndPrintsTheDemo) {
  // the build's compiler when CXX names it by path, else the system's
  const char* env = std::getenv("CXX");
  // CXX is used only if it names an existing file. A bare command such as g++, or a launcher
  // followed by a compiler, normally fails that test and falls back to the system compiler.
  std::string cxx = env && *env && fs::exists(env) ? env : "/usr/bin/c++";
  if (!fs::exists(cxx)) GTEST_SKIP() << "no compiler at " << cxx;
  const std::string dir_src = std::string(TRELVOX_SOURCE_DIR) + "/examples/loader/";
  // Here the loader is compiled as a source file of its own, while the tests include it. With
  // -Werror and -pedantic, any warning in the loader or the example fails the test.
  qel_TestRunResult cc =
      TestRun(cxx,
              {"-std=c++17", "-pedantic", "-Wall", "-Wextra", "-Werror", "-O1", "-o", dir.Sub("example"),
               dir_src + "trelvox_loader.cpp", dir_src + "trelvox_loader_example.cpp"},
              dir.GetPath());
  ASSERT_EQ(cc.exit_code, 0) << cc.out << cc.err;

  ASSERT_TRUE(Prepare(std::string(TRELVOX_SOURCE_DIR) + "/examples/crate.src",
                      std::string(TRELVOX_SOURCE_DIR) + "/examples/prepare.cfg", dir.Sub("crate.mdl"), true));
  const std::string model = dir.Sub("crate/props/crate.mdl");
  qel_TestRunResult run = TestRun(dir.Sub("example"), {model}, dir.GetPath());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> aLine = run.Lines();
  ASSERT_FALSE(aLine.empty());
  EXPECT_EQ(aLine[0], "model \"props/crate\": 2 bones, 3 textures, 4 variants");
  // one line per packet, as many as the loader finds
  qel_CRtLoadModel m = LoadRtModel(model);
  size_t packets = 0, printed = 0;
  for (const qel_CRtLoadVariant& v : m.variants) packets += v.packets.size();
  // rfind with position 0 can match only at the start of the line, so this counts lines that begin
  // with the packet prefix and ignores the text elsewhere.
  for (const std::string& line : aLine) printed += line.rfind("  packet ", 0) == 0;
  EXPECT_EQ(printed, packets);
  EXPECT_NE(run.out.find("packet 0: material \"wood\", vertices 0+16, triangles 0+8, palette lid root root root"),
            std::string::npos)
      << run.out;

  // a broken file: exit code 2 and the file's place on standard error
  TestWriteFile(dir.Sub("bad/m.mdl"), "format: \"trelvox_model_runtime_164x12\" data: { name: 1 }");
  qel_TestRunResult bad = TestRun(dir.Sub("example"), {dir.Sub("bad/m.mdl")}, dir.GetPath());
  EXPECT_EQ(bad.exit_code, 2);
  // Column 48 is the first letter of the key name, not the value 1 after it: the loader locates a
  // wrong type by its entry.
  EXPECT_NE(bad.err.find("bad/m.mdl:1:48: \"name\" holds a value that is not a string"), std::string::npos) << bad.err;
}

}  // namespace
