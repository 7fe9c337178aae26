// Replays the fuzz corpora through the whole-tool harness: each input ends in a complete run or a thrown message, never worse.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture_pipeline.h"
#include "fixtures/fixture_run.h"

namespace {

namespace fs = std::filesystem;

struct Corpus {
  const char* dir;       // below tests/data/fuzz
  bool fuzzes_cfg;       // the inputs are configurations (else source model files)
};

void PrintTo(const Corpus& c, std::ostream* os) { *os << c.dir; }

class ReplayTest : public ::testing::TestWithParam<Corpus> {};

// Inputs named "ok-..." must run through, "bad-..." must be refused with a message; every
// other input (a fuzzing find) only must not crash. In all cases the run leaves no temporary
// file, writes nothing beside its folder, commits only whole chunk files, and commits the
// log exactly when nothing was thrown.
TEST_P(ReplayTest, EveryInputEndsInARunOrAMessage) {
  const Corpus& corpus = GetParam();
  const std::string dir = std::string(TRELVOX_TEST_DATA_DIR) + "/fuzz/" + corpus.dir;
  std::vector<std::string> names = TestListFiles(dir);
  ASSERT_GE(names.size(), 4u) << "no corpus in " << dir;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string input = TestReadFile(dir + "/" + name);
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    const std::string file = qel_TestFileOfFuzzInput(data, input.size());
    const bool binary_out = qel_TestFuzzInputWantsBinary(data, input.size());

    qel_TestTempDir root;
    const std::string out = root.Sub("out");
    fs::create_directories(out);
    qel_TestPipelineOutcome outcome =
        corpus.fuzzes_cfg ? qel_TestRunPipeline(file, qel_kTestPipelineModelText, out, binary_out)
                          : qel_TestRunPipeline(qel_kTestPipelineCfgText, file, out, binary_out);

    const std::string what = outcome.msg.GetSubstText().GetStd() + " [" + outcome.msg.GetCode().GetStd() + "]";
    if (name.rfind("ok-", 0) == 0) {
      EXPECT_FALSE(outcome.thrown) << what;
    }
    if (name.rfind("bad-", 0) == 0) {
      EXPECT_TRUE(outcome.thrown);
    }
    if (outcome.thrown) {
      EXPECT_FALSE(outcome.msg.GetCode().IsEmpty());
    }

    std::vector<std::string> written = TestListFiles(out);
    EXPECT_EQ(TestListFiles(root.GetPath()).size(), written.size()) << "a file beside the output folder";
    bool has_log = false;
    for (const std::string& w : written) {
      SCOPED_TRACE(w);
      EXPECT_EQ(w.find(".tmp"), std::string::npos);
      has_log = has_log || w == "log.txt";
      if (w == "m.mdl") {
        EXPECT_EQ(TestReadFile(out + "/" + w), "");
      } else {
        EXPECT_TRUE(TestReadChunkFile(out + "/" + w));
      }
    }
    EXPECT_EQ(has_log, !outcome.thrown);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpora, ReplayTest, ::testing::Values(Corpus{"prepare", false}, Corpus{"cfg", true}),
                         [](const ::testing::TestParamInfo<Corpus>& info) { return std::string(info.param.dir); });

}  // namespace
