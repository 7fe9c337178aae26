// End-to-end runs of the prepare tool: exit codes, report lines, the files written and their content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"
#include "trelvox_version.h"

namespace {

// An empty string means the tool wasn't built, which the fixture's SetUp turns into a failure with
// a clear message.
const char kExe[] = TRELVOX_PREPARE_EXE;
const char kExampleDir[] = TRELVOX_SOURCE_DIR "/examples";

// Compared byte for byte with the output, so the blanks at the ends of some lines are part of the
// expected text. A new option of the tool needs its line here, in the same place.
const char* const kUsageLineArray[] = {
    "Trelvox Prepare Tool ",
    "trelvox_v5x0x6_t164x12u_c164x12u_enterpr_win32_vc7x1_debug_fwin32vc7x1debug",
    "Parameters: ",
    "    <src-path>                    Source file name.",
    "    <log-path>                    Log output file name.",
    "    <model-path>                  Model output file name.",
    "    <cfg-path>                    Config file name.",
    "    [-quiet <0/1>]                Only display errors",
    "    [-binary <0/1>]               Output binary. ",
    "    [-optimize <0/1>]             Optimization mode. ",
    "    [-threads <n>]                Worker threads (default: every core).",
};

// std::to_string writes six decimals, so 0.5 becomes 0.500000, and a NaN becomes the word nan,
// which the precedence test hands to the source reader.
std::string Num(float f) { return std::to_string(f); }

// A variant of the kinds (each quoted) in one family "mtl": a w by h rectangle in the
// plane z = 0 as two triangles over four shared vertices, or only its first triangle.
// Animated variants get a second key (1.0) at which every point is lifted to z = 1.
std::string Variant(const std::vector<std::string>& kinds, float prec, int tri_cnt = 2, float w = 1, float h = 1,
                    bool animated = false) {
  // Text is put together in the order family, vertices, faces, so that the indices in a face refer
  // to entries that stand before it.
  std::string s = "  model_variant_array: {\n    kind_set:";
  for (const std::string& k : kinds) s += " \"" + k + "\"";
  s += "\n    prec: " + Num(prec) + "\n    family_array: { mtl: \"mtl\" }\n    vertex_array:\n";
  // The corners run counter-clockwise seen from positive z, which agrees with the normal (0, 0, 1)
  // written for each of them.
  const float aCorner[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  for (const auto& c : aCorner) {
    s += "      { frame_array: { key: 0.0 point: " + Num(c[0]) + " " + Num(c[1]) + " 0.0 normal: 0.0 0.0 1.0 }";
    // The second key is another frame in the same frame_array, with x and y unchanged, so z alone
    // grows over time.
    if (animated) s += " { key: 1.0 point: " + Num(c[0]) + " " + Num(c[1]) + " 1.0 normal: 0.0 0.0 1.0 }";
    s += " }\n";
  }
  s += "    face_array: { family_idx: 0 vertex_idx_array: 0 1 2 }\n";
  // Shares the edge from corner 0 to corner 2 with the first triangle. Without it corner 3 is
  // still written but no face uses it, which is why the log test expects 3 vertices for a
  // one-triangle variant and 4 for a full one.
  if (tri_cnt == 2) s += "                { family_idx: 0 vertex_idx_array: 0 2 3 }\n";
  return s + "  }\n";
}

// The extra text goes between the name and the variants and is inserted as it is, so it has to
// bring its own line end, as in "  range: 0.0 5.0\n".
std::string Model(const std::string& name, const std::vector<std::string>& variants, const std::string& extra = "") {
  std::string s = "model_array: {\n  name: \"" + name + "\"\n" + extra;
  for (const std::string& v : variants) s += v;
  return s + "}\n";
}

// The format line has to stand before the data: a test below shows that the tool rejects the
// reverse order. An empty list gives an empty but valid data chunk.
std::string Source(const std::vector<std::string>& models) {
  std::string s = "format: \"trelvox_model_5\"\ndata: {\n";
  for (const std::string& m : models) s += m;
  return s + "}\n";
}

// Puts the given lines before two pack entries, one for the kind visual and one for shadow. A
// variant of another kind, such as junk in the tests below, matches neither. The shadow entry
// names two usages, so one such variant yields two descriptions in the model file.
std::string Cfg(const std::string& top = "") {
  return top +
         "pack_array:\n"
         "  { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
         "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n"
         "  { kind_pat: \"shadow\" usage_set: \"shadow\" \"light\" packet_max_vert_cnt: 32 packet_max_tri_cnt: 16\n"
         "    packet_max_bone_cnt: 2 vertex_dist_score_array: 0.5 }\n";
}

// Compares whole lines, so a difference in a trailing blank or in the bracketed code makes the
// search fail.
bool Contains(const std::vector<std::string>& aLine, const std::string& line) {
  return std::find(aLine.begin(), aLine.end(), line) != aLine.end();
}

// Asks the library's own detection about the bytes and doesn't go by the file name, which is the
// same in both encodings.
bool IsBinaryFile(const std::string& path) {
  std::string data = TestReadFile(path);
  return qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Each test gets a fresh folder, and the tool runs with it as the working directory. That is why
// relative paths such as out/m.mdl appear unchanged in the report lines and in the file lists.
class E2eTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing tool gives one clear
  // message and not a row of failed runs.
  void SetUp() override { ASSERT_STRNE(kExe, "") << "the prepare tool was not built"; }

  void Write(const std::string& name, const std::string& text) { TestWriteFile(dir.Sub(name), text); }
  qel_TestRunResult Run(const std::vector<std::string>& args) { return TestRun(kExe, args, dir.GetPath()); }
  // the usual run: in.src, log.txt, out/m.mdl, in.cfg and the options
  qel_TestRunResult RunStd(const std::vector<std::string>& opts = {}) {
    // The four paths come first because they are positional; the options are added behind them.
    std::vector<std::string> args{"in.src", "log.txt", "out/m.mdl", "in.cfg"};
    args.insert(args.end(), opts.begin(), opts.end());
    return Run(args);
  }
  // The expected lists are written in byte order, where $ comes before . and . before /. So
  // out/m.mdl stands before out/m/m$0.mdl, and m$0.mdl before m.mdl.
  std::vector<std::string> Files() const { return TestListFiles(dir.GetPath()); }

  // a written file's tree; Data gives its "data" chunk
  qel_CUtilPtr<qel_CUtilSnkChunk> ReadTree(const std::string& name) { return TestReadChunkFile(dir.Sub(name)); }
  // The result points into the tree and doesn't own it. Passing a temporary tree works within one
  // expression, because the temporary lives to its end; to keep the pointer longer, the tree must
  // be held in a variable.
  static const qel_CUtilSnkChunk* Data(const qel_CUtilPtr<qel_CUtilSnkChunk>& tree) {
    std::vector<const qel_CUtilSnkChunk*> a = TestChunksOf(tree.Get(), "data");
    // A function with a return value can't use ASSERT, so a missing chunk is recorded as a failure
    // here and null is returned in place of reading element 0.
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? nullptr : a[0];
  }

  qel_TestTempDir dir;
};

TEST_F(E2eTest, WithoutArgumentsTheUsageIsWrittenAndNothingElse) {
  // Asking for nothing isn't an error: the exit code is 0, and no log or model file may appear.
  qel_TestRunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  std::string want;
  for (const char* line : kUsageLineArray) want += std::string(line) + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(Files().empty());
}

std::string UsageText() {
  std::string text;
  for (const char* line : kUsageLineArray) text += std::string(line) + "\n";
  return text;
}

// Help and version wherever they stand among the arguments: the text, exit code 0, no
// files read or written.
TEST_F(E2eTest, HelpAndVersionAnswerAndDoNothingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Built from the same macro the project defines for its version, so a new version number needs
  // no change in this test.
  const std::string version = std::string("trelvox-prepare ") + TRELVOX_VERSION_TEXT + "\n";
  // The tables mix the position of the option with other arguments. In the last entry both options
  // are given and the first one decides, so the version is printed and the usage isn't.
  const Case aCase[] = {
      {{"--help"}, UsageText()},
      {{"-h"}, UsageText()},
      {{"in.src", "log.txt", "out/m.mdl", "in.cfg", "--help"}, UsageText()},
      {{"--version"}, version},
      {{"-quiet", "1", "--version", "in.src"}, version},
      {{"--version", "--help"}, version},
  };
  // Both inputs are valid, so a tool that went on after answering would leave output files, and
  // the file list below would show them.
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0)})}));
  Write("in.cfg", Cfg());
  for (const Case& k : aCase) {
    SCOPED_TRACE(k.args[0] + " ... (" + std::to_string(k.args.size()) + ")");
    qel_TestRunResult r = Run(k.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Files(), (std::vector<std::string>{"in.cfg", "in.src"}));
  }
  // With an empty version text the comparisons above would still agree with the tool, so this is
  // tested on its own.
  EXPECT_STRNE(TRELVOX_VERSION_TEXT, "");
}

