// The format references against the programs: every key the writer emits is documented in
// its table and order, every documented runtime key is written, every documented source key
// is one the reader takes (leaving it out changes what the tool writes), and the worked
// examples are what the tool writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"

namespace {

// Keys of a document: per "## " section, the keys in the first cell of its table rows, in order.
using DocKeys = std::map<std::string, std::vector<std::string>>;

// Works line by line: a fence line flips the code flag, a "## " line changes the section, and a
// row starting with "| `" gives a key. For "| `wrap_x` | ..." the closing backtick is at 9, so
// substr(3, 6) yields wrap_x. A section enters the map only with its first key, so sections
// without a key table don't disturb the comparison of whole maps.
DocKeys ReadDocKeys(const std::string& path) {
  DocKeys doc;
  std::ifstream in(path);
  // ASSERT_TRUE needs a void function, so an unreadable document is a non-fatal failure here and
  // the result is simply empty.
  EXPECT_TRUE(in) << path;
  std::string line, section;
  bool code = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) code = !code;
    if (code) continue;
    // A "### " line does not match, so the tables below a subheading still count for the enclosing
    // "## " section.
    if (line.rfind("## ", 0) == 0) section = line.substr(3);
    if (line.rfind("| `", 0) != 0) continue;
    size_t end = line.find("` |", 3);
    if (end == std::string::npos) continue;
    std::string key = line.substr(3, end - 3);
    // A first cell holding anything but lower-case letters, digits and underscores is passed over
    // silently, so a key spelled with other characters would count as undocumented.
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos)
      doc[section].push_back(key);
  }
  return doc;
}

std::string DocPath(const char* name) { return std::string(TRELVOX_SOURCE_DIR) + "/docs/" + name; }

// The fenced code blocks of a section, each with a line break after every line.
std::vector<std::string> CodeBlocksOf(const std::string& path, const std::string& section) {
  std::vector<std::string> aBlock;
  std::ifstream in(path);
  std::string line, at;
  bool code = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      code = !code;
      // The opening fence starts an empty block and its language tag is dropped. The section
      // cannot change while a fence is open, so back() below is the block begun here.
      if (code && at == section) aBlock.emplace_back();
      continue;
    }
    // Inside a fence a line starting with "## " is content, not a heading, and has to stay in the
    // block.
    if (!code && line.rfind("## ", 0) == 0) at = line.substr(3);
    // getline strips the line break. Putting it back after every line, the last included, lets a
    // block be compared with a whole file byte for byte.
    if (code && at == section) aBlock.back() += line + "\n";
  }
  return aBlock;
}

// --- source side ---------------------------------------------------------------------------

// A source tree whose chunks name the section of source-format.md that lists their keys.
struct SrcChunk;
// An entry holds either values, as text already in source syntax with its quotes, or nested
// chunks. The vector of the still incomplete SrcChunk is why that type is declared ahead.
struct SrcEntry {
  std::string key;
  std::string values;
  std::vector<SrcChunk> chunks;
};
// The section is not part of the rendered text. It only ties the entries to a table of the
// document and selects which of them Render renames.
struct SrcChunk {
  std::string section;
  std::vector<SrcEntry> entries;
};

SrcEntry E(const char* key, const char* values) { return {key, values, {}}; }
SrcEntry E(const char* key, std::vector<SrcChunk> chunks) { return {key, "", std::move(chunks)}; }

SrcChunk Frame(const char* key, const char* point, const char* color, const char* uv) {
  return {
      "Frame chunk",
      {E("key", key), E("point", point), E("normal", "0.0 0.0 1.0"), E("coloralpha", color), E("tex_coord_array", uv)}};
}

// idx and wgh are parallel lists: "0 1" with "0.5 1.5" binds the vertex to bone 0 with 0.5 and to
// bone 1 with 1.5.
SrcChunk Vertex(std::vector<SrcChunk> frames, const char* idx, const char* wgh) {
  return {"Vertex chunk", {E("frame_array", std::move(frames)), E("bone_idx_array", idx), E("bone_wgh_array", wgh)}};
}

