// Reference loader on hand-made runtime files: the arrays and ranges it derives, what it
// refuses and where, and damaged files of both encodings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../../examples/loader/trelvox_loader.cpp"
#include "fixtures/fixture_run.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"

namespace {

// Vertex v of frame k, component c of a per-vertex stream: every value its own.
float StreamValue(int base, int frm, int v, int c) { return static_cast<float>(base + 100 * frm + 10 * v + c); }

// Writes a stream in the order the loader must index it: set, frame, vertex, component, with the
// component running fastest. For 3 components, 7 vertices and 2 frames this gives 42 values;
// component 2 of vertex 5 in frame 1 is 152.0 at position 21 + 15 + 2 = 38. The ".0" keeps the
// values floats in the text.
std::string StreamText(int base, int comp, int vert_cnt, int frm_cnt, int set_cnt = 1) {
  std::string s;
  for (int set = 0; set < set_cnt; ++set)
    for (int k = 0; k < frm_cnt; ++k)
      for (int v = 0; v < vert_cnt; ++v)
        for (int c = 0; c < comp; ++c)
          s += std::to_string(static_cast<int>(StreamValue(base + 1000 * set, k, v, c))) + ".0 ";
  return s;
}

// Two packets of family 0 (the first with an extra triangle and vertex), family 1 used only
// by primitives, bone subscripts, adjacency, two layers, two frames, two texture sets.
//
//   packet 0: vertices 0..3 (3 essential), triangles (0 1 2) essential, (1 3 2) extra
//   packet 1: vertices 4..6, triangle (4 5 6)
std::vector<std::pair<std::string, std::string>> VariantEntries() {
  // The numbers depend on each other, so change them together. Packet columns add up to the
  // totals: 4+3 vertices, 3+3 essential, 6+3 indices, 3+3 essential, 2+1 palette bones, 1+1
  // essential. Family 0 repeats these sums with its 2 packets and family 1 is zero. Adjacency has
  // 6 values, one per essential index, while weights and subscripts have 4 per vertex, 28 in
  // total.
  return {
      {"vert_cnt", "7"},
      {"vert_ess_cnt", "6"},
      {"idx_cnt", "9"},
      {"idx_ess_cnt", "6"},
      {"bone_idx_cnt", "3"},
      {"bone_idx_ess_cnt", "2"},
      {"packet_cnt", "2"},
      {"family_cnt", "2"},
      {"closed", "1"},
      {"sealed", "0"},
      {"caulked", "1"},
      {"packet_array", "4 3 6 3 2 1 3 3 3 3 1 1"},
      {"family_array", "7 6 9 6 3 2 2 0 0 0 0 0 0 0"},
      {"bone_idx_array", "2 0 1"},
      {"idx_array", "0 1 2 1 3 2 4 5 6"},
      {"opp_array", "3 -1 -1 -1 -1 -1"},
      {"neigh_array", "-1 1 -1 -1 -1 -1"},
      {"tex_layer_cnt", "2"},
      {"tex_idx_array", "1 0 2 -1"},
      {"sampler_mode_array", "65 8 2 0"},
      {"frm_cnt", "2"},
      {"key_array", "0.0 0.5"},
      {"bone_wgh_array",
       "0.25 0.75 0.0 0.0 1.0 0.0 0.0 0.0 0.5 0.5 0.0 0.0 1.0 0.0 0.0 0.0 "
       "1.0 0.0 0.0 0.0 0.5 0.5 0.0 0.0 1.0 0.0 0.0 0.0"},
      {"bone_subscr_array", "1 0 0 0 0 0 0 0 0 1 0 0 1 0 0 0 0 0 0 0 0 -1 0 0 0 0 0 0"},
      {"point_array", StreamText(0, 3, 7, 2)},
      {"coloralpha_array", StreamText(5000, 4, 7, 2)},
      {"tex_attr_cnt", "2"},
      {"tex_coord_array", StreamText(20000, 2, 7, 2, 2)},
      {"mtl_array", "\"m0\" \"m1\""},
      {"frict_array", "0.125 0.25"},
      {"softness_array", "0.375 0.5"},
      {"bounce_array", "0.625 0.75"},
      {"prim_sphere_center_radius_array", "1.0 2.0 3.0 4.0"},
      {"prim_sphere_family_idx_array", "1"},
      {"prim_capsule_start_end_radius_array", "5.0 6.0 7.0 8.0 9.0 10.0 11.0"},
      {"prim_capsule_family_idx_array", "1"},
      {"prim_box_center_quad_locextend_array", "1 12.0 13.0 14.0 0.0 0.0 0.6 0.8 15.0 16.0 17.0"},
      {"prim_box_family_idx_array", "1"},
      {"could_more_prim", "1"},
  };
}

// The variant file with entries replaced (a value of "-" drops the entry).
std::string VariantText(const std::map<std::string, std::string>& over = {}) {
  // Puts one entry on a line, indented by two spaces; PlaceOfKey searches for exactly that layout.
  // The brace of the data chunk lands at 2:7, the place expected for errors that belong to no
  // entry.
  std::string s = "format: \"trelvox_modelvariant_runtime_164x12\"\ndata: {\n";
  for (const auto& [key, values] : VariantEntries()) {
    // Overrides replace or drop entries of VariantEntries but cannot add any: a key that is not in
    // that list is silently ignored, so a misspelt one leaves the file valid.
    auto it = over.find(key);
    const std::string& v = it == over.end() ? values : it->second;
    // Only "-" removes the entry. An empty string keeps the key with no values, which the loader
    // must treat differently.
    if (v != "-") s += "  " + key + ": " + v + "\n";
  }
  return s + "}\n";
}

// Defines 3 bones and 3 textures, the limits that the error helpers pass to the variant loader.
// Transforms take 7 floats per bone, and both descriptors share variant 0, so the list is longer
// than variant_cnt.
const char* const kModelText =
    "format: \"trelvox_model_runtime_164x12\"\n"
    "data: {\n"
    "  name: \"probe\"\n"
    "  range: 0.0 2.0\n"
    "  bound: 1.0 2.0 3.0 4.0 5.0 6.0\n"
    "  bone_cnt: 3\n"
    "  bone_name_array: \"a\" \"b\" \"c\"\n"
    "  bone_transf_array: 1 2 3 0 0 0 1 4 5 6 0 0 0.6 0.8 7 8 9 0.6 0 0 0.8\n"
    "  tex_name_array: \"t0\" \"t1\" \"t2\"\n"
    "  variant_cnt: 1\n"
    "  variantdesc_array: { usage: \"render\" prec: 0.5 variant_idx: 0 } { usage: \"shadow\" prec: 0.5 variant_idx: 0 "
    "}\n"
    "}\n";

// the place "line:column" where the key's entry starts
std::string PlaceOfKey(const std::string& text, const std::string& key) {
  // The line break, indent and colon make the match exact: without them idx_array would also be
  // found inside tex_idx_array.
  size_t at = text.find("\n  " + key + ":");
  // No real place looks like this, so a key missing from the text fails the comparison instead of
  // matching by chance.
  if (at == std::string::npos) return "?";
  int line = 1;
  // The loop includes the break found at position at, so the result is the key's own line. For
  // vert_cnt, the first entry, it counts the breaks after the format line and after the opening
  // brace: 1 + 2 = 3, giving 3:3.
  for (size_t i = 0; i <= at; ++i) line += text[i] == '\n';
  return std::to_string(line) + ":3";
}

// Copies a chunk file through the project's own reader and writer, so the binary input of these
// tests does not come from the loader under test. The flags choose the encoding of the copy.
void ConvertFile(const std::string& in, const std::string& out, int flags) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CUtilCachedFile> src = qel_MakePtr<qel_CUtilCachedFile>(handler.Get(), "", "", in.c_str(), 10, -1);
  qel_CUtilPtr<qel_CUtilDestFile> dst = qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", out.c_str(), true, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", src.Get(), true);
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> write = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", dst.Get(), flags);
  qel_CUtilSnkWork::CopySeq(read.Get(), write.Get());
  // The writer works on dst, so it is let go before the file is closed.
  write.Release();
  dst->Close();
}