// A positional argument beyond the four paths is the fatal of a bad command line, before
// anything is read or written.
TEST_F(E2eTest, ExtraArgumentIsFatal) {
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0)})}));
  Write("in.cfg", Cfg());
  // Two arguments too many are given, but the report names the first one alone, and the error
  // count stays at 1. The options between the paths and the extra words don't count as paths.
  qel_TestRunResult r = Run({"in.src", "log.txt", "out/m.mdl", "in.cfg", "-quiet", "1", "stray", "more"});
  // The exit codes used throughout these tests are 0 for a run without errors, 1 for one that
  // reported errors but went on to the end, and 2 for one that was aborted.
  EXPECT_EQ(r.exit_code, 2);
  // The whole output is compared, so no loading or writing message may come before the fatal line.
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           "Prepare: fatal: Unexpected argument \"stray\": the tool takes four paths (source, log, "
                           "model base, configuration). [tool/prep/tool_prep.extra_arg]",
                           "Prepare: 1 error.", "Prepare: Aborted."}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.cfg", "in.src"}));
}

TEST_F(E2eTest, UnreadableSourcesAbortWithoutLogOrMasterFile) {
  struct Case {
    const char* name;
    const char* source;  // none: no source file
    const char* fatal;   // the exact fatal line, or empty to check only its presence
  };
  // The cases go from a missing entry through a wrong format and bad syntax to a bad index and an
  // absent file. In the index case the vertex list is empty, so the face refers to vertices that
  // don't exist.
  const Case aCase[] = {
      {"no data entry", "format: \"trelvox_model_5\"\n",
       "Prepare: fatal: in.src: No format \"trelvox_model_5\". [tool/prepare/tool_prep_load.no_format]"},
      {"wrong format", "format: \"trelvox_model_4\"\ndata: { }\n",
       "Prepare: fatal: in.src: Found format \"trelvox_model_4\" instead of 'trelvox_model_5'. "
       "[tool/prepare/tool_prep_load.format]"},
      {"format after data", "data: { }\nformat: \"trelvox_model_5\"\n",
       "Prepare: fatal: in.src: Found format \"\" instead of 'trelvox_model_5'. [tool/prepare/tool_prep_load.format]"},
      {"syntax error", "format: \"trelvox_model_5\"\ndata: {\n", ""},
      {"vertex index out of range",
       "format: \"trelvox_model_5\"\ndata: { model_array: { name: \"m\" model_variant_array: { kind_set: \"visual\"\n"
       "  family_array: { mtl: \"a\" } vertex_array: { } face_array: { family_idx: 0 vertex_idx_array: 0 1 5 } } } }\n",
       ""},
      {"no source file", nullptr, ""},
  };
  for (const Case& k : aCase) {
    SCOPED_TRACE(k.name);
    // Each case gets a folder of its own, so that a file left by one of them can't hide in the
    // list of the next.
    qel_TestTempDir own;
    if (k.source) TestWriteFile(own.Sub("in.src"), k.source);
    TestWriteFile(own.Sub("in.cfg"), Cfg());
    qel_TestRunResult r = TestRun(kExe, {"in.src", "log.txt", "out/m.mdl", "in.cfg"}, own.GetPath());
    EXPECT_EQ(r.exit_code, 2);
    std::vector<std::string> aLine = r.Lines();
    // The test below reads the last two lines, so there must be at least two.
    ASSERT_GE(aLine.size(), 2u) << r.out;
    EXPECT_EQ(aLine.back(), "Prepare: Aborted.");
    EXPECT_EQ(aLine[aLine.size() - 2], "Prepare: 1 error.");
    // Looks at the first character: an empty text means that the exact wording isn't fixed here,
    // and any line starting as a fatal report will do.
    if (*k.fatal) {
      EXPECT_TRUE(Contains(aLine, k.fatal)) << r.out;
    } else {
      EXPECT_TRUE(std::any_of(aLine.begin(), aLine.end(), [](const std::string& l) {
        return l.rfind("Prepare: fatal: ", 0) == 0;
      })) << r.out;
    }
    std::vector<std::string> aFile = TestListFiles(own.GetPath());
    // Just the inputs may remain. An aborted run must leave neither a log nor a master file, not
    // even an empty one.
    std::vector<std::string> aWant{"in.cfg"};
    if (k.source) aWant.push_back("in.src");
    EXPECT_EQ(aFile, aWant);
  }
}

