// trelvox-chunk end to end: cat, convert, check and their failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/fixture_run.h"
#include "util/snk/util_snk.h"

namespace {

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

class ChunkToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kChunk).empty()) GTEST_SKIP() << "trelvox-chunk is not built";
    TestWriteFile(dir.Sub("in.txt"), kSource);
  }
  qel_TestRunResult Run(const std::vector<std::string>& args) { return TestRun(kChunk, args, dir.GetPath()); }
  qel_TestTempDir dir;
};

TEST_F(ChunkToolTest, ConvertRoundTripsThroughBothEncodings) {
  ASSERT_EQ(Run({"convert", "--binary", "in.txt", "b.bin"}).exit_code, 0);
  ASSERT_EQ(Run({"convert", "--text", "b.bin", "t.txt"}).exit_code, 0);
  std::string bin = TestReadFile(dir.Sub("b.bin"));
  EXPECT_TRUE(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()));

  // cat of the binary file, of the text written from it and of that text's own cat agree
  qel_TestRunResult cat_bin = Run({"cat", "b.bin"});
  qel_TestRunResult cat_txt = Run({"cat", "t.txt"});
  ASSERT_EQ(cat_bin.exit_code, 0);
  ASSERT_EQ(cat_txt.exit_code, 0);
  EXPECT_EQ(cat_bin.out, cat_txt.out);
  EXPECT_EQ(cat_bin.out, TestReadFile(dir.Sub("t.txt")));
  EXPECT_NE(cat_bin.out.find("name: \"a \\\"quoted\\\" name\\n\""), std::string::npos) << cat_bin.out;
  EXPECT_NE(cat_bin.out.find("-0.0 inf 3.4028235e+38"), std::string::npos) << cat_bin.out;

  qel_CUtilPtr<qel_CUtilSnkChunk> a = TestReadChunkFile(dir.Sub("in.txt"));
  qel_CUtilPtr<qel_CUtilSnkChunk> b = TestReadChunkFile(dir.Sub("b.bin"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(TestKeysOf(a.Get()), TestKeysOf(b.Get()));
  const qel_CUtilSnkChunk* data = TestChunksOf(b.Get(), "data").at(0);
  EXPECT_EQ(TestIntsOf(data, "ints"), (std::vector<int>{1, -2, 2147483647}));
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
    EXPECT_NE((r.out + r.err).find(c.place), std::string::npos) << r.out << r.err;
  }

  // a binary file cut short
  ASSERT_EQ(Run({"convert", "--binary", "in.txt", "b.bin"}).exit_code, 0);
  std::string bin = TestReadFile(dir.Sub("b.bin"));
  TestWriteFile(dir.Sub("cut.bin"), bin.substr(0, bin.size() / 2));
  qel_TestRunResult r = Run({"check", "cut.bin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE((r.out + r.err).find("cut.bin:@"), std::string::npos) << r.out << r.err;
}

// Inputs that cannot be mapped (empty, not a regular file) are read or refused as
// before, and a file converted onto itself is replaced by its conversion.
TEST_F(ChunkToolTest, EveryKindOfInputIsReadOrRefused) {
  TestWriteFile(dir.Sub("empty.txt"), "");
  qel_TestRunResult empty = Run({"convert", "--binary", "empty.txt", "empty.bin"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(Run({"check", "empty.bin"}).exit_code, 0);
  EXPECT_EQ(Run({"cat", "empty.txt"}).out, "");

  std::filesystem::create_directory(dir.Sub("sub"));
  qel_TestRunResult not_file = Run({"check", "sub"});
  EXPECT_EQ(not_file.exit_code, 2);
  EXPECT_NE(not_file.err.find("not a regular file"), std::string::npos) << not_file.err;

  ASSERT_EQ(Run({"convert", "--binary", "in.txt", "b.bin"}).exit_code, 0);
  std::string bin = TestReadFile(dir.Sub("b.bin"));
  TestWriteFile(dir.Sub("self"), bin);
  ASSERT_EQ(Run({"convert", "--text", "self", "self"}).exit_code, 0);
  EXPECT_EQ(TestReadFile(dir.Sub("self")), Run({"cat", "b.bin"}).out);
  ASSERT_EQ(Run({"convert", "--binary", "self", "self"}).exit_code, 0);
  EXPECT_EQ(TestReadFile(dir.Sub("self")), bin);
}

TEST_F(ChunkToolTest, UsageErrorsAndMissingFilesExitWithTwoAndWriteNothing) {
  EXPECT_EQ(Run({}).exit_code, 2);
  EXPECT_EQ(Run({"frobnicate", "in.txt"}).exit_code, 2);
  EXPECT_EQ(Run({"convert", "--binary", "in.txt"}).exit_code, 2);
  qel_TestRunResult missing = Run({"convert", "--binary", "missing.txt", "out.bin"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE((missing.out + missing.err).find("missing.txt"), std::string::npos);
  EXPECT_FALSE(TestFileExists(dir.Sub("out.bin")));
  qel_TestRunResult help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("convert"), std::string::npos);
}

}  // namespace