// Only the point is given, so all other frame and vertex keys are covered by the visual variant
// alone.
SrcChunk FlatVertex(const char* point) {
  return {"Vertex chunk", {E("frame_array", {{"Frame chunk", {E("point", point)}}})}};
}

// Every key the reader takes, each with a value other than its default, in a model that
// every generation stage of the configuration below works on.
SrcChunk SourceFixture() {
  // A key added here needs a row in source-format.md under the same section name, and a value
  // whose absence shows in the output; otherwise one of the tests below fails.
  SrcChunk layer{"Layer chunk",
                 {E("tex_name", "\"t0.png\""), E("wrap_x", "\"clamp\""), E("wrap_y", "\"mirror\""),
                  E("wrap_z", "\"clamp\""), E("filter", "\"std\"")}};
  SrcChunk f0{
      "Family chunk",
      {E("layer_array", {layer}), E("mtl", "\"m0\""), E("frict", "0.25"), E("softness", "0.5"), E("bounce", "0.75")}};
  SrcChunk f1{"Family chunk", {E("mtl", "\"m1\""), E("frict", "0.125"), E("softness", "0.375"), E("bounce", "0.625")}};
  // A unit square whose middle two vertices have a second frame 0.5 higher in z. The face uses
  // family 0 and the primitives family 1, so both families are referenced. The box quaternion has
  // unit length: 0.36 + 0.64 = 1.
  SrcChunk visual{
      "Variant chunk",
      {E("kind_set", "\"visual\""), E("prec", "0.5"), E("surf_chan", "0"), E("could_more_prim", "1"),
       E("family_array", {f0, f1}),
       E("vertex_array", {Vertex({Frame("0.0", "0.0 0.0 0.0", "0.1 0.2 0.3 0.4", "0.0 0.0")}, "0", "1.0"),
                          Vertex({Frame("0.0", "1.0 0.0 0.0", "0.5 0.6 0.7 0.8", "1.0 0.0"),
                                  Frame("1.0", "1.0 0.0 0.5", "0.5 0.6 0.7 0.8", "1.0 0.0")},
                                 "0 1", "0.5 1.5"),
                          Vertex({Frame("0.0", "1.0 1.0 0.0", "0.9 0.8 0.7 0.6", "1.0 1.0"),
                                  Frame("1.0", "1.0 1.0 0.5", "0.9 0.8 0.7 0.6", "1.0 1.0")},
                                 "1", "1.0"),
                          Vertex({Frame("0.0", "0.0 1.0 0.0", "0.3 0.2 0.1 0.0", "0.0 1.0")}, "0", "1.0")}),
       E("face_array", {{"Face chunk", {E("family_idx", "0"), E("vertex_idx_array", "0 1 2 3")}}}),
       E("prim_sphere_array",
         {{"Sphere chunk", {E("family_idx", "1"), E("center", "1.0 2.0 3.0"), E("radius", "0.5")}}}),
       E("prim_capsule_array",
         {{"Capsule chunk",
           {E("family_idx", "1"), E("start", "1.0 0.0 0.0"), E("end", "2.0 0.0 0.0"), E("radius", "0.25")}}}),
       E("prim_box_array", {{"Box chunk",
                             {E("family_idx", "1"), E("center", "4.0 5.0 6.0"), E("quat", "0.0 0.6 0.0 0.8"),
                              E("locextend", "1.0 2.0 3.0")}}})}};
  // two coplanar triangles: the seal tolerance decides whether their shared edge is sealed
  SrcChunk sealed{"Variant chunk",
                  {E("kind_set", "\"sealme\""), E("prec", "1.5"), E("seal_tol", "0.01"),
                   E("family_array", {{"Family chunk", {E("mtl", "\"s\"")}}}),
                   E("vertex_array", {FlatVertex("0.0 0.0 2.0"), FlatVertex("1.0 0.0 2.0"), FlatVertex("1.0 1.0 2.0"),
                                      FlatVertex("0.0 1.0 2.0")}),
                   E("face_array", {{"Face chunk", {E("family_idx", "0"), E("vertex_idx_array", "0 1 2 3")}}})}};
  // The vertices' bone indices 0 and 1 refer to b0 and b1 in this order. The name becomes part of
  // the output paths, which the tests look up as probe/all.
  SrcChunk model{"Model chunk",
                 {E("name", "\"probe/all\""), E("range", "0.25 2.0"),
                  E("bone_array",
                    {{"Bone chunk", {E("name", "\"b0\""), E("transl", "0.1 0.2 0.3"), E("quat", "0.0 0.0 0.6 0.8")}},
                     {"Bone chunk", {E("name", "\"b1\""), E("transl", "1.0 0.0 0.0"), E("quat", "0.6 0.0 0.0 0.8")}}}),
                  E("model_variant_array", {visual, sealed})}};
  return {"Top level", {E("format", "\"trelvox_model_5\""), E("data", {{"Data chunk", {E("model_array", {model})}}})}};
}