// the loader's error for the file, or none when it loads
std::string ErrorOfVariant(const std::string& path, std::string* place = nullptr) {
  // Three bones and three textures, as in kModelText. Only the loader's own error type is caught;
  // another exception escapes and fails the test.
  try {
    LoadRtVariant(path, 3, 3);
  } catch (const qel_CRtLoadError& e) {
    // Written only on an error. After a successful load the caller's string keeps its old content
    // and the returned reason is empty.
    if (place) *place = e.GetPlace();
    return e.GetReason();
  }
  return "";
}

// Same contract as ErrorOfVariant for bytes in memory, which spares the cut test a file per
// length. The name passed in must come back as the file of the error.
std::string ErrorOfVariantBytes(const std::string& bytes, std::string* place = nullptr) {
  try {
    LoadRtVariantBytes("mem", bytes, 3, 3);
  } catch (const qel_CRtLoadError& e) {
    EXPECT_EQ(e.GetFile(), "mem");
    if (place) *place = e.GetPlace();
    return e.GetReason();
  }
  return "";
}

// Starts with a valid pair on disk. The variant has to be called m$0.mdl, since the loader derives
// that name from m.mdl and index 0.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestWriteFile(dir.Sub("m.mdl"), kModelText);
    TestWriteFile(dir.Sub("m$0.mdl"), VariantText());
  }
  qel_TestTempDir dir;
};

