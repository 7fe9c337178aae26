// The public scene corpus end to end: import with generated normals, prepare with the import
// configuration in every mode and encoding, validate; how many go through is held to a floor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"
// the validator itself, for a build without trelvox-chunk
#include "tool/chunk/tool_chunk_validate.cpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCorpusDir = "/usr/share/assimp/models";
// per-run limits: a program that runs longer hangs
constexpr int kImportSeconds = 30;
constexpr int kPrepareSeconds = 90;
// larger scenes are counted but not prepared, so that the run stays within minutes
constexpr long long kMaxTriangles = 60000;
// scenes up to this size run in all four combinations, larger ones in one
constexpr long long kAllCombosTriangles = 2000;
// past this much time every further scene runs in one combination only
constexpr double kBudgetSeconds = 240;
// prepared models whose every prepare run exits with 0: a little below the 315 of 316
// measured, so that a regression in the importer or the configuration fails
constexpr int kMinModelsThrough = 310;

// Every stage on every kind, for when examples/ has no import configuration.
constexpr const char* kFallbackCfg =
    "normal_gen_kind_pat: \"*\"\nnormal_new_kind: \"\"\n"
    "tangentu_gen_kind_pat: \"*\"\ntangentv_gen_kind_pat: \"*\"\ntangent_new_kind: \"\"\n"
    "partic_gen_kind_pat: \"\"\nseal_gen_kind_pat: \"\"\n"
    "opp_gen_kind_pat: \"*\"\nopp_new_kind: \"\"\n"
    "neigh_gen_kind_pat: \"*\"\nneigh_new_kind: \"\"\n"
    "pack_array: { kind_pat: \"*\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "  packet_max_bone_cnt: 4 vertex_dist_score_array: 0.75 0.75 0.75 0.6 0.5 0.4 0.3 0.2 }\n";

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// runs the program under a kill timer: exit code 137 when it ran out of time, 128 + n
// when signal n ended it
qel_TestRunResult RunTimed(int seconds, const std::string& exe, const std::vector<std::string>& args,
                           const std::string& cwd) {
  std::vector<std::string> aArg{"-s", "KILL", std::to_string(seconds), exe};
  aArg.insert(aArg.end(), args.begin(), args.end());
  return TestRun("/usr/bin/timeout", aArg, cwd);
}

// the number in "(N triangles)" or "(1 triangle)" of the importer's report, -1 without one
long long TrianglesOf(const std::string& out) {
  size_t end = out.find(" triangles)");
  if (end == std::string::npos) end = out.find(" triangle)");
  if (end == std::string::npos) return -1;
  size_t start = out.rfind('(', end);
  return start == std::string::npos ? -1 : std::atoll(out.c_str() + start + 1);
}

std::string LastLines(const std::string& out, int cnt) {
  size_t at = out.size();
  for (int i = 0; i <= cnt && at != std::string::npos && at > 0; ++i) at = out.rfind('\n', at - 1);
  return at == std::string::npos ? out : out.substr(at + 1);
}

struct Row {
  std::string file;
  long long triangles = -1;
  int variants = 0;
  int packets = 0;
  std::string exit_codes;
  double seconds = 0;
};

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TRELVOX_SANITIZED) GTEST_SKIP() << "the corpus run is too slow under the sanitizers";
    if (!std::strlen(TRELVOX_IMPORT_EXE) || !std::strlen(TRELVOX_PREPARE_EXE))
      GTEST_SKIP() << "trelvox-import or trelvox-prepare is not built";
    if (!fs::is_directory(kCorpusDir)) GTEST_SKIP() << kCorpusDir << " is missing (package assimp-testmodels)";
  }
};

