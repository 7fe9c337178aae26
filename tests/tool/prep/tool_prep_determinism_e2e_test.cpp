// Determinism of the prepare tool: the same bytes from every run, the same trees in both encodings, under every locale.
#include <gtest/gtest.h>

#include <locale.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/fixture_pipeline.h"
#include "fixtures/fixture_run.h"

namespace {

const char kExe[] = TRELVOX_PREPARE_EXE;
const char kChunkExe[] = TRELVOX_CHUNK_EXE;
const char kExampleDir[] = TRELVOX_SOURCE_DIR "/examples";

struct Input {
  const char* name;
  std::string src, cfg;
};

// the sample data, and the model that reaches every stage under the configuration that
// selects in all of them
std::vector<Input> Inputs() {
  return {{"example", TestReadFile(std::string(kExampleDir) + "/crate.src"),
           TestReadFile(std::string(kExampleDir) + "/prepare.cfg")},
          {"every stage", qel_kTestPipelineModelText, qel_kTestPipelineCfgText}};
}

// the locales besides the default one that are installed
std::vector<std::string> OtherLocales() {
  std::vector<std::string> found;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr))) {
      freelocale(loc);
      found.push_back(name);
    }
  }
  return found;
}

// Runs the tool over the input in a fresh folder with the options, under env (variables
// for /usr/bin/env, none for the tool's own environment); every file of the folder with its
// bytes, the inputs left out.
std::map<std::string, std::string> RunIn(const Input& in, const std::vector<std::string>& opts,
                                         const std::vector<std::string>& env = {}) {
  qel_TestTempDir dir;
  TestWriteFile(dir.Sub("in.src"), in.src);
  TestWriteFile(dir.Sub("in.cfg"), in.cfg);
  std::vector<std::string> args = env;
  args.push_back(kExe);
  for (const char* a : {"in.src", "out/log.txt", "out/m.mdl", "in.cfg"}) args.push_back(a);
  args.insert(args.end(), opts.begin(), opts.end());
  qel_TestRunResult r = TestRun("/usr/bin/env", args, dir.GetPath());
  // the small packet limits of the every-stage configuration are reported as errors (1)
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out;
  std::map<std::string, std::string> files;
  for (const std::string& name : TestListFiles(dir.GetPath()))
    if (name.rfind("out/", 0) == 0) files[name] = TestReadFile(dir.Sub(name));
  return files;
}

TEST(DeterminismTest, TwoRunsGiveTheSameBytes) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  for (const Input& in : Inputs()) {
    for (const std::vector<std::string>& opts : {std::vector<std::string>{}, {"-binary", "1"}}) {
      SCOPED_TRACE(std::string(in.name) + (opts.empty() ? " text" : " binary"));
      std::map<std::string, std::string> first = RunIn(in, opts);
      ASSERT_GE(first.size(), 4u);
      EXPECT_TRUE(RunIn(in, opts) == first);
    }
  }
}

TEST(DeterminismTest, AnotherLocaleGivesTheSameBytes) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  const std::vector<std::string> locales = OtherLocales();
  if (locales.empty()) GTEST_SKIP() << "no other locale installed";
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    std::map<std::string, std::string> first = RunIn(in, {});
    ASSERT_GE(first.size(), 4u);
    for (const std::string& loc : locales) {
      SCOPED_TRACE(loc);
      EXPECT_TRUE(RunIn(in, {}, {"LC_ALL=" + loc, "LANG=" + loc}) == first);
    }
  }
}

// what the chunk program prints for a file
std::string CatOf(const std::string& path) {
  qel_TestRunResult r = TestRun(kChunkExe, {"cat", path}, ".");
  EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
  return r.out;
}

TEST(DeterminismTest, TextAndBinaryFilesHoldTheSameTrees) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  ASSERT_STRNE(kChunkExe, "") << "the chunk program was not built";
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    qel_TestTempDir aDir[2];
    for (int binary = 0; binary < 2; ++binary) {
      qel_TestTempDir& dir = aDir[binary];
      TestWriteFile(dir.Sub("in.src"), in.src);
      TestWriteFile(dir.Sub("in.cfg"), in.cfg);
      qel_TestRunResult r =
          TestRun(kExe, {"in.src", "out/log.txt", "out/m.mdl", "in.cfg", "-binary", binary ? "1" : "0"}, dir.GetPath());
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out;
    }
    std::vector<std::string> names = TestListFiles(aDir[0].GetPath());
    ASSERT_EQ(names, TestListFiles(aDir[1].GetPath()));
    int binary_cnt = 0;
    for (const std::string& name : names) {
      if (name.rfind("out/m/", 0) != 0) continue;
      SCOPED_TRACE(name);
      const std::string text_path = aDir[0].Sub(name);
      const std::string binary_path = aDir[1].Sub(name);
      std::string binary_bytes = TestReadFile(binary_path);
      binary_cnt += qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(binary_bytes.data()),
                                               binary_bytes.size());
      std::string text = CatOf(text_path);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(CatOf(binary_path), text);
    }
    EXPECT_GE(binary_cnt, 2);
  }
}

}  // namespace