TEST_F(LoaderTest, VariantArraysAndRangesFollowTheFile) {
  qel_CRtLoadModel m = LoadRtModel(dir.Sub("m.mdl"));
  ASSERT_EQ(m.variants.size(), 1u);
  const qel_CRtLoadVariant& v = m.variants[0];

  // packets start where the earlier ones end, in every list they index
  ASSERT_EQ(v.packets.size(), 2u);
  const qel_CRtLoadPacket& p1 = v.packets[1];
  // Packet 1 starts behind packet 0 in every list: 4 vertices, 6 indices and 2 palette bones. Its
  // adjacency starts at 3, not 6, because the extra triangle of packet 0 has no entries there.
  EXPECT_EQ(std::vector<int>({p1.family_idx, p1.vert_start, p1.vert_cnt, p1.vert_ess_cnt, p1.idx_start, p1.idx_cnt,
                              p1.idx_ess_cnt, p1.adj_start, p1.bone_idx_start, p1.bone_idx_cnt, p1.bone_idx_ess_cnt}),
            std::vector<int>({0, 4, 3, 3, 6, 3, 3, 3, 2, 1, 1}));
  const qel_CRtLoadPacket& p0 = v.packets[0];
  EXPECT_EQ(
      std::vector<int>({p0.vert_start, p0.vert_cnt, p0.vert_ess_cnt, p0.idx_cnt, p0.idx_ess_cnt, p0.bone_idx_cnt}),
      std::vector<int>({0, 4, 3, 6, 3, 2}));

  // families: packet runs, physical values, and layer-major tables turned per family
  ASSERT_EQ(v.families.size(), 2u);
  const qel_CRtLoadFamily& f0 = v.families[0];
  const qel_CRtLoadFamily& f1 = v.families[1];
  // Family 1 is used by primitives only. Its run is empty and starts at 2, where the run of family
  // 0 ends.
  EXPECT_EQ(std::vector<int>({f0.packet_start, f0.packet_cnt, f1.packet_start, f1.packet_cnt}),
            std::vector<int>({0, 2, 2, 0}));
  // The file lists 1 0 for layer 0 and 2 -1 for layer 1, so family 0 takes the first of each pair
  // and family 1 the second.
  EXPECT_EQ(f0.tex_idx, std::vector<int>({1, 2}));
  EXPECT_EQ(f1.tex_idx, std::vector<int>({0, -1}));
  EXPECT_EQ(f0.sampler_mode, std::vector<int>({65, 2}));
  EXPECT_EQ(f1.sampler_mode, std::vector<int>({8, 0}));
  EXPECT_EQ(f1.mtl, "m1");
  EXPECT_EQ(std::vector<float>({f0.frict, f0.softness, f0.bounce, f1.frict, f1.softness, f1.bounce}),
            std::vector<float>({0.125f, 0.375f, 0.625f, 0.25f, 0.5f, 0.75f}));

  // streams frame-major, texture sets outermost
  EXPECT_EQ(v.frm_cnt, 2);
  EXPECT_EQ(v.key_array, std::vector<float>({0.0f, 0.5f}));
  // FrameOf gives the start of a frame, and the caller adds components times vertex plus
  // component. Here that is offset 17 in frame 1, whose value is 100 + 50 + 2 = 152.
  EXPECT_EQ(v.FrameOf(v.point_array, 3, 1)[3 * 5 + 2], StreamValue(0, 1, 5, 2));
  EXPECT_EQ(v.FrameOf(v.coloralpha_array, 4, 1)[4 * 6 + 3], StreamValue(5000, 1, 6, 3));
  // Arguments are the texture set, then the frame. Set 1 adds 1000 to the base, so vertex 4,
  // component 1 of frame 0 holds 21041; swapping the two arguments would read a different number.
  EXPECT_EQ(v.TexCoordOf(1, 0)[2 * 4 + 1], StreamValue(21000, 0, 4, 1));
  EXPECT_EQ(v.TexCoordOf(0, 1)[2 * 3], StreamValue(20000, 1, 3, 0));
  // The file has no normals. An absent stream gives a null pointer, so callers must test it before
  // they index.
  EXPECT_EQ(v.FrameOf(v.normal_array, 3, 0), nullptr);
  EXPECT_EQ(v.tex_attr_cnt, 2);

  EXPECT_EQ(v.idx_array, std::vector<int>({0, 1, 2, 1, 3, 2, 4, 5, 6}));
  EXPECT_EQ(v.opp_array, std::vector<int>({3, -1, -1, -1, -1, -1}));
  EXPECT_EQ(v.neigh_array, std::vector<int>({-1, 1, -1, -1, -1, -1}));
  EXPECT_EQ(v.bone_idx_array, std::vector<int>({2, 0, 1}));
  // Position 21 is slot 1 of vertex 5, whose weight there is 0.5. The value -1 is allowed even
  // beside a weight that is not zero.
  EXPECT_EQ(v.bone_subscr_array.at(21), -1);
  EXPECT_EQ(v.bone_wgh_array.at(1), 0.75f);
  EXPECT_TRUE(v.has_bones && v.has_bone_subscr && v.closed && !v.sealed && v.caulked && v.could_more_prim);

  ASSERT_EQ(v.spheres.size() + v.capsules.size() + v.boxes.size(), 3u);
  EXPECT_EQ(std::vector<float>({v.spheres[0].center[2], v.spheres[0].radius}), std::vector<float>({3, 4}));
  EXPECT_EQ(std::vector<float>({v.capsules[0].start[0], v.capsules[0].end[2], v.capsules[0].radius}),
            std::vector<float>({5, 10, 11}));
  const qel_CRtLoadBox& b = v.boxes[0];
  // A box record starts with the family index, which must not shift the floats after it: 12 is the
  // first centre coordinate, 0.6 and 0.8 close the quaternion, and 15 to 17 are the extents.
  EXPECT_EQ(std::vector<float>({b.center[0], b.quat[2], b.quat[3], b.locextend[0], b.locextend[2]}),
            std::vector<float>({12, 0.6f, 0.8f, 15, 17}));
  EXPECT_EQ(b.family_idx, 1);

  // the model file
  EXPECT_EQ(m.name, "probe");
  EXPECT_EQ(std::vector<float>(m.range, m.range + 2), std::vector<float>({0, 2}));
  EXPECT_EQ(std::vector<float>(m.bound, m.bound + 6), std::vector<float>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m.bone_name_array, std::vector<std::string>({"a", "b", "c"}));
  // Position 13 is the last of the 7 floats of the second bone.
  EXPECT_EQ(m.bone_transf_array.at(13), 0.8f);
  EXPECT_EQ(m.tex_name_array.at(2), "t2");
  ASSERT_EQ(m.variantdesc_array.size(), 2u);
  EXPECT_EQ(m.variantdesc_array[1].usage, "shadow");
  EXPECT_EQ(m.variantdesc_array[1].prec, 0.5f);
}

