// Tests of the runtime files and the index entry, read back through the chunk tree reader.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixture_mesh.h"
#include "fixtures/fixture_msg.h"
#include "tool/prep/tool_prep_store.h"

namespace {

namespace fs = std::filesystem;

// A path that can't be opened gives an empty string, the same as an empty file, because inserting
// rdbuf() then adds no characters. Tests that compare two files therefore check separately that
// the bytes are not empty, or two missing files would count as equal.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses bytes held in memory, so the same helper serves files read by ReadBytes and the index log
// that WriteLog collects. The name labels both the stream and the parse. The result can be null,
// which Content passes on for its caller to assert.
qel_CUtilPtr<qel_CUtilSnkChunk> ReadTree(const std::string& name, std::string bytes) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>(name.c_str(), std::move(bytes));
  return qel_CUtilSnkWork::ReadStreamSimple(nullptr, name.c_str(), in.Get(), false);
}

// Keeps file order and repeated keys, so comparing the result with a literal list checks the order
// of entries, and that none is missing, extra or doubled.
std::vector<std::string> KeysOf(const qel_CUtilSnkChunk* chunk) {
  std::vector<std::string> out;
  for (const qel_CUtilSnkEntry& e : chunk->entry_array) out.push_back(e.key.GetStd());
  return out;
}

// Returns the first entry with the key, as a reference into the chunk, so the tree must outlive
// it. A missing key is a non-fatal failure: the test goes on with the empty stand-by entry and can
// report further mismatches.
const qel_CUtilSnkEntry& EntryOf(const qel_CUtilSnkChunk* chunk, const std::string& key) {
  for (const qel_CUtilSnkEntry& e : chunk->entry_array)
    if (e.key.GetStd() == key) return e;
  // Static because the function returns a reference; a plain local would be gone by the time the
  // caller reads it.
  static const qel_CUtilSnkEntry missing;
  ADD_FAILURE() << "no entry " << key;
  return missing;
}

// A value of another type is reported but still pushed, so the vector keeps the length of the
// entry and the later comparison shows which position is off. An entry that is there without
// values gives an empty vector and no failure; an absent one gives the same vector plus the
// failure from EntryOf.
std::vector<int> IntsOf(const qel_CUtilSnkChunk* chunk, const std::string& key) {
  std::vector<int> out;
  for (const qel_CUtilSnkValue& v : EntryOf(chunk, key).value_array) {
    EXPECT_EQ(v.type, qel_CUtilSnkValue::INT) << key;
    out.push_back(v.i);
  }
  return out;
}

// The type check is strict: a float that is a whole number, such as the 0 in a key array, must
// still read back as FLOAT. This holds for the text encoding too, where the two number types have
// to stay distinguishable. Callers compare the values with ==, so they must survive the round trip
// exactly.
std::vector<float> FloatsOf(const qel_CUtilSnkChunk* chunk, const std::string& key) {
  std::vector<float> out;
  for (const qel_CUtilSnkValue& v : EntryOf(chunk, key).value_array) {
    EXPECT_EQ(v.type, qel_CUtilSnkValue::FLOAT) << key;
    out.push_back(v.f);
  }
  return out;
}

// Unlike the int and float readers this one does not check the value type; a value of another type
// shows up only through the comparison of its string.
std::vector<std::string> StrsOf(const qel_CUtilSnkChunk* chunk, const std::string& key) {
  std::vector<std::string> out;
  for (const qel_CUtilSnkValue& v : EntryOf(chunk, key).value_array) out.push_back(v.s.GetStd());
  return out;
}

// For entries that must hold exactly one int. On a wrong count the failure is recorded and the
// first value, or 0 if there is none, is returned, so the caller's own comparison still runs
// without reading past the end.
int IntOf(const qel_CUtilSnkChunk* chunk, const std::string& key) {
  std::vector<int> v = IntsOf(chunk, key);
  EXPECT_EQ(v.size(), 1u) << key;
  return v.empty() ? 0 : v[0];
}

// The pointers are borrowed from the tree and hold no reference of their own. They are good only
// while the chunk passed in is alive; Content and WriteLog wrap the one they return in a counted
// pointer for that reason.
std::vector<const qel_CUtilSnkChunk*> ChunksOf(const qel_CUtilSnkChunk* chunk, const std::string& key) {
  std::vector<const qel_CUtilSnkChunk*> out;
  for (const qel_CUtilSnkValue& v : EntryOf(chunk, key).value_array) {
    EXPECT_EQ(v.type, qel_CUtilSnkValue::CHUNK) << key;
    out.push_back(v.chunk.Get());
  }
  return out;
}

// The full list of thirty keys of one variant chunk in the index, in the order written. It is
// compared with KeysOf by equality, so adding, dropping or moving an entry in the writer means
// changing this list too.
const std::vector<std::string> kIndexVariantKeys = {
    "variant_idx",  "kind_pat",     "packet_max_vert_cnt", "packet_max_tri_cnt", "packet_max_bone_cnt",
    "prec",         "usage",        "optimized",           "closed",             "sealed",
    "caulked",      "family_cnt",   "vert_cnt",            "vert_ess_cnt",       "tri_cnt",
    "tri_ess_cnt",  "bone_idx_cnt", "bone_idx_ess_cnt",    "packet_cnt",         "key_cnt",
    "has_bones",    "has_bone_subscr", "has_opp",          "has_neigh",          "has_normal",
    "has_tangentu", "has_tangentv", "has_coloralpha",      "tex_layer_cnt",      "tex_attr_cnt"};

