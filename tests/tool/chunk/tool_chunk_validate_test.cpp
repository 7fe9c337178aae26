// Runtime file validator: a small sound model in both encodings, then one broken invariant at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"
#include "tool/chunk/tool_chunk_validate.cpp"

namespace {

// The smallest model that passes, and the base that the cases below change one value at a time.
// Its counts have to agree with its lists: two bones need two names and 2 * 7 = 14 transform
// values, and one variant needs one description with index 0. The single texture makes 0 the only
// valid texture index besides -1.
constexpr const char* kModel =
    "format: \"trelvox_model_runtime_164x12\"\n"
    "data: {\n"
    "  name: \"crate\"\n"
    "  bound: 0.5 0.5 0.0 0.5 0.5 0.0\n"
    "  bone_cnt: 2\n"
    "  bone_name_array: \"root\" \"tip\"\n"
    "  bone_transf_array: 0.0 0.0 0.0 0.0 0.0 0.0 1.0 0.0 1.0 0.0 0.0 0.0 0.0 1.0\n"
    "  tex_name_array: \"t.png\"\n"
    "  variant_cnt: 1\n"
    "  variantdesc_array: { usage: \"render\" prec: 0.0 variant_idx: 0 }\n"
    "}\n";

// Two packets of one triangle each, in two families; packet 0 uses bone 0, packet 1
// bones 1 and 0 (palettes with subscripts, so not padded); two frames, one texture set.
constexpr const char* kVariant =
    "format: \"trelvox_modelvariant_runtime_164x12\"\n"
    "data: {\n"
    "  vert_cnt: 6\n"
    "  vert_ess_cnt: 6\n"
    "  idx_cnt: 6\n"
    "  idx_ess_cnt: 6\n"
    "  bone_idx_cnt: 3\n"
    "  bone_idx_ess_cnt: 3\n"
    "  packet_cnt: 2\n"
    "  family_cnt: 2\n"
    "  closed: 0\n"
    "  sealed: 0\n"
    "  caulked: 0\n"
    "  packet_array: 3 3 3 3 1 1 3 3 3 3 2 2\n"
    "  family_array: 3 3 3 3 1 1 1 3 3 3 3 2 2 1\n"
    "  bone_idx_array: 0 1 0\n"
    "  idx_array: 0 1 2 3 4 5\n"
    "  opp_array: -1 -1 -1 5 -1 3\n"
    "  neigh_array: -1 -1 -1 0 -1 -1\n"
    "  tex_layer_cnt: 1\n"
    "  tex_idx_array: 0 -1\n"
    "  sampler_mode_array: 0 0\n"
    "  frm_cnt: 2\n"
    "  key_array: 0.0 0.5\n"
    "  bone_wgh_array: 1.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 0.5 0.5 0.0 0.0 1.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n"
    "  bone_subscr_array: 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 1 0 0 0 -1 0 0 0\n"
    "  point_array: 0.0 0.0 0.0 1.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 1.0 0.0\n"
    "    0.0 0.0 0.0 1.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 1.0 0.0\n"
    "  normal_array: 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0\n"
    "    0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0\n"
    "  tex_attr_cnt: 1\n"
    "  tex_coord_array: 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0\n"
    "    0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0 0.0 0.0 1.0\n"
    "  mtl_array: \"wood\" \"iron\"\n"
    "  frict_array: 0.0 0.0\n"
    "  softness_array: 0.0 0.0\n"
    "  bounce_array: 0.0 0.0\n"
    "  prim_sphere_center_radius_array: 0.0 0.0 0.0 1.0\n"
    "  prim_sphere_family_idx_array: 1\n"
    "  prim_box_center_quad_locextend_array: 0 0.0 0.0 0.0 0.0 0.0 0.0 1.0 1.0 1.0 1.0\n"
    "  prim_box_family_idx_array: 0\n"
    "  could_more_prim: 0\n"
    "}\n";

// the text with its first occurrence of from replaced (which must be there)
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is changed, so a search text needs enough context to be found first
  // at the place that is meant.
  size_t at = text.find(from);
  // ASSERT cannot be used in a function that returns a value. On a miss the failure is recorded
  // and the text is returned unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// writes the chunk file in the binary encoding, tree for tree
void WriteBinary(const std::string& path, const std::string& text) {
  // Declared before the output file, which gets a plain pointer to it, so it is destroyed after
  // that file.
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  // The path is only passed along as a name here; the content comes from the text in memory.
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>(path.c_str(), text);
  qel_CUtilPtr<qel_CUtilDestFile> out = qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", path.c_str(), true, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> write =
      qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), qel_SNK_BINARY);
  // Entries are read and written one after another. The encoding of the result is decided by the
  // format given to the writer, so the same text serves as the source for both encodings.
  qel_CUtilSnkWork::CopySeq(read.Get(), write.Get());
  // Closed only after the copy is complete, as the validator opens the same path next.
  out->Close();
}