TEST_F(LoaderTest, BinaryEncodingLoadsTheSameArrays) {
  // The copy is made from the same text file, so differences between the two loaded variants can
  // come only from the loader's handling of the encodings.
  ConvertFile(dir.Sub("m$0.mdl"), dir.Sub("b.mdl"), qel_SNK_BINARY);
  qel_CRtLoadVariant t = LoadRtVariant(dir.Sub("m$0.mdl"));
  qel_CRtLoadVariant b = LoadRtVariant(dir.Sub("b.mdl"));
  EXPECT_EQ(b.point_array, t.point_array);
  EXPECT_EQ(b.tex_coord_array, t.tex_coord_array);
  EXPECT_EQ(b.bone_subscr_array, t.bone_subscr_array);
  EXPECT_EQ(b.neigh_array, t.neigh_array);
  EXPECT_EQ(b.families.at(1).mtl, "m1");
  EXPECT_EQ(b.boxes.at(0).locextend[1], 16.0f);
  EXPECT_EQ(b.packets.at(1).adj_start, 3);
}

TEST_F(LoaderTest, SubscriptsWithoutBoneDataStayEmpty) {
  // weights in a model without bones: no palettes or weights, the subscript entry empty
  std::map<std::string, std::string> over{{"bone_idx_cnt", "-"},
                                          {"bone_idx_ess_cnt", "-"},
                                          {"packet_array", "4 3 6 3 0 1 3 3 3 3 0 1"},
                                          {"family_array", "7 6 9 6 0 2 2 0 0 0 0 0 0 0"},
                                          {"bone_idx_array", "-"},
                                          {"bone_wgh_array", "-"},
                                          {"bone_subscr_array", ""}};
  TestWriteFile(dir.Sub("n.mdl"), VariantText(over));
  // The model is given as having no bones, which matches the absent palette.
  qel_CRtLoadVariant v = LoadRtVariant(dir.Sub("n.mdl"), 0, 3);
  EXPECT_FALSE(v.has_bones);
  EXPECT_TRUE(v.has_bone_subscr);
  EXPECT_TRUE(v.bone_subscr_array.empty() && v.bone_wgh_array.empty() && v.bone_idx_array.empty());
  // The packet rows still say 1 essential bone beside a total of 0. The loader accepts that when
  // there is no palette and reports the number as stored.
  EXPECT_EQ(v.packets.at(1).bone_idx_ess_cnt, 1);

  // Reuses the same overrides with four values in the subscript entry. Being empty is the only
  // form allowed without bone weights, so this one change must be refused at that entry.
  over["bone_subscr_array"] = "0 0 0 0";
  const std::string text = VariantText(over);
  TestWriteFile(dir.Sub("n.mdl"), text);
  std::string place;
  EXPECT_NE(ErrorOfVariant(dir.Sub("n.mdl"), &place).find("empty without bone weights"), std::string::npos);
  EXPECT_EQ(place, PlaceOfKey(text, "bone_subscr_array"));
}