// The kind patterns have to match the kind_set values of SourceFixture: "visual" drives all stages
// but sealing, which takes "sealme". A kind renamed on one side only would leave its stage without
// work, and keys that matter just there would seem unread.
constexpr const char* kFixtureCfg =
    "optimize: 1\nbinary: 0\nprocess_msg_step: 1000.0\n"
    "normal_gen_kind_pat: \"visual\"\nnormal_new_kind: \"smooth\"\n"
    "tangentu_gen_kind_pat: \"visual\"\ntangentv_gen_kind_pat: \"visual\"\ntangent_new_kind: \"\"\n"
    "partic_gen_kind_pat: \"visual\"\npartic_new_kind: \"partic\"\n"
    "seal_gen_kind_pat: \"sealme\"\nseal_caulk_kind_pat: \"sealme\"\nseal_new_kind: \"\"\n"
    "opp_gen_kind_pat: \"visual\"\nopp_new_kind: \"shadow\"\n"
    "neigh_gen_kind_pat: \"visual\"\nneigh_new_kind: \"collision\"\n"
    "pack_array:\n"
    "  { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 0\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: 1.0 0.5 }\n"
    "  { kind_pat: \"smooth\" usage_set: \"render_smooth\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "    packet_max_bone_cnt: 4 vertex_dist_score_array: }\n"
    "  { kind_pat: \"*\" usage_pat: \"*\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 0\n"
    "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n";

// The entries of chunk as text; the entries of (section, key) get a key the reader ignores.
void Render(const SrcChunk& chunk, const std::string& section, const std::string& key, std::string& out) {
  for (const SrcEntry& e : chunk.entries) {
    // The entry is renamed rather than removed, so wrap_x becomes unread_wrap_x while its value
    // and nesting stay as they were. Every chunk of the section is affected: mtl of "Family chunk"
    // is renamed in all three families. An empty key matches no entry.
    out += (chunk.section == section && e.key == key ? "unread_" : "") + e.key + ": " + e.values;
    for (const SrcChunk& c : e.chunks) {
      out += "{ ";
      // The selection is passed down, so a key is found at any depth, even below an entry that was
      // itself renamed.
      Render(c, section, key, out);
      out += "} ";
    }
    out += "\n";
  }
}

// Without arguments this is the complete fixture, the baseline for the runs with one key renamed.
std::string SourceText(const std::string& section = "", const std::string& key = "") {
  std::string out;
  Render(SourceFixture(), section, key, out);
  return out;
}

// Chunks of the same section are merged: "Variant chunk" gets seal_tol from the sealed variant and
// surf_chan from the visual one, although neither has both.
void CollectKeys(const SrcChunk& chunk, std::map<std::string, std::set<std::string>>& keys) {
  for (const SrcEntry& e : chunk.entries) {
    keys[chunk.section].insert(e.key);
    for (const SrcChunk& c : e.chunks) CollectKeys(c, keys);
  }
}