TEST_F(E2eTest, CleanRunWritesFilesSummaryAndDone) {
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0)})}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = RunStd();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> aLine = r.Lines();
  // Needed before the range of the last five lines is formed, since end() - 5 would otherwise
  // point before the beginning.
  ASSERT_GE(aLine.size(), 5u);
  // These five lines end every successful run in this order, whatever progress messages come
  // before them, so they are compared as a block.
  EXPECT_EQ(std::vector<std::string>(aLine.end() - 5, aLine.end()),
            (std::vector<std::string>{
                "Prepare: Operation mode: Non-optimizing.", "Prepare: Writing log into 'log.txt'.",
                "Prepare: Warning! The runtime data is not optimized! ", "Prepare: 0 errors.", "Prepare: Done."}));
  EXPECT_TRUE(Contains(aLine, "Prepare: Loading \"in.src\"...")) << r.out;
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"in.cfg", "in.src", "log.txt", "out/m.mdl", "out/m/m$0.mdl", "out/m/m.mdl"}));
  // the master file is empty
  EXPECT_EQ(TestReadFile(dir.Sub("out/m.mdl")), "");

  // -quiet hides the progress reports only
  qel_TestRunResult q = RunStd({"-quiet", "1"});
  EXPECT_EQ(q.exit_code, 0);
  // The quiet output is exactly the closing block of the first run. The mode, the warning and the
  // error count aren't progress and must stay visible.
  EXPECT_EQ(q.Lines(), std::vector<std::string>(aLine.end() - 5, aLine.end()));
}