// The validator is called as a function within the test process, so its return code and printed
// text can be checked without the built tool. Validate lays out a model named crate with one
// variant beside it; Run takes any path, for tests that prepare their own files.
class ValidateTest : public ::testing::Test {
 protected:
  // writes the model and its variant file, runs the validator and keeps what it printed
  int Validate(const std::string& model, const std::string& variant, bool binary = false) {
    std::string path = m_Dir.Sub("out/crate.mdl");
    TestWriteFile(path, model);
    // A variant file has the model's name, a "$" and the variant's index, in the same directory.
    TestWriteFile(m_Dir.Sub("out/crate$0.mdl"), variant);
    // The text files just written are replaced at the same paths, so only the encoding differs
    // between the two passes.
    if (binary) {
      WriteBinary(path, model);
      WriteBinary(m_Dir.Sub("out/crate$0.mdl"), variant);
    }
    return Run(path);
  }
  // runs the validator on the file and keeps what it printed on either stream
  int Run(const std::string& path) {
    // gtest allows one capture per stream at a time. Both are ended below before Run returns, or a
    // second call in the same test would abort.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The tests tell three results apart: 0 for sound files, 1 for broken invariants, and 2 for
    // files that cannot be read or are of another kind.
    int rc = RunValidate(path.c_str());
    m_Err = testing::internal::GetCapturedStderr();
    m_Out = testing::internal::GetCapturedStdout();
    return rc;
  }

  qel_TestTempDir m_Dir;
  // Holds the output of the latest run only, as does the field below; check both before running
  // again.
  std::string m_Out;
  std::string m_Err;
};

TEST_F(ValidateTest, SoundFilesPassInBothEncodings) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    // Both encodings have to give the same result and the same line, so nothing in the checks may
    // depend on how the file was stored.
    EXPECT_EQ(Validate(kModel, kVariant, binary), 0);
    EXPECT_EQ(m_Out, m_Dir.Sub("out/crate.mdl") + ": valid (model and 1 variant file)\n");
    EXPECT_EQ(m_Err, "");
  }
}

struct BrokenCase {
  const char* label;
  bool in_model;  // the change is in the model file, else in the variant file
  // Has to occur in the file chosen by in_model, else Replace reports a failure and the sound text
  // is validated.
  const char* from;
  const char* to;
  const char* want;  // in a failure line of the file changed
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.label; }

// The base already derives from testing::Test, so only the parameter interface is added.
class ValidateBrokenTest : public ValidateTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(ValidateBrokenTest, ReportsTheBrokenInvariant) {
  const BrokenCase& c = GetParam();
  // Only one of the two files is changed; the other stays sound, so a failure can be put down to
  // the change.
  std::string model = c.in_model ? Replace(kModel, c.from, c.to) : kModel;
  std::string variant = c.in_model ? kVariant : Replace(kVariant, c.from, c.to);
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    // The files can be read but break a rule, so the result is 1 and the report goes to standard
    // output.
    EXPECT_EQ(Validate(model, variant, binary), 1) << m_Out;
    std::string file = m_Dir.Sub(c.in_model ? "out/crate.mdl" : "out/crate$0.mdl");
    // The failure has to name the file that was changed, also where the rule compares both files,
    // as with a texture index and the model's list of textures.
    EXPECT_NE(m_Out.find(file + ": "), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find(c.want), std::string::npos) << m_Out;
  }
}