TEST_F(CorpusTest, EveryLoadableSceneImportsPreparesAndValidates) {
  auto start = std::chrono::steady_clock::now();
  qel_TestTempDir dir;
  std::string cfg = std::string(TRELVOX_SOURCE_DIR) + "/examples/imported.cfg";
  if (!fs::exists(cfg)) {
    cfg = dir.Sub("imported.cfg");
    TestWriteFile(cfg, kFallbackCfg);
  }

  std::vector<std::string> aFile;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(kCorpusDir))
    if (e.is_regular_file()) aFile.push_back(e.path().string());
  std::sort(aFile.begin(), aFile.end());

  std::vector<Row> aRow;
  int refused = 0, too_large = 0, runs = 0, exit0 = 0, exit1 = 0, validated = 0, prepared = 0, through = 0;
  long long triangles = 0;
  for (const std::string& file : aFile) {
    std::string rel = fs::relative(file, kCorpusDir).string();
    SCOPED_TRACE(rel);
    auto file_start = std::chrono::steady_clock::now();
    std::string src = dir.Sub("in.src");
    fs::remove(src);
    qel_TestRunResult imp =
        RunTimed(kImportSeconds, TRELVOX_IMPORT_EXE, {file, src, "--name", "m", "--gen-normals"}, dir.GetPath());
    Row row;
    row.file = rel;
    if (imp.exit_code == 2) {
      ++refused;
      continue;
    }
    // anything but a model or a refusal is the importer's fault
    EXPECT_EQ(imp.exit_code, 0) << imp.out << imp.err;
    if (imp.exit_code != 0) continue;
    row.triangles = TrianglesOf(imp.out);
    EXPECT_GE(row.triangles, 0) << imp.out;
    if (row.triangles > kMaxTriangles) {
      ++too_large;
      row.exit_codes = "not prepared (too large)";
      row.seconds = SecondsSince(file_start);
      aRow.push_back(row);
      continue;
    }
    triangles += row.triangles;

    bool all = row.triangles <= kAllCombosTriangles && SecondsSince(start) < kBudgetSeconds;
    std::vector<std::pair<int, int>> aCombo{{1, 1}};  // (optimize, binary)
    if (all) aCombo = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    ++prepared;
    bool all_exit0 = true;
    for (auto [optimize, binary] : aCombo) {
      SCOPED_TRACE("-optimize " + std::to_string(optimize) + " -binary " + std::to_string(binary));
      std::string out = dir.Sub("out");
      fs::remove_all(out);
      qel_TestRunResult prep = RunTimed(
          kPrepareSeconds, TRELVOX_PREPARE_EXE,
          {src, out + "/log.txt", out + "/m.mdl", cfg, "-quiet", "1", "-optimize", std::to_string(optimize),
           "-binary", std::to_string(binary)},
          dir.GetPath());
      ++runs;
      row.exit_codes += (row.exit_codes.empty() ? "" : " ") + std::to_string(prep.exit_code);
      EXPECT_TRUE(prep.exit_code == 0 || prep.exit_code == 1) << "exit code " << prep.exit_code << "\n"
                                                              << LastLines(prep.out, 5) << prep.err;
      exit0 += prep.exit_code == 0;
      exit1 += prep.exit_code == 1;
      all_exit0 = all_exit0 && prep.exit_code == 0;
      std::string model = out + "/m/m.mdl";
      if (!fs::exists(model)) continue;
      int rc;
      std::string report;
      if (std::strlen(TRELVOX_CHUNK_EXE)) {
        qel_TestRunResult check = TestRun(TRELVOX_CHUNK_EXE, {"validate", model}, dir.GetPath());
        rc = check.exit_code;
        report = check.out + check.err;
      } else {
        testing::internal::CaptureStdout();
        rc = RunValidate(model.c_str());
        report = testing::internal::GetCapturedStdout();
      }
      EXPECT_EQ(rc, 0) << report;
      validated += rc == 0;
      qel_CUtilPtr<qel_CUtilSnkChunk> tree = TestReadChunkFile(model);
      std::vector<const qel_CUtilSnkChunk*> aData = TestChunksOf(tree.Get(), "data");
      std::vector<int> cnt = aData.empty() ? std::vector<int>() : TestIntsOf(aData[0], "variant_cnt");
      row.variants = cnt.empty() ? 0 : cnt[0];
      row.packets = 0;
      for (int v = 0; v < row.variants; ++v) {
        qel_CUtilPtr<qel_CUtilSnkChunk> var = TestReadChunkFile(out + "/m/m$" + std::to_string(v) + ".mdl");
        std::vector<const qel_CUtilSnkChunk*> aVarData = TestChunksOf(var.Get(), "data");
        std::vector<int> pc = aVarData.empty() ? std::vector<int>() : TestIntsOf(aVarData[0], "packet_cnt");
        row.packets += pc.empty() ? 0 : pc[0];
      }
    }
    through += all_exit0;
    row.seconds = SecondsSince(file_start);
    aRow.push_back(row);
  }

  std::ostringstream totals;
  totals << aFile.size() << " files; " << aRow.size() << " imported, " << refused << " refused by the importer, "
         << too_large << " above " << kMaxTriangles << " triangles; " << runs << " prepare runs over " << triangles
         << " triangles: " << exit0 << " exit 0, " << exit1 << " exit 1, " << validated << " models validated; "
         << static_cast<int>(SecondsSince(start)) << " s; " << through << " of " << prepared
         << " prepared models exit 0 in every run";
  std::ofstream md(std::string(TRELVOX_BINARY_DIR) + "/corpus-report.md");
  md << "# Corpus run\n\n" << totals.str() << ".\n\n";
  md << "Scenes imported with --gen-normals and prepared with " << cfg << ".\n\n";
  md << "Exit codes are of trelvox-prepare, per combination (-optimize, -binary): 0 0, 0 1, 1 0, 1 1 for scenes up to "
     << kAllCombosTriangles << " triangles, else 1 1 only.\n\n";
  md << "| file | triangles | variants | packets | exit codes | seconds |\n|---|---:|---:|---:|---|---:|\n";
  for (const Row& row : aRow) {
    char sec[32];
    std::snprintf(sec, sizeof sec, "%.2f", row.seconds);
    md << "| " << row.file << " | " << row.triangles << " | " << row.variants << " | " << row.packets << " | "
       << row.exit_codes << " | " << sec << " |\n";
  }
  md.close();
  EXPECT_TRUE(md) << "cannot write corpus-report.md";
  std::cout << "corpus: " << totals.str() << "\n";
  EXPECT_GT(aRow.size(), 0u);
  EXPECT_GE(through, kMinModelsThrough) << totals.str();
}

}  // namespace