// Shared ground of the tests: a configuration without packs, a recorder that catches what the
// handler reports, and a directory of the test's own. A test adds packs, makes a source model in
// the pool, calls Build and then one of the write functions, and reads the files back with
// Content.
class WriteTest : public ::testing::Test {
 protected:
  WriteTest()
      : handler(qel_MakePtr<qel_CUtilMsgHandler>()), rec(qel_MakePtr<qel_TestRecorder>()), cfg(qel_MakePtr<qel_CToolPrepCfg>()) {
    handler->RegisterBack(rec.Get());
    cfg->process_msg_step = 1e30f;
    // The process id and the test's name keep runs side by side out of each other's files.
    // Parameterised tests have slashes in their names, for example Encodings/WriteEncodingTest,
    // which would turn into nested folders, so each slash becomes an underscore.
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& ch : name)
      if (ch == '/') ch = '_';
    dir = fs::temp_directory_path() / ("trelvox_write_test_" + std::to_string(::getpid()) + "_" + name);
    // Clears leftovers of an earlier process that had the same id. The directory is not created
    // here, so the writer has to make the folders it needs; tests that place files by hand before
    // any write create them first.
    fs::remove_all(dir);
  }
  // Also runs after a failed ASSERT, which only returns from the test body, so a failing test
  // leaves no files either.
  ~WriteTest() override { fs::remove_all(dir); }

  // Must come before Build, which reads the packs from cfg. The limits keep their defaults unless
  // the caller sets them through the returned pointer. That happens after the local qel_CUtilPtr
  // is gone, so the pack lives on through the reference in pack_array.
  qel_CToolPrepCfgPack* AddPack(const char* kind_pat, const char* usage_pat, std::vector<const char*> usage_set = {}) {
    qel_CUtilPtr<qel_CToolPrepCfgPack> pack = qel_MakePtr<qel_CToolPrepCfgPack>();
    pack->kind_pat = kind_pat;
    pack->usage_pat = usage_pat;
    for (const char* u : usage_set) pack->usage_set.InsertBack(qel_CUtilStr(u));
    cfg->pack_array.InsertBack(pack.Get());
    return pack.Get();
  }
  // Builds without a list of variant pools, one variant after the other, with the results in the
  // fixture's pool. The tests of parallel building use this as their reference.
  qel_CToolPrepRtModel* Build(qel_CToolPrepModel* m) { return BuildRtModel(handler.Get(), pool, cfg.Get(), m); }
  std::string PathOf(const char* rel) const { return (dir / rel).string(); }
  // the content chunk of the written file at path, which is in the configured encoding
  qel_CUtilPtr<qel_CUtilSnkChunk> Content(const std::string& path, const char* format) {
    const std::string bytes = ReadBytes(path);
    // Checked before parsing, because the reader takes both encodings: a writer that ignored
    // cfg->binary would otherwise still give a correct tree.
    EXPECT_EQ(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              static_cast<bool>(cfg->binary))
        << path;
    qel_CUtilPtr<qel_CUtilSnkChunk> top = ReadTree(path, bytes);
    // A null tree goes back as it is; callers assert on the result before they use it.
    if (!top) return top;
    // The outer level holds exactly these two entries in this order: the format string, then a
    // single chunk with the real content.
    EXPECT_EQ(KeysOf(top.Get()), (std::vector<std::string>{"format", "data"}));
    EXPECT_EQ(StrsOf(top.Get(), "format"), std::vector<std::string>{format});
    std::vector<const qel_CUtilSnkChunk*> data = ChunksOf(top.Get(), "data");
    EXPECT_EQ(data.size(), 1u);
    // top is released on return, so the content chunk needs a counted pointer of its own to
    // outlive it. The const_cast only undoes the const that ChunksOf adds; the tests don't change
    // the tree.
    return data.empty() ? qel_CUtilPtr<qel_CUtilSnkChunk>()
                        : qel_CUtilPtr<qel_CUtilSnkChunk>(const_cast<qel_CUtilSnkChunk*>(data[0]));
  }

  // Declared first and so destroyed last: the models that tests build in the pool outlast the
  // other members.
  qel_TestPool pool;
  qel_CUtilPtr<qel_CUtilMsgHandler> handler;
  qel_CUtilPtr<qel_TestRecorder> rec;
  qel_CUtilPtr<qel_CToolPrepCfg> cfg;
  fs::path dir;
};

// ---------------------------------------------------------------------------
// Files, names, order and encodings

class WriteEncodingTest : public WriteTest, public ::testing::WithParamInterface<bool> {};

// The target folders don't exist beforehand, so this also covers their creation. The variants come
// before the model file, and a variant's name is the model path with $ and its index put before
// the extension: tree.mdl gives tree$0.mdl and tree$1.mdl.
TEST_P(WriteEncodingTest, VariantFilesThenModelFileInBothEncodings) {
  cfg->binary = GetParam();
  AddPack("*", "*");
  qel_CToolPrepFamily* fam = TestFamily(pool);
  qel_CToolPrepVariant* v0 = TestVariant(pool, {"lod0"}, TestTetrahedron(pool, fam));
  qel_CToolPrepVariant* v1 = TestVariant(pool, {"lod1"}, TestCube(pool, fam, true));
  // Variants are ordered by rising prec, so the tetrahedron with 0 stays variant 0 and the cube
  // becomes variant 1, which the counts below rely on.
  v1->prec = 1;
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "tree", {v0, v1}));
  std::string model_path = PathOf("out/deep/tree.mdl");
  // Drops whatever Build reported, so the comparison below sees just the messages of the write.
  rec->reports.clear();
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, model_path, rm);

  const std::string p0 = PathOf("out/deep/tree$0.mdl");
  const std::string p1 = PathOf("out/deep/tree$1.mdl");
  std::vector<std::string> texts;
  for (const qel_TestReport& r : rec->reports) {
    EXPECT_EQ(r.kind, qel_MSG_INFO);
    EXPECT_EQ(r.code, "tool/prep/tool_prep_normal.store");
    texts.push_back(r.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Writing variant 0 of model \"tree\" into \"" + p0 + "\"...",
                                             "Writing variant 1 of model \"tree\" into \"" + p1 + "\"...",
                                             "Writing model \"tree\" into \"" + model_path + "\"..."}));
  for (const std::string& p : {p0, p1, model_path}) {
    SCOPED_TRACE(p);
    std::string bytes = ReadBytes(p);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              GetParam());
  }
  qel_CUtilPtr<qel_CUtilSnkChunk> var1 = Content(p1, "trelvox_modelvariant_runtime_164x12");
  ASSERT_TRUE(var1);
  // The cube's corners are not shared between sides: 6 sides with 4 corners each give 24 vertices,
  // and 12 triangles with 3 corners each give 36 indices.
  EXPECT_EQ(IntOf(var1.Get(), "vert_cnt"), 24);
  EXPECT_EQ(IntOf(var1.Get(), "idx_cnt"), 36);
  qel_CUtilPtr<qel_CUtilSnkChunk> model = Content(model_path, "trelvox_model_runtime_164x12");
  ASSERT_TRUE(model);
  EXPECT_EQ(IntOf(model.Get(), "variant_cnt"), 2);
  // no temporary files left beside the targets
  int file_cnt = 0;
  // Adds 1 for each regular file; two variant files and the model file make 3, and a forgotten
  // temporary file would raise the count.
  for (const auto& e : fs::directory_iterator(dir / "out/deep")) file_cnt += e.is_regular_file();
  EXPECT_EQ(file_cnt, 3);
}

// Runs each TEST_P of the suite once per encoding, including those defined further down, since
// gtest expands the suite when the program starts. The names may hold only letters, digits and
// underscores, and they end up in the test directory's name.
INSTANTIATE_TEST_SUITE_P(Encodings, WriteEncodingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Binary" : "Text"; });

// ---------------------------------------------------------------------------
// Variant file

TEST_F(WriteTest, PlainVariantWritesOnlyItsUnconditionalEntries) {
  // A lone triangle with none of the has_ flags set shows the smallest variant file: no bone,
  // adjacency, normal, tangent, colour, texture coordinate or primitive entries. The other entries
  // are there even when they have nothing to say.
  AddPack("*", "*");
  qel_CToolPrepFamily* fam = TestFamily(pool, "wood");
  qel_CToolPrepFace* f =
      TestFace(pool, fam, TestVertex(pool, {0, 0, 0}), TestVertex(pool, {1, 0, 0}), TestVertex(pool, {0, 1, 0}));
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {TestVariant(pool, {"v"}, {f})}));
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("m.mdl"), rm);
  qel_CUtilPtr<qel_CUtilSnkChunk> c = Content(PathOf("m$0.mdl"), "trelvox_modelvariant_runtime_164x12");
  ASSERT_TRUE(c);
  EXPECT_EQ(KeysOf(c.Get()),
            (std::vector<std::string>{"vert_cnt", "vert_ess_cnt", "idx_cnt", "idx_ess_cnt", "packet_cnt", "family_cnt",
                                      "closed", "sealed", "caulked", "packet_array", "family_array", "idx_array",
                                      "tex_layer_cnt", "tex_idx_array", "sampler_mode_array", "frm_cnt", "key_array",
                                      "point_array", "mtl_array", "frict_array", "softness_array", "bounce_array",
                                      "could_more_prim"}));
  // There is a single packet with a row of six values. Three distinct corners and one triangle
  // make both the vertex and the index counts 3.
  EXPECT_EQ(IntsOf(c.Get(), "packet_array"), (std::vector<int>{3, 3, 3, 3, 0, 0}));
  EXPECT_EQ(IntsOf(c.Get(), "family_array"), (std::vector<int>{3, 3, 3, 3, 0, 0, 1}));
  EXPECT_EQ(IntsOf(c.Get(), "idx_array"), (std::vector<int>{0, 1, 2}));
  // A variant without animation still has one frame, with key 0, so readers need no special case
  // for still models.
  EXPECT_EQ(IntOf(c.Get(), "frm_cnt"), 1);
  EXPECT_EQ(FloatsOf(c.Get(), "key_array"), std::vector<float>{0});
  EXPECT_EQ(FloatsOf(c.Get(), "point_array"), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(StrsOf(c.Get(), "mtl_array"), std::vector<std::string>{"wood"});
  // The family has no texture layers, so the entry holds no values. It must be present all the
  // same, as a missing key would fail in EntryOf.
  EXPECT_TRUE(IntsOf(c.Get(), "tex_idx_array").empty());
}