// Some of the numbers: packet 1 owns vertices 3 to 5, so index 2 is outside. Vertex counts 3 + 2
// give 5 instead of 6. Families of 1 and 2 packets need 3, and there are 2. Three frames of six
// points with three values make 54, while the list holds 36. Subscript 9 is vertex 2, slot 1:
// packet 0's palette has one bone, so 2 is refused although the weight in that slot is 0. The box
// row differs only in type, as 0.0 is a float where an integer is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateBrokenTest,
    ::testing::Values(
        BrokenCase{"index_outside_packet", false, "idx_array: 0 1 2 3 4 5", "idx_array: 0 1 2 3 4 2",
                   "idx_array[5] = 2 is outside packet 1"},
        BrokenCase{"index_count", false, "idx_array: 0 1 2 3 4 5", "idx_array: 0 1 2 3 4",
                   "\"idx_array\" has 5 values, expected 6"},
        BrokenCase{"packet_sum", false, "packet_array: 3 3 3 3 1 1 3 3", "packet_array: 3 3 3 3 1 1 3 2",
                   "packets sum to 5 vert_ess_cnt"},
        BrokenCase{"family_sum", false, "family_array: 3 3 3 3 1 1 1", "family_array: 3 3 3 3 1 0 1",
                   "family 0: bone_idx_ess_cnt 0 differs"},
        BrokenCase{"family_runs_past", false, "3 3 3 3 2 2 1\n", "3 3 3 3 2 2 2\n", "runs past the packets"},
        BrokenCase{"essential_above_total", false, "packet_array: 3 3 3 3", "packet_array: 3 3 3 6",
                   "packet 0: idx_ess_cnt is above idx_cnt"},
        BrokenCase{"opp_in_other_packet", false, "opp_array: -1 -1 -1 5 -1 3", "opp_array: -1 -1 -1 5 -1 1",
                   "opp_array[5] = 1 is neither -1 nor within packet 1"},
        BrokenCase{"neigh_past_triangles", false, "neigh_array: -1 -1 -1 0", "neigh_array: -1 -1 -1 1",
                   "neigh_array[3] = 1"},
        BrokenCase{"neigh_length", false, "neigh_array: -1 -1 -1 0 -1 -1", "neigh_array: -1 -1 -1 0 -1",
                   "\"neigh_array\" has 5 values, expected 6 (idx_ess_cnt)"},
        BrokenCase{"weights_sum", false, "0.5 0.5 0.0 0.0", "0.5 0.4 0.0 0.0", "vertex 3's bone weights sum to 0.9"},
        BrokenCase{"subscript_outside_palette", false, "bone_subscr_array: 0 0 0 0 0 0 0 0 0 0 0 0 0 1",
                   "bone_subscr_array: 0 0 0 0 0 0 0 0 0 2 0 0 0 1", "bone_subscr_array[9] = 2 is outside packet 0"},
        BrokenCase{"palette_not_a_bone", false, "bone_idx_array: 0 1 0", "bone_idx_array: 0 2 0",
                   "bone_idx_array[1] = 2 is not a bone"},
        BrokenCase{"texture_not_in_model", false, "tex_idx_array: 0 -1", "tex_idx_array: 0 1",
                   "tex_idx_array[1] = 1 is neither -1 nor a texture"},
        BrokenCase{"texture_table_size", false, "sampler_mode_array: 0 0", "sampler_mode_array: 0",
                   "\"sampler_mode_array\" has 1 values, expected 2"},
        BrokenCase{"points_per_frame", false, "frm_cnt: 2", "frm_cnt: 3", "\"point_array\" has 36 values, expected 54"},
        BrokenCase{"keys_not_ascending", false, "key_array: 0.0 0.5", "key_array: 0.5 0.5", "not strictly ascending"},
        BrokenCase{"tex_coord_without_count", false, "  tex_attr_cnt: 1\n", "", "tex_attr_cnt and tex_coord_array"},
        BrokenCase{"family_list_size", false, "bounce_array: 0.0 0.0", "bounce_array: 0.0",
                   "\"bounce_array\" has 1 values, expected 2"},
        BrokenCase{"prim_family", false, "prim_sphere_family_idx_array: 1", "prim_sphere_family_idx_array: 2",
                   "prim_sphere_family_idx_array holds 2"},
        BrokenCase{"box_layout", false, "prim_box_center_quad_locextend_array: 0 0.0",
                   "prim_box_center_quad_locextend_array: 0.0 0.0", "[0] has the wrong type"},
        BrokenCase{"count_missing", false, "  vert_ess_cnt: 6\n", "", "\"vert_ess_cnt\" is missing"},
        BrokenCase{"wrong_format", false, "trelvox_modelvariant_runtime_164x12", "trelvox_model_5",
                   "format is \"trelvox_model_5\""},
        BrokenCase{"variant_idx", true, "variant_idx: 0", "variant_idx: 1", "\"variant_idx\" is not an index"},
        BrokenCase{"bone_transforms", true, "0.0 0.0 0.0 0.0 1.0\n", "0.0 0.0 0.0 1.0\n",
                   "\"bone_transf_array\" has 13 values, expected 14"}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.label); });