// What a run of the tool leaves behind: exit code, standard output and every file.
std::string RunOutputs(const std::string& source) {
  qel_TestTempDir dir;
  TestWriteFile(dir.Sub("in.src"), source);
  TestWriteFile(dir.Sub("in.cfg"), kFixtureCfg);
  // The arguments are relative names and thus the same for every run, though each has its own
  // temporary directory. The log goes below out as well, so its text is part of the comparison.
  qel_TestRunResult r =
      TestRun(TRELVOX_PREPARE_EXE, {"in.src", "out/log.txt", "out/m.mdl", "in.cfg", "-quiet", "1"}, dir.GetPath());
  // The exit code comes first because a test checks that the text begins with "exit 0". A run that
  // fails without writing files therefore still differs from a good one.
  std::string all = "exit " + std::to_string(r.exit_code) + "\n" + r.out;
  // Each file name stands on a line of its own, which lets a test search for it between two line
  // breaks.
  for (const std::string& file : TestListFiles(dir.Sub("out")))
    all += "\n" + file + "\n" + TestReadFile(dir.Sub("out/" + file));
  return all;
}

struct SourceKey {
  std::string section;
  std::string key;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of SourceKey.
void PrintTo(const SourceKey& k, std::ostream* os) { *os << k.section << " " << k.key; }

// Going through the map of sets gives each pair once and in sorted order, so the generated test
// names are unique and stable. No run of the tool is needed.
std::vector<SourceKey> FixtureKeys() {
  std::map<std::string, std::set<std::string>> keys;
  CollectKeys(SourceFixture(), keys);
  std::vector<SourceKey> out;
  for (const auto& [section, set] : keys)
    for (const std::string& key : set) out.push_back({section, key});
  return out;
}

class SourceFormatDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!std::strlen(TRELVOX_PREPARE_EXE)) GTEST_SKIP() << "trelvox-prepare is not built";
  }
};

// Equality works both ways: a documented key missing from the fixture fails just like a fixture
// key missing from the document. The sets ignore the order of rows and repeated keys. The tool
// isn't run, so this test needs no skip.
TEST(SourceFormatDocKeysTest, TheDocumentListsExactlyTheFixtureKeys) {
  std::map<std::string, std::set<std::string>> fixture;
  CollectKeys(SourceFixture(), fixture);
  DocKeys doc = ReadDocKeys(DocPath("source-format.md"));
  std::map<std::string, std::set<std::string>> documented;
  for (const auto& [section, keys] : doc) documented[section] = std::set<std::string>(keys.begin(), keys.end());
  EXPECT_EQ(documented, fixture);
}

TEST_F(SourceFormatDocTest, TheFixtureIsReadWithoutErrors) {
  // every stage has work and every variant is written: a changed output means a read key
  std::string out = RunOutputs(SourceText());
  EXPECT_EQ(out.rfind("exit 0\n", 0), 0u) << out.substr(0, 2000);
  // visual, its smooth, particle, shadow and collision variants, and the sealed one
  EXPECT_NE(out.find("\nm/probe/all$5.mdl\n"), std::string::npos);
  // Variants are numbered from 0, so the six expected ones end at $5 and a $6 would mean that a
  // stage produced one too many.
  EXPECT_EQ(out.find("\nm/probe/all$6.mdl\n"), std::string::npos);
}

// The parameter comes from WithParamInterface because the base class already derives from
// ::testing::Test; TestWithParam would bring in a second copy of it.
class SourceKeyReadTest : public SourceFormatDocTest, public ::testing::WithParamInterface<SourceKey> {
 protected:
  // One baseline run serves all keys of the suite, and the tests only read it.
  static void SetUpTestSuite() { s_Baseline = new std::string(RunOutputs(SourceText())); }
  static void TearDownTestSuite() {
    delete s_Baseline;
    // Reset so that no dangling pointer is left when the suite is set up again, as with repeated
    // runs.
    s_Baseline = nullptr;
  }
  static std::string* s_Baseline;
};

std::string* SourceKeyReadTest::s_Baseline = nullptr;

TEST_P(SourceKeyReadTest, LeavingTheKeyOutChangesTheOutput) {
  const SourceKey& k = GetParam();
  // Any difference counts, be it in exit code, messages or files. A fixture value equal to the
  // reader's default would make both runs alike and fail here even though the key is read.
  EXPECT_NE(RunOutputs(SourceText(k.section, k.key)), *s_Baseline)
      << "the reader ignores \"" << k.key << "\" of the " << k.section;
}

