// The report page in a real browser: runs tests/browser/report_test.mjs on the example model's report
// with a prepare run's messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixture_run.h"

namespace {

const char kPrepareExe[] = TRELVOX_PREPARE_EXE;
const char kChunkExe[] = TRELVOX_CHUNK_EXE;
const char kSourceDir[] = TRELVOX_SOURCE_DIR;
const char kBinaryDir[] = TRELVOX_BINARY_DIR;

// The example's configuration with two more things to look at: the shadow variant is sealed
// and caulked (zero-area triangles), and the collision hull is cut into small packets, so
// that its packets carry extra triangles.
const char kCfg[] = R"(optimize: 1
binary: 0
process_msg_step: 1.0
normal_gen_kind_pat: "visual"
normal_new_kind: "smooth"
tangentu_gen_kind_pat: "visual"
tangentv_gen_kind_pat: "visual"
tangent_new_kind: ""
seal_gen_kind_pat: "shadow"
seal_caulk_kind_pat: "shadow"
seal_new_kind: ""
opp_gen_kind_pat: "shadow"
opp_new_kind: ""
neigh_gen_kind_pat: "collision"
neigh_new_kind: ""
pack_array:
  { kind_pat: "visual" usage_set: "render"
    packet_max_vert_cnt: 64 packet_max_tri_cnt: 126 packet_max_bone_cnt: 4
    vertex_dist_score_array: 0.75 0.75 0.75 0.6 0.5 0.4 0.3 0.2 }
  { kind_pat: "smooth" usage_set: "render_smooth"
    packet_max_vert_cnt: 64 packet_max_tri_cnt: 126 packet_max_bone_cnt: 4
    vertex_dist_score_array: 0.75 0.75 0.75 0.6 0.5 0.4 0.3 0.2 }
  { kind_pat: "shad*" usage_pat: "*"
    packet_max_vert_cnt: 0 packet_max_tri_cnt: 0 packet_max_bone_cnt: 0
    vertex_dist_score_array: }
  { kind_pat: "collision" usage_set: "collide" "pick"
    packet_max_vert_cnt: 6 packet_max_tri_cnt: 4 packet_max_bone_cnt: 0
    vertex_dist_score_array: }
)";

// A prepare run's standard output as the page reads it: a code repeated 1,128 times, two
// more codes, a fatal failure and a warning.
std::string Capture() {
  std::string out = "Prepare: Loading \"in/crate.src\"...\n";
  for (int k = 0; k < 1128; ++k) {
    out += "Prepare: error: Triangle at " + std::to_string(k % 7) + "/0/" + std::to_string(k) +
           " 1/1/1 0/1/0 of model 'props/crate' is affected by more than 4 bones \"b" + std::to_string(k) +
           "\" \"root\". [tool/prepare/tool_prep_store.tri_influence_cnt]\n";
    if (k % 400 == 0)
      out += "Prepare: error: Packet of model 'props/crate' has 9 bones which is more than the limit of at maximum 4 "
             "bones.  [tool/prepare/tool_prep_store.packet_bone_cnt]\n";
  }
  out += "Prepare: Warning! The runtime data is not optimized! \n";
  out += "Prepare: error: No matching kind found for variant 3 of model \"props/crate\" having kinds \"odd\". "
         "[tool/prep/tool_prep_store.kind_not_found]\n";
  out += "Prepare: fatal: Allocation of 4294967295 bytes refused. [util/mempool.alloc]\n";
  out += "Prepare: 1133 errors.\nPrepare: Aborted.\n";
  return out;
}

// the program's full path from PATH, empty when it is not there
std::string FindOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return std::string();
}

TEST(ReportBrowserE2eTest, PageChecksPassInChromium) {
  std::string node = FindOnPath("node");
  std::string browser_dir = std::string(kSourceDir) + "/tests/browser";
  if (node.empty()) GTEST_SKIP() << "node is not on PATH (scripts/setup-browser)";
  if (FindOnPath("chromium").empty()) GTEST_SKIP() << "chromium is not on PATH (scripts/setup-browser)";
  if (!std::filesystem::exists(browser_dir + "/node_modules/playwright-core"))
    GTEST_SKIP() << "tests/browser/node_modules is missing (scripts/setup-browser runs npm ci)";

  qel_TestTempDir dir;
  TestWriteFile(dir.Sub("report.cfg"), kCfg);
  qel_TestRunResult prep = TestRun(
      kPrepareExe, {std::string(kSourceDir) + "/examples/crate.src", "out/log.txt", "out/crate.mdl", "report.cfg"},
      dir.GetPath());
  ASSERT_EQ(prep.exit_code, 0) << prep.out << prep.err;

  std::string html = dir.Sub("crate.html");
  std::string model = dir.Sub("out/crate/props/crate.mdl"), log = dir.Sub("out/log.txt");
  std::string capture = dir.Sub("capture.txt");
  TestWriteFile(capture, Capture());
  qel_TestRunResult report =
      TestRun(kChunkExe, {"report", model, "--log", log, "--messages", capture, "--html", html}, dir.GetPath());
  ASSERT_EQ(report.exit_code, 0) << report.err;

  // screenshots land beside the build, where they can be looked at after the run
  qel_TestRunResult r = TestRun(node, {browser_dir + "/report_test.mjs", html, kBinaryDir, capture}, browser_dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