// Without bone data the variant has no weights and palettes; palettes above four bones
// still ask for subscripts, whose list then stays empty.
constexpr const char* kBoneless[][2] = {
    {"  bone_idx_cnt: 3\n", ""},
    {"  bone_idx_ess_cnt: 3\n", ""},
    {"packet_array: 3 3 3 3 1 1 3 3 3 3 2 2", "packet_array: 3 3 3 3 0 1 3 3 3 3 0 2"},
    {"family_array: 3 3 3 3 1 1 1 3 3 3 3 2 2 1", "family_array: 3 3 3 3 0 1 1 3 3 3 3 0 2 1"},
    {"  bone_idx_array: 0 1 0\n", ""},
    {"  bone_wgh_array: 1.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 0.5 0.5 0.0 0.0 1.0 0.0 0.0 0.0 0.0 0.0 "
     "0.0 0.0\n",
     ""},
};

// The same boneless variant is tried twice, once with an empty subscript list and once with the
// full one, so the list is the only difference between passing and failing.
TEST_F(ValidateTest, BonelessVariantPassesWithAnEmptySubscriptList) {
  std::string variant = kVariant;
  // Each change works on the result of the one before. They take out the bone counts, palettes and
  // weights and set the palette sizes of packets and families to 0, so the remaining numbers still
  // agree with each other.
  for (const auto& change : kBoneless) variant = Replace(variant, change[0], change[1]);
  // The full list holds 24 values, four for each of the six vertices. The entry itself is kept,
  // only its values go.
  std::string empty = Replace(variant, "bone_subscr_array: 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 1 0 0 0 -1 0 0 0",
                              "bone_subscr_array:");
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    EXPECT_EQ(Validate(kModel, empty, binary), 0) << m_Out;
    EXPECT_EQ(m_Out, m_Dir.Sub("out/crate.mdl") + ": valid (model and 1 variant file)\n");
    // subscripts without weights to go with them are a fault
    EXPECT_EQ(Validate(kModel, variant, binary), 1) << m_Out;
    EXPECT_NE(m_Out.find(m_Dir.Sub("out/crate$0.mdl") + ": bone_subscr_array holds 24 values without bone data"),
              std::string::npos)
        << m_Out;
    // Exactly one failure: the surplus list is reported once as a whole and not for each of its 24
    // values. The word is singular for a count of one.
    EXPECT_NE(m_Out.find(": 1 failure (model and 1 variant file)\n"), std::string::npos) << m_Out;
  }
}

