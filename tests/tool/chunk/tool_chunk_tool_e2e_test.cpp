// trelvox-chunk end to end: cat, convert, check, validate, help and version, and their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "fixtures/fixture_run.h"
#include "trelvox_version.h"
#include "util/snk/util_snk.h"

namespace {

// The path is fixed when the test is compiled. It is empty when the tool is not part of the build,
// which SetUp turns into a skip.
const char* const kChunk = TRELVOX_CHUNK_EXE;

// every value type, nesting, an escape and a non-finite float
const char* const kSource =
    "format: \"probe\"\n"
    "data: {\n"
    "  name: \"a \\\"quoted\\\" name\\n\"\n"
    "  ints: 1 -2 2147483647\n"
    "  floats: 0.1 -0.0 inf 3.4028235e+38\n"
    "  empty:\n"
    "  nested: { inner: { deep: 7 } } { }\n"
    "}\n";

// gtest makes a new fixture for each test, so each one starts from its own directory holding just
// in.txt. The tools run with that directory given to TestRun, which is why the arguments and the
// expected messages use short relative names.
class ChunkToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, and the fixtures derived from this one
    // get the same guard.
    if (std::string(kChunk).empty()) GTEST_SKIP() << "trelvox-chunk is not built";
    TestWriteFile(dir.Sub("in.txt"), kSource);
  }
  qel_TestRunResult Run(const std::vector<std::string>& args) { return TestRun(kChunk, args, dir.GetPath()); }
  // in.src, a model without bones whose vertices carry weights, prepared into out/m/m.mdl
  // with palettes of eight bones
  void PrepareBoneless() {
    // Each vertex names bone 0 with full weight although the model declares no bones; that
    // mismatch is what the tests using this file are about.
    TestWriteFile(dir.Sub("in.src"),
                  "format: \"trelvox_model_5\"\n"
                  "data: { model_array: { name: \"m\"\n"
                  "  model_variant_array: { kind_set: \"visual\" family_array: { mtl: \"a\" }\n"
                  "    vertex_array:\n"
                  "      { frame_array: { key: 0.0 point: 0.0 0.0 0.0 } bone_idx_array: 0 bone_wgh_array: 1.0 }\n"
                  "      { frame_array: { key: 0.0 point: 1.0 0.0 0.0 } bone_idx_array: 0 bone_wgh_array: 1.0 }\n"
                  "      { frame_array: { key: 0.0 point: 0.0 1.0 0.0 } bone_idx_array: 0 bone_wgh_array: 1.0 }\n"
                  "    face_array: { family_idx: 0 vertex_idx_array: 0 1 2 } } } }\n");
    // The palette limit of 8 is what matters here: above four bones the variant gets a subscript
    // list, which the tests then expect to find empty.
    TestWriteFile(dir.Sub("p.cfg"),
                  "pack_array: { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 0\n"
                  "  packet_max_tri_cnt: 0 packet_max_bone_cnt: 8 vertex_dist_score_array: }\n");
    // The output is named out/m.mdl, but the model "m" lands in a directory of that name, as
    // out/m/m.mdl with its variant out/m/m$0.mdl.
    qel_TestRunResult prep =
        TestRun(TRELVOX_PREPARE_EXE, {"in.src", "log.txt", "out/m.mdl", "p.cfg", "-quiet", "1"}, dir.GetPath());
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(prep.exit_code, 0) << prep.out << prep.err;
  }
  qel_TestTempDir dir;
};