// Every entry: bones, adjacency, every attribute, two frames, texture sets and primitives.
TEST_P(WriteEncodingTest, FullVariantWritesEveryEntryInOrder) {
  cfg->binary = GetParam();
  AddPack("*", "*")->packet_max_bone_cnt = 0;
  qel_CToolPrepFamily* fam = TestFamily(pool, "wood", {"a.png"});
  fam->frict = 0.5f;
  // Only this vertex moves, from z 0 to z 1 over two frames; b and c have constant positions. That
  // mix shows whether constant values are repeated for the second frame.
  qel_CToolPrepVertex* a = TestVertexFrm(pool, TestFrames3(pool, {{0, 0, 0}, {0, 0, 1}}), qel_CToolPrepFrmVec3({0, 0, 1}));
  qel_CToolPrepVertex* b = TestVertex(pool, {1, 0, 0}, {0, 0, 1});
  qel_CToolPrepVertex* c = TestVertex(pool, {0, 1, 0}, {0, 0, 1});
  for (qel_CToolPrepVertex* v : {a, b, c}) {
    v->tangentu = qel_CToolPrepFrmVec3({1, 0, 0});
    v->tangentv = qel_CToolPrepFrmVec3({0, 1, 0});
    v->coloralpha = qel_CToolPrepFrmVec4({1, 0.5f, 0.25f, 1});
    TestAddTexCoord(pool, v, {0.5f, 0.5f});
  }
  // Only b has a second texture coordinate set, which makes the variant carry two sets and forces
  // a filler for a and c.
  TestAddTexCoord(pool, b, {0.75f, 0.25f});
  // Only a is bound to a bone, with full weight. The name has to match the bone list given to
  // TestModel below, where it has index 0.
  TestSetBone(pool, a, "root", 1);
  qel_CToolPrepFace* f = TestFace(pool, fam, a, b, c);
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {f});
  v->key = TestKeys(pool, {0, 0.5f});
  // The flags are set together with the vertex fields filled above. The plain triangle earlier
  // sets none of them and gets none of the matching entries.
  v->has_bones = v->has_opp = v->has_neigh = v->has_normal = true;
  v->has_tangentu = v->has_tangentv = v->has_coloralpha = true;
  // A lone triangle is not closed as a shape, so the 1 expected in the file comes from this flag
  // and not from a look at the geometry.
  v->closed = true;
  // Within each primitive the centre, end points, radius and extents use different numbers, so
  // swapped fields or components would show in the flat arrays.
  qel_CToolPrepPrimSphere* s = qel_PoolNew<qel_CToolPrepPrimSphere>(pool);
  s->family = fam;
  s->center = {1, 2, 3};
  s->radius = 4;
  qel_InsertBackOf(pool, v->prim_sphere_array, s);
  qel_CToolPrepPrimCapsule* cap = qel_PoolNew<qel_CToolPrepPrimCapsule>(pool);
  cap->family = fam;
  cap->start = {1, 2, 3};
  cap->end = {4, 5, 6};
  cap->radius = 7;
  qel_InsertBackOf(pool, v->prim_capsule_array, cap);
  qel_CToolPrepPrimBox* box = qel_PoolNew<qel_CToolPrepPrimBox>(pool);
  box->family = fam;
  box->center = {1, 2, 3};
  box->quat = {0, 0, 0, 1};
  box->locextend = {4, 5, 6};
  qel_InsertBackOf(pool, v->prim_box_array, box);

  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {v}, {"root"}));
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("m.mdl"), rm);
  qel_CUtilPtr<qel_CUtilSnkChunk> ch = Content(PathOf("m$0.mdl"), "trelvox_modelvariant_runtime_164x12");
  ASSERT_TRUE(ch);
  const qel_CUtilSnkChunk* cc = ch.Get();
  EXPECT_EQ(KeysOf(cc),
            (std::vector<std::string>{"vert_cnt",
                                      "vert_ess_cnt",
                                      "idx_cnt",
                                      "idx_ess_cnt",
                                      "bone_idx_cnt",
                                      "bone_idx_ess_cnt",
                                      "packet_cnt",
                                      "family_cnt",
                                      "closed",
                                      "sealed",
                                      "caulked",
                                      "packet_array",
                                      "family_array",
                                      "bone_idx_array",
                                      "idx_array",
                                      "opp_array",
                                      "neigh_array",
                                      "tex_layer_cnt",
                                      "tex_idx_array",
                                      "sampler_mode_array",
                                      "frm_cnt",
                                      "key_array",
                                      "bone_wgh_array",
                                      "bone_subscr_array",
                                      "point_array",
                                      "normal_array",
                                      "tangentu_array",
                                      "tangentv_array",
                                      "coloralpha_array",
                                      "tex_attr_cnt",
                                      "tex_coord_array",
                                      "mtl_array",
                                      "frict_array",
                                      "softness_array",
                                      "bounce_array",
                                      "prim_sphere_center_radius_array",
                                      "prim_sphere_family_idx_array",
                                      "prim_capsule_start_end_radius_array",
                                      "prim_capsule_family_idx_array",
                                      "prim_box_center_quad_locextend_array",
                                      "prim_box_family_idx_array",
                                      "could_more_prim"}));
  EXPECT_EQ(IntOf(cc, "closed"), 1);
  EXPECT_EQ(IntOf(cc, "frm_cnt"), 2);
  EXPECT_EQ(FloatsOf(cc, "key_array"), (std::vector<float>{0, 0.5f}));
  // frame by frame, vertex by vertex: the constant points repeat in frame 1
  EXPECT_EQ(FloatsOf(cc, "point_array"), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0}));
  std::vector<float> normals, colours;
  // Six rounds are 2 frames times 3 vertices. The normals and colours are constant, yet the file
  // repeats them for each frame, just as it does the points.
  for (int i = 0; i < 6; ++i) {
    normals.insert(normals.end(), {0, 0, 1});
    colours.insert(colours.end(), {1, 0.5f, 0.25f, 1});
  }
  EXPECT_EQ(FloatsOf(cc, "normal_array"), normals);
  EXPECT_EQ(FloatsOf(cc, "coloralpha_array"), colours);
  // The triangle has no neighbour at any of its three edges, so each slot holds -1 in both arrays.
  EXPECT_EQ(IntsOf(cc, "opp_array"), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(IntsOf(cc, "neigh_array"), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(IntsOf(cc, "bone_idx_array"), std::vector<int>{0});
  // Four weights per vertex: a has 1, 0, 0, 0 and the unbound b and c have zeros. Weights are not
  // repeated per frame, which is why there are 12 values and not 24.
  EXPECT_EQ(FloatsOf(cc, "bone_wgh_array"), (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // one bone in the palette: every subscript names it
  EXPECT_EQ(IntsOf(cc, "bone_subscr_array"), std::vector<int>(12, 0));
  // set by set, frame by frame, vertex by vertex; (0, 0) where a vertex lacks the set
  EXPECT_EQ(IntOf(cc, "tex_attr_cnt"), 2);
  // 2 sets, 2 frames, 3 vertices and 2 components make 24 values. The first row is set 0; the
  // second row is set 1, where b's pair sits between two fillers in each frame.
  EXPECT_EQ(FloatsOf(cc, "tex_coord_array"),
            (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,  //
                                0, 0, 0.75f, 0.25f, 0, 0, 0, 0, 0.75f, 0.25f, 0, 0}));
  EXPECT_EQ(FloatsOf(cc, "frict_array"), std::vector<float>{0.5f});
  EXPECT_EQ(FloatsOf(cc, "prim_sphere_center_radius_array"), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(FloatsOf(cc, "prim_capsule_start_end_radius_array"), (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));
  // the box data begins with the family index as an int
  const qel_CUtilSnkEntry& box_entry = EntryOf(cc, "prim_box_center_quad_locextend_array");
  // Guards the indexing below. The 11 values are the family index, 3 for the centre, 4 for the
  // quaternion and 3 for the extents, so index 7 is the quaternion's w and index 10 the last
  // extent, 6. FloatsOf can't read this entry, as its first value is an int.
  ASSERT_EQ(box_entry.value_array.size(), 11u);
  EXPECT_EQ(box_entry.value_array[0].type, qel_CUtilSnkValue::INT);
  EXPECT_EQ(box_entry.value_array[0].i, 0);
  EXPECT_EQ(box_entry.value_array[7].f, 1);
  EXPECT_EQ(box_entry.value_array[10].f, 6);
  EXPECT_EQ(IntsOf(cc, "prim_box_family_idx_array"), std::vector<int>{0});
}

// Every vertex attribute from its own field with its components in order, and each family
// property from its own field: all values in the fixture differ.
TEST_P(WriteEncodingTest, EveryValueComesFromItsOwnField) {
  cfg->binary = GetParam();
  AddPack("*", "*");
  qel_CToolPrepFamily* fam = TestFamily(pool, "stone", {"a.png"});
  // Quarters have exact binary forms, so the round trip through either encoding can be compared
  // with ==.
  fam->frict = 0.25f;
  fam->softness = 0.5f;
  fam->bounce = 0.75f;
  std::vector<float> point, normal, tangentu, tangentv, coloralpha, tex_coord;
  qel_CToolPrepVertex* corner[3];
  for (int i = 0; i < 3; ++i) {
    // Steps of 30 keep the three vertices in separate ranges, 1 to 18, 31 to 48 and 61 to 78, so a
    // value taken from the wrong vertex can't match. They are small whole numbers, which a float
    // holds exactly.
    const float b = 30.0f * float(i);
    // The added square bends the points off a line: z becomes 3, 34 and 67. Without it (1, 2, 3),
    // (31, 32, 33) and (61, 62, 63) would lie on one line and the triangle would have no area.
    const qel_CToolPrepVec3 p{b + 1, b + 2, b + 3 + float(i * i)};
    const qel_CToolPrepVec3 n{b + 4, b + 5, b + 6};
    const qel_CToolPrepVec3 tu{b + 7, b + 8, b + 9};
    const qel_CToolPrepVec3 tv{b + 10, b + 11, b + 12};
    const qel_CToolPrepVec4 col{b + 13, b + 14, b + 15, b + 16};
    qel_CToolPrepVertex* v = TestVertex(pool, p, n);
    v->tangentu = qel_CToolPrepFrmVec3(tu);
    v->tangentv = qel_CToolPrepFrmVec3(tv);
    v->coloralpha = qel_CToolPrepFrmVec4(col);
    TestAddTexCoord(pool, v, {b + 17, b + 18});
    corner[i] = v;
    // The expected arrays grow in the same loop as the vertices, so they are flat, vertex by
    // vertex, with the components in x, y, z, w order.
    point.insert(point.end(), {p.x, p.y, p.z});
    normal.insert(normal.end(), {n.x, n.y, n.z});
    tangentu.insert(tangentu.end(), {tu.x, tu.y, tu.z});
    tangentv.insert(tangentv.end(), {tv.x, tv.y, tv.z});
    coloralpha.insert(coloralpha.end(), {col.x, col.y, col.z, col.w});
    tex_coord.insert(tex_coord.end(), {b + 17, b + 18});
  }
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, {TestFace(pool, fam, corner[0], corner[1], corner[2])});
  // Points and texture coordinates have no flag here; the other four attributes are written
  // because these are set.
  v->has_normal = v->has_tangentu = v->has_tangentv = v->has_coloralpha = true;
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {v}));
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("m.mdl"), rm);
  qel_CUtilPtr<qel_CUtilSnkChunk> ch = Content(PathOf("m$0.mdl"), "trelvox_modelvariant_runtime_164x12");
  ASSERT_TRUE(ch);
  // one triangle, unoptimised: the vertices in corner order
  EXPECT_EQ(IntsOf(ch.Get(), "idx_array"), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(FloatsOf(ch.Get(), "point_array"), point);
  EXPECT_EQ(FloatsOf(ch.Get(), "normal_array"), normal);
  EXPECT_EQ(FloatsOf(ch.Get(), "tangentu_array"), tangentu);
  EXPECT_EQ(FloatsOf(ch.Get(), "tangentv_array"), tangentv);
  EXPECT_EQ(FloatsOf(ch.Get(), "coloralpha_array"), coloralpha);
  EXPECT_EQ(FloatsOf(ch.Get(), "tex_coord_array"), tex_coord);
  EXPECT_EQ(StrsOf(ch.Get(), "mtl_array"), std::vector<std::string>{"stone"});
  EXPECT_EQ(FloatsOf(ch.Get(), "frict_array"), std::vector<float>{0.25f});
  EXPECT_EQ(FloatsOf(ch.Get(), "softness_array"), std::vector<float>{0.5f});
  EXPECT_EQ(FloatsOf(ch.Get(), "bounce_array"), std::vector<float>{0.75f});
}