TEST_F(ValidateTest, WarnsAboutStaleVariantFilesOnly) {
  // Two variants make 0 and 1 the valid indices. The count and the list of descriptions are raised
  // together, or the model itself would be at fault.
  std::string model = Replace(kModel, "variant_cnt: 1", "variant_cnt: 2");
  model = Replace(model, "variantdesc_array: { usage: \"render\" prec: 0.0 variant_idx: 0 }",
                  "variantdesc_array: { usage: \"render\" prec: 0.0 variant_idx: 0 }"
                  " { usage: \"shadow\" prec: 0.0 variant_idx: 1 }");
  // Validate writes only the model and variant 0, so the second variant has to be in place before.
  TestWriteFile(m_Dir.Sub("out/crate$1.mdl"), kVariant);
  // stale: past the count, and a number the prepare tool never spells so
  for (const char* name : {"crate$2.mdl", "crate$10.mdl", "crate$01.mdl"}) TestWriteFile(m_Dir.Sub("out/") + name, "x");
  // not variant files of this model, or not files
  for (const char* name : {"crate$x.mdl", "crate$2.txt", "crate$-3.mdl", "crate$.mdl", "lid$5.mdl", "crate2.mdl"})
    TestWriteFile(m_Dir.Sub("out/") + name, "x");
  // A directory with the name of a stale variant file; it must not be warned about.
  std::filesystem::create_directories(m_Dir.Sub("out/crate$3.mdl"));

  // Stale files do not affect the result. They hold just "x", so reading one as a variant could
  // not have succeeded.
  EXPECT_EQ(Validate(model, kVariant), 0) << m_Out << m_Err;
  EXPECT_EQ(m_Out, m_Dir.Sub("out/crate.mdl") + ": valid (model and 2 variant files)\n");
  // The whole of standard error is compared, which fixes the order too: the names are sorted as
  // text, so "$01" and "$10" come before "$2".
  std::string want;
  for (const char* name : {"crate$01.mdl", "crate$10.mdl", "crate$2.mdl"})
    want += "trelvox-chunk: warning: " + m_Dir.Sub("out/") + name +
            ": Stale variant file: the model has 2 variants. [tool/chunk/tool_chunk_validate.stale_variant]\n";
  EXPECT_EQ(m_Err, want);

  // a model whose one variant is gone: every variant file beside it is stale
  std::filesystem::remove(m_Dir.Sub("out/crate$3.mdl"));
  // The count and the descriptions are emptied together, which makes a sound model without
  // variants.
  TestWriteFile(m_Dir.Sub("solo.mdl"), Replace(Replace(kModel, "variant_cnt: 1", "variant_cnt: 0"),
                                               "variantdesc_array: { usage: \"render\" prec: 0.0 variant_idx: 0 }",
                                               "variantdesc_array:"));
  // With no variants even index 0 is past the count, so a file that is otherwise sound is stale.
  TestWriteFile(m_Dir.Sub("solo$0.mdl"), kVariant);
  // Run is used here because Validate would write and check the crate files instead.
  EXPECT_EQ(Run(m_Dir.Sub("solo.mdl")), 0) << m_Out;
  EXPECT_EQ(m_Err, "trelvox-chunk: warning: " + m_Dir.Sub("solo$0.mdl") +
                       ": Stale variant file: the model has 0 variants. "
                       "[tool/chunk/tool_chunk_validate.stale_variant]\n");
}

struct OtherFileCase {
  const char* label;
  const char* file;  // written with the text below, then validated
  // The file type is recognised from this content, not only from the name the file is given.
  const char* text;
  // "@" stands for the test's temporary directory, whose path is known only when the test runs.
  const char* want;  // the whole line on standard error
};

void PrintTo(const OtherFileCase& c, std::ostream* os) { *os << c.label; }

class ValidateOtherFileTest : public ValidateTest, public ::testing::WithParamInterface<OtherFileCase> {};

