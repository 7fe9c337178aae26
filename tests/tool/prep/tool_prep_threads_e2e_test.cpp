// The prepare tool on one thread and on many: the same files, byte for byte, and the same
// standard output, line for line, whatever the thread count.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/fixture_pipeline.h"
#include "fixtures/fixture_run.h"

namespace {

const char kExe[] = TRELVOX_PREPARE_EXE;
const char kGoldenDir[] = TRELVOX_TEST_DATA_DIR "/golden";
const char kExampleDir[] = TRELVOX_SOURCE_DIR "/examples";

// The text of the first model chunk of a source file: from the brace after "model_array:"
// to the brace that closes it.
std::string FirstModelChunk(const std::string& src) {
  size_t at = src.find('{', src.find("model_array:"));
  if (at == std::string::npos) return std::string();
  int depth = 0;
  for (size_t i = at; i < src.size(); ++i) {
    if (src[i] == '{') ++depth;
    if (src[i] == '}' && --depth == 0) return src.substr(at, i + 1 - at);
  }
  return std::string();
}

std::string Renamed(std::string chunk, const std::string& name) {
  const std::string key = "name: \"props/sample\"";
  size_t at = chunk.find(key);
  if (at != std::string::npos) chunk.replace(at, key.size(), "name: \"" + name + "\"");
  return chunk;
}

// Twenty models of the golden source, each with a name of its own but two that share one
// (the second, which differs from the first, is refused: its files are taken), and every
// fifth with its first point moved, so that models differ in their bytes.
std::string ManyModelSource() {
  const std::string chunk = FirstModelChunk(TestReadFile(std::string(kGoldenDir) + "/model.src"));
  EXPECT_FALSE(chunk.empty());
  std::string src = "format: \"trelvox_model_5\"\ndata: {\n  model_array:\n";
  for (int i = 0; i < 20; ++i) {
    std::string model = Renamed(chunk, i == 13 ? "props/m12" : "props/m" + std::to_string(i));
    if (i % 5 == 0 || i == 13) {
      const std::string point = "point: 0.0 0.0 0.0";
      size_t at = model.find(point);
      if (at != std::string::npos) model.replace(at, point.size(), "point: 0.5 0.0 0." + std::to_string(i));
    }
    src += model + "\n";
  }
  return src + "}\n";
}

// The golden configuration with a bad pattern among the pack entries' kinds: its report
// is given once per run, by the first model that meets it.
std::string ConfigWithBadPattern() {
  std::string cfg = TestReadFile(std::string(kGoldenDir) + "/prepare.cfg");
  const std::string key = "opp_gen_kind_pat: \"visual\"";
  size_t at = cfg.find(key);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) cfg.replace(at, key.size(), "opp_gen_kind_pat: \"vis[ual\"");
  return cfg;
}

struct ToolRun {
  qel_TestRunResult result;
  std::map<std::string, std::string> files;
};

ToolRun RunWith(const std::string& src, const std::string& cfg, const std::vector<std::string>& opts) {
  qel_TestTempDir dir;
  TestWriteFile(dir.Sub("in.src"), src);
  TestWriteFile(dir.Sub("in.cfg"), cfg);
  std::vector<std::string> args{"in.src", "out/log.txt", "out/m.mdl", "in.cfg"};
  args.insert(args.end(), opts.begin(), opts.end());
  ToolRun run;
  run.result = TestRun(kExe, args, dir.GetPath());
  for (const std::string& name : TestListFiles(dir.GetPath())) {
    if (name.rfind("out/", 0) == 0) run.files[name] = TestReadFile(dir.Sub(name));
  }
  return run;
}

int CntOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ThreadsTest, ManyThreadsGiveTheFilesAndLinesOfOne) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  const std::string src = ManyModelSource();
  const std::string cfg = ConfigWithBadPattern();
  for (const char* binary : {"0", "1"}) {
    SCOPED_TRACE(std::string("binary ") + binary);
    const ToolRun one = RunWith(src, cfg, {"-binary", binary, "-threads", "1"});
    // the fixture reaches what must stay in order: the once-per-run report, a refused model
    // among written ones, every model's writing lines
    EXPECT_EQ(one.result.exit_code, 1) << one.result.out;
    EXPECT_EQ(CntOf(one.result.out, "util/util_wildcard.bad_pattern"), 1) << one.result.out;
    EXPECT_EQ(CntOf(one.result.out, "Model \"props/m12\" is not written"), 1) << one.result.out;
    EXPECT_EQ(CntOf(one.result.out, "Writing model \""), 19);
    ASSERT_TRUE(one.files.count("out/m/props/m19.mdl"));
    EXPECT_NE(one.files.at("out/m/props/m0$0.mdl"), one.files.at("out/m/props/m1$0.mdl"));

    for (const std::vector<std::string>& threads : {std::vector<std::string>{"-threads", "8"}, {"-threads", "3"}, {}}) {
      SCOPED_TRACE(threads.empty() ? std::string("default") : threads[1]);
      std::vector<std::string> opts{"-binary", binary};
      opts.insert(opts.end(), threads.begin(), threads.end());
      const ToolRun many = RunWith(src, cfg, opts);
      EXPECT_EQ(many.result.exit_code, one.result.exit_code);
      EXPECT_EQ(many.result.Lines(), one.result.Lines());
      EXPECT_EQ(many.result.err, one.result.err);
      EXPECT_TRUE(many.files == one.files);
    }
  }
}

// One model at a time, the parallel loops inside the stages and the runtime build: the
// sample data and the model that reaches every stage, optimised or not, in both encodings.
TEST(ThreadsTest, OneModelGivesTheSameBytesOnOneThreadAndOnEight) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  struct Input {
    const char* name;
    std::string src, cfg;
  };
  const Input inputs[] = {{"example", TestReadFile(std::string(kExampleDir) + "/crate.src"),
                           TestReadFile(std::string(kExampleDir) + "/prepare.cfg")},
                          {"every stage", qel_kTestPipelineModelText, qel_kTestPipelineCfgText},
                          {"golden", TestReadFile(std::string(kGoldenDir) + "/model.src"),
                           TestReadFile(std::string(kGoldenDir) + "/prepare.cfg")}};
  for (const Input& in : inputs) {
    for (const char* binary : {"0", "1"}) {
      for (const char* optimize : {"0", "1"}) {
        SCOPED_TRACE(std::string(in.name) + " binary " + binary + " optimize " + optimize);
        const ToolRun one = RunWith(in.src, in.cfg, {"-binary", binary, "-optimize", optimize, "-threads", "1"});
        ASSERT_TRUE(one.result.exit_code == 0 || one.result.exit_code == 1) << one.result.out;
        ASSERT_GE(one.files.size(), 3u);
        const ToolRun eight = RunWith(in.src, in.cfg, {"-binary", binary, "-optimize", optimize, "-threads", "8"});
        EXPECT_EQ(eight.result.exit_code, one.result.exit_code);
        EXPECT_EQ(eight.result.Lines(), one.result.Lines());
        EXPECT_TRUE(eight.files == one.files);
      }
    }
  }
}

TEST(ThreadsTest, ABadThreadCountIsReportedAndTheRunGoesOnWithEveryCore) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  const ToolRun run = RunWith(ManyModelSource(), TestReadFile(std::string(kGoldenDir) + "/prepare.cfg"),
                          {"-threads", "0", "-quiet", "1"});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(CntOf(run.result.out, "Option \"-threads\" has the value \"0\"; it takes a whole number from 1 to 4096."),
            1)
      << run.result.out;
  EXPECT_TRUE(run.files.count("out/m/props/m19.mdl"));
}

}  // namespace