// A particle sits at its triangle's corner sum times the float nearest 1/3, to the bit:
// sums of 1 and 3 give 0.33333334 and 1, which one ulp either way of the constant moves.
TEST_P(WriteEncodingTest, ParticlePointsToTheBit) {
  cfg->binary = GetParam();
  AddPack("*", "*");
  // The corners sum to 1 in x and to 3 in both y and z, which gives the two cases to check at
  // once: 1 times the constant, and 3 times it, which rounds to exactly 1.
  qel_CToolPrepFace* f = TestFace(pool, TestFamily(pool), TestVertex(pool, {1, 3, 0}), TestVertex(pool, {0, 0, 3}),
                                  TestVertex(pool, {0, 0, 0}));
  qel_CToolPrepVariant* partic = GenParticVariant(pool, TestVariant(pool, {"v"}, {f}));
  // GenParticVariant hands back a pointer that may be null, and Build below needs a real variant.
  ASSERT_NE(partic, nullptr);
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {partic}));
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("m.mdl"), rm);
  qel_CUtilPtr<qel_CUtilSnkChunk> ch = Content(PathOf("m$0.mdl"), "trelvox_modelvariant_runtime_164x12");
  ASSERT_TRUE(ch);
  const std::vector<float> points = FloatsOf(ch.Get(), "point_array");
  // Four corners with 3 components each. They share one position, so the loop expects the same
  // three numbers at each of them. Equality without tolerance also means that the text encoding
  // must write enough digits to get the same float back.
  ASSERT_EQ(points.size(), 12u);  // the particle's four corners
  for (size_t i = 0; i < points.size(); i += 3) {
    EXPECT_EQ(points[i], 0.33333334f) << i;
    EXPECT_EQ(points[i + 1], 1.0f) << i;
    EXPECT_EQ(points[i + 2], 1.0f) << i;
  }
}