// A variant or source file given in place of the model file: one line on standard error
// saying which file to give, nothing checked.
TEST_P(ValidateOtherFileTest, SaysWhichFileToGive) {
  const OtherFileCase& c = GetParam();
  std::string path = m_Dir.Sub(c.file);
  TestWriteFile(path, c.text);
  // The same result as for a file that cannot be read, as opposed to 1 for a model that was
  // checked and found broken.
  EXPECT_EQ(Run(path), 2);
  EXPECT_EQ(m_Out, "");
  std::string want = c.want;
  // Each pass searches from the start again and ends when no "@" is left, so this relies on the
  // directory's path not containing one.
  for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, m_Dir.GetPath());
  EXPECT_EQ(m_Err, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateOtherFileTest,
    ::testing::Values(
        OtherFileCase{"variant", "out/crate$12.mdl", kVariant,
                      "trelvox-chunk: fatal: @/out/crate$12.mdl: This is a variant file: validate its model file "
                      "\"@/out/crate.mdl\" instead. [tool/chunk/tool_chunk_validate.variant_file]\n"},
        OtherFileCase{"variant_renamed", "out/crate.mdl", kVariant,
                      "trelvox-chunk: fatal: @/out/crate.mdl: This is a variant file: validate the model file it "
                      "belongs to instead. [tool/chunk/tool_chunk_validate.variant_file]\n"},
        OtherFileCase{"source", "in/crate.src", "format: \"trelvox_model_5\"\ndata: { model_array: { name: \"c\" } }\n",
                      "trelvox-chunk: fatal: @/in/crate.src: This is a source model file: validate the runtime model "
                      "file that trelvox-prepare writes from it instead. "
                      "[tool/chunk/tool_chunk_validate.source_file]\n"}),
    [](const testing::TestParamInfo<OtherFileCase>& info) { return std::string(info.param.label); });

TEST_F(ValidateTest, MissingOrUnreadableFilesFailWithTheirName) {
  // a second variant the directory lacks
  EXPECT_EQ(Validate(Replace(kModel, "variant_cnt: 1", "variant_cnt: 2"), kVariant), 2);
  // The model promises two variants but only "$0" was written. The missing file is named on
  // standard output, in the report, and the result is 2 instead of 1.
  EXPECT_NE(m_Out.find(m_Dir.Sub("out/crate$1.mdl") + ": cannot be read"), std::string::npos) << m_Out;
  // a truncated variant file
  std::string cut(kVariant);
  // Half of the text ends in the middle of the data chunk, so the file exists but cannot be
  // parsed. It gets the same message as a missing one.
  EXPECT_EQ(Validate(kModel, cut.substr(0, cut.size() / 2)), 2);
  EXPECT_NE(m_Out.find(m_Dir.Sub("out/crate$0.mdl") + ": cannot be read"), std::string::npos) << m_Out;
}

TEST_F(ValidateTest, FloodOfOneFailureIsCutShortButCounted) {
  // 12 layers by 2 families, every texture index out of range
  std::string bad, zero;
  // 24 values are needed for 12 layers of 2 families. The model has one texture, so index 5 is out
  // of range in each of them, while the zeros keep the sampler list sound and of matching length.
  for (int i = 0; i < 24; ++i) {
    bad += " 5";
    zero += " 0";
  }
  // The layer count and both lists have to change together, or a wrong length would be reported
  // instead of the wrong indices.
  std::string variant = Replace(kVariant, "tex_layer_cnt: 1", "tex_layer_cnt: 12");
  variant = Replace(variant, "tex_idx_array: 0 -1", "tex_idx_array:" + bad);
  variant = Replace(variant, "sampler_mode_array: 0 0", "sampler_mode_array:" + zero);
  EXPECT_EQ(Validate(kModel, variant), 1);
  std::vector<std::string> aLine;
  // Splits the output at line breaks; text after the last one would not be picked up.
  for (size_t at = 0, end; (end = m_Out.find('\n', at)) != std::string::npos; at = end + 1)
    aLine.push_back(m_Out.substr(at, end - at));
  // Ten failures are written out, then one line for the rest of that kind, then the total: 10 + 1
  // + 1 = 12.
  ASSERT_EQ(aLine.size(), 12u) << m_Out;
  // 24 failures less the 10 already shown leave 14.
  EXPECT_EQ(aLine[10], m_Dir.Sub("out/crate$0.mdl") + ": tex_idx: 14 more failures of this kind");
  // The total counts the failures that were not shown as well.
  EXPECT_EQ(aLine[11], m_Dir.Sub("out/crate.mdl") + ": 24 failures (model and 1 variant file)");
}

}  // namespace