TEST_F(E2eTest, EmptyLogPathWritesNoLogButTheSameModelFiles) {
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0)})}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = Run({"in.src", "", "out/m.mdl", "in.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The message is still printed, with an empty name between the quotes, although no log file is
  // made.
  EXPECT_TRUE(Contains(r.Lines(), "Prepare: Writing log into ''.")) << r.out;
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.cfg", "in.src", "out/m.mdl", "out/m/m$0.mdl", "out/m/m.mdl"}));
  // The files have to be read now, because the second run below writes to the same paths.
  std::string model = TestReadFile(dir.Sub("out/m/m.mdl"));
  std::string variant = TestReadFile(dir.Sub("out/m/m$0.mdl"));

  // The same inputs with a log. Equal bytes afterwards show that the log path has no influence on
  // the model files.
  qel_TestRunResult withLog = RunStd();
  EXPECT_EQ(withLog.exit_code, 0);
  EXPECT_EQ(TestReadFile(dir.Sub("out/m/m.mdl")), model);
  EXPECT_EQ(TestReadFile(dir.Sub("out/m/m$0.mdl")), variant);
}

TEST_F(E2eTest, EmptyModelBaseWritesNoMasterFile) {
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0)})}));
  Write("in.cfg", Cfg());
  // An empty base leaves no folder and no extension to build on, so the model m becomes the file m
  // and its first variant m$0.
  qel_TestRunResult r = Run({"in.src", "log.txt", "", "in.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // with an empty base the model name is the path
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.cfg", "in.src", "log.txt", "m", "m$0"}));
}

TEST_F(E2eTest, BinaryOptionOverridesTheConfigurationForRuntimeFilesOnly) {
  struct Case {
    const char* cfg;
    std::vector<std::string> opts;
    bool binary;
  };
  // Covers each configuration value without the option and with the option set against it, so the
  // option has to win in both directions.
  const Case aCase[] = {
      {"binary: 0\n", {}, false},
      {"binary: 0\n", {"-binary", "1"}, true},
      {"binary: 1\n", {}, true},
      {"binary: 1\n", {"-binary", "0"}, false},
  };
  // The precedences 0 and 1 make the shadow variant number 1, the one whose tree is compared
  // below.
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0), Variant({"shadow"}, 1)})}));
  // Slot 0 keeps the first tree read from a text run and slot 1 the first from a binary run,
  // across all the cases.
  qel_CUtilPtr<qel_CUtilSnkChunk> aTextTree[2];
  for (const Case& k : aCase) {
    SCOPED_TRACE(std::string(k.cfg) + (k.opts.empty() ? "" : k.opts[1]));
    Write("in.cfg", Cfg(k.cfg));
    qel_TestRunResult r = RunStd(k.opts);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const char* name : {"out/m/m$0.mdl", "out/m/m$1.mdl", "out/m/m.mdl"})
      EXPECT_EQ(IsBinaryFile(dir.Sub(name)), k.binary) << name;
    // The log stays text in every case, so the option reaches the runtime files alone.
    EXPECT_FALSE(IsBinaryFile(dir.Sub("log.txt")));
    // both encodings read back to the same tree
    qel_CUtilPtr<qel_CUtilSnkChunk> tree = ReadTree("out/m/m$1.mdl");
    ASSERT_TRUE(tree);
    // The runs are text, binary, binary, text. The first two fill the slots, and the last two are
    // compared with the earlier tree of their own encoding.
    qel_CUtilPtr<qel_CUtilSnkChunk>& first = aTextTree[k.binary ? 1 : 0];
    if (!first) {
      first = tree;
    } else {
      EXPECT_EQ(TestIntsOf(Data(tree), "idx_array"), TestIntsOf(Data(first), "idx_array"));
      EXPECT_EQ(TestKeysOf(Data(tree)), TestKeysOf(Data(first)));
    }
    // Holds from the second case on, when both slots are filled. The text tree is then compared
    // with the binary one, floats included, so text output has to keep enough digits to read back
    // the same values.
    if (aTextTree[0] && aTextTree[1]) {
      EXPECT_EQ(TestKeysOf(Data(aTextTree[0])), TestKeysOf(Data(aTextTree[1])));
      EXPECT_EQ(TestFloatsOf(Data(aTextTree[0]), "point_array"), TestFloatsOf(Data(aTextTree[1]), "point_array"));
    }
  }
}

TEST_F(E2eTest, OptimizeOptionOverridesTheConfigurationInSummaryAndLog) {
  struct Case {
    const char* cfg;
    std::vector<std::string> opts;
    bool optimize;
  };
  // As with the binary option, each configuration value is tried alone and then overridden by its
  // opposite on the command line.
  const Case aCase[] = {
      {"optimize: 0\n", {}, false},
      {"optimize: 1\n", {}, true},
      {"optimize: 1\n", {"-optimize", "0"}, false},
      {"optimize: 0\n", {"-optimize", "1"}, true},
  };
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0)})}));
  for (const Case& k : aCase) {
    SCOPED_TRACE(std::string(k.cfg) + (k.opts.empty() ? "" : k.opts[1]));
    Write("in.cfg", Cfg(k.cfg));
    qel_TestRunResult r = RunStd(k.opts);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> aLine = r.Lines();
    EXPECT_TRUE(Contains(
        aLine, k.optimize ? "Prepare: Operation mode: Optimizing." : "Prepare: Operation mode: Non-optimizing."))
        << r.out;
    // The wording differs between the two modes, and both lines end in a blank that belongs to the
    // expected text.
    EXPECT_TRUE(Contains(aLine, k.optimize ? "Prepare: The runtime data is optimized. "
                                           : "Prepare: Warning! The runtime data is not optimized! "))
        << r.out;
    qel_CUtilPtr<qel_CUtilSnkChunk> log = ReadTree("log.txt");
    std::vector<const qel_CUtilSnkChunk*> aModel = TestChunksOf(log.Get(), "model_array");
    ASSERT_EQ(aModel.size(), 1u);
    std::vector<const qel_CUtilSnkChunk*> aVariant = TestChunksOf(aModel[0], "variant_array");
    ASSERT_EQ(aVariant.size(), 1u);
    // The log records the mode that was in force for the variant, so the override must have
    // arrived there as well and not just in the summary lines.
    EXPECT_EQ(TestIntsOf(aVariant[0], "optimized"), std::vector<int>{k.optimize ? 1 : 0});
  }
}