INSTANTIATE_TEST_SUITE_P(Keys, SourceKeyReadTest, ::testing::ValuesIn(FixtureKeys()),
                         [](const ::testing::TestParamInfo<SourceKey>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the space of the section is replaced: "Layer chunk" and
                           // wrap_x give Layer_chunk_wrap_x.
                           std::string name = info.param.section + "_" + info.param.key;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(WorkedExampleTest, TheDocumentsShowWhatTheToolWrites) {
  if (!std::strlen(TRELVOX_PREPARE_EXE)) GTEST_SKIP() << "trelvox-prepare is not built";
  // the source and its configuration, then the variant, model and log files they give
  std::vector<std::string> aIn = CodeBlocksOf(DocPath("source-format.md"), "Worked example");
  std::vector<std::string> aOut = CodeBlocksOf(DocPath("runtime-format.md"), "Worked example");
  // Blocks are taken by position, so another fenced block in either section has to stop the test
  // before the indexing below.
  ASSERT_EQ(aIn.size(), 2u);
  ASSERT_EQ(aOut.size(), 3u);
  qel_TestTempDir dir;
  TestWriteFile(dir.Sub("flag.src"), aIn[0]);
  TestWriteFile(dir.Sub("flag.cfg"), aIn[1]);
  qel_TestRunResult r =
      TestRun(TRELVOX_PREPARE_EXE, {"flag.src", "log.txt", "out/level.mdl", "flag.cfg", "-quiet", "1"}, dir.GetPath());
  // Fatal, since after a failed run the comparisons below would only report missing or partial
  // files.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(TestReadFile(dir.Sub("out/level/props/flag$0.mdl")), aOut[0]);
  EXPECT_EQ(TestReadFile(dir.Sub("out/level/props/flag.mdl")), aOut[1]);
  EXPECT_EQ(TestReadFile(dir.Sub("log.txt")), aOut[2]);
}

// --- runtime side --------------------------------------------------------------------------

// The keys of every chunk written, by the section of runtime-format.md that lists them.
struct WrittenChunk {
  // One record per chunk instance, not per section, with the keys in written order. The file
  // serves only to locate a failure.
  std::string section;
  std::string file;
  std::vector<std::string> keys;
};

void CollectWritten(const qel_CUtilSnkChunk* chunk, const std::string& section, const std::string& file,
                    const std::map<std::string, std::string>& sub_section, std::vector<WrittenChunk>& out) {
  out.push_back({section, file, TestKeysOf(chunk)});
  for (const qel_CUtilSnkEntry& e : chunk->entry_array) {
    // The same map applies at every depth. A key that isn't in it is still recorded with its chunk
    // above, but the chunks below it are not visited.
    auto it = sub_section.find(e.key.GetStd());
    if (it == sub_section.end()) continue;
    for (const qel_CUtilSnkValue& v : e.value_array)
      if (v.type == qel_CUtilSnkValue::CHUNK) CollectWritten(v.chunk.Get(), it->second, file, sub_section, out);
  }
}

class RuntimeFormatDocTest : public ::testing::Test {
 protected:
  // Runs before each test, so both tests get their own directory and their own two runs of the
  // tool.
  void SetUp() override {
    if (!std::strlen(TRELVOX_PREPARE_EXE)) GTEST_SKIP() << "trelvox-prepare is not built";
    // the demo and the fixture of every stage, in the binary encoding
    const std::string examples = std::string(TRELVOX_SOURCE_DIR) + "/examples/";
    TestWriteFile(dir.Sub("all.src"), SourceText());
    TestWriteFile(dir.Sub("all.cfg"), kFixtureCfg);
    struct Run {
      std::string src, cfg, name;
    };
    for (const Run& run : {Run{examples + "crate.src", examples + "prepare.cfg", "demo"},
                           Run{dir.Sub("all.src"), dir.Sub("all.cfg"), "all"}}) {
      qel_TestRunResult r = TestRun(TRELVOX_PREPARE_EXE,
                                    {run.src, dir.Sub(run.name + "/log.txt"), dir.Sub(run.name + "/m.mdl"), run.cfg,
                                     "-quiet", "1", "-binary", "1"},
                                    dir.GetPath());
      // A fatal failure in SetUp keeps the test body from running on incomplete data.
      ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    for (const std::string& file : TestListFiles(dir.GetPath())) {
      // Only the inputs all.src and all.cfg lie directly in the directory; what the tool writes is
      // in demo/ or all/.
      if (file.find('/') == std::string::npos) continue;
      qel_CUtilPtr<qel_CUtilSnkChunk> tree = TestReadChunkFile(dir.Sub(file));
      ASSERT_TRUE(tree) << file;
      // "/log.txt" has 8 characters: for "demo/log.txt", 12 long, the comparison starts at 4. The
      // size check keeps the subtraction from wrapping around on shorter names.
      if (file.size() > 8 && file.compare(file.size() - 8, 8, "/log.txt") == 0) {
        CollectWritten(tree.Get(), "Log file", file,
                       {{"model_array", "Log model chunk"}, {"variant_array", "Log variant chunk"}}, written);
      } else if (TestFindEntry(tree.Get(), "format")) {
        // Both kinds of file share the outer "Framing" chunk, so the format string decides which
        // section describes their data entry. Any other format string is treated as a model file.
        bool variant =
            TestStrsOf(tree.Get(), "format") == std::vector<std::string>{"trelvox_modelvariant_runtime_164x12"};
        CollectWritten(
            tree.Get(), "Framing", file,
            {{"data", variant ? "Variant file" : "Model file"}, {"variantdesc_array", "Variant description chunk"}},
            written);
      }
      // Counts every file that could be read, including one with neither a log name nor a format
      // entry, which adds nothing to written.
      ++file_cnt;
    }
    doc = ReadDocKeys(DocPath("runtime-format.md"));
  }

  qel_TestTempDir dir;
  std::vector<WrittenChunk> written;
  DocKeys doc;
  int file_cnt = 0;
};

TEST_F(RuntimeFormatDocTest, EveryWrittenKeyIsDocumentedInItsOrder) {
  // Without written files the loop below would pass without checking anything.
  ASSERT_GT(file_cnt, 10);
  for (const WrittenChunk& c : written) {
    SCOPED_TRACE(c.file + ", " + c.section);
    // A section missing from the document gives an empty list here, so its first written key fails
    // as undocumented.
    const std::vector<std::string>& order = doc[c.section];
    size_t last = 0;
    for (const std::string& key : c.keys) {
      // A key that isn't found gives order.size(), which the next check rejects.
      size_t at = std::find(order.begin(), order.end(), key) - order.begin();
      ASSERT_LT(at, order.size()) << "\"" << key << "\" is not documented";
      // The first key has no predecessor, and at position 0 it would fail against the initial 0.
      // From then on positions must strictly rise: 0, 2 passes, as keys may be left out, while 2,
      // 0 or a repeated key fails.
      if (&key != &c.keys.front()) {
        EXPECT_GT(at, last) << "\"" << key << "\" is documented before the key written before it";
      }
      last = at;
    }
  }
}

TEST_F(RuntimeFormatDocTest, EveryDocumentedKeyIsWritten) {
  std::map<std::string, std::set<std::string>> unwritten;
  for (const auto& [section, keys] : doc) unwritten[section].insert(keys.begin(), keys.end());
  // Being written once, in either run, is enough for a key. The lookup may add an empty section,
  // which the next loop drops with the fully covered ones.
  for (const WrittenChunk& c : written)
    for (const std::string& key : c.keys) unwritten[c.section].erase(key);
  for (auto it = unwritten.begin(); it != unwritten.end();)
    it = it->second.empty() ? unwritten.erase(it) : std::next(it);
  // no input of the tool sets a model's source
  std::map<std::string, std::set<std::string>> expected{{"Model file", {"source"}}};
  // An exact comparison, so the test also fails once source does get written, or when it is no
  // longer documented.
  EXPECT_EQ(unwritten, expected);
}

}  // namespace