TEST_F(WriteTest, TextureTablesGoLayerByLayerAcrossFamilies) {
  AddPack("*", "*");
  qel_CToolPrepFamily* two = TestFamily(pool, "two", {"a.png", "b.png"});
  // One setting is changed per layer, each of a different sort, so that each slot of the sampler
  // table gets a value of its own and a mix-up of layers or families can be seen.
  two->layer_array->RefAt(0)->wrap_x = "clamp";
  two->layer_array->RefAt(1)->filter = "std";
  qel_CToolPrepFamily* one = TestFamily(pool, "one", {"b.png"});
  one->layer_array->RefAt(0)->wrap_y = "mirror";
  std::vector<qel_CToolPrepFace*> faces = TestTetrahedron(pool, two);
  // Moves the last of the four triangles to the other family, so one variant uses both.
  faces[3]->family = one;
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {TestVariant(pool, {"v"}, faces)}));
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("m.mdl"), rm);
  qel_CUtilPtr<qel_CUtilSnkChunk> c = Content(PathOf("m$0.mdl"), "trelvox_modelvariant_runtime_164x12");
  ASSERT_TRUE(c);
  EXPECT_EQ(IntOf(c.Get(), "tex_layer_cnt"), 2);
  // Layer 0 comes first with a.png and b.png as 0 and 1, one value per family; then layer 1 with
  // b.png for the first family and -1 for the second, which has no such layer. b.png appears in
  // both families but has one index.
  EXPECT_EQ(IntsOf(c.Get(), "tex_idx_array"), (std::vector<int>{0, 1, 1, -1}));
  // Same layout as the texture table: layer 0 gives 1 for the clamped x and 16 for the mirrored y,
  // layer 1 gives 64 for the filter and 0 where the second family has no layer.
  EXPECT_EQ(IntsOf(c.Get(), "sampler_mode_array"), (std::vector<int>{1, 16, 64, 0}));
  EXPECT_EQ(StrsOf(c.Get(), "mtl_array"), (std::vector<std::string>{"two", "one"}));
}

// ---------------------------------------------------------------------------
// Model file

TEST_F(WriteTest, ModelFileEntriesBoundAndDescriptions) {
  // With an empty usage pattern the usages come from the set. They are put in as shadow, render
  // and expected back as render, shadow, so the order in the file doesn't depend on the order of
  // insertion.
  AddPack("vis*", "", {"shadow", "render"});
  qel_CToolPrepFamily* fam = TestFamily(pool, "", {"t.png"});
  struct Case {
    const char* name;
    std::vector<qel_CToolPrepFace*> faces;
    std::vector<float> bound;
  };
  qel_CToolPrepVertex* p = TestVertex(pool, {2, 2, 2});
  // finite points whose sum and difference overflow: x = 2^127, y = 1.5 * 2^127
  const float x = std::ldexp(1.0f, 127), y = std::ldexp(1.5f, 127);
  // In x the points run from -y to y, so max minus min would overflow; in y they run from 2^127 to
  // 1.5 * 2^127, so min plus max would. The bound must come out finite all the same: centre 1.25 *
  // 2^127 and half extent 0.25 * 2^127, which is 2^125.
  qel_CToolPrepFace* huge =
      TestFace(pool, fam, TestVertex(pool, {-y, x, 0}), TestVertex(pool, {y, y, 1}), TestVertex(pool, {0, x, 0}));
  // A bound is the centre followed by the half extents: the grid spans 0 to 2 in x and 0 to 1 in
  // y, giving centre (1, 0.5, 0) and halves (1, 0.5, 0). A triangle with all corners at (2, 2, 2)
  // adds nothing, so its bound is all zeros, as for a variant with no triangles.
  const Case cases[] = {
      {"grid", TestGrid(pool, fam, 2, 1), {1, 0.5f, 0, 1, 0.5f, 0}},
      {"no triangles", {}, {0, 0, 0, 0, 0, 0}},
      {"coinciding points", {TestFace(pool, fam, p, p, p)}, {0, 0, 0, 0, 0, 0}},
      {"near the float limits", {huge}, {0, std::ldexp(1.25f, 127), 0.5f, y, std::ldexp(1.0f, 125), 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel_CToolPrepVariant* v = TestVariant(pool, {"visual"}, c.faces);
    v->prec = 0.25f;
    qel_CToolPrepModel* m = TestModel(pool, "m", {v}, {"root", "hand"});
    m->bone_array->RefAt(1)->transl = {1, 2, 3};
    qel_CToolPrepRtModel* rm = Build(m);
    // Each case writes into a folder named after it, so no case can read a file left by the one
    // before.
    std::string path = PathOf((std::string(c.name) + "/m.mdl").c_str());
    WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, path, rm);
    qel_CUtilPtr<qel_CUtilSnkChunk> mc = Content(path, "trelvox_model_runtime_164x12");
    ASSERT_TRUE(mc);
    // Neither source nor range is set on this model, and neither key may show up.
    EXPECT_EQ(KeysOf(mc.Get()), (std::vector<std::string>{"name", "bound", "bone_cnt", "bone_name_array",
                                                          "bone_transf_array", "tex_name_array", "variant_cnt",
                                                          "variantdesc_array"}));
    EXPECT_EQ(FloatsOf(mc.Get(), "bound"), c.bound);
    EXPECT_EQ(IntOf(mc.Get(), "bone_cnt"), 2);
    EXPECT_EQ(StrsOf(mc.Get(), "bone_name_array"), (std::vector<std::string>{"root", "hand"}));
    // Seven floats per bone: the translation, then a quaternion with w last. The first bone keeps
    // the identity, the second has its translation (1, 2, 3).
    EXPECT_EQ(FloatsOf(mc.Get(), "bone_transf_array"), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 0, 0, 0, 1}));
    // one description per usage, both naming variant 0
    std::vector<const qel_CUtilSnkChunk*> descs = ChunksOf(mc.Get(), "variantdesc_array");
    // Checked for the empty variant as well: a variant without triangles still keeps its
    // descriptions.
    ASSERT_EQ(descs.size(), 2u);
    const char* usages[] = {"render", "shadow"};
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(KeysOf(descs[k]), (std::vector<std::string>{"usage", "prec", "variant_idx"}));
      EXPECT_EQ(StrsOf(descs[k], "usage"), std::vector<std::string>{usages[k]});
      EXPECT_EQ(FloatsOf(descs[k], "prec"), std::vector<float>{0.25f});
      EXPECT_EQ(IntOf(descs[k], "variant_idx"), 0);
    }
  }
}