// A case alters the valid variant just enough to break one rule, and expects both the reason and
// the place, so a refusal for an unrelated cause does not pass.
struct BadCase {
  const char* name;
  std::map<std::string, std::string> over;
  const char* key;     // the entry the error points at; empty for the data chunk
  const char* reason;  // part of the reason
};

// GoogleTest finds this overload through the namespace of its argument and prints the case name
// instead of a dump of the object's bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class LoaderBadVariantTest : public LoaderTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(LoaderBadVariantTest, IsRefusedWithThePlaceOfTheEntry) {
  const BadCase& c = GetParam();
  std::string text = VariantText(c.over);
  TestWriteFile(dir.Sub("bad.mdl"), text);
  std::string place;
  std::string reason = ErrorOfVariant(dir.Sub("bad.mdl"), &place);
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  // An entry that is missing has no place of its own, so such errors point at the opening brace of
  // the data chunk.
  EXPECT_EQ(place, *c.key ? PlaceOfKey(text, c.key) : std::string("2:7")) << reason;
}

// The limits follow from the packet: packet 0 has vertices 0 to 3 and triangles 0 and 1, so index
// 4 and neighbour 2 fail, while packet 1 has a palette of one bone and refuses subscript 1. Three
// texture sets would need 2 * 7 * 2 * 3 = 84 floats. A vert_cnt of 8 contradicts the streams as
// well; the expected place requires the packet sums to be checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderBadVariantTest,
    ::testing::Values(
        BadCase{"index_in_the_next_packet", {{"idx_array", "0 1 2 1 3 4 4 5 6"}}, "idx_array", "outside 0 .. 3"},
        BadCase{"opposite_in_another_packet", {{"opp_array", "4 -1 -1 -1 -1 -1"}}, "opp_array", "outside 0 .. 3"},
        BadCase{"neighbour_past_the_packet", {{"neigh_array", "2 -1 -1 -1 -1 -1"}}, "neigh_array", "outside -1 .. 1"},
        BadCase{"subscript_past_the_palette",
                {{"bone_subscr_array", "1 0 0 0 0 0 0 0 0 1 0 0 1 0 0 0 1 0 0 0 0 -1 0 0 0 0 0 0"}},
                "bone_subscr_array",
                "outside -1 .. 0"},
        BadCase{"palette_bone_not_in_the_model", {{"bone_idx_array", "2 0 3"}}, "bone_idx_array", "outside 0 .. 2"},
        BadCase{"texture_not_in_the_model", {{"tex_idx_array", "1 0 3 -1"}}, "tex_idx_array", "outside -1 .. 2"},
        BadCase{"stream_one_value_short",
                {{"point_array", StreamText(0, 3, 7, 2).substr(4)}},
                "point_array",
                "has 41 values, expected 42"},
        BadCase{"texture_sets_beyond_the_stream", {{"tex_attr_cnt", "3"}}, "tex_coord_array", "expected 84"},
        BadCase{"texture_coordinates_without_sets", {{"tex_attr_cnt", "-"}}, "tex_coord_array", "expected 0"},
        BadCase{"packets_not_adding_up", {{"vert_cnt", "8"}}, "packet_array", "do not add up"},
        BadCase{
            "family_past_the_packets", {{"family_array", "7 6 9 6 3 2 3 0 0 0 0 0 0 0"}}, "family_array", "runs past"},
        BadCase{"family_sums_not_its_packets",
                {{"family_array", "7 6 9 6 3 1 2 0 0 0 0 0 0 0"}},
                "family_array",
                "sums differ"},
        BadCase{"packet_essential_above_total",
                {{"packet_array", "4 5 6 3 2 1 3 1 3 3 1 1"}},
                "packet_array",
                "inconsistent"},
        BadCase{"box_index_not_its_family",
                {{"prim_box_center_quad_locextend_array", "0 12.0 13.0 14.0 0.0 0.0 0.6 0.8 15.0 16.0 17.0"}},
                "prim_box_center_quad_locextend_array",
                "differs"},
        BadCase{"box_without_its_int",
                {{"prim_box_center_quad_locextend_array", "12.0 13.0 14.0 0.0 0.0 0.6 0.8 15.0 16.0 17.0"}},
                "prim_box_center_quad_locextend_array",
                "an int and ten floats"},
        BadCase{"weights_without_palette_count",
                {{"bone_idx_cnt", "-"},
                 {"bone_idx_ess_cnt", "-"},
                 {"packet_array", "4 3 6 3 0 1 3 3 3 3 0 1"},
                 {"family_array", "7 6 9 6 0 2 2 0 0 0 0 0 0 0"}},
                "",
                "bone data without"},
        BadCase{"float_count", {{"vert_cnt", "7.0"}}, "vert_cnt", "not an int"},
        BadCase{"flag_not_0_or_1", {{"closed", "2"}}, "closed", "not 0 or 1"},
        BadCase{"missing_frames", {{"frm_cnt", "-"}}, "", "\"frm_cnt\" is missing"},
        BadCase{"no_frame", {{"frm_cnt", "0"}, {"key_array", ""}}, "frm_cnt", "is 0"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Text that breaks the grammar, with the place of the offending token.
struct SyntaxCase {
  const char* name;
  const char* text;
  // Line and column, both counted from 1.
  const char* place;
  const char* reason;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class LoaderSyntaxTest : public LoaderTest, public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P(LoaderSyntaxTest, NamesLineAndColumn) {
  const SyntaxCase& c = GetParam();
  // Written as it stands, without VariantText, since the place depends on the exact characters.
  TestWriteFile(dir.Sub("s.mdl"), c.text);
  std::string place;
  std::string reason = ErrorOfVariant(dir.Sub("s.mdl"), &place);
  EXPECT_EQ(place, c.place) << reason;
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
}

// Places mark the start of the bad token: 1.0x is reported at its 1, column 18. Inside a string it
// is the offending character itself, such as the backslash at 2:15, where CR LF has counted as one
// line break. An unclosed chunk is reported one column past the last character. 2147483648 is the
// first value too large for a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderSyntaxTest,
    ::testing::Values(
        SyntaxCase{"junk_after_a_float", "data: {\n  key_array: 0.0 1.0x\n}\n", "2:18", "expected a value or a key"},
        SyntaxCase{"int_beyond_32_bits", "data: { vert_cnt: 2147483648 }", "1:19", "an int outside 32 bits"},
        SyntaxCase{"float_beyond_the_range", "data: { key_array: 1e39 }", "1:20", "beyond the float range"},
        SyntaxCase{"bad_escape", "data: {\r\n mtl_array: \"a\\q\" }", "2:15", "bad escape"},
        SyntaxCase{"string_across_lines", "data: { mtl_array: \"a\nb\" }", "1:22", "line break"},
        SyntaxCase{"blank_before_colon", "format : \"x\"", "1:1", "expected a key"},
        SyntaxCase{"unclosed_chunk", "format: \"x\" data: { a: 1", "1:25", "ends inside a chunk"},
        SyntaxCase{"stray_brace", "a: 1 }", "1:6", "'}' without '{'"},
        SyntaxCase{"string_glued_to_a_value", "a: \"s\"1", "1:7", "white space after a value"},
        SyntaxCase{"wrong_format", "format: \"trelvox_model_runtime_164x12\" data: { }", "1:1", "the format is not"}),
    [](const ::testing::TestParamInfo<SyntaxCase>& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, TextValuesReadAsTheChunkFormatSays) {
  // ints where floats go, non-finite words, escapes, comments, a byte-order mark, CR line ends
  TestWriteFile(dir.Sub("v.mdl"),
                "\xEF\xBB\xBF# comment\rformat: \"trelvox_model_runtime_164x12\" data:{name:\"a\\\"\\x41\\t\"\r"
                "bound: 1 -inf +inf nan .5 1e-50 bone_cnt: 0 bone_name_array: bone_transf_array: tex_name_array:"
                " variant_cnt: 0 variantdesc_array: inf: 3 }");
  qel_CRtLoadModel m = LoadRtModelFile(dir.Sub("v.mdl"));
  // The escapes yield a quote, the letter for hex 41 and a tab, so the name has four characters.
  EXPECT_EQ(m.name, "a\"A\t");
  EXPECT_EQ(m.bound[0], 1.0f);
  EXPECT_EQ(m.bound[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(m.bound[2], std::numeric_limits<float>::infinity());
  // A NaN is unequal to itself, so it needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(m.bound[3]));
  EXPECT_EQ(m.bound[4], 0.5f);
  // 1e-50 is too small for a float and becomes 0, whereas 1e39, too large, is refused in the
  // syntax cases. Only overflow is an error.
  EXPECT_EQ(m.bound[5], 0.0f);
  EXPECT_TRUE(m.variants.empty());
}

TEST_F(LoaderTest, EveryCutOfABinaryFileFailsAtItsFirstLength) {
  ConvertFile(dir.Sub("m$0.mdl"), dir.Sub("b.mdl"), qel_SNK_BINARY);
  const std::string bytes = TestReadFile(dir.Sub("b.mdl"));
  // Starts at 8, the length of the signature; with less than that the bytes would not be
  // recognised as binary. At 8 itself the length field is missing, and from there on it promises
  // more than the file holds.
  for (size_t len = 8; len < bytes.size(); ++len) {
    std::string place;
    std::string reason = ErrorOfVariantBytes(bytes.substr(0, len), &place);
    // Binary places are byte offsets after an @. The outer length sits at offset 8 and must be
    // compared with the file size before anything inside is read, so a later offset means that the
    // loader went on into cut data.
    ASSERT_EQ(place, "@8") << "cut at " << len << ": " << reason;
    ASSERT_FALSE(reason.empty());
  }
  // The opposite case: one byte too many, reported at the offset where the chunk should have
  // ended.
  TestWriteFile(dir.Sub("long.mdl"), bytes + '\0');
  std::string place;
  EXPECT_NE(ErrorOfVariant(dir.Sub("long.mdl"), &place).find("after the top-level chunk"), std::string::npos);
  EXPECT_EQ(place, "@" + std::to_string(bytes.size()));
}

TEST_F(LoaderTest, DamagedBytesLoadOrFailWithAPlace) {
  // every byte of each encoding flipped in turn: a load or a located error, nothing else
  ConvertFile(dir.Sub("m$0.mdl"), dir.Sub("b.mdl"), qel_SNK_BINARY);
  for (const char* name : {"b.mdl", "m$0.mdl"}) {
    const std::string bytes = TestReadFile(dir.Sub(name));
    int refused = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::string damaged = bytes;
      // XOR with a constant that is not zero changes the byte whatever its value, so no round
      // tests the undamaged file.
      damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
      try {
        // Loading may succeed, since a changed byte inside a float is still a float. Another
        // exception type is not caught and fails the test, as does a crash.
        LoadRtVariantBytes("d.mdl", damaged, 3, 3);
      } catch (const qel_CRtLoadError& e) {
        ++refused;
        ASSERT_FALSE(e.GetPlace().empty()) << name << " byte " << i << ": " << e.what();
      }
    }
    // Guards against a loader that accepts anything: at least one damaged copy must have been
    // refused.
    EXPECT_GT(refused, 0) << name;
  }
}

TEST_F(LoaderTest, CountsBeyondTheFileAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* place;
  };
  // The signature is 8 bytes long, so the offsets in the cases below count from there.
  const std::string magic = "\x89TVXSNK\x01";
  const std::string u32_max = "\xFF\xFF\xFF\xFF";
  // Built from a count and a character, because a literal would end at its first zero byte.
  const std::string zero = std::string(4, '\0');
  // The explicit lengths keep the embedded zeros and must match the bytes written. The outer
  // length fits the bytes that follow, as in "runs", where 13 = 4 + 4 + 1 + 4, so the huge count
  // is the only error. Its place is the end of the prefix: 8 + 13 = 21 there and 8 + 18 = 26 for
  // "floats". An empty run is reported one byte earlier, at 25, in front of its count.
  const Case cases[] = {
      {"entries", magic + std::string("\x04\0\0\0", 4) + u32_max, "@12"},
      {"runs", magic + std::string("\x0D\0\0\0\x01\0\0\0\x01\0\0\0a", 13) + u32_max, "@21"},
      {"floats", magic + std::string("\x12\0\0\0\x01\0\0\0\x01\0\0\0a\x01\0\0\0\x02", 18) + u32_max, "@26"},
      {"key", magic + std::string("\x0C\0\0\0\x01\0\0\0", 8) + u32_max + zero, "@16"},
      {"empty_run", magic + std::string("\x12\0\0\0\x01\0\0\0\x01\0\0\0a\x01\0\0\0\x01", 18) + zero, "@25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWriteFile(dir.Sub("c.mdl"), c.bytes);
    std::string place;
    EXPECT_FALSE(ErrorOfVariant(dir.Sub("c.mdl"), &place).empty());
    EXPECT_EQ(place, c.place);
  }
  // nesting deeper than 256 levels fails instead of exhausting the stack
  std::string deep = "a: ";
  // The chunks are never closed, so the depth check has to act on the way down; a reader that
  // recursed first would go 100000 levels deep before it met the end of the text.
  for (int i = 0; i < 100000; ++i) deep += "{ b: ";
  TestWriteFile(dir.Sub("deep.mdl"), deep);
  EXPECT_NE(ErrorOfVariant(dir.Sub("deep.mdl")).find("deeper than 256"), std::string::npos);
}

TEST(LoaderPathTest, VariantIndexGoesBeforeTheSuffix) {
  EXPECT_EQ(RtVariantPathOf("out/level/props/crate.mdl", 3), "out/level/props/crate$3.mdl");
  // A dot in a directory name is not a suffix: only the part after the last slash counts, and
  // without a dot there the index goes at the end.
  EXPECT_EQ(RtVariantPathOf("out.d/crate", 0), "out.d/crate$0");
  EXPECT_EQ(RtVariantPathOf("crate", 12), "crate$12");
  // With several dots the last one starts the suffix.
  EXPECT_EQ(RtVariantPathOf("a/b.c.mdl", 1), "a/b.c$1.mdl");
  // A name that consists only of a suffix gets the index in front, leaving nothing before the $.
  EXPECT_EQ(RtVariantPathOf(".mdl", 1), "$1.mdl");
}

TEST(LoaderFileTest, AMissingFileNamesItself) {
  try {
    LoadRtModel("/nonexistent/m.mdl");
    // Reached only when the load did not throw; without this line the test would pass silently in
    // that case.
    ADD_FAILURE() << "loaded";
  } catch (const qel_CRtLoadError& e) {
    EXPECT_EQ(e.GetFile(), "/nonexistent/m.mdl");
    // An error about the file as a whole has no place, so the message goes straight from the name
    // to the reason, without an empty field between two colons.
    EXPECT_EQ(std::string(e.what()), "/nonexistent/m.mdl: cannot be opened");
  }
}

}  // namespace