TEST_F(E2eTest, VariantWithoutPackEntryIsReportedAndTheOthersAreStillWritten) {
  // The middle variant has a kind that no pack entry covers. The shadow has a single triangle, so
  // that its file can later be told from the visual one by its index count.
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0), Variant({"junk"}, 1), Variant({"shadow"}, 2, 1)})}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = RunStd();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::vector<std::string> aLine = r.Lines();
  // The message counts variants from one, so the junk variant in second place is called 2, while
  // the file names count from zero.
  EXPECT_TRUE(Contains(aLine,
                       "Prepare: error: No matching kind found for variant 2 of model \"m\" having kinds \"junk\".  "
                       "[tool/prep/tool_prep_store.kind_not_found]"))
      << r.out;
  EXPECT_EQ(aLine.back(), "Prepare: Done.");
  EXPECT_EQ(aLine[aLine.size() - 2], "Prepare: 1 error.");
  // the master file is not committed; variant 1 of the runtime model is the shadow
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"in.cfg", "in.src", "log.txt", "out/m/m$0.mdl", "out/m/m$1.mdl", "out/m/m.mdl"}));
  // Three indices are one triangle, which identifies the shadow: it has moved up to number 1, and
  // the failed variant leaves no gap in the numbering.
  EXPECT_EQ(TestIntsOf(Data(ReadTree("out/m/m$1.mdl")), "idx_cnt"), std::vector<int>{3});
}

TEST_F(E2eTest, RuntimeVariantsFollowPrecedenceAndNameTheirFiles) {
  // source order: shadow (prec 2, one triangle), visual (prec 1, two triangles)
  Write("in.src", Source({Model("props/crate", {Variant({"shadow"}, 2, 1), Variant({"visual"}, 1)})}));
  Write("in.cfg", Cfg());
  // The base out/level.mdl loses its extension and becomes the folder out/level, and the slash in
  // the model name adds one more folder below it.
  qel_TestRunResult r = Run({"in.src", "log.txt", "out/level.mdl", "in.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"in.cfg", "in.src", "log.txt", "out/level.mdl", "out/level/props/crate$0.mdl",
                                      "out/level/props/crate$1.mdl", "out/level/props/crate.mdl"}));
  qel_CUtilPtr<qel_CUtilSnkChunk> v0 = ReadTree("out/level/props/crate$0.mdl");
  qel_CUtilPtr<qel_CUtilSnkChunk> v1 = ReadTree("out/level/props/crate$1.mdl");
  EXPECT_EQ(TestStrsOf(v0.Get(), "format"), std::vector<std::string>{"trelvox_modelvariant_runtime_164x12"});
  // Two triangles give six indices, so number 0 is the visual variant with the lower precedence,
  // although it stands second in the source.
  EXPECT_EQ(TestIntsOf(Data(v0), "idx_cnt"), std::vector<int>{6});
  EXPECT_EQ(TestIntsOf(Data(v1), "idx_cnt"), std::vector<int>{3});

  // the variant files are reported before the model file
  std::vector<std::string> aLine = r.Lines();
  // Gives the position of the line, or the number of lines if it isn't there.
  auto at = [&](const std::string& line) { return std::find(aLine.begin(), aLine.end(), line) - aLine.begin(); };
  auto v0At = at("Prepare: Writing variant 0 of model \"props/crate\" into \"out/level/props/crate$0.mdl\"...");
  auto v1At = at("Prepare: Writing variant 1 of model \"props/crate\" into \"out/level/props/crate$1.mdl\"...");
  auto mAt = at("Prepare: Writing model \"props/crate\" into \"out/level/props/crate.mdl\"...");
  EXPECT_LT(v0At, v1At);
  EXPECT_LT(v1At, mAt);
  // The three comparisons form a chain that ends below the number of lines, so they also prove
  // that all three messages were found.
  EXPECT_LT(mAt, static_cast<std::ptrdiff_t>(aLine.size())) << r.out;

  // one description per usage, in set order
  qel_CUtilPtr<qel_CUtilSnkChunk> model = ReadTree("out/level/props/crate.mdl");
  EXPECT_EQ(TestStrsOf(model.Get(), "format"), std::vector<std::string>{"trelvox_model_runtime_164x12"});
  EXPECT_EQ(TestIntsOf(Data(model), "variant_cnt"), std::vector<int>{2});
  std::vector<const qel_CUtilSnkChunk*> aDesc = TestChunksOf(Data(model), "variantdesc_array");
  ASSERT_EQ(aDesc.size(), 3u);
  // The configuration lists shadow before light, but the set is written in sorted order, so light
  // comes first. Both point to variant 1 and share its precedence of 2.
  const char* aUsage[] = {"render", "light", "shadow"};
  const float aPrec[] = {1, 2, 2};
  const int aIdx[] = {0, 1, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TestStrsOf(aDesc[i], "usage"), std::vector<std::string>{aUsage[i]});
    EXPECT_EQ(TestFloatsOf(aDesc[i], "prec"), std::vector<float>{aPrec[i]});
    EXPECT_EQ(TestIntsOf(aDesc[i], "variant_idx"), std::vector<int>{aIdx[i]});
  }
}