TEST_F(WriteTest, SourceAndRangeOnlyWhenPresent) {
  AddPack("*", "*");
  qel_CToolPrepVariant* v = TestVariant(pool, {"v"}, TestTetrahedron(pool, TestFamily(pool)));
  v->key = TestKeys(pool, {0, 1});
  qel_CToolPrepModel* m = TestModel(pool, "m", {v});
  m->source = "exporter 3";
  m->range[0] = 0;
  m->range[1] = 2.5f;
  qel_CToolPrepRtModel* rm = Build(m);
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("m.mdl"), rm);
  qel_CUtilPtr<qel_CUtilSnkChunk> mc = Content(PathOf("m.mdl"), "trelvox_model_runtime_164x12");
  ASSERT_TRUE(mc);
  std::vector<std::string> keys = KeysOf(mc.Get());
  // Guards the iterator arithmetic in the next statement. Only the first four keys matter here:
  // source and range belong between the name and the bound.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"name", "source", "range", "bound"}));
  EXPECT_EQ(StrsOf(mc.Get(), "source"), std::vector<std::string>{"exporter 3"});
  EXPECT_EQ(FloatsOf(mc.Get(), "range"), (std::vector<float>{0, 2.5f}));
}

// ---------------------------------------------------------------------------
// Index entry

// The log as the pipeline frames it: the model's chunk value around WriteRtFiles.
qel_CUtilPtr<qel_CUtilSnkChunk> WriteLog(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                         const qel_CToolPrepCfg* cfg, const std::string& model_path,
                                         qel_CToolPrepRtModel* rm) {
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("log");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> log = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), 0);
  // WriteRtFiles adds its entries to whatever chunk is open in the log, so the entry and the chunk
  // must be open before the call and closed after it, in reverse order.
  log->BeginEntry("model_array");
  log->BeginChunk();
  WriteRtFiles(handler, pool, cfg, log.Get(), model_path, rm);
  log->EndChunk();
  log->EndEntry();
  // The log is finished and released before the buffer is read, so that the parser gets the
  // complete output.
  log->Finish();
  log.Release();
  qel_CUtilPtr<qel_CUtilSnkChunk> top = ReadTree("log", out->GetData());
  std::vector<const qel_CUtilSnkChunk*> models = ChunksOf(top.Get(), "model_array");
  EXPECT_EQ(models.size(), 1u);
  return models.empty() ? qel_CUtilPtr<qel_CUtilSnkChunk>() : qel_CUtilPtr<qel_CUtilSnkChunk>(const_cast<qel_CUtilSnkChunk*>(models[0]));
}

TEST_F(WriteTest, IndexEntryListsEveryVariantWithThirtyEntries) {
  cfg->optimize = true;
  qel_CToolPrepCfgPack* pack = AddPack("lod*", "", {"render", "shadow"});
  // Three different values, -1 among them, show that the index repeats the limits of the pack as
  // they are configured. 100 vertices is far above what the tetrahedron needs, so it fits in a
  // single packet.
  pack->packet_max_vert_cnt = 100;
  pack->packet_max_tri_cnt = -1;
  pack->packet_max_bone_cnt = 4;
  qel_CToolPrepFamily* fam = TestFamily(pool, "", {"x.png", "y.png"});
  qel_CToolPrepVariant* v0 = TestVariant(pool, {"lod0"}, TestGrid(pool, fam, 2, 2));
  qel_CToolPrepVariant* v1 = TestVariant(pool, {"lod1"}, TestTetrahedron(pool, fam));
  v1->sealed = true;
  // Puts the first source variant behind the second: the indices in the output follow prec and not
  // the order in the source model.
  v0->prec = 3;
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "crate", {v0, v1}, {"root"}));
  qel_CUtilPtr<qel_CUtilSnkChunk> mc = WriteLog(handler.Get(), pool, cfg.Get(), PathOf("crate.mdl"), rm);
  ASSERT_TRUE(mc);
  EXPECT_EQ(KeysOf(mc.Get()),
            (std::vector<std::string>{"name", "bound_min", "bound_max", "texture_cnt", "bone_cnt", "variant_array"}));
  EXPECT_EQ(StrsOf(mc.Get(), "name"), std::vector<std::string>{"crate"});
  EXPECT_EQ(FloatsOf(mc.Get(), "bound_min"), (std::vector<float>{0, 0, 0}));
  // The box covers both variants: 2 in x and y comes from the flat grid, 1 in z from the
  // tetrahedron.
  EXPECT_EQ(FloatsOf(mc.Get(), "bound_max"), (std::vector<float>{2, 2, 1}));
  // Counted for the whole model: both variants use the same two textures, and these count once.
  EXPECT_EQ(IntOf(mc.Get(), "texture_cnt"), 2);
  EXPECT_EQ(IntOf(mc.Get(), "bone_cnt"), 1);

  std::vector<const qel_CUtilSnkChunk*> vs = ChunksOf(mc.Get(), "variant_array");
  ASSERT_EQ(vs.size(), 2u);
  for (const qel_CUtilSnkChunk* vc : vs) EXPECT_EQ(KeysOf(vc), kIndexVariantKeys);
  // prec orders the tetrahedron (prec 0) first
  const qel_CUtilSnkChunk* tet = vs[0];
  EXPECT_EQ(IntOf(tet, "variant_idx"), 0);
  EXPECT_EQ(StrsOf(tet, "kind_pat"), std::vector<std::string>{"lod*"});
  EXPECT_EQ(IntOf(tet, "packet_max_vert_cnt"), 100);
  EXPECT_EQ(IntOf(tet, "packet_max_tri_cnt"), -1);
  EXPECT_EQ(IntOf(tet, "packet_max_bone_cnt"), 4);
  EXPECT_EQ(StrsOf(tet, "usage"), (std::vector<std::string>{"render", "shadow"}));
  EXPECT_EQ(IntOf(tet, "optimized"), 1);
  EXPECT_EQ(IntOf(tet, "sealed"), 1);
  EXPECT_EQ(IntOf(tet, "family_cnt"), 1);
  EXPECT_EQ(IntOf(tet, "vert_cnt"), 4);
  EXPECT_EQ(IntOf(tet, "tri_cnt"), 4);
  EXPECT_EQ(IntOf(tet, "tri_ess_cnt"), 4);
  EXPECT_EQ(IntOf(tet, "packet_cnt"), 1);
  EXPECT_EQ(IntOf(tet, "key_cnt"), 1);
  // The model has a bone, but the variant doesn't use any, so the flag and the bone index count
  // are 0.
  EXPECT_EQ(IntOf(tet, "has_bones"), 0);
  EXPECT_EQ(IntOf(tet, "bone_idx_cnt"), 0);
  EXPECT_EQ(IntOf(tet, "tex_layer_cnt"), 2);
  EXPECT_EQ(IntOf(tet, "tex_attr_cnt"), 0);
  EXPECT_EQ(IntOf(vs[1], "variant_idx"), 1);
  // A grid of 2 by 2 cells with two triangles each gives 8.
  EXPECT_EQ(IntOf(vs[1], "tri_cnt"), 8);
  EXPECT_EQ(IntOf(vs[1], "tex_attr_cnt"), 1);
  EXPECT_EQ(FloatsOf(vs[1], "prec"), std::vector<float>{3});
}