// The path is text to binary to text. The outputs are first compared as bytes, then the source and
// the binary file are read through the library and compared as trees, so an error made alike by
// both commands would still show.
TEST_F(ChunkToolTest, ConvertRoundTripsThroughBothEncodings) {
  ASSERT_EQ(Run({"convert", "--binary", "in.txt", "b.bin"}).exit_code, 0);
  ASSERT_EQ(Run({"convert", "--text", "b.bin", "t.txt"}).exit_code, 0);
  std::string bin = TestReadFile(dir.Sub("b.bin"));
  // Without this check the test would also pass if "--binary" merely wrote text again.
  EXPECT_TRUE(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()));

  // cat of the binary file, of the text written from it and of that text's own cat agree
  qel_TestRunResult cat_bin = Run({"cat", "b.bin"});
  qel_TestRunResult cat_txt = Run({"cat", "t.txt"});
  ASSERT_EQ(cat_bin.exit_code, 0);
  ASSERT_EQ(cat_txt.exit_code, 0);
  EXPECT_EQ(cat_bin.out, cat_txt.out);
  // Ties the two commands together: cat prints exactly the bytes that "convert --text" writes.
  EXPECT_EQ(cat_bin.out, TestReadFile(dir.Sub("t.txt")));
  // Quotes and the line break have to come back in escaped form, on one line.
  EXPECT_NE(cat_bin.out.find("name: \"a \\\"quoted\\\" name\\n\""), std::string::npos) << cat_bin.out;
  // These values are easily lost on the way: the sign of a negative zero, an infinity, and the
  // largest finite float, which has to keep enough digits.
  EXPECT_NE(cat_bin.out.find("-0.0 inf 3.4028235e+38"), std::string::npos) << cat_bin.out;

  qel_CUtilPtr<qel_CUtilSnkChunk> a = TestReadChunkFile(dir.Sub("in.txt"));
  qel_CUtilPtr<qel_CUtilSnkChunk> b = TestReadChunkFile(dir.Sub("b.bin"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(TestKeysOf(a.Get()), TestKeysOf(b.Get()));
  // This is a plain pointer into the tree that b owns, so b has to outlive it.
  const qel_CUtilSnkChunk* data = TestChunksOf(b.Get(), "data").at(0);
  // 2147483647 is the largest 32-bit int, so any detour through a narrower type or a float would
  // change it.
  EXPECT_EQ(TestIntsOf(data, "ints"), (std::vector<int>{1, -2, 2147483647}));
  // The second "nested" chunk is empty and must still be counted.
  EXPECT_EQ(TestChunksOf(data, "nested").size(), 2u);
}

TEST_F(ChunkToolTest, CheckAcceptsGoodFilesAndNamesThePlaceOfBadOnes) {
  EXPECT_EQ(Run({"check", "in.txt"}).exit_code, 0);

  struct Case {
    const char* name;
    const char* text;
    const char* place;  // expected in the message
  };
  const Case cases[] = {
      {"unclosed.txt", "data: { a: 1\n", "unclosed.txt:"},
      {"badint.txt", "a: 99999999999\n", "badint.txt:1:"},
      {"badstr.txt", "a: \"x\n\"\n", "badstr.txt:1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWriteFile(dir.Sub(c.name), c.text);
    qel_TestRunResult r = Run({"check", c.name});
    EXPECT_EQ(r.exit_code, 2);
    // Both streams are joined, so the test does not depend on which one carries the message.
    EXPECT_NE((r.out + r.err).find(c.place), std::string::npos) << r.out << r.err;
  }

  // a binary file cut short
  ASSERT_EQ(Run({"convert", "--binary", "in.txt", "b.bin"}).exit_code, 0);
  std::string bin = TestReadFile(dir.Sub("b.bin"));
  // Half of a sound binary file: the start is still recognised as binary, and the data ends too
  // early.
  TestWriteFile(dir.Sub("cut.bin"), bin.substr(0, bin.size() / 2));
  qel_TestRunResult r = Run({"check", "cut.bin"});
  EXPECT_EQ(r.exit_code, 2);
  // A binary file has no lines, so the place after its name begins with "@" instead of a line
  // number.
  EXPECT_NE((r.out + r.err).find("cut.bin:@"), std::string::npos) << r.out << r.err;
}

// Inputs that cannot be mapped (empty, not a regular file) are read or refused as
// before, and a file converted onto itself is replaced by its conversion.
TEST_F(ChunkToolTest, EveryKindOfInputIsReadOrRefused) {
  TestWriteFile(dir.Sub("empty.txt"), "");
  // An empty text file is a valid file without entries. Its conversion has to give a file that
  // check accepts in turn, and cat prints nothing for it.
  qel_TestRunResult empty = Run({"convert", "--binary", "empty.txt", "empty.bin"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(Run({"check", "empty.bin"}).exit_code, 0);
  EXPECT_EQ(Run({"cat", "empty.txt"}).out, "");

  // A directory stands in for the input that is not a regular file.
  std::filesystem::create_directory(dir.Sub("sub"));
  qel_TestRunResult not_file = Run({"check", "sub"});
  EXPECT_EQ(not_file.exit_code, 2);
  EXPECT_NE(not_file.err.find("not a regular file"), std::string::npos) << not_file.err;

  ASSERT_EQ(Run({"convert", "--binary", "in.txt", "b.bin"}).exit_code, 0);
  std::string bin = TestReadFile(dir.Sub("b.bin"));
  TestWriteFile(dir.Sub("self"), bin);
  // Input and output are the same file here, so the input must not be lost when the output is put
  // in its place.
  ASSERT_EQ(Run({"convert", "--text", "self", "self"}).exit_code, 0);
  // b.bin still has the bytes that "self" started with, so its cat gives the text to expect.
  EXPECT_EQ(TestReadFile(dir.Sub("self")), Run({"cat", "b.bin"}).out);
  ASSERT_EQ(Run({"convert", "--binary", "self", "self"}).exit_code, 0);
  // Back in binary the file equals the first conversion byte for byte, so the step through text
  // lost nothing.
  EXPECT_EQ(TestReadFile(dir.Sub("self")), bin);
}

TEST_F(ChunkToolTest, MissingFilesExitWithTwoAndWriteNothing) {
  qel_TestRunResult missing = Run({"convert", "--binary", "missing.txt", "out.bin"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("trelvox-chunk: fatal: "), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("missing.txt"), std::string::npos) << missing.err;
  // The output must not be left behind empty when the input cannot be opened.
  EXPECT_FALSE(TestFileExists(dir.Sub("out.bin")));
}

TEST_F(ChunkToolTest, HelpAndVersionGoToStandardOutput) {
  for (const char* opt : {"--help", "-h"}) {
    SCOPED_TRACE(opt);
    qel_TestRunResult help = Run({opt});
    EXPECT_EQ(help.exit_code, 0);
    // Help that was asked for is a success, so nothing may go to standard error; the usage text
    // after a mistake goes there instead.
    EXPECT_EQ(help.err, "");
    for (const char* cmd : {"cat FILE", "convert --text|--binary IN OUT", "check FILE", "validate MODEL_FILE",
                            "report MODEL_FILE", "--version"})
      EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;
  }
  qel_TestRunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The whole output is compared, so scripts can rely on one line with the name, a blank and the
  // version.
  EXPECT_EQ(version.out, std::string("trelvox-chunk ") + TRELVOX_VERSION_TEXT + "\n");
  EXPECT_EQ(version.err, "");
}

struct UsageCase {
  const char* label;
  std::vector<std::string> args;
  const char* want;  // in the first line on standard error
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

// ChunkToolTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ChunkUsageTest : public ChunkToolTest, public ::testing::WithParamInterface<UsageCase> {};

// Every usage error: one reason line, then the usage, all on standard error; nothing is
// written and nothing runs.
TEST_P(ChunkUsageTest, ReportsTheReasonAndExitsWithTwo) {
  qel_TestRunResult r = Run(GetParam().args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  std::string first = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(first.rfind("trelvox-chunk: fatal: command line: ", 0), 0u) << r.err;
  EXPECT_NE(first.find(GetParam().want), std::string::npos) << r.err;
  // The leading line break makes sure that the usage starts on a line of its own after the reason.
  EXPECT_NE(r.err.find("\nUsage: trelvox-chunk cat FILE\n"), std::string::npos) << r.err;
  // o.bin is the output named by the two convert rows that come with a full set of files, the
  // extra argument and the unknown encoding.
  EXPECT_FALSE(TestFileExists(dir.Sub("o.bin")));
}

// in.txt exists in these runs, so a failure comes from the command line alone. The files a.mdl and
// b.mdl do not exist, yet the extra argument is what gets reported: arguments are checked before
// any file is opened. "--help" and "--version" accept nothing after them either.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkUsageTest,
    ::testing::Values(
        UsageCase{"no_command", {}, "No command given"},
        UsageCase{"unknown_command", {"frobnicate", "in.txt"}, "Unknown command \"frobnicate\""},
        UsageCase{"unknown_option", {"--fast"}, "Unknown option \"--fast\""},
        UsageCase{"cat_extra", {"cat", "in.txt", "more.txt"}, "Unexpected argument \"more.txt\""},
        UsageCase{"check_extra", {"check", "in.txt", "x"}, "Unexpected argument \"x\""},
        UsageCase{"validate_extra", {"validate", "a.mdl", "b.mdl"}, "Unexpected argument \"b.mdl\""},
        UsageCase{"convert_extra", {"convert", "--binary", "in.txt", "o.bin", "y"}, "Unexpected argument \"y\""},
        UsageCase{"help_extra", {"--help", "cat"}, "Unexpected argument \"cat\""},
        UsageCase{"version_extra", {"--version", "x"}, "Unexpected argument \"x\""},
        UsageCase{"convert_short", {"convert", "--binary", "in.txt"}, "\"convert\" needs more"},
        UsageCase{"cat_short", {"cat"}, "\"cat\" needs more"},
        UsageCase{"convert_encoding", {"convert", "--json", "in.txt", "o.bin"}, "not \"--json\""}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.label); });

struct FullCase {
  const char* label;
  std::vector<std::string> args;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.label; }

class ChunkFullOutputTest : public ChunkToolTest, public ::testing::WithParamInterface<FullCase> {};

// Standard output on a full device: the run fails with the system's reason, whatever the
// command wrote.
TEST_P(ChunkFullOutputTest, FailsNamingTheCause) {
  // /dev/full is a Linux device on which each write fails for lack of space; other systems may not
  // have it.
  if (!TestFileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Only the cat_binary row reads b.bin, but it is made for all rows to keep the test body the
  // same.
  ASSERT_EQ(Run({"convert", "--binary", "in.txt", "b.bin"}).exit_code, 0);
  // The shell takes the word after the script as $0 and the rest as $@, so the tool's path and
  // arguments need no quoting of their own. exec replaces the shell, so the exit code is the
  // tool's, and its standard error stays captured because only standard output is redirected.
  std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" > /dev/full", kChunk};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  qel_TestRunResult r = TestRun("/bin/sh", args, dir.GetPath());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("trelvox-chunk: fatal: Cannot write to standard output: No space left on device."),
            std::string::npos)
      << r.err;
}

// The version row prints one short line. If output is buffered, its failure appears only when the
// buffer is written out, and it still has to end in exit code 2.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkFullOutputTest,
                         ::testing::Values(FullCase{"cat_text", {"cat", "in.txt"}},
                                           FullCase{"cat_binary", {"cat", "b.bin"}}, FullCase{"help", {"--help"}},
                                           FullCase{"version", {"--version"}},
                                           FullCase{"validate", {"validate", "in.txt"}}),
                         [](const testing::TestParamInfo<FullCase>& info) { return std::string(info.param.label); });

// A variant with bone weights in a model without bones, packed with palettes of more
// than four bones: the variant file keeps an empty subscript list, which validates.
TEST_F(ChunkToolTest, ValidateAcceptsWhatThePrepareToolWritesForBonelessWeights) {
  // The chunk tool can be built without the prepare tool, so this needs its own skip, before
  // PrepareBoneless tries to run it.
  if (std::string(TRELVOX_PREPARE_EXE).empty()) GTEST_SKIP() << "trelvox-prepare is not built";
  ASSERT_NO_FATAL_FAILURE(PrepareBoneless());
  qel_CUtilPtr<qel_CUtilSnkChunk> variant = TestReadChunkFile(dir.Sub("out/m/m$0.mdl"));
  ASSERT_TRUE(variant);
  const qel_CUtilSnkChunk* data = TestChunksOf(variant.Get(), "data").at(0);
  // Together with the next check this tells an entry without values from an entry that is absent.
  ASSERT_NE(TestFindEntry(data, "bone_subscr_array"), nullptr);
  EXPECT_EQ(TestIntsOf(data, "bone_subscr_array"), std::vector<int>{});
  // The weights themselves are gone, since there is no bone they could refer to.
  EXPECT_EQ(TestFindEntry(data, "bone_wgh_array"), nullptr);

  // The order matters: the binary pass converts both files in place, so the text files are gone
  // afterwards.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    if (binary) {
      ASSERT_EQ(Run({"convert", "--binary", "out/m/m$0.mdl", "out/m/m$0.mdl"}).exit_code, 0);
      ASSERT_EQ(Run({"convert", "--binary", "out/m/m.mdl", "out/m/m.mdl"}).exit_code, 0);
    }
    qel_TestRunResult r = Run({"validate", "out/m/m.mdl"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "out/m/m.mdl: valid (model and 1 variant file)\n");
    EXPECT_EQ(r.err, "");
  }
}

// What validate says on the command line: a warning for a stale variant file beside a
// sound model, and one line naming the model file for a variant or source file.
TEST_F(ChunkToolTest, ValidateWarnsAndRedirectsOnStandardError) {
  if (std::string(TRELVOX_PREPARE_EXE).empty()) GTEST_SKIP() << "trelvox-prepare is not built";
  ASSERT_NO_FATAL_FAILURE(PrepareBoneless());
  // The copy has sound content, so the warning can only come from its number: with one variant, 0
  // is the only valid index.
  TestWriteFile(dir.Sub("out/m/m$1.mdl"), TestReadFile(dir.Sub("out/m/m$0.mdl")));
  qel_TestRunResult stale = Run({"validate", "out/m/m.mdl"});
  // A stale file is a warning and does not change the exit code, nor is it included in the file
  // count.
  EXPECT_EQ(stale.exit_code, 0);
  EXPECT_EQ(stale.out, "out/m/m.mdl: valid (model and 1 variant file)\n");
  EXPECT_EQ(stale.err,
            "trelvox-chunk: warning: out/m/m$1.mdl: Stale variant file: the model has 1 variant. "
            "[tool/chunk/tool_chunk_validate.stale_variant]\n");

  qel_TestRunResult variant = Run({"validate", "out/m/m$0.mdl"});
  EXPECT_EQ(variant.exit_code, 2);
  EXPECT_EQ(variant.out, "");
  EXPECT_EQ(variant.err,
            "trelvox-chunk: fatal: out/m/m$0.mdl: This is a variant file: validate its model file \"out/m/m.mdl\" "
            "instead. [tool/chunk/tool_chunk_validate.variant_file]\n");
  qel_TestRunResult source = Run({"validate", "in.src"});
  EXPECT_EQ(source.exit_code, 2);
  EXPECT_EQ(source.out, "");
  // One line break means one line: no usage text and no list of failures follows.
  EXPECT_EQ(std::count(source.err.begin(), source.err.end(), '\n'), 1) << source.err;
  // Only the start is compared here; the full wording is checked in the validator's own test.
  EXPECT_EQ(source.err.rfind("trelvox-chunk: fatal: in.src: This is a source model file", 0), 0u) << source.err;
}

}  // namespace