// Each variant goes before the first one read earlier whose prec is greater; a NaN prec is
// greater than nothing and nothing is greater than it, so a NaN variant goes last at its
// time and later numbers pass it only when a greater number lies before it.
TEST_F(E2eTest, NanPrecedenceOrdersVariantsAsInsertionBeforeTheFirstGreater) {
  const float nan = std::nanf("");
  struct Read {
    const char* kind;
    float prec;
  };
  // file order; the written order is the insertion order below
  const Read aRead[] = {{"a2", 2},       {"bnan", nan}, {"c1", 1},       {"d2", 2},
                        {"e05", 0.5f},   {"fnan", nan}, {"g15", 1.5f},  {"h3", 3}};
  std::vector<std::string> variants;
  for (const Read& v : aRead) variants.push_back(Variant({v.kind}, v.prec));
  Write("in.src", Source({Model("m", variants)}));
  // The pattern * accepts every kind, and its use for the usage makes each variant's usage equal
  // to its kind. The names can thus be read back from the files to find the order.
  Write("in.cfg",
        "pack_array:\n  { kind_pat: \"*\" usage_pat: \"*\" packet_max_vert_cnt: 0 packet_max_tri_cnt: 0\n"
        "    packet_max_bone_cnt: 0 vertex_dist_score_array: }\n");
  qel_TestRunResult r = RunStd();
  EXPECT_EQ(r.exit_code, 0) << r.out;

  // Traced: a2, then bnan behind it; c1 goes before a2; d2 finds nothing greater and goes last;
  // e05 goes before c1; fnan goes last; g15 goes before a2, passing bnan and d2 too; h3 goes last.
  // A sort by comparison couldn't be relied on here, since NaN breaks the ordering that std::sort
  // requires.
  const std::vector<std::string> want{"e05", "c1", "g15", "a2", "bnan", "d2", "fnan", "h3"};
  qel_CUtilPtr<qel_CUtilSnkChunk> tree = ReadTree("out/m/m.mdl");
  ASSERT_TRUE(tree);
  std::vector<std::string> usages;
  std::vector<int> idx;
  for (const qel_CUtilSnkChunk* desc : TestChunksOf(Data(tree), "variantdesc_array")) {
    for (const std::string& u : TestStrsOf(desc, "usage")) usages.push_back(u);
    for (int i : TestIntsOf(desc, "variant_idx")) idx.push_back(i);
  }
  EXPECT_EQ(usages, want);
  // The indices are those of the written order, so they rise without gaps, whatever the order in
  // the source.
  EXPECT_EQ(idx, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // the index lists the same order, NaN precs written as read
  qel_CUtilPtr<qel_CUtilSnkChunk> log = ReadTree("log.txt");
  ASSERT_TRUE(log);
  std::vector<std::string> logged;
  std::vector<bool> nan_prec;
  for (const qel_CUtilSnkChunk* m : TestChunksOf(log.Get(), "model_array"))
    for (const qel_CUtilSnkChunk* v : TestChunksOf(m, "variant_array")) {
      for (const std::string& u : TestStrsOf(v, "usage")) logged.push_back(u);
      for (float p : TestFloatsOf(v, "prec")) nan_prec.push_back(std::isnan(p));
    }
  EXPECT_EQ(logged, want);
  // NaN is unequal to itself, so the values are turned into flags before comparing. The two true
  // entries are bnan and fnan, at positions 4 and 6 of the order above.
  EXPECT_EQ(nan_prec, (std::vector<bool>{false, false, false, false, true, false, true, false}));
}

TEST_F(E2eTest, BoundAndRangeFollowTheGeometryAndTheFrames) {
  const std::string range = "  range: 0.0 5.0\n";
  // Three models with the same range: a still rectangle of 2 by 4, the same one lifted at its
  // second key, and a variant without geometry.
  Write("in.src", Source({Model("still", {Variant({"visual"}, 0, 2, 2, 4)}, range),
                          Model("moving", {Variant({"visual"}, 0, 2, 2, 4, true)}, range),
                          Model("empty", {"  model_variant_array: { kind_set: \"visual\" }\n"}, range)}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = Run({"in.src", "log.txt", "out/x.mdl", "in.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.out;

  qel_CUtilPtr<qel_CUtilSnkChunk> still = ReadTree("out/x/still.mdl");
  // The key list has no range entry, although the source gives one for this model; the moving
  // model below does have it.
  EXPECT_EQ(TestKeysOf(Data(still)),
            (std::vector<std::string>{"name", "bound", "bone_cnt", "bone_name_array", "bone_transf_array",
                                      "tex_name_array", "variant_cnt", "variantdesc_array"}));
  // The first three numbers are the centre and the last three the half size: x from 0 to 2 gives 1
  // and 1, y from 0 to 4 gives 2 and 2, and the flat z gives 0 and 0.
  EXPECT_EQ(TestFloatsOf(Data(still), "bound"), (std::vector<float>{1, 2, 0, 1, 2, 0}));

  qel_CUtilPtr<qel_CUtilSnkChunk> moving = ReadTree("out/x/moving.mdl");
  EXPECT_EQ(TestFloatsOf(Data(moving), "range"), (std::vector<float>{0, 5}));
  // The bound covers both keys: z runs from 0 to 1, which gives a centre of 0.5 and a half size of
  // 0.5, while x and y stay as in the still model.
  EXPECT_EQ(TestFloatsOf(Data(moving), "bound"), (std::vector<float>{1, 2, 0.5f, 1, 2, 0.5f}));
  EXPECT_EQ(TestIntsOf(Data(ReadTree("out/x/moving$0.mdl")), "frm_cnt"), std::vector<int>{2});

  // no triangles: six zeros in the model file, the starting extremes in the log
  qel_CUtilPtr<qel_CUtilSnkChunk> empty = ReadTree("out/x/empty.mdl");
  EXPECT_EQ(TestFloatsOf(Data(empty), "bound"), (std::vector<float>(6, 0.0f)));
  qel_CUtilPtr<qel_CUtilSnkChunk> log = ReadTree("log.txt");
  std::vector<const qel_CUtilSnkChunk*> aModel = TestChunksOf(log.Get(), "model_array");
  ASSERT_EQ(aModel.size(), 3u);
  // The minimum starts at the largest float and the maximum at its negative, so that the first
  // point replaces both. Without a point they remain, with the minimum above the maximum.
  EXPECT_EQ(TestFloatsOf(aModel[2], "bound_min"), (std::vector<float>(3, 3.4028235e38f)));
  EXPECT_EQ(TestFloatsOf(aModel[2], "bound_max"), (std::vector<float>(3, -3.4028235e38f)));
  // The log holds corner points and not centre and half size, so the rectangle of 2 by 4 appears
  // directly as its two corners.
  EXPECT_EQ(TestFloatsOf(aModel[0], "bound_min"), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(TestFloatsOf(aModel[0], "bound_max"), (std::vector<float>{2, 4, 0}));
}

TEST_F(E2eTest, LogIndexesEveryWrittenModelAndVariant) {
  Write("in.src",
        Source({Model("a", {Variant({"visual"}, 0), Variant({"shadow"}, 3, 1)}), Model("b", {Variant({"junk"}, 0)})}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = RunStd();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  qel_CUtilPtr<qel_CUtilSnkChunk> log = ReadTree("log.txt");
  // The log has the model index as its single key at the top and, unlike the runtime files, no
  // format entry.
  EXPECT_EQ(TestKeysOf(log.Get()), std::vector<std::string>{"model_array"});
  std::vector<const qel_CUtilSnkChunk*> aModel = TestChunksOf(log.Get(), "model_array");
  ASSERT_EQ(aModel.size(), 2u);
  EXPECT_EQ(TestKeysOf(aModel[0]),
            (std::vector<std::string>{"name", "bound_min", "bound_max", "texture_cnt", "bone_cnt", "variant_array"}));
  EXPECT_EQ(TestStrsOf(aModel[0], "name"), std::vector<std::string>{"a"});
  EXPECT_EQ(TestIntsOf(aModel[0], "texture_cnt"), std::vector<int>{0});
  EXPECT_EQ(TestIntsOf(aModel[0], "bone_cnt"), std::vector<int>{0});
  std::vector<const qel_CUtilSnkChunk*> aVariant = TestChunksOf(aModel[0], "variant_array");
  ASSERT_EQ(aVariant.size(), 2u);
  // Fixes the number of keys, so a key added to or dropped from the log is noticed even if it
  // isn't in the table below.
  EXPECT_EQ(TestKeysOf(aVariant[0]).size(), 30u);
  // One key with the values expected for the visual variant and for the shadow variant. The lists
  // have one element each, so a key written twice fails too.
  struct Want {
    const char* key;
    std::vector<int> v0, v1;
  };
  const Want aWant[] = {
      {"variant_idx", {0}, {1}},
      {"packet_max_vert_cnt", {64}, {32}},
      {"packet_max_tri_cnt", {126}, {16}},
      {"packet_max_bone_cnt", {0}, {2}},
      {"family_cnt", {1}, {1}},
      {"vert_cnt", {4}, {3}},
      {"tri_cnt", {2}, {1}},
      {"packet_cnt", {1}, {1}},
      {"key_cnt", {1}, {1}},
      {"has_normal", {1}, {1}},
      {"has_bones", {0}, {0}},
      {"has_opp", {0}, {0}},
      {"closed", {0}, {0}},
      {"tex_layer_cnt", {0}, {0}},
      {"tex_attr_cnt", {0}, {0}},
  };
  for (const Want& w : aWant) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(TestIntsOf(aVariant[0], w.key), w.v0);
    EXPECT_EQ(TestIntsOf(aVariant[1], w.key), w.v1);
  }
  EXPECT_EQ(TestStrsOf(aVariant[0], "kind_pat"), std::vector<std::string>{"visual"});
  // One variant carries both usages here, in sorted order, while the model file has a description
  // for each of them.
  EXPECT_EQ(TestStrsOf(aVariant[1], "usage"), (std::vector<std::string>{"light", "shadow"}));
  EXPECT_EQ(TestFloatsOf(aVariant[1], "prec"), std::vector<float>{3});
  // a model whose variants all fail pack selection is still written and indexed
  EXPECT_EQ(TestStrsOf(aModel[1], "name"), std::vector<std::string>{"b"});
  EXPECT_TRUE(TestChunksOf(aModel[1], "variant_array").empty());
  EXPECT_TRUE(TestFileExists(dir.Sub("out/m/b.mdl")));
}

TEST_F(E2eTest, EmptyModelListGivesAnEmptyIndex) {
  Write("in.src", Source({}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = RunStd();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  qel_CUtilPtr<qel_CUtilSnkChunk> log = ReadTree("log.txt");
  ASSERT_TRUE(log);
  // The key is written even without a model, with an empty value list, so a reader of the log can
  // count on finding it.
  ASSERT_EQ(log->entry_array.size(), 1u);
  EXPECT_EQ(log->entry_array[0].key, "model_array");
  EXPECT_TRUE(log->entry_array[0].value_array.empty());
  // The master file is still written, because nothing went wrong, but no folder for models is
  // made.
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.cfg", "in.src", "log.txt", "out/m.mdl"}));
}

TEST_F(E2eTest, UnsafeAndTakenModelNamesAreReportedAndNotWritten) {
  // The first name would lead out of the output folder. The second a repeats a name, and a$0 would
  // need out/m/a$0.mdl, which is the file of variant 0 of the first a. The last model shows that
  // the run goes on after each of them.
  Write("in.src", Source({Model("../evil", {Variant({"visual"}, 0)}), Model("a", {Variant({"visual"}, 0)}),
                          Model("a", {Variant({"visual"}, 0, 1)}), Model("a$0", {Variant({"visual"}, 0, 1)}),
                          Model("b", {Variant({"visual"}, 0, 1)})}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = RunStd();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::vector<std::string> aLine = r.Lines();
  // Counts error lines that end in the code in square brackets. The length is tested before the
  // subtraction, since l.size() is unsigned and would wrap round for a line shorter than the code
  // and its two brackets.
  auto count = [&](const std::string& code) {
    return std::count_if(aLine.begin(), aLine.end(), [&](const std::string& l) {
      return l.rfind("Prepare: error: ", 0) == 0 && l.size() >= code.size() + 2 &&
             l.compare(l.size() - code.size() - 2, code.size() + 2, "[" + code + "]") == 0;
    });
  };
  EXPECT_EQ(count("lib/stream/lib_stream_indiv.bad_name"), 1) << r.out;
  EXPECT_EQ(count("tool/prep/tool_prep.path_taken"), 2) << r.out;
  // One bad name and two taken paths add up to three errors.
  EXPECT_EQ(aLine[aLine.size() - 2], "Prepare: 3 errors.");
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.cfg", "in.src", "log.txt", "out/m/a$0.mdl", "out/m/a.mdl",
                                               "out/m/b$0.mdl", "out/m/b.mdl"}));
  // the first model of the name keeps its files
  EXPECT_EQ(TestIntsOf(Data(ReadTree("out/m/a$0.mdl")), "idx_cnt"), std::vector<int>{6});
  qel_CUtilPtr<qel_CUtilSnkChunk> log = ReadTree("log.txt");
  std::vector<const qel_CUtilSnkChunk*> aModel = TestChunksOf(log.Get(), "model_array");
  // The rejected models are missing from the log too, so it lists just the two models that were
  // written.
  ASSERT_EQ(aModel.size(), 2u);
  EXPECT_EQ(TestStrsOf(aModel[0], "name"), std::vector<std::string>{"a"});
  EXPECT_EQ(TestStrsOf(aModel[1], "name"), std::vector<std::string>{"b"});
}

TEST_F(E2eTest, UnknownOptionIsAnErrorButTheRunGoesOn) {
  Write("in.src", Source({Model("m", {Variant({"visual"}, 0)})}));
  Write("in.cfg", Cfg());
  qel_TestRunResult r = RunStd({"-verbose"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.Lines().back(), "Prepare: Done.");
  EXPECT_TRUE(TestFileExists(dir.Sub("out/m/m.mdl")));
  // The model files are written, but the reported error keeps the master file from being
  // committed, as with a variant that has no pack entry.
  EXPECT_FALSE(TestFileExists(dir.Sub("out/m.mdl")));
}

TEST_F(E2eTest, SampleDataRunsCleanAndTwoRunsWriteTheSameBytes) {
  std::string src = TestReadFile(std::string(kExampleDir) + "/crate.src");
  std::string cfg = TestReadFile(std::string(kExampleDir) + "/prepare.cfg");
  for (const std::vector<std::string>& opts : {std::vector<std::string>{}, std::vector<std::string>{"-binary", "1"}}) {
    SCOPED_TRACE(opts.empty() ? "text" : "binary");
    // Two separate folders, so the second run can't pick up anything the first one left behind.
    qel_TestTempDir aDir[2];
    std::vector<std::string> aFile[2];
    for (qel_TestTempDir& d : aDir) {
      TestWriteFile(d.Sub("in.src"), src);
      TestWriteFile(d.Sub("in.cfg"), cfg);
      std::vector<std::string> args{"in.src", "out/log.txt", "out/crate.mdl", "in.cfg"};
      args.insert(args.end(), opts.begin(), opts.end());
      qel_TestRunResult r = TestRun(kExe, args, d.GetPath());
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(r.Lines().back(), "Prepare: Done.");
    }
    aFile[0] = TestListFiles(aDir[0].GetPath());
    aFile[1] = TestListFiles(aDir[1].GetPath());
    // The names must agree before the contents are compared, because the loop below walks the list
    // of the first run alone.
    EXPECT_EQ(aFile[0], aFile[1]);
    // visual, smooth, shadow and collision variants, the model file, the log and the master file
    EXPECT_EQ(aFile[0],
              (std::vector<std::string>{"in.cfg", "in.src", "out/crate.mdl", "out/crate/props/crate$0.mdl",
                                        "out/crate/props/crate$1.mdl", "out/crate/props/crate$2.mdl",
                                        "out/crate/props/crate$3.mdl", "out/crate/props/crate.mdl", "out/log.txt"}));
    // The list includes the inputs, which are equal anyway, and the log, so nothing that differs
    // from run to run, such as a time, may be written to it.
    for (const std::string& name : aFile[0]) {
      SCOPED_TRACE(name);
      EXPECT_EQ(TestReadFile(aDir[0].Sub(name)), TestReadFile(aDir[1].Sub(name)));
    }
  }
}

}  // namespace