TEST_F(WriteTest, ModelWithoutVariantsStillGetsItsFileAndIndexChunk) {
  // The pack's pattern doesn't match the kind v, so the built model has no variants. Build must
  // still return a model, not null.
  AddPack("nothing", "*");
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "empty", {TestVariant(pool, {"v"}, {})}));
  ASSERT_NE(rm, nullptr);
  qel_CUtilPtr<qel_CUtilSnkChunk> mc = WriteLog(handler.Get(), pool, cfg.Get(), PathOf("empty.mdl"), rm);
  ASSERT_TRUE(mc);
  // The largest float. With no point to include, the index shows the box as it starts out, with
  // min at the top of the range and max at the bottom, while the model file below has zeros
  // instead.
  const float big = 3.4028235e38f;
  EXPECT_EQ(FloatsOf(mc.Get(), "bound_min"), (std::vector<float>{big, big, big}));
  EXPECT_EQ(FloatsOf(mc.Get(), "bound_max"), (std::vector<float>{-big, -big, -big}));
  EXPECT_TRUE(ChunksOf(mc.Get(), "variant_array").empty());

  qel_CUtilPtr<qel_CUtilSnkChunk> model = Content(PathOf("empty.mdl"), "trelvox_model_runtime_164x12");
  ASSERT_TRUE(model);
  EXPECT_EQ(IntOf(model.Get(), "variant_cnt"), 0);
  // The entry must exist without values; a missing key would fail in EntryOf.
  EXPECT_TRUE(ChunksOf(model.Get(), "variantdesc_array").empty());
  EXPECT_EQ(FloatsOf(model.Get(), "bound"), std::vector<float>(6, 0));
  EXPECT_FALSE(fs::exists(PathOf("empty$0.mdl")));
}

// After a model is written with one variant, the regular files named as its variants 1 and
// above go; every other name, and anything not a regular file, stays.
TEST_F(WriteTest, StaleVariantFilesOfTheModelAreRemoved) {
  AddPack("*", "*");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  auto put = [&](const char* rel) { std::ofstream(dir / rel) << "old"; };
  // For m one variant is kept, so numbers from 1 up are stale; for k.v2 two are kept, so 3 is
  // stale and 1 is not. The 14-digit number doesn't fit a 32-bit int and must still count as too
  // high. The dot in k.v2 shows that only the last extension is split off.
  const char* stale[] = {"out/m$1.mdl", "out/m$2.mdl", "out/m$12345678901234.mdl", "out/k.v2$3.mdl"};
  // m$7.mdl is a file of this run (a model named "m$7"), so never stale
  const char* kept[] = {"out/m$01.mdl", "out/m$1.txt", "out/m$1",     "out/m$x.mdl", "out/m$-1.mdl", "out/mm$1.mdl",
                        "out/n$1.mdl",  "out/m1.mdl",  "out/m$7.mdl", "out/k.v2$1.mdl", "elsewhere/m$1.mdl"};
  for (const char* rel : stale) put(rel);
  // The kept names each miss on one point: a leading zero, another or no extension, something
  // other than digits after the $, another model's name, no $ at all, a number below the count, or
  // another folder.
  for (const char* rel : kept) put(rel);
  // A folder and, below, a symbolic link carry names that would be stale for a regular file. The
  // link points to a regular file, so a check that follows links would wrongly take it for one.
  fs::create_directories(dir / "out/m$3.mdl");
  put("elsewhere/target");
  fs::create_symlink(dir / "elsewhere/target", dir / "out/m$4.mdl");

  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", {TestVariant(pool, {"v"}, TestTetrahedron(pool, TestFamily(pool)))}));
  ASSERT_NE(rm, nullptr);
  // The count of 1 passed to RemoveStaleVariantFiles below rests on this.
  ASSERT_EQ(rm->variant_array.GetCnt(), 1);
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("out/m.mdl"), rm);
  EXPECT_TRUE(fs::exists(dir / "out/m$1.mdl")) << "removed by the writer, before the run's files are in place";
  auto str = [&](const char* rel) { return qel_CUtilStr(PathOf(rel).c_str()); };
  // Paths that belong to this run. Membership wins over the number: m$7.mdl is above the count for
  // m and would go if it were not listed here.
  qel_CToolPrepPathSet taken{str("out/m.mdl"), str("out/m$0.mdl"), str("out/m$7.mdl")};
  RemoveStaleVariantFiles(handler.Get(), {{str("out/m.mdl"), 1}, {str("out/k.v2.mdl"), 2}}, taken);

  for (const char* rel : stale) EXPECT_FALSE(fs::exists(dir / rel)) << rel;
  for (const char* rel : kept) EXPECT_EQ(ReadBytes(dir / rel), "old") << rel;
  EXPECT_TRUE(fs::is_directory(dir / "out/m$3.mdl"));
  EXPECT_TRUE(fs::is_symlink(dir / "out/m$4.mdl"));
  EXPECT_EQ(ReadBytes(dir / "elsewhere/target"), "old");
  EXPECT_NE(ReadBytes(dir / "out/m$0.mdl"), "old");
  EXPECT_TRUE(fs::exists(dir / "out/m.mdl"));
  // in byte order of the paths
  auto line = [&](const char* rel) { return "Removing stale variant file \"" + PathOf(rel) + "\"..."; };
  // Byte order is not number order: the dot sorts before digits, so m$1.mdl comes before
  // m$12345678901234.mdl, and that comes before m$2.mdl because its first digit is lower.
  EXPECT_EQ(rec->TextsOf("tool/prep/tool_prep.stale_remove"),
            (std::vector<std::string>{line("out/k.v2$3.mdl"), line("out/m$1.mdl"), line("out/m$12345678901234.mdl"),
                                      line("out/m$2.mdl")}));
}

TEST_F(WriteTest, NothingWithoutModelAndNoIndexWithoutLog) {
  // A null model is a quiet no-op: no file and no report.
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("none.mdl"), nullptr);
  EXPECT_FALSE(fs::exists(PathOf("none.mdl")));
  EXPECT_TRUE(rec->reports.empty());

  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("log");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> log = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), 0);
  // With a log but no model nothing is written to it, so the finished log parses to a tree without
  // entries.
  WriteIndexEntry(cfg.Get(), log.Get(), nullptr);
  log->Finish();
  EXPECT_TRUE(ReadTree("log", out->GetData())->entry_array.empty());
}

// The variants built at once, each in a pool of its own, write the bytes of the build one
// variant after the other and report in its order: the limits of the first variant, the
// missing pack of the second, the limits of the third.
TEST_F(WriteTest, VariantsBuiltAtOnceWriteAndReportAsOneAfterTheOther) {
  // Allows TBB up to four threads as long as this object lives, so it has to stay in scope for
  // both builds.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  // A triangle needs three vertices, so limits of 2 and 1 are broken by each triangle and yield
  // one report apiece. The two numbers differ so that the report text tells which variant it came
  // from. The kind other matches neither pack.
  AddPack("lod*", "*")->packet_max_vert_cnt = 2;
  AddPack("cube*", "*")->packet_max_vert_cnt = 1;
  qel_CToolPrepFamily* fam = TestFamily(pool);
  qel_CToolPrepVariant* v0 = TestVariant(pool, {"lod0"}, TestTetrahedron(pool, fam));
  qel_CToolPrepVariant* v1 = TestVariant(pool, {"other"}, TestTetrahedron(pool, fam));
  qel_CToolPrepVariant* v2 = TestVariant(pool, {"cube"}, TestCube(pool, fam, true));
  // With prec 2 against 0.5 the cube is written before the tetrahedron, while the reports must
  // still follow the source order. The two orders can't be confused in this setup.
  v0->prec = 2;
  v2->prec = 0.5f;
  for (float k : {0.0f, 1.0f, 3.0f}) v2->key.InsertBackFrm(pool, k);
  qel_CToolPrepModel* m = TestModel(pool, "tree", {v0, v1, v2});
  m->range[0] = 4;
  m->range[1] = 6;

  // Holds what one way of building leaves behind. The pools are kept here because the variants
  // built at once live in them and are still needed when the files are written.
  struct Side {
    std::string base;
    std::vector<std::string> lines;
    std::vector<qel_CUtilPtr<qel_CUtilMemPool>> variant_pools;
  };
  Side one{PathOf("one/tree.mdl"), {}, {}};
  Side at_once{PathOf("at_once/tree.mdl"), {}, {}};
  for (Side* side : {&one, &at_once}) {
    // Both sides build from the same source model, so the first build must leave it unchanged for
    // the second. Clearing here and copying the lines before the write keeps the file paths, which
    // differ between the sides, out of the comparison.
    rec->reports.clear();
    qel_CToolPrepRtModel* rm = side == &one ? Build(m)
                                            : BuildRtModel(handler.Get(), pool, cfg.Get(), m, &side->variant_pools);
    side->lines = rec->Lines();
    // Three source variants, of which the one without a pack is left out.
    ASSERT_EQ(rm->variant_array.GetCnt(), 2);
    EXPECT_EQ(rm->range[1], 6);
    WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, side->base, rm);
  }

  EXPECT_EQ(at_once.lines, one.lines);
  std::vector<std::string> limits;
  // Reduces the reports to a short sequence that shows the order directly; lines about other
  // matters are skipped.
  for (const std::string& line : at_once.lines) {
    if (line.find("kind_not_found") != std::string::npos) limits.push_back("pack");
    if (line.find("at maximum 2 vertices") != std::string::npos) limits.push_back("2");
    if (line.find("at maximum 1 vertices") != std::string::npos) limits.push_back("1");
  }
  // Four triangles of the tetrahedron, then the missing pack, then the twelve triangles of the
  // cube.
  std::vector<std::string> expected(4, "2");
  expected.push_back("pack");
  expected.insert(expected.end(), 12, "1");
  EXPECT_EQ(limits, expected);

  // one pool per source variant, the unmatched one included
  EXPECT_EQ(at_once.variant_pools.size(), 3u);
  for (const char* rel : {"tree.mdl", "tree$0.mdl", "tree$1.mdl"}) {
    SCOPED_TRACE(rel);
    const std::string bytes = ReadBytes(PathOf((std::string("one/") + rel).c_str()));
    // Needed because two missing files would both read as empty strings and compare equal.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(ReadBytes(PathOf((std::string("at_once/") + rel).c_str())), bytes);
  }
}

// Files written at once come to the caller in file order, each after its own reports; a
// file that cannot be made throws after the files before it, and those after it are left
// uncommitted.
TEST_F(WriteTest, FilesWrittenAtOnceComeInOrderAndStopAtTheFirstFailure) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  AddPack("*", "*");
  qel_CToolPrepFamily* fam = TestFamily(pool);
  std::vector<qel_CToolPrepVariant*> variants;
  for (int i = 0; i < 3; ++i) {
    variants.push_back(TestVariant(pool, {"lod"}, i == 1 ? TestCube(pool, fam, true) : TestTetrahedron(pool, fam)));
    // Rising prec keeps the source order, so paths and variants line up by index. The cube in the
    // middle makes variant 1 differ from its neighbours.
    variants.back()->prec = float(i);
  }
  qel_CToolPrepRtModel* rm = Build(TestModel(pool, "m", variants));
  ASSERT_EQ(rm->variant_array.GetCnt(), 3);
  // The reference files, written by the ordinary call; the run below must give the same bytes.
  WriteRtFiles(handler.Get(), pool, cfg.Get(), nullptr, PathOf("one/m.mdl"), rm);

  // Element 0 is the model file and element i + 1 is variant i.
  const std::vector<qel_CUtilStr> paths = RtFilePaths(qel_CUtilStr(PathOf("at_once/m.mdl")), 3);
  std::vector<std::string> names;
  std::vector<size_t> reports_before;
  // Takes over each file as it arrives and notes how many reports there were by then. Close puts
  // the file in place under its final name; a file that never gets here doesn't appear there.
  auto done = [&](qel_CUtilPtr<qel_CUtilDestFile> file) {
    names.push_back(qel_CUtilStream::GetNameOf(file.Get()).GetStd());
    reports_before.push_back(rec->reports.size());
    file->Close();
  };
  rec->reports.clear();
  WriteRtFilesUncommitted(handler.Get(), cfg.Get(), paths, rm, done);
  // The model file comes last, although its path is the first in the list, so it is in place only
  // after the variants it refers to.
  const std::vector<std::string> expected_names = {paths[1].GetStd(), paths[2].GetStd(), paths[3].GetStd(),
                                                   paths[0].GetStd()};
  EXPECT_EQ(names, expected_names);
  // Each file arrives right after its own message and before the next one's: one report before the
  // first file, two before the second and so on.
  EXPECT_EQ(reports_before, (std::vector<size_t>{1, 2, 3, 4}));
  const std::vector<std::string> texts = rec->TextsOf("tool/prep/tool_prep_normal.store");
  ASSERT_EQ(texts.size(), 4u);
  for (int j = 0; j < 3; ++j)
    EXPECT_EQ(texts[size_t(j)], "Writing variant " + std::to_string(j) + " of model \"m\" into \"" + expected_names[size_t(j)] + "\"...");
  for (const char* rel : {"m.mdl", "m$0.mdl", "m$1.mdl", "m$2.mdl"}) {
    SCOPED_TRACE(rel);
    const std::string bytes = ReadBytes(dir / "one" / rel);
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(ReadBytes(dir / "at_once" / rel), bytes);
  }

  // variant 1's folder is a file: variant 0 comes, then the failure, and nothing after it
  std::ofstream(PathOf("blocker")) << "x";
  // The path list is rebuilt with one entry that can't work: a regular file stands where the
  // folder for variant 1 would have to be made.
  std::vector<qel_CUtilStr> bad = RtFilePaths(qel_CUtilStr(PathOf("bad/m.mdl")), 3);
  bad[2] = qel_CUtilStr(PathOf("blocker/m$1.mdl"));
  // The callback appends to these, so they have to be emptied before it is used again.
  names.clear();
  reports_before.clear();
  rec->reports.clear();
  EXPECT_ANY_THROW(WriteRtFilesUncommitted(handler.Get(), cfg.Get(), bad, rm, done));
  EXPECT_EQ(names, std::vector<std::string>{bad[1].GetStd()});
  // Guards the access to the first and last report. The first is the message for variant 0, the
  // last one the error itself.
  ASSERT_GE(rec->reports.size(), 2u);
  EXPECT_EQ(rec->reports[0].code, "tool/prep/tool_prep_normal.store");
  EXPECT_EQ(rec->reports.back().kind, qel_MSG_THROW);
  // Variant 1 fails before its own message appears, and work already done on later files must not
  // show up in the reports.
  EXPECT_EQ(rec->TextsOf("tool/prep/tool_prep_normal.store").size(), 1u);
  // Variant 0 was handed over and closed before the failure, so it stays. The last variant and the
  // model file were not, so no model file is left that names missing variants.
  EXPECT_TRUE(fs::exists(bad[1].GetStd()));
  EXPECT_FALSE(fs::exists(bad[3].GetStd()));
  EXPECT_FALSE(fs::exists(bad[0].GetStd()));
}

}  // namespace
